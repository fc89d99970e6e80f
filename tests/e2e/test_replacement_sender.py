"""The replacement sender types into a real Win32 edit window of another
process: Backspaces erase the trigger, Unicode text (an emoji too) arrives
exactly, every line break is Shift+Enter, RTF arrives as its text. A
low-level keyboard hook in the sending process sees the injected keys, also
when the text is sent from inside the hook callback, without a deadlock."""

import json
import subprocess

from harness import TEST_BIN, BrevoraTestCase, main, wait_for
from wine_display import QUIET, JsonLines

EDIT_HELPER = TEST_BIN / "edit_window_helper.exe"
REPLACEMENT_HELPER = TEST_BIN / "replacement_helper.exe"

REPLACEMENT = "On my way! 🚀\nSee you\r\nsoon\n\rbye\n\nend"
# The multi-line edit control stores each line break as CR LF.
EXPECTED = "hello On my way! 🚀\r\nSee you\r\nsoon\r\nbye\r\n\r\nend"


class ReplacementSender(BrevoraTestCase):
    needs_display = True

    def setUp(self):
        super().setUp()
        self.edit = self.profile.start(exe=EDIT_HELPER)
        self.edit_lines = JsonLines(self.edit)
        self.addCleanup(self.stop_edit)
        # The helper says when its window is shown, or ends saying why not.
        self.assertEqual(self.edit_lines.next(timeout=180), {"event": "ready"})
        window = wait_for(self.find_edit_window, timeout=60)
        self.assertTrue(window, "the edit window is shown but not on the display")
        # The helper waits until its target is the foreground window; this only hurries that along.
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=self.profile.env, timeout=120, **QUIET)

    def stop_edit(self):
        self.edit.kill()
        self.edit.wait(timeout=60)
        self.edit_lines.close()

    def find_edit_window(self):
        found = subprocess.run(["xdotool", "search", "--name", "^Brevora Test Edit$"], env=self.profile.env,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        ids = found.stdout.split()
        return ids[0] if ids else None

    def send(self, scenario, replacement, initial="hello omw", trigger="omw"):
        result = self.profile.run(scenario, initial, trigger, replacement.encode("utf-8").hex(),
                                  exe=REPLACEMENT_HELPER, timeout=300)
        lines = result.stdout.decode("utf-8").strip().splitlines()
        self.assertTrue(lines, result.stderr.decode("utf-8", "replace"))
        report = json.loads(lines[-1])
        self.assertNotIn("error", report, report.get("error"))
        self.assertEqual(result.returncode, 0)
        return report, result.stderr.decode("utf-8", "replace")

    def assert_typed_with_free_state(self, report):
        self.assertEqual(report["text"], EXPECTED)
        self.assertEqual(report["backspaces"], 3, "the hook saw every Backspace")
        self.assertGreater(report["injected"], 3)
        self.assertEqual(report["state_busy"], 0, "the typing engine's state was locked while input was sent")

    def test_sent_from_the_hook_thread(self):
        report, _ = self.send("main", REPLACEMENT)
        self.assert_typed_with_free_state(report)

    def test_sent_inside_the_hook_callback_reenters_without_deadlock(self):
        report, _ = self.send("in_hook", REPLACEMENT)
        self.assert_typed_with_free_state(report)
        self.assertGreater(report["nested"], 0, "the hook was re-entered during SendInput")

    def test_sent_from_another_thread_while_the_hook_thread_pumps(self):
        report, _ = self.send("thread", REPLACEMENT)
        self.assert_typed_with_free_state(report)

    def test_rtf_replacement_arrives_as_text(self):
        rtf = r"{\rtf1\ansi{\fonttbl{\f0 Arial;}}\f0\fs24 Hello {\b World}\par Caf\'e9 \u8364?}"
        report, _ = self.send("main", rtf)
        self.assertEqual(report["text"], "hello Hello World\r\nCafé €")

    def test_replacement_over_the_limit_sends_nothing(self):
        report, stderr = self.send("main", "a" * 10001)
        self.assertEqual(report["text"], "hello omw")
        self.assertEqual(report["backspaces"], 0)
        self.assertIn("Warning: Replacement text too long: 10001 chars", stderr)


if __name__ == "__main__":
    main()
