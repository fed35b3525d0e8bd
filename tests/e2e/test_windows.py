"""What only the Windows build does: the executable file, consoles, wildcards, the DLLs it loads."""

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

from helpers import Case, config, default_interrupts, is_32_bit_pe, LINE, line, native


class Windows(Case):
    """What dropping files onto checksum.exe meets: long paths, files held for a
    moment, device names and, for the 32-bit build, WoW64 redirection."""

    def setUp(self):
        if not config.WINDOWS:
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

    def test_volume_asked_once_per_folder(self):
        # A file's volume query goes to the volume (under Wine to its mount
        # manager, most of a small file's cost): each folder's volume is
        # asked once, and the volume's name and disks once, whatever the count.
        names = [f"{folder}\\{i}" for folder in ("a", "b") for i in range(20)]
        for name in names:
            self.put(name.replace("\\", "/"), name.encode())
        traced = self.run_tool("-i", *names, env={"WINEDEBUG": "+relay"})
        self.assertEqual(traced.returncode, 0, traced.stderr[-2000:])
        self.assertEqual(len(traced.stdout.decode().splitlines()), len(names))
        calls = traced.stderr.decode(errors="replace").splitlines()

        def count(pattern):
            return sum(1 for l in calls if re.search(pattern, l))
        # FileIdInfo is information class 18 (0x12).
        serials = (count(r"Call KERNEL32\.GetVolumeInformationByHandleW\(")
                   + count(r"Call KERNEL32\.GetFileInformationByHandleEx\([0-9a-f]+,00000012,"))
        self.assertGreaterEqual(serials, 1)
        self.assertLessEqual(serials, 2 * 2)  # two folders, each perhaps asked twice (a fallback)
        self.assertLessEqual(count(r"Call KERNEL32\.GetFinalPathNameByHandleW\("), 1)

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
        if not config.HOLD_FILE:
            self.skipTest("needs the hold_file helper")
        path = self.put("fresh", b"fresh")
        holder = subprocess.Popen(config.PREFIX + [config.HOLD_FILE, native(path)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"held")
            run = subprocess.Popen(config.PREFIX + [self.exe, "fresh"], cwd=self.work,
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
        run = subprocess.Popen(config.PREFIX + [self.exe, *names], cwd=self.work, stdout=subprocess.PIPE,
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
        run = subprocess.Popen(config.PREFIX + [self.exe, *args], cwd=self.work, stdin=slave,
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
        if not config.HOLD_FILE:
            self.skipTest("needs the hold_file helper")
        self.put("a", b"a")
        open(self.log, "wb").close()  # an existing log: every word goes to the workers as typed
        name = f"checksum-e2e-{os.getpid()}"
        server = subprocess.Popen(config.PREFIX + [config.HOLD_FILE, "--pipe", name, "fed"],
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
        if not config.PLANTED_DLL:
            self.skipTest("needs the planted bcrypt.dll")
        shutil.copy2(config.PLANTED_DLL, os.path.join(self.bin, "bcrypt.dll"))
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
