#!/usr/bin/env python3
"""End-to-end cases for the built checksum executable.

Every case runs the real binary in a fresh temporary directory and checks its
standard output, standard error, exit status and log bytes. Expected digests
come from Python's hashlib, never from the tool itself. --exec-prefix runs the
binary through a launcher (wine for the Windows build); cases that cannot hold
on one platform are skipped there with the reason, not dropped.
"""

import argparse
import fcntl
import hashlib
import itertools
import os
import pty
import random
import re
import select
import resource
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import textwrap
import threading
import time
import unittest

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
    if not WINDOWS:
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
        self.exe = os.path.join(self.bin, os.path.basename(EXE))
        shutil.copy2(EXE, self.exe)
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
        if not FAULT_SHIM:
            self.skipTest("no fault-injection shim for this platform")
        # The shim comes first in the preload list; ASan must allow it.
        return dict(os.environ, LD_PRELOAD=FAULT_SHIM, ASAN_OPTIONS="verify_asan_link_order=0",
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

        argv = PREFIX + [exe] + list(args)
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
                        self.fail(f"{argv[len(PREFIX)]} still running after {timeout} s")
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
        run = subprocess.Popen(PREFIX + [self.exe, "-i", *names], cwd=self.work,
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


class Run(Case):
    def test_hashes_into_log_beside_executable_and_appends(self):
        files = {"a.bin": b"", "b.txt": b"abc", "big.dat": os.urandom(3 * 32768 + 5),
                 "exact.dat": os.urandom(2 * 32768), "with space.txt": b"x"}
        for name, data in files.items():
            self.put(name, data)
        self.put("old", b"")
        with open(self.log, "wb") as f:
            f.write(b"earlier line\n")
        result = self.run_tool(*files)
        self.assert_ok(result)
        self.assertFalse(os.path.exists(os.path.join(self.work, "checksum.txt")))
        log = self.read_log()
        self.assertTrue(log.startswith(b"earlier line\n"))
        self.assert_lines(log[len(b"earlier line\n"):], [line(d, n) for n, d in files.items()])

    def test_selection_skips_directories_missing_names_and_itself(self):
        # Words are checked as they are opened, except when the run creates
        # its log: then all are chosen first, so the new log is never an input.
        # Enough words to run both the single-stream and the multi-lane paths.
        self.put("real", b"real")
        names = [f"f{i}" for i in range(20)]
        for n in names:
            self.put(n, n.encode())
        words = ["photos", "nothing-here", native(self.exe), "real", "real"]
        for i, n in enumerate(names):
            words += [n, f"d{i}"]
            os.mkdir(os.path.join(self.work, f"d{i}"))
        os.mkdir(os.path.join(self.work, "photos"))
        expected = [line(b"real", "real")] * 2 + [line(n.encode(), n) for n in names]
        for few in (True, False):
            for dest in ("-i", "existing.log", "new.log"):
                with self.subTest(dest=dest, few=few):
                    args = words[:6] if few else words
                    want = expected[:3] if few else expected
                    log = os.path.join(self.work, dest)
                    if dest == "existing.log":
                        with open(log, "wb"):
                            pass
                    # A log this run creates is named as an input too, and not hashed.
                    # (In "-o=name" form the option word names no file.)
                    opts = ["-i"] if dest == "-i" else ["-o=" + dest]
                    last = [dest] if dest == "new.log" else []
                    result = self.run_tool(*opts, *args, *last)
                    if dest == "-i":
                        self.assertEqual((result.returncode, result.stderr), (0, b""))
                        self.assert_lines(result.stdout, want)
                        continue
                    self.assert_ok(result)
                    self.assert_lines(self.read_log(log), want)
                    os.remove(log)

    def test_same_executable_by_another_spelling_is_hashed(self):
        with open(self.exe, "rb") as f:
            exe_bytes = f.read()
        other = os.path.join("..", "bin", os.path.basename(self.exe))
        self.assert_ok(self.run_tool(other))
        self.assert_lines(self.read_log(), [line(exe_bytes, other)])

    def test_nothing_to_do_leaves_log_untouched(self):
        os.mkdir(os.path.join(self.work, "dir"))
        for args in [(), ("dir", "missing"), (native(self.exe),)]:
            with self.subTest(args=args):
                self.assert_ok(self.run_tool(*args), b"No valid files specified\n")
                self.assertFalse(os.path.exists(self.log))

    def test_log_that_is_a_directory_stops_before_hashing(self):
        self.put("a", b"a")
        os.mkdir(self.log)
        self.assert_panic(self.run_tool("a"), b"open " + native(self.log).encode() + b": ")
        self.assertEqual(os.listdir(self.log), [])

    def test_many_files_with_few_descriptors(self):
        if WINDOWS:
            self.skipTest("descriptor limits are a POSIX notion")
        names = []
        for i in range(5000):
            names.append(f"f{i}")
            self.put(names[-1], str(i).encode())
        expected = [line(str(i).encode(), n) for i, n in enumerate(names)]
        # 32 leaves no room for eight files per core in flight; 64 does.
        for limit in (12, 32, 64):
            with self.subTest(limit=limit):
                if os.path.exists(self.log):
                    os.remove(self.log)
                result = self.run_tool(*names, limits={resource.RLIMIT_NOFILE: limit})
                self.assert_ok(result)
                log = self.read_log()
                for l in log.split(b"\n")[:-1]:
                    self.assertRegex(l, LINE)
                self.assert_lines(log, expected)

    def test_socket_cannot_be_opened(self):
        if WINDOWS:
            self.skipTest("Unix socket files do not exist on Windows")
        self.put("ok", b"ok")
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(os.path.join(self.work, "sock"))
        self.assert_ok(self.run_tool("-c", "sock", "ok"))
        self.assert_lines(self.read_log(), [b"Unable to open file sock", sha384(b"ok").encode()])

    def test_read_failure_keeps_reason(self):
        if WINDOWS or not os.path.exists("/proc/self/mem"):
            self.skipTest("needs Linux's /proc/self/mem, whose first read fails")
        self.assert_ok(self.run_tool("/proc/self/mem"))
        self.assertEqual(self.read_log(), b"read /proc/self/mem: Input/output error\n")

    def test_failed_write_is_fatal(self):
        if WINDOWS or not os.path.exists("/dev/full"):
            self.skipTest("needs /dev/full")
        self.put("a", b"a")
        os.symlink("/dev/full", self.log)
        self.assert_panic(self.run_tool("a"),
                          b"write " + self.log.encode() + b": No space left on device")
        # Nor is a failure to say that there was nothing to do a success.
        with open("/dev/full", "wb") as full:
            run = subprocess.run(PREFIX + [self.exe, "missing"], cwd=self.work, stdout=full,
                                 stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((run.returncode, run.stderr),
                         (2, b"panic: write standard output: No space left on device\n"))

    def test_failed_write_stops_the_run_whatever_the_files_sizes(self):
        # The log cannot be written from its first line on: the files being
        # read then stop within a chunk and none is started, so the work
        # done before the panic does not grow with the files (12 GiB more of
        # them would take seconds of hashing). Both ways through many files:
        # files in flight (five words) and one at a time (three).
        if WINDOWS or not os.path.exists("/dev/full"):
            self.skipTest("needs /dev/full")
        self.put("a", b"a")
        os.symlink("/dev/full", self.log)

        def sparse(name, size):
            with open(os.path.join(self.work, name), "wb") as f:
                f.truncate(size)
            return name

        for count in (4, 1):
            with self.subTest(files=count + 1):
                work = {}
                for size in (64 << 20, (3 << 30) // count):
                    names = [sparse(f"s{i}", size) for i in range(count)]
                    result = self.run_tool("a", *names)
                    self.assert_panic(result, b"write " + self.log.encode() + b": No space left")
                    work[size] = result.cpu_seconds
                small, large = work.values()
                self.assertLess(large, 2 * small + 0.5, work)

    def test_verify_recipe_from_readme(self):
        # The command README gives for checking files against a log, taken
        # from README itself, run on a log the tool wrote, after one of the
        # files changed. The manual page shows the same command.
        if WINDOWS or not shutil.which("sha384sum"):
            self.skipTest("the recipe is for Linux's sha384sum")
        command = documented_command("verify-command")
        names = ["a.txt", "sub/b.bin", "with space", "changed"]
        for n in names:
            self.put(n, n.encode())
        self.assert_ok(self.run_tool("-o", "checksum.txt", "missing-dir", *names))
        self.assert_ok(self.run_tool("-c", "-o", "checksum.txt", "a.txt"))
        self.put("changed", b"not what it was")
        check = subprocess.run(["sh", "-c", command], cwd=self.work, capture_output=True)
        self.assertEqual(check.returncode, 1, check)
        self.assertEqual(sorted(check.stdout.decode().splitlines()),
                         sorted([f"{n}: OK" for n in names if n != "changed"] +
                                ["changed: FAILED"]))
        manual = os.path.join(SOURCE, "doc", "checksum.1")
        if shutil.which("groff"):
            page = subprocess.run(["groff", "-man", "-Tascii", manual], capture_output=True,
                                  check=True).stdout
            plain = re.sub(rb".\x08", b"", page).decode()  # no overstrikes
            self.assertIn(command, plain)

    def test_non_ascii_and_odd_names_printed_as_typed(self):
        names = ["gr\u00fc\u00dfe \u65e5\u672c.txt", "sub/dir/./x.bin", "-leading-dash"]
        for n in names:
            self.put(n, n.encode())
        self.assert_ok(self.run_tool("--", *names))
        self.assert_lines(self.read_log(), [line(n.encode(), n) for n in names])


    def test_path_separators_printed_as_typed(self):
        if not WINDOWS:
            self.skipTest("a backslash is part of a POSIX name, not a separator")
        self.put("sub/x.bin", b"x")
        names = ["sub\\x.bin", "sub/x.bin", ".\\sub\\..\\sub/x.bin"]
        self.assert_ok(self.run_tool(*names))
        self.assert_lines(self.read_log(), [line(b"x", n) for n in names])

    def put_many_sizes(self):
        """Forty files of every size around SHA-512's block and padding edges and
        the read buffer, and a larger one last, which ends alone; returns the
        names and their expected lines."""
        rng = random.Random(25)
        sizes = [0, 1, 111, 112, 127, 128, 129, 239, 240, 255, 256, 32767, 32768, 32769]
        sizes += [rng.randrange(70000) for _ in range(26)] + [600000]
        names, expected = [], []
        for i, size in enumerate(sizes):
            data = rng.randbytes(size)
            names.append(f"m{i}")
            self.put(names[-1], data)
            expected.append(line(data, names[-1]))
        return names, expected

    def test_many_files_of_every_size_at_once(self):
        # Files in flight on this machine's lanes (four in the emulated
        # Windows guest, whose processor has AVX2 and no AVX-512).
        names, expected = self.put_many_sizes()
        result = self.run_tool(*names)
        self.assert_ok(result)
        self.assert_lines(self.read_log(), expected)

    def test_many_files_on_processors_with_fewer_lanes(self):
        # The same build as another processor would run it, with no seam in
        # the tool: qemu's user-mode emulator reports the features of the
        # model it is given.
        if WINDOWS or SANITIZED or os.uname().machine != "x86_64":
            self.skipTest("needs the native x86-64 build, uninstrumented")
        qemu = shutil.which("qemu-x86_64")
        if not qemu:
            self.skipTest("no qemu-x86_64 (Debian's qemu-user)")
        names, expected = self.put_many_sizes()
        for cpu, path in (("Haswell", "AVX2: four lanes"), ("Nehalem", "no AVX: one stream")):
            with self.subTest(cpu=cpu):
                print(f"\n  qemu -cpu {cpu}, {path}", end=" ", file=sys.stderr, flush=True)
                result = subprocess.run([qemu, "-cpu", cpu, self.exe, "-i", *names],
                                        cwd=self.work, capture_output=True, timeout=600)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_lines(result.stdout, expected)

    def run_with_status_screen(self, *args, stderr_pty=True, shown_first=b"/2 files", act=None,
                               env=None, stdout=subprocess.DEVNULL):
        """Runs the tool with standard error a 100-column terminal (or a pipe)
        and a FIFO among its words. Once the terminal shows shown_first (or,
        where nothing can show, after 1.5 s), act(run) runs if given, else the
        FIFO is fed. Returns the status and what standard error received."""
        fifo = os.path.join(self.work, "held")
        os.mkfifo(fifo)
        master, slave = pty.openpty() if stderr_pty else os.pipe()
        if stderr_pty:
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
        run = subprocess.Popen(PREFIX + [self.exe, *args, "held"], cwd=self.work, env=env,
                               stdin=subprocess.DEVNULL, stdout=stdout, stderr=slave)
        os.close(slave)
        self.addCleanup(lambda: run.poll() is None and run.kill())
        shown = b""

        def feed():
            deadline = time.monotonic() + (120 if stderr_pty else 1.5)
            while shown_first not in shown and time.monotonic() < deadline:
                time.sleep(0.01)
            if act:
                act(run)
            else:
                with open(fifo, "wb") as f:
                    f.write(b"fed")

        feeder = threading.Thread(target=feed)
        feeder.start()
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            if not select.select([master], [], [], 0.1)[0]:
                continue
            try:
                data = os.read(master, 4096)
            except OSError:  # the terminal's other end closed: the run is over
                break
            if not data:
                break
            shown += data
        else:
            run.kill()
        feeder.join()
        os.close(master)
        self.assertLess(time.monotonic(), deadline, "the run never ended")
        return run.wait(timeout=60), shown

    def assert_erased(self, shown):
        """The terminal's row is blank at the end of shown: the last line was erased."""
        last = shown.rsplit(b"\r", 2)
        self.assertEqual((last[-1], last[-2].strip(b" ")), (b"", b""), shown[-200:])

    def test_status_line_on_a_terminal_only(self):
        if WINDOWS:
            self.skipTest("the Windows group has its own, through a console")
        self.put("a", b"a")
        expected = [line(b"a", "a"), line(b"fed", "held")]
        status, shown = self.run_with_status_screen("a")
        self.assertEqual(status, 0)
        # After a second: one file of two done, then gone for good.
        self.assertIn(b"1/2 files, ", shown)
        self.assert_erased(shown)
        self.assertLessEqual(max(len(l) for l in shown.split(b"\r")), 99, "wider than the terminal")
        self.assert_lines(self.read_log(), expected)
        # Standard error a pipe: not one byte, however long the run.
        os.remove(self.log)
        os.remove(os.path.join(self.work, "held"))
        status, shown = self.run_with_status_screen("a", stderr_pty=False)
        self.assertEqual((status, shown), (0, b""))
        self.assert_lines(self.read_log(), expected)
        # A run under a second on a terminal: nothing either.
        master, slave = pty.openpty()
        result = subprocess.run(PREFIX + [self.exe, "a"], cwd=self.work, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=slave, timeout=60)
        os.close(slave)
        waiting = struct.unpack("i", fcntl.ioctl(master, termios.FIONREAD, b"\0" * 4))[0]
        self.assertEqual((result.returncode, waiting), (0, 0))
        os.close(master)

    def test_status_line_never_holds_up_the_end(self):
        # The line asks each file's size; one on a share that stopped
        # answering must hold up neither the run's end nor an interrupt's.
        if WINDOWS:
            self.skipTest("the fault shim is POSIX's")
        self.put("a", b"a")
        self.put("far", b"far")
        open(self.log, "wb").close()  # an existing log: the words go to the workers as typed
        env = self.shim_env(CHECKSUM_FAULT_STAT="far")
        asked = os.path.join(self.work, "far.asked")
        fifo = os.path.join(self.work, "held")

        def once_asked(then):
            def act(run):
                while not os.path.exists(asked):
                    self.assertIsNone(run.poll(), "the run ended before the size was asked")
                    time.sleep(0.01)
                then(run)
            return act

        def feed(run):
            with open(fifo, "wb") as f:
                f.write(b"fed")

        status, shown = self.run_with_status_screen("a", "far", shown_first=b" files", env=env,
                                                    act=once_asked(feed))
        self.assertEqual(status, 0)
        self.assert_erased(shown)
        self.assert_lines(self.read_log(), [line(b"a", "a"), line(b"far", "far"),
                                            line(b"fed", "held")])
        # Interrupted with the FIFO still waiting: the finished lines, then death by SIGINT.
        os.remove(asked)
        os.remove(fifo)
        open(self.log, "wb").close()
        status, shown = self.run_with_status_screen(
            "a", "far", shown_first=b" files", env=env,
            act=once_asked(lambda run: run.send_signal(signal.SIGINT)))
        self.assertEqual(status, -signal.SIGINT)
        self.assert_erased(shown)
        self.assert_lines(self.read_log(), [line(b"a", "a"), line(b"far", "far")])

    def test_status_line_only_in_the_foreground(self):
        # A job in the background of a shell whose terminal has `stty tostop`:
        # a write there would stop it ("Stopped (tty output)").
        if WINDOWS:
            self.skipTest("job control is POSIX's")
        self.put("a", b"a")
        fifo = os.path.join(self.work, "held")
        os.mkfifo(fifo)
        asked = os.path.join(self.work, "foreground.asked")
        env = self.shim_env(CHECKSUM_SEEN_TCGETPGRP=asked)
        master, slave = pty.openpty()
        # A session of its own with the terminal as its controlling one, and
        # the tool in a process group of its own: a job in the background.
        job = textwrap.dedent("""
            import fcntl, os, sys, termios
            os.setsid()
            tty = os.open(sys.argv[1], os.O_RDWR)
            fcntl.ioctl(tty, termios.TIOCSCTTY, 0)
            modes = termios.tcgetattr(tty)
            modes[3] |= termios.TOSTOP
            termios.tcsetattr(tty, termios.TCSANOW, modes)
            pid = os.fork()
            if pid == 0:
                os.setpgid(0, 0)
                os.dup2(tty, 2)
                os.execv(sys.argv[2], sys.argv[2:])
            os.setpgid(pid, pid)
            _, status = os.waitpid(pid, os.WUNTRACED)
            if os.WIFSTOPPED(status):
                print("stopped", flush=True)
                os.kill(pid, 9)
                os.waitpid(pid, 0)
            else:
                print("exit", os.waitstatus_to_exitcode(status), flush=True)
            """)
        shell = subprocess.Popen([sys.executable, "-c", job, os.ttyname(slave), *PREFIX, self.exe,
                                  "a", "held"], cwd=self.work, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: shell.poll() is None and shell.kill())
        os.close(slave)
        # Fed once the tool has asked whether it is in front: its line was due.
        while not os.path.exists(asked) and shell.poll() is None:
            time.sleep(0.01)
        try:
            writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            os.write(writer, b"fed")
            os.close(writer)
        except OSError:  # no reader: the tool is gone
            pass
        self.assertEqual(shell.communicate(timeout=60)[0], b"exit 0\n")
        waiting = struct.unpack("i", fcntl.ioctl(master, termios.FIONREAD, b"\0" * 4))[0]
        os.close(master)
        self.assertEqual(waiting, 0, "a job in the background drew on the terminal")
        self.assert_lines(self.read_log(), [line(b"a", "a"), line(b"fed", "held")])

    def test_status_line_erased_when_the_reader_goes(self):
        # checksum -i ... | head -c 20 on a terminal: the pipe's reader goes,
        # SIGPIPE ends the run, and the status line goes first.
        if WINDOWS:
            self.skipTest("SIGPIPE is POSIX's; the Windows group has its own")
        self.put("a", b"a")
        fifo = os.path.join(self.work, "held")

        def reader_goes(run):
            run.stdout.close()
            with open(fifo, "wb") as f:
                f.write(b"fed")

        status, shown = self.run_with_status_screen("-i", "a", act=reader_goes,
                                                    stdout=subprocess.PIPE)
        self.assertEqual(status, -signal.SIGPIPE)
        self.assertIn(b"1/2 files, ", shown)
        self.assert_erased(shown)

    def test_sparse_file_over_4_gib_in_flat_memory(self):
        # Past what a 32-bit size or offset can hold. The 32-bit build runs
        # under emulation at about 10 MB/s: just over 4 GiB crosses the same
        # boundary there in half the time of 6.
        size = ((4 if is_32_bit_pe(EXE) else 6) << 30) + 4097
        path = os.path.join(self.work, "sparse")
        with open(path, "wb") as f:
            f.truncate(size - 5)
            f.seek(size - 5)
            f.write(b"tail!")
        expected = hashlib.sha384()

        def digest():  # beside the run: hashlib lets go of the interpreter's lock
            zeros = bytes(1 << 20)
            remaining = size - 5
            while remaining:
                chunk = min(remaining, len(zeros))
                expected.update(zeros[:chunk])
                remaining -= chunk
            expected.update(b"tail!")

        hashing = threading.Thread(target=digest)
        hashing.start()
        try:
            # Emulated, the 32-bit build hashes it at about 10 MB/s.
            result = self.run_measured("sparse", timeout=1200)
        finally:
            hashing.join()
        self.assert_ok(result)
        self.assertEqual(self.read_log(), (expected.hexdigest() + " - sparse\n").encode())
        if MEASURE_MEMORY:
            self.assertLess(result.peak_growth, 4096,
                            "memory must not grow with the size of a file")

class Options(Case):
    USAGE = ("  -c\tDisables filename print.\n"
             "  -i\tOutputs checksum to stdout instead of file.\n"
             "  -o string\n"
             "    \tSets output filename. (default \"checksum.txt\")\n").encode()

    def usage(self, program):
        return b"Usage of " + program.encode() + b":\n" + self.USAGE

    def test_errors_and_help_exit_2_and_touch_nothing(self):
        self.put("a", b"a")
        cases = [
            (["-h", "a"], b""),
            (["-help"], b""),
            (["--help"], b""),
            (["-help=x"], b""),
            (["-x", "a"], b"flag provided but not defined: -x\n"),
            (["-I", "a"], b"flag provided but not defined: -I\n"),
            (["-o"], b"flag needs an argument: -o\n"),
            (["-c=yes", "a"],
             b'invalid boolean value "yes" for -c: parseBool: parsing "yes": invalid syntax\n'),
            (["---c", "a"], b"bad flag syntax: ---c\n"),
            (["-=x", "a"], b"bad flag syntax: -=x\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, message + self.usage(native(self.exe)))
                self.assertFalse(os.path.exists(self.log))

    def test_program_name_in_usage_is_as_invoked(self):
        if WINDOWS:
            self.skipTest("Wine passes its own spelling of the program name")
        relative = os.path.join("..", "bin", os.path.basename(self.exe))
        result = self.run_tool("-h", exe=relative)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr, self.usage(relative))

    def test_stdout_output_creates_no_file(self):
        self.put("a", b"a")
        self.put("b", b"b")
        result = self.run_tool("-i", "a", "b")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_lines(result.stdout, [line(b"a", "a"), line(b"b", "b")])
        self.assertFalse(os.path.exists(self.log))

    def test_checksum_only_and_option_words_as_files(self):
        # "-c false": false ends the options and, existing, is hashed.
        self.put("false", b"no")
        self.assert_ok(self.run_tool("-c", "false"))
        self.assert_lines(self.read_log(), [sha384(b"no").encode()])

    def test_file_name_ends_options(self):
        self.put("a", b"a")
        self.assert_ok(self.run_tool("a", "-i"))
        self.assert_lines(self.read_log(), [line(b"a", "a")])

    def test_named_output_relative_to_working_directory_and_hashed_when_existing(self):
        self.put("a", b"a")
        self.put("out.txt", b"before\n")
        self.assert_ok(self.run_tool("-o", "out.txt", "a"))
        self.assertFalse(os.path.exists(self.log))
        log = self.read_log(os.path.join(self.work, "out.txt"))
        self.assertTrue(log.startswith(b"before\n"))
        rest = log[len(b"before\n"):].split(b"\n")
        self.assertEqual(rest[-1], b"")
        # out.txt is hashed while the writer appends to it: its digest is one of
        # the two contents it can have had, and both lines are whole.
        self.assertIn(line(b"a", "a"), rest)
        out_line = [l for l in rest[:-1] if l.endswith(b" - out.txt")]
        self.assertEqual(len(out_line), 1)
        self.assertIn(out_line[0], [line(b"before\n", "out.txt"),
                                    line(b"before\n" + line(b"a", "a") + b"\n", "out.txt")])

    def test_named_output_absolute_and_created(self):
        self.put("a", b"a")
        target = os.path.join(self.root, "logs.txt")
        self.assert_ok(self.run_tool("-o=" + native(target), "a"))
        self.assertEqual(self.read_log(target), line(b"a", "a") + b"\n")

    def test_unopenable_named_output_is_fatal(self):
        self.put("a", b"a")
        os.mkdir(os.path.join(self.work, "dir"))
        for name in ["missing/out.txt", "", "dir"]:
            with self.subTest(name=name):
                self.assert_panic(self.run_tool("-o", name, "a"), b"open " + name.encode() + b": ")
        # With nothing to hash, the output is never touched.
        self.assert_ok(self.run_tool("-o", "missing/out.txt"), b"No valid files specified\n")


class Faults(Case):
    """Device errors, races and load: every file gets its line or the run stops with status 2."""

    def test_file_that_exists_but_will_not_open(self):
        # A file that is there but will not open takes a line, whether the
        # words were chosen before the run (a new log) or while opening them,
        # and whether a few files are hashed or many side by side.
        others = [f"c{i}" for i in range(8)]
        for n in ["a", "gone", "b"] + others:
            self.put(n, n.encode())
        for existing, many in itertools.product((False, True), (False, True)):
            with self.subTest(existing_log=existing, many=many):
                if existing:
                    with open(self.log, "wb"):
                        pass
                words = ["a", "gone", "b"] + (others if many else [])
                result = self.run_tool(*words, faults={"CHECKSUM_FAULT_OPEN": "gone"})
                self.assert_ok(result)
                self.assert_lines(self.read_log(),
                                  [b"Unable to open file gone" if w == "gone" else line(w.encode(), w)
                                   for w in words])
                os.remove(self.log)

    def test_file_held_exclusively_elsewhere(self):
        if not HOLD_FILE:
            self.skipTest("exclusive holds are a Windows notion; needs the hold_file helper")
        self.put("locked", b"secret")
        self.put("ok", b"ok")
        holder = subprocess.Popen(PREFIX + [HOLD_FILE, native(os.path.join(self.work, "locked"))],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"held")
            result = self.run_tool("-c", "locked", "ok")
        finally:
            holder.stdin.close()
            holder.wait(timeout=60)
        self.assert_ok(result)
        self.assert_lines(self.read_log(), [b"Unable to open file locked", sha384(b"ok").encode()])

    def test_read_failing_part_way(self):
        self.put("big", os.urandom(300000))
        self.put("ok", b"ok")
        result = self.run_tool("-c", "big", "ok", faults={"CHECKSUM_FAULT_READ": "big"})
        self.assert_ok(result)
        self.assert_lines(self.read_log(), [b"read big: Input/output error",
                                            sha384(b"ok").encode()])
        # Alone, the file is read ahead on a helper thread: the error still arrives.
        os.remove(self.log)
        self.assert_ok(self.run_tool("big", faults={"CHECKSUM_FAULT_READ": "big"}))
        self.assertEqual(self.read_log(), b"read big: Input/output error\n")
        # Among many, it is read side by side with the others.
        os.remove(self.log)
        others = [f"o{i}" for i in range(9)]
        for n in others:
            self.put(n, n.encode())
        self.assert_ok(self.run_tool("-c", *others[:4], "big", *others[4:],
                                     faults={"CHECKSUM_FAULT_READ": "big"}))
        self.assert_lines(self.read_log(), [sha384(n.encode()).encode() for n in others]
                          + [b"read big: Input/output error"])

    def test_log_on_file_system_that_fills_up(self):
        if WINDOWS or os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root on Linux")
        small = os.path.join(self.root, "small")
        os.mkdir(small)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", small],
                          capture_output=True).returncode != 0:
            self.skipTest("this machine does not allow mounting a tmpfs")
        self.addCleanup(subprocess.run, ["umount", small], check=False)
        names = [f"file{i:04}" for i in range(1000)]  # about 110 KiB of lines
        for i, n in enumerate(names):
            self.put(n, str(i).encode())
        log = os.path.join(small, "log.txt")
        result = self.run_tool("-o", log, *names)
        self.assert_panic(result, b"write " + log.encode() + b": No space left on device")
        written = self.read_log(log)
        lines = written.split(b"\n")
        expected = {line(str(i).encode(), n) for i, n in enumerate(names)}
        # Every finished line is whole and right; only the failed write may have left a stub.
        self.assertGreater(len(lines), 50)
        for l in lines[:-1]:
            self.assertIn(l, expected)
        self.assertTrue(any(e.startswith(lines[-1]) for e in expected), lines[-1])

    def test_file_growing_while_hashed(self):
        start = os.urandom(8 << 20)
        path = self.put("growing", start)
        appended = []

        def grow():
            with open(path, "ab") as f:
                for i in range(200):
                    chunk = bytes([i]) * 1000
                    f.write(chunk)
                    f.flush()
                    appended.append(chunk)

        writer = threading.Thread(target=grow)
        writer.start()
        result = self.run_tool("-c", "growing")
        writer.join()
        self.assert_ok(result)
        digest = self.read_log().rstrip(b"\n").decode()
        # The line is the digest of some prefix the reads saw: between the
        # starting content and all of what was appended.
        h = hashlib.sha384(start)
        candidates = {h.hexdigest()}
        for byte in b"".join(appended):
            h.update(bytes([byte]))
            candidates.add(h.copy().hexdigest())
        self.assertIn(digest, candidates)

    def test_concurrent_runs_never_interleave_within_a_line(self):
        if WINDOWS:
            self.skipTest("Wine now and then places two processes' appends at the same offset; "
                          "on Windows an append-only handle always writes at the end")
        names = [f"n{i}" for i in range(2000)]
        for i, n in enumerate(names):
            self.put(n, str(i).encode())
        # "-o=" form: as a word of its own the log's name would be an input
        # too, hashed or not depending on whether the other run created it yet.
        argv = PREFIX + [self.exe, "-o=shared.log", *names]
        runs = [subprocess.Popen(argv, cwd=self.work, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE) for _ in range(2)]
        for run in runs:
            out, err = run.communicate(timeout=300)
            self.assertEqual((run.returncode, out, err), (0, b"", b""))
        expected = [line(str(i).encode(), n) for i, n in enumerate(names)] * 2
        self.assert_lines(self.read_log(os.path.join(self.work, "shared.log")), expected)

    def test_finished_lines_reach_the_log_while_other_files_are_still_read(self):
        # Lines are written in batches; a batch must not wait for the end of
        # the run. A FIFO with no writer keeps one worker waiting meanwhile.
        if WINDOWS:
            self.skipTest("no FIFOs on Windows")
        self.put("small", b"small")
        fifo = os.path.join(self.work, "fifo")
        os.mkfifo(fifo)
        log = os.path.join(self.work, "out.log")
        run = subprocess.Popen(PREFIX + [self.exe, "-o", log, "small", "fifo"], cwd=self.work,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 30
            while not (os.path.exists(log) and self.read_log(log)):
                self.assertLess(time.monotonic(), deadline, "no line before the run ended")
                self.assertIsNone(run.poll())
                time.sleep(0.01)
            self.assertEqual(self.read_log(log), line(b"small", "small") + b"\n")
        finally:
            # Feeds the FIFO once the run has it open, which lets the run end.
            deadline = time.monotonic() + 30
            while run.poll() is None and time.monotonic() < deadline:
                try:
                    fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                except OSError:  # no reader yet
                    time.sleep(0.01)
                    continue
                os.write(fd, b"fed")
                os.close(fd)
                break
            out, err = run.communicate(timeout=60)
        self.assertEqual((run.returncode, out, err), (0, b"", b""))
        self.assert_lines(self.read_log(log), [line(b"small", "small"), line(b"fed", "fifo")])

    def test_hundred_thousand_small_files(self):
        if WINDOWS:
            self.skipTest("a Windows command line holds at most 32,767 characters")
        os.mkdir(os.path.join(self.work, "d"))
        names = [f"d/{i}" for i in range(100000)]
        for i, n in enumerate(names):
            with open(os.path.join(self.work, n), "wb") as f:
                f.write(b"x" * (i % 101))
        result = self.run_measured(*names)
        self.assert_ok(result)
        self.assert_lines(self.read_log(), [line(b"x" * (i % 101), n) for i, n in enumerate(names)])
        # Memory grows with the argument list only: well under a kilobyte per file.
        if MEASURE_MEMORY:
            self.assertLess(result.peak_growth, 100000 * 400 // 1024)


def is_32_bit_pe(path):
    """True when path is a 32-bit x86 Windows executable."""
    with open(path, "rb") as f:
        data = f.read(4096)
    header = int.from_bytes(data[0x3c:0x40], "little")
    return data[header:header + 4] == b"PE\0\0" and data[header + 4:header + 6] == b"\x4c\x01"


class Windows(Case):
    """What dropping files onto checksum.exe meets: long paths, files held for a
    moment, device names and, for the 32-bit build, WoW64 redirection."""

    def setUp(self):
        if not WINDOWS:
            self.skipTest("Windows path rules, share modes and redirection")
        super().setUp()

    def test_path_over_300_characters(self):
        # Deep folders make paths beyond the old 260-character limit common.
        # Wine has no such limit, so its trace shows that the long form was used.
        deep = os.path.join(*["d" * 60] * 5)
        self.put(os.path.join(deep, "f.bin"), b"deep")
        relative = os.path.join(deep, "f.bin").replace("/", "\\")
        absolute = native(os.path.join(self.work, deep, "f.bin"))
        log = deep.replace("/", "\\") + "\\log.txt"
        self.assertGreater(len(absolute), 300)
        result = self.run_tool("-o", log, relative, absolute)
        self.assert_ok(result)
        self.assert_lines(self.read_log(os.path.join(self.work, deep, "log.txt")),
                          [line(b"deep", relative), line(b"deep", absolute)])

        os.remove(os.path.join(self.work, deep, "log.txt"))
        traced = self.run_tool("-o", log, relative, absolute, env={"WINEDEBUG": "trace+file"})
        self.assertEqual(traced.returncode, 0)
        calls = [l for l in traced.stderr.decode(errors="replace").splitlines()
                 if ":CreateFileW L\"" in l and "d" * 60 in l]
        # Wine doubles each backslash when it prints a name.
        long_form = "L\"" + ("\\\\?\\" + native(self.work)).replace("\\", "\\\\")
        self.assertTrue(calls, traced.stderr[-2000:])
        for call in calls:
            self.assertIn(long_form, call)
        opens = [c for c in calls if "GENERIC_READ" in c]
        self.assertGreaterEqual(len(opens), 2, calls)  # each name opened for reading
        self.assertTrue(any("creation 4 " in c for c in calls), calls)  # the log: OPEN_ALWAYS

    def test_device_name_as_log(self):
        # NUL is the device wherever it is named; in its long form it would be
        # an ordinary file of that name.
        self.put("a", b"a")
        self.assert_ok(self.run_tool("-o", "NUL", "a"))
        self.assertEqual(sorted(os.listdir(self.work)), ["a"])

    def test_file_held_for_a_moment(self):
        # A scanner or sync client holds a fresh file for a moment. The run
        # creates its log just before it opens its inputs; the file is let go
        # 300 ms later, while the tool is still asking for it.
        if not HOLD_FILE:
            self.skipTest("needs the hold_file helper")
        path = self.put("fresh", b"fresh")
        holder = subprocess.Popen(PREFIX + [HOLD_FILE, native(path)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"held")
            run = subprocess.Popen(PREFIX + [self.exe, "fresh"], cwd=self.work,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.await_log(run)
            time.sleep(0.3)
        finally:
            holder.stdin.close()
            holder.wait(timeout=60)
            holder.stdout.close()
        out, err = run.communicate(timeout=60)
        self.assertEqual((run.returncode, out, err), (0, b"", b""))
        self.assertEqual(self.read_log(), line(b"fresh", "fresh") + b"\n")

    def test_console_interrupt_writes_finished_lines(self):
        # Wine turns SIGINT into the console's Ctrl+C event. Sent once the
        # first batch of lines is in the log, it finds the run hashing, with
        # lines finished since: those are the handler's to write, and the
        # process ends with STATUS_CONTROL_C_EXIT. (Tied to the log, not to a
        # clock: under emulation the run takes a hundred times longer.)
        names = [f"c{i}" for i in range(3000)]
        for n in names:
            self.put(n, n.encode())
        expected = {line(n.encode(), n) for n in names}
        run = subprocess.Popen(PREFIX + [self.exe, *names], cwd=self.work, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=default_interrupts)
        self.await_log(run)
        deadline = time.monotonic() + 300
        while os.path.getsize(self.log) == 0:
            self.assertLess(time.monotonic(), deadline, "no line written")
            self.assertIsNone(run.poll(), "the run ended before it wrote a line")
            time.sleep(0.001)
        run.send_signal(signal.SIGINT)
        out, err = run.communicate(timeout=60)
        self.assertEqual((run.returncode, out, err), (0xC000013A & 0xFF, b"", b""))
        written = self.read_log().split(b"\n")
        self.assertEqual(written[-1], b"", "every line whole")
        self.assertGreater(len(written), 1, "no finished line written")
        self.assertLess(len(written) - 1, len(names), "the run was not interrupted")
        for l in written[:-1]:
            self.assertIn(l, expected)

    def run_in_console(self, *args, key_on=None, release_on=None):
        """Runs the tool in a console of its own: under Wine, a terminal it
        alone uses. Presses a key once the output holds key_on; calls
        release_on's function once it holds its text. Returns the status and
        everything the console showed."""
        master, slave = pty.openpty()
        run = subprocess.Popen(PREFIX + [self.exe, *args], cwd=self.work, stdin=slave,
                               stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        self.addCleanup(lambda: run.poll() is None and run.kill())
        shown = b""
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            if select.select([master], [], [], 1)[0]:
                try:
                    shown += os.read(master, 4096)
                except OSError:  # the other end closed: the run is over
                    break
                if key_on and key_on in shown:
                    self.assertIsNone(run.poll(), "the run did not wait for the key")
                    os.write(master, b"x")
                    key_on = None
                if release_on and release_on[0] in shown:
                    release_on[1]()
                    release_on = None
            elif run.poll() is not None:
                break
        os.close(master)
        return run.wait(timeout=60), shown

    def test_message_stays_on_screen_in_a_console_of_its_own(self):
        # A drop onto the executable gives it a console of its own, which
        # closes when it ends: a message waits there for a key. A silent run
        # does not wait, nor does one whose input is not the console (every
        # other case here runs with its input elsewhere, and none waits).
        status, shown = self.run_in_console("-x", key_on=b"Press any key to close this window.")
        self.assertEqual(status, 2)
        self.assertIn(b"flag provided but not defined: -x", shown)
        # After everything the run printed.
        self.assertGreater(shown.find(b"Press any key"), shown.find(b"Sets output filename"))
        self.put("a", b"a")
        status, shown = self.run_in_console("a")
        self.assertEqual(status, 0)
        self.assertNotIn(b"Press any key", shown)
        self.assertEqual(self.read_log(), line(b"a", "a") + b"\n")

    def test_status_line_in_the_console(self):
        # A run kept waiting by a named pipe shows its status line after a
        # second; the line is no message, so a silent run does not wait for a
        # key at its end.
        if not HOLD_FILE:
            self.skipTest("needs the hold_file helper")
        self.put("a", b"a")
        open(self.log, "wb").close()  # an existing log: every word goes to the workers as typed
        name = f"checksum-e2e-{os.getpid()}"
        server = subprocess.Popen(PREFIX + [HOLD_FILE, "--pipe", name, "fed"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(lambda: server.poll() is None and server.kill())
        self.assertEqual(server.stdout.readline().strip(), b"serving")
        pipe = "\\\\.\\pipe\\" + name
        # Released once the line shows a share, with the sizes known.
        status, shown = self.run_in_console("a", pipe, release_on=(b"%)", server.stdin.close))
        self.assertEqual(server.wait(timeout=60), 0)
        server.stdout.close()
        self.assertEqual(status, 0)
        self.assertIn(b" files", shown)
        self.assertNotIn(b"Press any key", shown)
        # Wine's console shows title changes as escape sequences: the
        # percentage while the run lasts, then the console's own title back.
        titles = re.findall(rb"\x1b\]0;([^\x07]*)\x07", shown)
        self.assertTrue(titles, f"no title shown: {shown!r}")
        self.assertRegex(titles[0], rb"^[0-9]+\.[0-9]% - checksum$")
        self.assertNotIn(b"% - checksum", titles[-1])
        self.assert_lines(self.read_log(), [line(b"a", "a"), line(b"fed", pipe)])

    def test_no_dll_planted_beside_the_executable_runs(self):
        # bcrypt.dll is no known DLL: Windows would look for it in the
        # executable's folder (a Downloads folder) first. Wine's own order
        # prefers its built-in one; bcrypt=n,b gives Windows' order.
        if not PLANTED_DLL:
            self.skipTest("needs the planted bcrypt.dll")
        shutil.copy2(PLANTED_DLL, os.path.join(self.bin, "bcrypt.dll"))
        self.put("a", b"a")
        result = self.run_tool("-i", "a", env={"WINEDLLOVERRIDES": "bcrypt=n,b"})
        self.assertFalse(os.path.exists(os.path.join(self.work, "planted-dll-ran")),
                         "the planted DLL ran in the process")
        self.assert_ok(result, line(b"a", "a") + b"\n")

    def test_wildcards_typed_in_cmd_are_expanded(self):
        # cmd passes *.txt on as typed. Each file operand holding * or ? is
        # the files it matches in one folder, printed as the folder part as
        # typed and the name; folders among them are skipped, and a pattern
        # matching nothing stays a word that names nothing.
        for n in ("b.txt", "a.txt", "c.txt", "d.bin", "sub/x.txt", "sub/y.txt"):
            self.put(n, n.encode())
        os.mkdir(os.path.join(self.work, "folder.txt"))
        self.assert_ok(self.run_tool("*.txt"))
        self.assert_lines(self.read_log(), [line(n.encode(), n) for n in ("a.txt", "b.txt", "c.txt")])
        os.remove(self.log)
        result = self.run_tool("-i", "sub\\?.txt", "nothing*.iso", "d.bin")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assert_lines(result.stdout, [line(b"sub/x.txt", "sub\\x.txt"),
                                          line(b"sub/y.txt", "sub\\y.txt"), line(b"d.bin", "d.bin")])
        # An option's value is no file operand: -o's stays as typed.
        self.assert_panic(self.run_tool("-o", "?.txt", "d.bin"), b"open ?.txt: ")

    def test_wildcards_match_what_cmd_would(self):
        # The executable and the log being written are no match, nor are
        # hidden files (Wine reports a name starting with a dot as hidden).
        for n in ("a.txt", "noext", ".hidden"):
            self.put(n, n.encode())
        shutil.copy2(self.exe, os.path.join(self.work, "checksum.exe"))
        self.assert_ok(self.run_tool("-o", "log.txt", "*", exe=os.path.join(self.work, "checksum.exe")))
        self.assert_lines(self.read_log(os.path.join(self.work, "log.txt")),
                          [line(n.encode(), n) for n in ("a.txt", "noext")])
        # The existing log named by -o is hashed once, as the option's value
        # (every word takes part), and not again as a match.
        self.assert_ok(self.run_tool("-o", "log.txt", "*.txt"))
        logged = self.read_log(os.path.join(self.work, "log.txt")).split(b"\n")[:-1]
        self.assertEqual(sorted(l[99:] for l in logged), [b"a.txt", b"a.txt", b"log.txt", b"noext"])
        # "*." as cmd reads it: the names with no extension.
        self.assert_ok(self.run_tool("-o", "dot.log", "*."))
        self.assert_lines(self.read_log(os.path.join(self.work, "dot.log")), [line(b"noext", "noext")])
        # The executable's own folder, with its default log there.
        for n, data in (("x.iso", b"x.iso"), ("checksum.txt", b"an earlier line\n")):
            with open(os.path.join(self.bin, n), "wb") as f:
                f.write(data)
        self.assert_ok(self.run_tool(native(os.path.join(self.bin, "*"))))
        self.assert_lines(self.read_log(), [b"an earlier line",
                                            line(b"x.iso", native(os.path.join(self.bin, "x.iso")))])

    def test_reader_gone_ends_the_run_quietly(self):
        # checksum -i ... | more, then quit: no panic for a pipe whose reader
        # left, as console programs in a pipeline end; status 2, since lines
        # owed were not written.
        first, status, err = self.read_one_line_and_go()
        self.assertRegex(first, LINE)
        self.assertEqual((status, err), (2, b""))

    def test_system32_is_not_redirected(self):
        # A 32-bit process on 64-bit Windows that opens a file under System32
        # gets its 32-bit twin from SysWOW64 unless redirection is off.
        if not is_32_bit_pe(self.exe):
            self.skipTest("a 64-bit process sees no redirection (the win32 build runs this case)")
        wine = shutil.which("wine")
        if not wine:
            self.skipTest("needs wine to run the 32-bit build in a 64-bit prefix")
        prefix = os.path.join(tempfile.gettempdir(), "checksum-wine-wow64")
        env = dict(os.environ, WINEPREFIX=prefix, WINEARCH="win64", WINEDEBUG="-all")
        if not os.path.isdir(os.path.join(prefix, "drive_c")):
            subprocess.run([wine, "wineboot", "-i"], env=env, capture_output=True, timeout=600)
        system32 = os.path.join(prefix, "drive_c", "windows", "system32", "kernel32.dll")
        syswow64 = os.path.join(prefix, "drive_c", "windows", "syswow64", "kernel32.dll")
        if not (os.path.exists(system32) and os.path.exists(syswow64)):
            self.skipTest("this Wine made no 64-bit prefix with a SysWOW64 folder")
        with open(system32, "rb") as f:
            native_dll = f.read()
        with open(syswow64, "rb") as f:
            self.assertNotEqual(native_dll, f.read(), "the two kernel32.dll must differ")
        name = "C:\\windows\\system32\\kernel32.dll"
        run = subprocess.run([wine, self.exe, "-i", name], env=env, cwd=self.work,
                             capture_output=True, timeout=300)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(run.stdout, line(native_dll, name) + b"\n")


def default_interrupts():
    """In a child: the signals that ask a process to stop take their default
    action, whatever this process or its caller set (a background job of a
    shell starts with SIGINT ignored, and the tool leaves ignored signals so)."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


def all_asleep(pid):
    """True when every thread of the process sleeps (none running or runnable)."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
        states = []
        for task in tasks:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
    except (FileNotFoundError, ProcessLookupError):  # a thread ended meanwhile: look again
        return False
    return all(s in "SDI" for s in states)


def own_threads(pid):
    """The threads of the process, less the kernel's io_uring helpers."""
    threads = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                if not f.read().startswith("iou-"):
                    threads.append(task)
        except (FileNotFoundError, ProcessLookupError):  # a thread that ended meanwhile
            pass
    return threads


def unread(pipe):
    """Bytes waiting in a pipe's buffer."""
    return struct.unpack("i", fcntl.ioctl(pipe.fileno(), termios.FIONREAD, b"\0" * 4))[0]


class Interruption(Case):
    """Ctrl+C, `timeout`, a closed terminal, a reader gone, a kill: no finished
    line is lost, and no line is ever cut short but by the kernel on a kill."""

    def setUp(self):
        if WINDOWS:
            self.skipTest("POSIX signals; the console handler's flush is the same code, "
                          "covered by the unit tests under Wine")
        super().setUp()

    def start_waiting_run(self, names, *options, stdout=subprocess.PIPE):
        """Starts a run over names and a FIFO nobody writes to, and returns
        (run, the FIFO's write end) once every thread of the run sleeps with
        the FIFO open: every other file is hashed, and the lines wait for
        their batch to be due."""
        fifo = os.path.join(self.work, "fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        run = subprocess.Popen(PREFIX + [self.exe, *options, *names, "fifo"], cwd=self.work,
                               stdout=stdout, stderr=subprocess.PIPE,
                               preexec_fn=default_interrupts)
        self.addCleanup(lambda: run.poll() is None and run.kill())
        deadline = time.monotonic() + 60
        writer = None
        while writer is None:
            self.assertLess(time.monotonic(), deadline, "the run never opened the FIFO")
            self.assertIsNone(run.poll(), "the run ended without the FIFO")
            try:
                # Succeeds once the run has the FIFO open for reading; kept
                # open, it gives the run's reads nothing and no end of file.
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                time.sleep(0.0005)
        self.addCleanup(os.close, writer)
        asleep = 0
        while asleep < 2:  # seen twice, so as not to catch a thread between two waits
            self.assertLess(time.monotonic(), deadline, "the run never settled")
            asleep = asleep + 1 if all_asleep(run.pid) else 0
            time.sleep(0.001)
        return run

    def test_each_interrupt_writes_every_finished_line(self):
        # The signal goes after the small files are hashed but before their
        # batch is due (50 ms after its first line): only the interrupt can
        # write their lines.
        names = [f"f{i}" for i in range(20)]
        for n in names:
            self.put(n, n.encode())
        expected = [line(n.encode(), n) for n in names]
        log = os.path.join(self.work, "out.log")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                for attempt in range(5):
                    if os.path.exists(log):
                        os.remove(log)
                    run = self.start_waiting_run(names, "-o", log)
                    early = self.read_log(log)
                    run.send_signal(sig)
                    out, err = run.communicate(timeout=60)
                    if not early:
                        break
                else:
                    self.skipTest("the batch was due before the run could be interrupted")
                self.assertEqual((run.returncode, out, err), (-sig, b"", b""))
                self.assert_lines(self.read_log(log), expected)

    def test_interrupt_while_a_slow_reader_drains_the_lines(self):
        # checksum -i f* | a reader that takes 4 KiB every 20 ms: the files are
        # hashed long before their lines are read, so the interrupt finds the
        # run writing. It must go on writing every line, whole, while the main
        # thread ends the run beside it, and then die by the signal it got.
        names = [f"s{i:04}" for i in range(3000)]
        data = {n: os.urandom(200) for n in names}
        for n in names:
            self.put(n, data[n])
        expected = {line(data[n], n) for n in names}
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                run = subprocess.Popen(PREFIX + [self.exe, "-i", *names], cwd=self.work,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       preexec_fn=default_interrupts)
                self.addCleanup(lambda r=run: r.poll() is None and r.kill())
                # Once the pipe is full and the pool's workers are gone (the
                # thread count is that many below its peak: a sanitizer may
                # run threads of its own), every line is finished and owed.
                deadline = time.monotonic() + 120
                peak = 0
                while True:
                    threads = len(own_threads(run.pid))
                    peak = max(peak, threads)
                    if unread(run.stdout) >= 60000 and threads <= peak - os.cpu_count():
                        break
                    self.assertLess(time.monotonic(), deadline, "the workers never ended")
                    time.sleep(0.001)
                run.send_signal(sig)
                received = b""
                while chunk := os.read(run.stdout.fileno(), 4096):
                    received += chunk
                    time.sleep(0.02)
                err = run.stderr.read()
                run.wait(timeout=60)
                run.stdout.close()
                run.stderr.close()
                self.assertEqual((run.returncode, err), (-sig, b""))
                self.assertTrue(received.endswith(b"\n"), f"every line whole: {len(received)} bytes, ends {received[-50:]!r}")
                lines = received.split(b"\n")[:-1]
                self.assertEqual(len(set(lines)), len(lines), "a line written twice")
                for l in lines:
                    self.assertIn(l, expected)
                self.assertEqual(len(lines), len(names))

    def test_a_run_waiting_on_a_file_sleeps(self):
        # A run parked on a FIFO (or a stalled network file) has nothing to
        # do: no thread may wake on a timer meanwhile.
        names = [f"w{i}" for i in range(20)]
        for n in names:
            self.put(n, n.encode())
        run = self.start_waiting_run(names, "-o", "out.log")

        def switches():
            total = 0
            for task in os.listdir(f"/proc/{run.pid}/task"):
                try:
                    with open(f"/proc/{run.pid}/task/{task}/status") as f:
                        for field in f:
                            if field.startswith("voluntary_ctxt_switches:"):
                                total += int(field.split()[1])
                except (FileNotFoundError, ProcessLookupError):
                    pass  # an io_uring helper that has just ended
            return total

        time.sleep(0.2)  # the lines' batch is written by its deadline
        before = switches()
        time.sleep(2)
        if not SANITIZED:  # ThreadSanitizer's own thread wakes ten times a second
            self.assertLessEqual(switches() - before, 10, "more than 5 wake-ups a second")
        run.send_signal(signal.SIGTERM)
        run.communicate(timeout=60)
        self.assertEqual(len(self.read_log(os.path.join(self.work, "out.log")).split(b"\n")),
                         len(names) + 1)

    def test_second_interrupt_ends_a_stuck_run_at_once(self):
        # Lines to a pipe nobody reads: the writer is stuck in a write, so the
        # first interrupt's flush waits for it; the second ends the run.
        names = [f"{i:04}" + "n" * 200 for i in range(1000)]  # about 300 KiB of lines
        for n in names:
            self.put(n, b"x")
        run = self.start_waiting_run(names, "-i")
        run.send_signal(signal.SIGTERM)
        time.sleep(0.2)
        self.assertIsNone(run.poll(), "the flush should still wait for the stuck write")
        run.send_signal(signal.SIGINT)
        run.wait(timeout=10)
        self.assertEqual(run.returncode, -signal.SIGINT)
        run.stdout.close()
        run.stderr.close()

    def test_reader_gone_ends_the_run_by_sigpipe(self):
        # checksum -i ... | head -n 1: the run ends quietly, as in any pipeline.
        first, status, err = self.read_one_line_and_go()
        self.assertRegex(first, LINE)
        self.assertEqual((status, err), (-signal.SIGPIPE, b""))

    def test_killed_outright_leaves_only_correct_lines(self):
        # SIGKILL at random moments of runs over many files of mixed sizes.
        # Lines go out in writes of whole lines, so every line ended by a line
        # feed is whole and correct. The kernel may stop a write part way at a
        # page boundary when a kill arrives during it: then the log ends with
        # the start of a correct line.
        rng = random.Random()
        seed = rng.randrange(1 << 30)
        rng.seed(seed)
        expected = set()
        names = []
        for i in range(3000):
            data = os.urandom(rng.choice((0, 10, 5000, 40000)))
            names.append(f"k{i}")
            self.put(names[-1], data)
            expected.add(line(data, names[-1]))
        log = os.path.join(self.work, "k.log")
        start = time.monotonic()
        self.assert_ok(self.run_tool("-o", log, *names))
        whole_run = time.monotonic() - start
        self.assert_lines(self.read_log(log), sorted(expected))
        for trial in range(20):
            with self.subTest(trial=trial, seed=seed):
                if os.path.exists(log):
                    os.remove(log)
                run = subprocess.Popen(PREFIX + [self.exe, "-o", log, *names], cwd=self.work)
                time.sleep(rng.uniform(0, whole_run))
                run.kill()
                run.wait(timeout=60)
                lines = self.read_log(log).split(b"\n") if os.path.exists(log) else [b""]
                for l in lines[:-1]:
                    self.assertIn(l, expected)
                self.assertEqual(len(set(lines[:-1])), len(lines) - 1, "a line written twice")
                if lines[-1]:
                    self.assertTrue(any(e.startswith(lines[-1]) for e in expected), lines[-1])


class BadInput(Case):
    """What a user can type: nothing crashes, hangs or writes a wrong line."""

    # Words this long, except on Windows, whose command line holds at most
    # 32,767 characters in all.
    LONG = 100000

    def test_words_that_name_nothing(self):
        long_name = "n" * (30000 if WINDOWS else self.LONG)
        for args in [("",), ("", ""), (long_name,), ("-", "--", "-"), ("-i", "--", "-c")]:
            with self.subTest(args=[a[:20] for a in args]):
                self.assert_ok(self.run_tool(*args), b"No valid files specified\n")
                self.assertFalse(os.path.exists(self.log))

    def test_long_option_words(self):
        self.put("a", b"a")
        long_name = "x" * (30000 if WINDOWS else self.LONG)
        result = self.run_tool("-" + long_name, "a")
        self.assertEqual(result.returncode, 2)
        self.assertTrue(result.stderr.startswith(
            b"flag provided but not defined: -" + long_name.encode() + b"\nUsage of "))
        result = self.run_tool("-o", long_name, "a")
        self.assert_panic(result, b"open " + long_name.encode() + b": ")

    def test_dashes_in_every_position(self):
        for n in ("-", "--", "a"):
            self.put(n, n.encode())
        # Option parsing stops at "-" and consumes the first "--", but every word
        # is a candidate input: files named "-" and "--" are hashed wherever they stand.
        for args in (["-", "a"], ["--", "--", "a"], ["a", "--", "-"], ["-c=false", "-", "--"]):
            with self.subTest(args=args):
                if os.path.exists(self.log):
                    os.remove(self.log)
                self.assert_ok(self.run_tool(*args))
                expected = [line(n.encode(), n) for n in args if n in ("-", "--", "a")]
                self.assert_lines(self.read_log(), expected)

    def test_names_with_newlines_and_invalid_utf8(self):
        if WINDOWS:
            self.skipTest("Windows names hold neither line feeds nor bytes outside UTF-16")
        names = [b"two\nlines", b"bad\xff\xfe utf8"]
        for n in names:
            with open(os.path.join(os.fsencode(self.work), n), "wb") as f:
                f.write(n)
        self.assert_ok(self.run_tool(*names))
        log = self.read_log()
        # Printed as typed: the line with a line feed spans two lines of the log.
        self.assertEqual(sorted(log.split(b"\n")[:-1]),
                         sorted([*line(names[0], names[0]).split(b"\n"), line(names[1], names[1])]))

    def test_invalid_utf8_option_value_is_escaped(self):
        if WINDOWS:
            self.skipTest("Windows command lines are UTF-16")
        result = self.run_tool(b"-c=\xff\n")
        self.assertEqual(result.returncode, 2)
        self.assertTrue(result.stderr.startswith(
            b'invalid boolean value "\\xff\\n" for -c: parseBool: parsing "\\xff\\n": '
            b"invalid syntax\nUsage of "), result.stderr)


class Disks(Case):
    """Files on a disk with one head (the model disk: a FUSE file system that
    lays its folder's files back to back and counts a seek for every read
    that does not start where the last one ended): hashed one after another,
    so that the disk streams. Seeks are counted, not timed: the model's seek
    and transfer cost nothing here."""

    def setUp(self):
        super().setUp()
        if not MODEL_DISK:
            self.skipTest("no model disk in this build (fuse3's headers were missing)")
        if WINDOWS:
            self.skipTest("FUSE mounts are Linux's")
        if not os.path.exists("/dev/fuse") or not shutil.which("fusermount3"):
            self.skipTest("no FUSE here (/dev/fuse, fusermount3)")

    def mount(self, name, files):
        """A model disk at work/name serving `files` (name: bytes); returns
        the folder it is mounted on."""
        source = os.path.join(self.root, name + "-source")
        os.mkdir(source)
        for file, data in files.items():
            with open(os.path.join(source, file), "wb") as f:
                f.write(data)
        mountpoint = os.path.join(self.work, name)
        os.mkdir(mountpoint)
        process = subprocess.Popen([MODEL_DISK, source, mountpoint, "0", "0"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.unmount, process, mountpoint)
        deadline = time.monotonic() + 30
        while not os.path.ismount(mountpoint):
            if process.poll() is not None:
                self.skipTest("the model disk could not mount: " +
                              process.stderr.read().decode(errors="replace"))
            self.assertLess(time.monotonic(), deadline, "the model disk never mounted")
            time.sleep(0.01)
        return mountpoint

    @staticmethod
    def unmount(process, mountpoint):
        subprocess.run(["fusermount3", "-u", mountpoint], stderr=subprocess.DEVNULL)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    @staticmethod
    def seeks(mountpoint):
        with open(os.path.join(mountpoint, ".model-disk")) as f:
            return int(f.readline().split()[1])

    def check_lines(self, result, paths):
        """One line per path, each equal to sha384sum's digest of the file."""
        self.assertEqual(result.returncode, 0, result.stderr)
        reference = subprocess.run(["sha384sum", "--"] + paths, cwd=self.work,
                                   capture_output=True, check=True).stdout
        expected = sorted(line.replace(b"  ", b" - ", 1)
                          for line in reference.splitlines())
        self.assertEqual(sorted(result.stdout.splitlines()), expected)

    def test_files_on_one_disk_stream_one_after_another(self):
        for count, size in ((16, 1 << 20), (200, 4096)):
            with self.subTest(files=count, size=size):
                name = f"disk-{count}"
                files = {f"{i:04d}": random.randbytes(size) for i in range(count)}
                mountpoint = self.mount(name, files)
                paths = [f"{name}/{file}" for file in sorted(files)]
                # Reading them costs the model sha384sum nothing but its reads.
                before = self.seeks(mountpoint)
                result = self.run_tool("-i", *paths)
                seeks = self.seeks(mountpoint) - before
                self.check_lines(result, paths)
                # Read side by side, 16 files of 1 MiB took about ten seeks
                # each, and 200 small ones a seek for every other; one after
                # another, a seek or two where the workers hand files over
                # out of order as the run starts.
                self.assertLessEqual(seeks, count if size > 4096 else count // 10,
                                     f"{seeks} seeks for {count} files")

    def test_two_disks_each_stream(self):
        names = ("left", "right")
        mounts = [self.mount(n, {f"{n}{i}": random.randbytes(1 << 20) for i in range(6)})
                  for n in names]
        paths = [f"{n}/{n}{i}" for i in range(6) for n in names]  # the disks' files interleaved
        result = self.run_tool("-i", *paths)
        self.check_lines(result, paths)
        for mountpoint in mounts:
            self.assertLessEqual(self.seeks(mountpoint), 6, mountpoint)


def main():
    global EXE, PREFIX, WINDOWS, FAULT_SHIM, MEASURE_MEMORY, HOLD_FILE, SANITIZED, MODEL_DISK
    global PLANTED_DLL
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--exec-prefix", default="")
    parser.add_argument("--fault-shim")
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("--hold-file", help="Windows helper that holds a file with no sharing")
    parser.add_argument("--planted-dll", help="a bcrypt.dll that must never be loaded (Windows)")
    parser.add_argument("--model-disk", help="the FUSE model of a disk (bench/model_disk.c)")
    args, rest = parser.parse_known_args()
    EXE = os.path.abspath(args.exe)
    PREFIX = shlex.split(args.exec_prefix)
    WINDOWS = EXE.lower().endswith(".exe")
    FAULT_SHIM = args.fault_shim and os.path.abspath(args.fault_shim)
    MEASURE_MEMORY = not WINDOWS and not args.sanitized
    SANITIZED = args.sanitized
    HOLD_FILE = args.hold_file and os.path.abspath(args.hold_file)
    MODEL_DISK = args.model_disk and os.path.abspath(args.model_disk)
    PLANTED_DLL = args.planted_dll and os.path.abspath(args.planted_dll)
    # The runs' input is never a terminal unless a case makes it one: under
    # Wine a terminal is a console of the run's own, which keeps messages open.
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.close(devnull)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
