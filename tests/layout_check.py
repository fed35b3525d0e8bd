#!/usr/bin/env python3
"""Checks that the sources' includes run one way between the folders of src/
and prints the longest chain of units from main.cpp.

A unit is a header with the sources that implement it (foo.h, foo.cpp and
its platform variants foo_posix.cpp, foo_win32.cpp, ...). The folders may
include, besides their own files:
  common/   nothing else;
  hashing/  common/;
  os/       common/;
  run/      common/, hashing/, os/;
and the files at the top of src/ (the entry and the command line) anything.
"""

import argparse
import functools
import os
import re
import sys

ALLOWED = {
    "common": {"common"},
    "hashing": {"common", "hashing"},
    "os": {"common", "os"},
    "run": {"common", "hashing", "os", "run"},
}
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')
VARIANT = re.compile(r"_(posix|win32|internal|openssl|cng)$")


def folder(path):
    """The folder of src/ a file is in, or '' for the top."""
    return path.split("/")[0] if "/" in path else ""


def unit(path):
    """The unit a file belongs to: its path without suffix or platform variant."""
    return VARIANT.sub("", os.path.splitext(path)[0])


def includes(src):
    """Every file under src (relative path) and the files of src it includes."""
    graph = {}
    for root, _, names in os.walk(src):
        for name in names:
            path = os.path.relpath(os.path.join(root, name), src).replace(os.sep, "/")
            with open(os.path.join(root, name), encoding="utf-8") as f:
                graph[path] = [m.group(1) for line in f if (m := INCLUDE.match(line))]
    return graph


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", required=True)
    parser.add_argument("--max-depth", type=int, required=True,
                        help="most units below main.cpp on any chain")
    args = parser.parse_args()
    graph = includes(args.src)

    wrong = []
    units = {}
    for path, included in graph.items():
        for inc in included:
            if inc not in graph:
                wrong.append(f"{path}: includes {inc}, which is not a path from src/")
                continue
            here, there = folder(path), folder(inc)
            if here in ALLOWED and there not in ALLOWED[here]:
                wrong.append(f"{path}: {here}/ may not include {inc}")
            if unit(inc) != unit(path):
                units.setdefault(unit(path), set()).add(unit(inc))

    @functools.lru_cache(maxsize=None)
    def chain(u, seen=frozenset()):
        if u in seen:
            wrong.append(f"units include each other: {u}")
            return [u]
        longest = [u]
        for v in sorted(units.get(u, ())):
            c = [u] + chain(v, seen | {u})
            if len(c) > len(longest):
                longest = c
        return longest

    longest = chain("main")
    depth = len(longest) - 1
    print(f"longest chain, {depth} units below main.cpp: " + " -> ".join(longest))
    if depth > args.max_depth:
        wrong.append(f"{depth} units below main.cpp, more than {args.max_depth}")
    for line in wrong:
        print(line, file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
