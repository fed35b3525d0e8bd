"""Faults of the file system and the destination, injected by the fault shim."""

import hashlib
import itertools
import os
import subprocess
import threading
import time

from helpers import Case, config, line, native, sha384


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
        if not config.HOLD_FILE:
            self.skipTest("exclusive holds are a Windows notion; needs the hold_file helper")
        self.put("locked", b"secret")
        self.put("ok", b"ok")
        holder = subprocess.Popen(config.PREFIX + [config.HOLD_FILE, native(os.path.join(self.work, "locked"))],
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
        if config.WINDOWS or os.geteuid() != 0:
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
        if config.WINDOWS:
            self.skipTest("Wine now and then places two processes' appends at the same offset; "
                          "on Windows an append-only handle always writes at the end")
        names = [f"n{i}" for i in range(2000)]
        for i, n in enumerate(names):
            self.put(n, str(i).encode())
        # "-o=" form: as a word of its own the log's name would be an input
        # too, hashed or not depending on whether the other run created it yet.
        argv = config.PREFIX + [self.exe, "-o=shared.log", *names]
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
        if config.WINDOWS:
            self.skipTest("no FIFOs on Windows")
        self.put("small", b"small")
        fifo = os.path.join(self.work, "fifo")
        os.mkfifo(fifo)
        log = os.path.join(self.work, "out.log")
        run = subprocess.Popen(config.PREFIX + [self.exe, "-o", log, "small", "fifo"], cwd=self.work,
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
        if config.WINDOWS:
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
        if config.MEASURE_MEMORY:
            self.assertLess(result.peak_growth, 100000 * 400 // 1024)
