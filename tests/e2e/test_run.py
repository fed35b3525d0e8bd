"""The run as a user meets it: selection, the log, standard output, the status line, many files."""

import fcntl
import hashlib
import os
import pty
import random
import re
import select
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import termios
import textwrap
import threading
import time

from helpers import Case, config, documented_command, is_32_bit_pe, LINE, line, native, sha384, SOURCE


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
        if config.WINDOWS:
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
        if config.WINDOWS:
            self.skipTest("Unix socket files do not exist on Windows")
        self.put("ok", b"ok")
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(os.path.join(self.work, "sock"))
        self.assert_ok(self.run_tool("-c", "sock", "ok"))
        self.assert_lines(self.read_log(), [b"Unable to open file sock", sha384(b"ok").encode()])

    def test_read_failure_keeps_reason(self):
        if config.WINDOWS or not os.path.exists("/proc/self/mem"):
            self.skipTest("needs Linux's /proc/self/mem, whose first read fails")
        self.assert_ok(self.run_tool("/proc/self/mem"))
        self.assertEqual(self.read_log(), b"read /proc/self/mem: Input/output error\n")

    def test_failed_write_is_fatal(self):
        if config.WINDOWS or not os.path.exists("/dev/full"):
            self.skipTest("needs /dev/full")
        self.put("a", b"a")
        os.symlink("/dev/full", self.log)
        self.assert_panic(self.run_tool("a"),
                          b"write " + self.log.encode() + b": No space left on device")
        # Nor is a failure to say that there was nothing to do a success.
        with open("/dev/full", "wb") as full:
            run = subprocess.run(config.PREFIX + [self.exe, "missing"], cwd=self.work, stdout=full,
                                 stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((run.returncode, run.stderr),
                         (2, b"panic: write standard output: No space left on device\n"))

    def test_failed_write_stops_the_run_whatever_the_files_sizes(self):
        # The log cannot be written from its first line on: the files being
        # read then stop within a chunk and none is started, so the work
        # done before the panic does not grow with the files (12 GiB more of
        # them would take seconds of hashing). Both ways through many files:
        # files in flight (five words) and one at a time (three).
        if config.WINDOWS or not os.path.exists("/dev/full"):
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
        if config.WINDOWS or not shutil.which("sha384sum"):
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
        if not config.WINDOWS:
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
        if config.WINDOWS or config.SANITIZED or os.uname().machine != "x86_64":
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
        run = subprocess.Popen(config.PREFIX + [self.exe, *args, "held"], cwd=self.work, env=env,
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
        if config.WINDOWS:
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
        result = subprocess.run(config.PREFIX + [self.exe, "a"], cwd=self.work, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=slave, timeout=60)
        os.close(slave)
        waiting = struct.unpack("i", fcntl.ioctl(master, termios.FIONREAD, b"\0" * 4))[0]
        self.assertEqual((result.returncode, waiting), (0, 0))
        os.close(master)

    def test_status_line_never_holds_up_the_end(self):
        # The line asks each file's size; one on a share that stopped
        # answering must hold up neither the run's end nor an interrupt's.
        if config.WINDOWS:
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
        if config.WINDOWS:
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
        shell = subprocess.Popen([sys.executable, "-c", job, os.ttyname(slave), *config.PREFIX, self.exe,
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
        if config.WINDOWS:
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
        size = ((4 if is_32_bit_pe(config.EXE) else 6) << 30) + 4097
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
        if config.MEASURE_MEMORY:
            self.assertLess(result.peak_growth, 4096,
                            "memory must not grow with the size of a file")
