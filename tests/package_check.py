#!/usr/bin/env python3
"""Checks what an installation and the release package hold.

Installs the built tree with `cmake --install` into a scratch prefix and packs
it with `cpack` into a scratch directory, then looks inside: on Linux the .deb
is unpacked with `dpkg -x` and the installed tool is run on a file; on Windows
the .zip's contents are listed.
"""

import argparse
import gzip
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

BUILD = None
CMAKE = None
CPACK = None
VERSION = None
WINDOWS = False


def scratch(case):
    path = tempfile.mkdtemp(prefix="checksum-package-")
    case.addCleanup(shutil.rmtree, path, ignore_errors=True)
    return path


def pack(case):
    """Packs the build with cpack into a scratch directory; returns the one package made."""
    out = scratch(case)
    subprocess.run([CPACK, "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out],
                   check=True, capture_output=True)
    packages = [f for f in os.listdir(out) if f.endswith((".deb", ".zip"))]
    case.assertEqual(len(packages), 1, packages)
    return os.path.join(out, packages[0])


class Linux(unittest.TestCase):
    def setUp(self):
        if WINDOWS:
            self.skipTest("the Linux installation and .deb")

    def check_manual(self, path):
        """The compressed manual page at path formats without a warning."""
        with gzip.open(path) as f:
            page = f.read()
        result = subprocess.run(["groff", "-man", "-ww", "-z"], input=page, capture_output=True)
        self.assertEqual((result.returncode, result.stderr), (0, b""))

    def test_install_puts_the_tool_and_its_manual_under_the_prefix(self):
        prefix = scratch(self)
        subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], check=True,
                       capture_output=True)
        tool = os.path.join(prefix, "bin", "checksum")
        self.assertTrue(os.access(tool, os.X_OK))
        # The C library alone is loaded at start: each further shared library
        # (libm, say) costs every run a few hundred microseconds.
        dynamic = subprocess.run(["readelf", "-d", tool], check=True, capture_output=True,
                                 text=True).stdout
        needed = [l.split("[", 1)[1].rstrip("]") for l in dynamic.splitlines() if "(NEEDED)" in l]
        self.assertEqual([n for n in needed if not n.startswith("ld-linux")], ["libc.so.6"])
        self.check_manual(os.path.join(prefix, "share", "man", "man1", "checksum.1.gz"))

    def test_deb_passes_lintian_needs_only_the_c_library_and_its_tool_runs(self):
        deb = pack(self)
        arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                              text=True).stdout.strip()
        self.assertEqual(os.path.basename(deb), f"checksum_{VERSION}_{arch}.deb")
        fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Version", "Depends"],
                                check=True, capture_output=True, text=True).stdout
        fields = dict(l.split(": ", 1) for l in fields.splitlines())
        self.assertEqual((fields["Package"], fields["Version"]), ("checksum", VERSION))
        self.assertRegex(fields["Depends"], r"^libc6 \(>= [0-9.]+\)$")

        # Debian's own checker: no error, no warning.
        # (It prints its tags on standard output; on standard error only
        # remarks such as one on running as root.)
        lintian = subprocess.run(["lintian", "--fail-on", "error,warning", deb],
                                 capture_output=True, text=True)
        self.assertEqual((lintian.returncode, lintian.stdout), (0, ""), lintian.stderr)

        root = scratch(self)
        subprocess.run(["dpkg", "-x", deb, root], check=True)
        for doc in ("copyright", "changelog.gz"):
            self.assertTrue(os.path.isfile(os.path.join(root, "usr", "share", "doc", "checksum", doc)))
        # Machine-readable, naming the project's licence and those of what
        # the executable links in.
        with open(os.path.join(root, "usr", "share", "doc", "checksum", "copyright")) as f:
            copyright = f.read()
        self.assertTrue(copyright.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        for licence in ("Expat", "Apache-2.0", "MIT", "GPL-3+ with GCC-exception-3.1"):
            self.assertIn(f"\nLicense: {licence}\n", copyright)
        self.check_manual(os.path.join(root, "usr", "share", "man", "man1", "checksum.1.gz"))
        data = os.path.join(root, "data.bin")
        with open(data, "wb") as f:
            f.write(b"installed")
        result = subprocess.run([os.path.join(root, "usr", "bin", "checksum"), "-i", data],
                                capture_output=True)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout,
                         f"{hashlib.sha384(b'installed').hexdigest()} - {data}\n".encode())


class Windows(unittest.TestCase):
    def setUp(self):
        if not WINDOWS:
            self.skipTest("the Windows .zip")

    def test_zip_holds_the_executable_readme_licence_and_notices(self):
        package = pack(self)
        self.assertIn(os.path.basename(package),
                      [f"checksum-{VERSION}-win32.zip", f"checksum-{VERSION}-win64.zip"])
        with zipfile.ZipFile(package) as z:
            self.assertEqual(sorted(z.namelist()),
                             ["LICENSE.txt", "NOTICES.txt", "README.md", "checksum.exe"])
            with open(os.path.join(BUILD, "checksum.exe"), "rb") as f:
                self.assertEqual(z.read("checksum.exe"), f.read())
            # CRLF text, so that Notepad shows it: every line end is one.
            licence, notices = z.read("LICENSE.txt"), z.read("NOTICES.txt")
            for text in (licence, notices):
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"))
                self.assertGreater(text.count(b"\r\n"), 10)
            self.assertIn(b"MIT License\r\n\r\nCopyright (c) 2026 The checksum developers", licence)
            for linked in (b"mingw-w64 runtime", b"winpthreads", b"GCC RUNTIME LIBRARY EXCEPTION"):
                self.assertIn(linked, notices)


def main():
    global BUILD, CMAKE, CPACK, VERSION, WINDOWS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--windows", action="store_true")
    args, rest = parser.parse_known_args()
    BUILD, CMAKE, CPACK = os.path.abspath(args.build_dir), args.cmake, args.cpack
    VERSION, WINDOWS = args.version, args.windows
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
