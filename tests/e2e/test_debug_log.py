"""The debug switch: lines on stderr and in debug.log, nothing without it."""

import re

from harness import main, wait_for
from shell_support import ShellTestCase

LINE = re.compile(rb"^\[\+\d+\.\d{3}s\] \[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] .+$")
STDERR_LINE = re.compile(rb"^\[\+\d+\.\d{3}s\] .+$")


class DebugLog(ShellTestCase):
    def run_to_main_loop_and_quit(self, debug):
        self.start(debug=debug)
        self.dismiss_first_run()
        if debug:
            self.wait_log("[STARTUP] Entering main loop")
        else:
            # No log to wait for: the first-run flag is written just before the loop.
            self.assertTrue(wait_for(lambda: self.setting("first_run_notification_shown") == "true", timeout=60))
        self.assertEqual(self.control("quit").returncode, 0)
        code, out, err = self.finish()
        self.assertEqual(code, 0, err)
        return out.encode(), err.encode()

    def test_debug_switch_writes_both_copies(self):
        _, err = self.run_to_main_loop_and_quit(debug=True)
        self.assertNotIn(b"\r", err)
        stderr_lines = [line for line in err.split(b"\n") if line]
        self.assertTrue(stderr_lines[0].startswith(b"Debug file logging enabled. Log file: C:\\users\\"), err)
        self.assertTrue(stderr_lines[0].endswith(b"\\AppData\\Roaming\\Nolmark\\Brevora\\config\\debug.log"), err)
        log_lines_on_stderr = [line for line in stderr_lines if line.startswith(b"[+")]
        for line in log_lines_on_stderr:
            self.assertRegex(line, STDERR_LINE)
        log = (self.profile.config_dir / "debug.log").read_bytes()
        self.assertNotIn(b"\r", log)
        lines = log.split(b"\n")
        self.assertEqual(lines[-1], b"")
        self.assertEqual(len(lines) - 1, len(log_lines_on_stderr))
        for line in lines[:-1]:
            self.assertRegex(line, LINE)
        self.assertIn(b"[STARTUP] Loading configuration...", log)
        self.assertIn(b"[SHUTDOWN] Brevora shutdown complete", log)

    def test_without_switch_nothing_is_logged(self):
        _, err = self.run_to_main_loop_and_quit(debug=False)
        # Warnings that are not log lines may appear (under Wine: the missing
        # UI Automation class); no log line does.
        self.assertFalse([line for line in err.split(b"\n") if line.startswith(b"[+")], err)
        self.assertFalse((self.profile.config_dir / "debug.log").exists())


if __name__ == "__main__":
    main()
