#!/usr/bin/env python3
"""End-to-end cases for the built checksum executable.

Every case runs the real binary in a fresh temporary directory and checks its
standard output, standard error, exit status and log bytes. Expected digests
come from Python's hashlib, never from the tool itself. --exec-prefix runs the
binary through a launcher (wine for the Windows build); cases that cannot hold
on one platform are skipped there with the reason, not dropped.
"""

import argparse
import os
import shlex
import sys
import unittest

from helpers import config
from test_run import Run
from test_options import Options
from test_faults import Faults
from test_windows import Windows
from test_interruption import Interruption
from test_bad_input import BadInput
from test_disks import Disks, RealFileSystems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--exec-prefix", default="")
    parser.add_argument("--fault-shim")
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("--hold-file", help="Windows helper that holds a file with no sharing")
    parser.add_argument("--planted-dll", help="a bcrypt.dll that must never be loaded (Windows)")
    parser.add_argument("--model-disk", help="the FUSE model of a disk (bench/model_disk.c)")
    args, rest = parser.parse_known_args()
    config.EXE = os.path.abspath(args.exe)
    config.PREFIX = shlex.split(args.exec_prefix)
    config.WINDOWS = config.EXE.lower().endswith(".exe")
    config.FAULT_SHIM = args.fault_shim and os.path.abspath(args.fault_shim)
    config.MEASURE_MEMORY = not config.WINDOWS and not args.sanitized
    config.SANITIZED = args.sanitized
    config.HOLD_FILE = args.hold_file and os.path.abspath(args.hold_file)
    config.MODEL_DISK = args.model_disk and os.path.abspath(args.model_disk)
    config.PLANTED_DLL = args.planted_dll and os.path.abspath(args.planted_dll)
    # The runs' input is never a terminal unless a case makes it one: under
    # Wine a terminal is a console of the run's own, which keeps messages open.
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.close(devnull)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
