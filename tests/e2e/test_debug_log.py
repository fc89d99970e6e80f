"""The debug switch: lines on stderr and in debug.log, nothing without it."""

import re

from harness import BrevoraTestCase, main

LINE = re.compile(rb"^\[\+\d+\.\d{3}s\] \[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[STARTUP\] .+$")
STDERR_LINE = re.compile(rb"^\[\+\d+\.\d{3}s\] \[STARTUP\] .+$")


class DebugLog(BrevoraTestCase):
    def test_debug_switch_writes_both_copies(self):
        result = self.profile.run("--debug")
        self.assertEqual(result.returncode, 0, result.stderr)
        stderr_lines = [l for l in result.stderr.split(b"\n") if l]
        self.assertTrue(stderr_lines)
        self.assertNotIn(b"\r", result.stderr)
        for line in stderr_lines:
            self.assertRegex(line, STDERR_LINE)
        log = (self.profile.config_dir / "debug.log").read_bytes()
        self.assertNotIn(b"\r", log)
        lines = log.split(b"\n")
        self.assertEqual(lines[-1], b"")
        self.assertEqual(len(lines) - 1, len(stderr_lines))
        for line in lines[:-1]:
            self.assertRegex(line, LINE)

    def test_without_switch_nothing_is_logged(self):
        result = self.profile.run()
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")
        self.assertFalse((self.profile.config_dir / "debug.log").exists())


if __name__ == "__main__":
    main()
