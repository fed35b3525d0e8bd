"""Interrupts and signals: lines written whole, the end the request asks for."""

import fcntl
import os
import random
import signal
import struct
import subprocess
import termios
import time

from helpers import Case, config, default_interrupts, LINE, line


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
        if config.WINDOWS:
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
        run = subprocess.Popen(config.PREFIX + [self.exe, *options, *names, "fifo"], cwd=self.work,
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
                run = subprocess.Popen(config.PREFIX + [self.exe, "-i", *names], cwd=self.work,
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
        if not config.SANITIZED:  # ThreadSanitizer's own thread wakes ten times a second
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
                run = subprocess.Popen(config.PREFIX + [self.exe, "-o", log, *names], cwd=self.work)
                time.sleep(rng.uniform(0, whole_run))
                run.kill()
                run.wait(timeout=60)
                lines = self.read_log(log).split(b"\n") if os.path.exists(log) else [b""]
                for l in lines[:-1]:
                    self.assertIn(l, expected)
                self.assertEqual(len(set(lines[:-1])), len(lines) - 1, "a line written twice")
                if lines[-1]:
                    self.assertTrue(any(e.startswith(lines[-1]) for e in expected), lines[-1])
