"""Importing triggers with the real brevora.exe's tray menu: Options >
Import Triggers..., the file picked in the native open dialog, Import in
the Import Triggers window. Triggers that can never be typed (a blank in
them, characters no key puts in the typed buffer, punctuation at the end,
after which the buffer is not looked up) are left out and named in the
result toast, as the over-long ones are; the others are imported."""

import json
import time

from gui_support import Screenshot, click, close, find_window, geometry, install_fonts, key, type_text, wait_window
from harness import main, wait_for
from shell_support import CONTROL, ShellTestCase, windows_path
from updater_support import ACCENT

SIGNED_OUT_MENU = {
    "": ["Enabled", "Show Pop-Up", "Define Triggers", "Options", "Sign in / Sign up", "Check for Updates", "About ..",
         "Status", "Exit"],
    "Options": ["Export Triggers...", "Import Triggers...", "Start with Windows", "PIN Management",
                "Open Config Folder"],
}


class ImportFromTheTray(ShellTestCase):
    def setUp(self):
        super().setUp()
        install_fonts(self.profile)

    def import_button(self, wid):
        x, y, width, height = geometry(self.profile, wid)
        shot = Screenshot(self.profile, "tray_import_window.png")
        points = [(px, py) for py in range(y, y + height, 2) for px in range(x, x + width, 2)
                  if close(shot.pixel(px, py), ACCENT, 6)]
        if len(points) < 200:
            return None
        return sum(p[0] for p in points) // len(points), sum(p[1] for p in points) // len(points)

    def open_import_window(self, path, timeout):
        """Chooses the tray's Import Triggers..., gives the file dialog
        `path` and waits, up to `timeout` s, for the program's Import
        Triggers window; returns its Import button's centre."""
        self.choose_tray_item("Options", "Import Triggers...", menu=SIGNED_OUT_MENU)
        native = wait_window(self.profile, "Import Triggers", timeout=60, process=self.running)
        key(self.profile, native, "ctrl+a")
        type_text(self.profile, native, windows_path(path))
        key(self.profile, native, "Return")

        def import_window():
            wid = find_window(self.profile, "Import Triggers", other_than=(native,))
            return wid if wid and geometry(self.profile, wid)[2:] == (450, 350) else None
        wid = wait_for(import_window, timeout=timeout, interval=0.5)
        self.assertTrue(wid, "the Import Triggers window did not open")
        button = wait_for(lambda: self.import_button(wid), timeout=60, interval=0.5)
        self.assertTrue(button, "no Import button")
        return button

    def test_triggers_that_can_never_be_typed_are_left_out_and_named(self):
        entries = [("omw", "On my way!"), ("a b", "blank inside"), ("caf\u00e9", "accented"),
                   ("\U0001F389", "emoji"), ("\u05e9\u05dc\u05d5\u05dd", "Hebrew"), ("hi!", "shifted digit"),
                   ("sig.2", "punctuation the keys type"), ("sig.", "ends where no lookup is made"),
                   ("x" * 101, "too long")]
        path = self.profile.root / "to import.json"
        path.write_text(json.dumps([{"trigger": t, "replacement": r} for t, r in entries]), encoding="utf-8")
        self.start_to_main_loop()

        button = self.open_import_window(path, timeout=60)
        click(self.profile, *button)

        done = wait_for(lambda: [t for t in self.toasts() if t.startswith("Imported ")], timeout=60)
        self.assertTrue(done, f"no import toast; toasts: {self.toasts()}")
        self.assertEqual(done, [
            "Imported 2 trigger(s) from: " + windows_path(path) + ". Left out 7 entries that can never work: "
            "#2 'a b' (trigger can never be typed: 'a b'); "
            "#3 'caf\u00e9' (trigger can never be typed: 'caf\u00e9'); "
            "#4 '\U0001F389' (trigger can never be typed: '\U0001F389'); "
            "#5 '\u05e9\u05dc\u05d5\u05dd' (trigger can never be typed: '\u05e9\u05dc\u05d5\u05dd'); "
            "#6 'hi!' (trigger can never be typed: 'hi!'); "
            "#8 'sig.' (trigger can never be typed: 'sig.'); "
            "#9 '" + "x" * 20 + "\u2026' (trigger too long: 101 chars (max: 100))"])
        self.assertEqual(self.control("quit").returncode, 0)
        code, _, err = self.finish(timeout=120)
        self.assertEqual(code, 0, err)
        self.assertEqual(sorted(t for t, in self.profile.query("SELECT trigger FROM mappings")), ["omw", "sig.2"])

    def import_many(self, count, during):
        """Imports `count` triggers through the tray, replacing all, and has
        the control helper do `during` ("answer": ask the tray's window for
        an answer; "quit": post the quit message) while they are stored."""
        path = self.profile.root / "many.json"
        path.write_text(json.dumps([{"trigger": f"m{i:06d}", "replacement": f"Replacement number {i}"}
                                    for i in range(count)]), encoding="utf-8")
        self.start_to_main_loop()

        button = self.open_import_window(path, timeout=120)
        # It acts once the storing has begun, and what it did counts only
        # when the log still shows the storing going on after it.
        watcher = self.profile.start("during", windows_path(self.profile.config_dir / "debug.log"),
                                     f"Import: storing {count} trigger(s)", "Import: ended after", during,
                                     exe=CONTROL)
        click(self.profile, *button)
        try:
            watcher.wait(timeout=600)
        finally:
            self.profile.end(watcher)
        self.assertEqual(watcher.returncode, 0,
                         f"the helper's {during!r} was not done while the import was being stored "
                         f"(5: only after it; 6: it never began){self.session_report()}")
        return path

    def test_the_tray_answers_while_a_large_import_is_stored_and_the_result_comes_as_before(self):
        count = 100_000
        path = self.import_many(count, "answer")
        done = wait_for(lambda: [t for t in self.toasts() if t.startswith("Imported ")], timeout=120)
        self.assertEqual(done, [f"Imported {count} trigger(s) from: " + windows_path(path)])
        self.assertEqual(self.control("quit").returncode, 0)
        code, _, err = self.finish(timeout=120)
        self.assertEqual(code, 0, err)
        self.assertEqual(self.profile.query("SELECT COUNT(*) FROM mappings"), [(count,)])

    def test_a_quit_during_a_large_import_ends_the_program_after_the_import_has_committed(self):
        count = 100_000
        self.import_many(count, "quit")
        code, _, err = self.finish(timeout=120)
        self.assertEqual(code, 0, err)
        log = self.log()
        ended, shut_down = log.find("Import: ended after"), log.find("[SHUTDOWN]")
        self.assertTrue(0 <= ended < shut_down, log)
        self.assertEqual(self.profile.query("SELECT COUNT(*) FROM mappings"), [(count,)])

if __name__ == "__main__":
    main()
