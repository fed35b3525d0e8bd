"""The command line: options, usage and their messages."""

import os

from helpers import Case, config, line, native, sha384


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
        if config.WINDOWS:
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
