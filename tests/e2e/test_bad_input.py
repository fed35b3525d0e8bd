"""Input no user meant: odd names, bytes and sizes."""

import os

from helpers import Case, config, line


class BadInput(Case):
    """What a user can type: nothing crashes, hangs or writes a wrong line."""

    # Words this long, except on Windows, whose command line holds at most
    # 32,767 characters in all.
    LONG = 100000

    def test_words_that_name_nothing(self):
        long_name = "n" * (30000 if config.WINDOWS else self.LONG)
        for args in [("",), ("", ""), (long_name,), ("-", "--", "-"), ("-i", "--", "-c")]:
            with self.subTest(args=[a[:20] for a in args]):
                self.assert_ok(self.run_tool(*args), b"No valid files specified\n")
                self.assertFalse(os.path.exists(self.log))

    def test_long_option_words(self):
        self.put("a", b"a")
        long_name = "x" * (30000 if config.WINDOWS else self.LONG)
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
        if config.WINDOWS:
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
        if config.WINDOWS:
            self.skipTest("Windows command lines are UTF-16")
        result = self.run_tool(b"-c=\xff\n")
        self.assertEqual(result.returncode, 2)
        self.assertTrue(result.stderr.startswith(
            b'invalid boolean value "\\xff\\n" for -c: parseBool: parsing "\\xff\\n": '
            b"invalid syntax\nUsage of "), result.stderr)
