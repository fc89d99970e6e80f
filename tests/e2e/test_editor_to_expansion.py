"""A trigger added through the triggers editor (brevora.exe
--triggers-editor on Xvfb, driven with xdotool) is stored in config.db, and
the tray program started afterwards expands it when it is typed in another
program's edit control."""

import sqlite3
import time

from gui_support import click, focus, geometry, install_fonts, type_text, wait_window, wait_window_gone, xdotool
from harness import main
from shell_support import ShellTestCase
# Points in the editor's client area, shared with the editor's own tests.
from test_triggers_editor import ACTIONS_X, ADD_ROW_Y, CANCEL, REPLACEMENT_X, TRIGGER_X


class EditorToExpansion(ShellTestCase):
    def setUp(self):
        super().setUp()
        install_fonts(self.profile)

    def click_at(self, wid, origin, point):
        focus(self.profile, wid)
        click(self.profile, origin[0] + point[0], origin[1] + point[1])
        time.sleep(0.3)

    def stored(self):
        """(trigger, replacement, sensitive) rows, read while nothing writes."""
        connection = sqlite3.connect(f"file:{self.profile.database}?mode=ro", uri=True)
        try:
            return connection.execute("SELECT trigger, CAST(replacement_data AS TEXT), is_sensitive FROM mappings").fetchall()
        finally:
            connection.close()

    def add_in_editor(self, trigger, replacement):
        editor = self.profile.start("--triggers-editor")
        self.addCleanup(lambda: editor.poll() is None and editor.kill())
        wid = wait_window(self.profile, "Triggers")
        x, y, _, _ = geometry(self.profile, wid)
        origin = (x, y)
        self.click_at(wid, origin, (ACTIONS_X, ADD_ROW_Y))  # opens the add form
        self.click_at(wid, origin, (TRIGGER_X, ADD_ROW_Y))
        type_text(self.profile, wid, trigger)
        self.click_at(wid, origin, (REPLACEMENT_X, ADD_ROW_Y))
        type_text(self.profile, wid, replacement)
        self.click_at(wid, origin, (ACTIONS_X, ADD_ROW_Y))  # Add stores at once
        # Cancel closes the editor; what Add stored stays.
        self.click_at(wid, origin, CANCEL)
        self.assertTrue(wait_window_gone(self.profile, "Triggers"), "the editor did not close")
        _, err = editor.communicate(timeout=120)
        self.assertEqual(editor.returncode, 0, err.decode(errors="replace"))

    def test_trigger_added_in_the_editor_expands_in_another_program(self):
        self.add_in_editor("qzx", "Added through the editor")
        self.assertEqual(self.stored(), [("qzx", "Added through the editor", 0)])

        self.start_to_main_loop()
        state = self.open_typing_target()

        # A prefix of the trigger alone stays as typed; the whole trigger
        # and Space become the replacement.
        xdotool(self.profile, "type", "--delay", "60", "qz qzx ")
        self.assert_typed_text(state, "qz Added through the editor ")

        self.assertEqual(self.control("quit").returncode, 0)
        self.assertEqual(self.finish()[0], 0)


if __name__ == "__main__":
    main()
