"""What every group of end-to-end cases shares: the binary under test as the
command line names it, the base case that runs it in a fresh folder, and the
expected lines, from Python's hashlib."""

import hashlib
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest


class config:
    """What run.py's command line says of the binary under test; set once, before any case runs."""

    EXE = None           # path of the binary under test
    PREFIX = []          # launcher words put in front of it
    WINDOWS = False      # the binary is a Windows executable
    FAULT_SHIM = None    # LD_PRELOAD library that injects file-system faults (POSIX only)
    MEASURE_MEMORY = True  # peak sizes mean something (not under Wine or a sanitizer)
    SANITIZED = False    # built with a sanitizer, whose runtime has threads of its own
    HOLD_FILE = None     # Windows helper that holds a file open with no sharing
    PLANTED_DLL = None   # a bcrypt.dll that must never be loaded (Windows)
    MODEL_DISK = None    # FUSE model of a disk with one head, counting its seeks (Linux)


SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

LINE = re.compile(rb"^[0-9a-f]{96} - .*$")


def sha384(data):
    return hashlib.sha384(data).hexdigest()


def native(path):
    """The path as the binary under test spells it (Wine maps / to Z:\\)."""
    if not config.WINDOWS:
        return path
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Case(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="checksum-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.bin = os.path.join(self.root, "bin")
        self.work = os.path.join(self.root, "work")
        os.mkdir(self.bin)
        os.mkdir(self.work)
        # A private copy of the binary, so the default log beside it is ours alone.
        self.exe = os.path.join(self.bin, os.path.basename(config.EXE))
        shutil.copy2(config.EXE, self.exe)
        self.log = os.path.join(self.bin, "checksum.txt")

    def put(self, name, data=b""):
        path = os.path.join(self.work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def shim_env(self, **faults):
        """The environment that loads the fault shim with `faults` set; the
        case is skipped where the shim is not available."""
        if not config.FAULT_SHIM:
            self.skipTest("no fault-injection shim for this platform")
        # The shim comes first in the preload list; ASan must allow it.
        return dict(os.environ, LD_PRELOAD=config.FAULT_SHIM, ASAN_OPTIONS="verify_asan_link_order=0",
                    **faults)

    def run_tool(self, *args, exe=None, limits=None, faults=None, env=None, timeout=300):
        """Runs the binary with args (str or bytes) from the work directory.

        faults maps the fault shim's variables to their values; the case is
        skipped where the shim is not available. env adds variables."""
        exe = exe or self.exe
        if env:
            env = dict(os.environ, **env)
        if faults:
            env = dict(env or os.environ, **self.shim_env(**faults))

        def preexec():
            for which, value in (limits or {}).items():
                resource.setrlimit(which, (value, value))

        argv = config.PREFIX + [exe] + list(args)
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = subprocess.Popen(argv, cwd=self.work, stdout=out, stderr=err, env=env,
                                       preexec_fn=preexec if limits else None)
            try:
                # Reaped by hand for its resource usage, with a deadline so that
                # a hang fails the case instead of stalling the whole suite.
                deadline = time.monotonic() + timeout
                while True:
                    pid, status, usage = os.wait4(process.pid, os.WNOHANG)
                    if pid:
                        break
                    if time.monotonic() > deadline:
                        process.kill()
                        os.wait4(process.pid, 0)
                        self.fail(f"{argv[len(config.PREFIX)]} still running after {timeout} s")
                    time.sleep(0.005)
            finally:
                process.returncode = 0  # reaped here; keep Popen from waiting again
            out.seek(0)
            err.seek(0)
            result = subprocess.CompletedProcess(argv, os.waitstatus_to_exitcode(status),
                                                 out.read(), err.read())
        result.peak_kib = usage.ru_maxrss  # peak resident size of the child
        result.cpu_seconds = usage.ru_utime + usage.ru_stime  # the work it did
        return result

    def run_measured(self, *args, timeout=300):
        """Runs the tool and adds peak_growth: how much more memory it took at
        its peak than a run on one tiny file."""
        self.put("tiny", b"t")
        baseline = self.run_tool("-i", "tiny")
        result = self.run_tool(*args, timeout=timeout)
        result.peak_growth = result.peak_kib - baseline.peak_kib
        return result

    def read_one_line_and_go(self):
        """Runs -i over well over a pipe's 64 KiB of lines, reads the first
        line and closes the pipe; returns it, the status and standard error."""
        names = [f"p{i}" for i in range(3000)]
        for n in names:
            self.put(n, n.encode())
        run = subprocess.Popen(config.PREFIX + [self.exe, "-i", *names], cwd=self.work,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = run.stdout.readline()
        run.stdout.close()
        err = run.stderr.read()
        run.wait(timeout=300)
        run.stderr.close()
        return first, run.returncode, err

    def read_log(self, path=None):
        with open(path or self.log, "rb") as f:
            return f.read()

    def await_log(self, run, timeout=120):
        """Waits until the running `run` has created the log beside the executable."""
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.log):
            self.assertLess(time.monotonic(), deadline, "the run created no log")
            self.assertIsNone(run.poll(), "the run ended before it created its log")
            time.sleep(0.001)

    def assert_lines(self, data, expected):
        """data holds exactly the expected lines, in any order, each ended by one LF."""
        self.assertTrue(data.endswith(b"\n") or not expected, data)
        self.assertNotIn(b"\r", data)
        self.assertEqual(sorted(data.split(b"\n")[:-1]), sorted(expected))

    def assert_ok(self, result, stdout=b""):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.stdout, stdout)

    def assert_panic(self, result, prefix):
        self.assertEqual(result.returncode, 2, result)
        self.assertEqual(result.stdout, b"")
        self.assertTrue(result.stderr.startswith(b"panic: " + prefix), result.stderr)
        self.assertTrue(result.stderr.endswith(b"\n"))
        self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)


def documented_command(marker):
    """The one-line command in README's code block after <!-- marker... -->."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"<!-- " + re.escape(marker) + r"\b[^>]*-->\n```sh\n(.*)\n```", text)
    if not found:
        raise AssertionError(f"README has no command marked {marker}")
    return found.group(1)


def line(data, path):
    return (sha384(data) + " - ").encode() + (path.encode() if isinstance(path, str) else path)


def is_32_bit_pe(path):
    """True when path is a 32-bit x86 Windows executable."""
    with open(path, "rb") as f:
        data = f.read(4096)
    header = int.from_bytes(data[0x3c:0x40], "little")
    return data[header:header + 4] == b"PE\0\0" and data[header + 4:header + 6] == b"\x4c\x01"


def default_interrupts():
    """In a child: the signals that ask a process to stop take their default
    action, whatever this process or its caller set (a background job of a
    shell starts with SIGINT ignored, and the tool leaves ignored signals so)."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)
