"""The triggers editor and the PIN windows as a person uses them: brevora.exe
with --triggers-editor, --pin-setup and --pin-reset on Xvfb, driven with
xdotool; the tray's Change PIN and Reset PIN windows through
editor_store_helper.exe. Effects are read back through the program's own
store (editor_store_helper.exe) and, after exit, from the database file."""

import json
import sqlite3
import time

from gui_support import (Screenshot, click, focus, geometry, hex_colour, key, type_text, wait_settled,
                         wait_window, wait_window_gone, xdotool, WindowTestCase)
from harness import TEST_BIN, main, wait_for

STORE = TEST_BIN / "editor_store_helper.exe"
RED = hex_colour("#FF0000")

# Points inside the windows' client areas (96 DPI: points are pixels),
# read off screenshots of the windows with the stand-in font.
# Editor, 600 x 450: the add row, then rows of one line 30 apart.
ADD_ROW_Y = 94
FIRST_ROW_Y = 127
ROW_HEIGHT = 30
TRIGGER_X = 70
REPLACEMENT_X = 240
SENSITIVE_X = 394
ACTIONS_X = 453
ADD_FORM_CANCEL = (501, 95)
DELETE_X = 500
SAVE = (531, 415)
CANCEL = (421, 415)
# The foot of the table's scroll bar, and the middle of the last row when the
# table is scrolled to its end and that row has two lines.
SCROLL_BAR_FOOT = (555, 364)
LAST_TALL_ROW_Y = 351
# PIN Setup, 400 x 300; a message line moves the buttons 18 down.
SETUP_PIN = (200, 108)
SETUP_CONFIRM = (200, 148)
SETUP_SET = (146, 205)
MESSAGE_LINE = 18
# PIN Reset, 500 x 400.
RESET_CURRENT = (250, 108)
RESET_VERIFY = (196, 165)
RESET_FORGOT = (255, 293)
RESET_NEW = (250, 108)
RESET_CONFIRM = (250, 148)
RESET_SET_NEW = (196, 205)
FORGOT_NEW = (250, 213)
FORGOT_CONFIRM = (250, 253)
FORGOT_RESET = (185, 309)
# The tray's Change PIN (500 x 280) and Reset PIN (500 x 300), in the
# toolkit's own font; each button point lies inside the button also when a
# message line has pushed it down.
CHANGE_NEW = (250, 145)
CHANGE_CONFIRM = (250, 194)
CHANGE_CURRENT = (250, 94)
CHANGE_BUTTON = (303, 250)
TRAY_RESET_CONFIRM = (250, 173)
TRAY_RESET_CONTINUE = (303, 230)
TRAY_RESET_YES = (262, 160)
TRAY_RESET_WORD = (250, 100)
TRAY_RESET_BUTTON = (304, 160)


def below(point, lines=1):
    return point[0], point[1] + MESSAGE_LINE * lines


class EditorTestCase(WindowTestCase):

    def store(self, *args):
        result = self.profile.run(*args, exe=STORE, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return result.stdout.decode(errors="replace")

    def rows(self):
        return {row["trigger"]: row for row in map(json.loads, self.store("list").splitlines())}

    def pin_verifies(self, pin):
        return self.store("verify-pin", pin).strip()

    def open(self, *args, title, exe=None):
        self.process = self.profile.start(*args, exe=exe)
        wid = wait_window(self.profile, title, process=self.process)
        x, y, _, _ = geometry(self.profile, wid)
        return wid, x, y

    def finish(self, timeout=60):
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def click_at(self, wid, origin, point):
        focus(self.profile, wid)
        click(self.profile, origin[0] + point[0], origin[1] + point[1])
        time.sleep(0.3)

    def click_to_page(self, wid, origin, point, name):
        """Clicks a button that brings another page into the window; gives
        the screenshot of that page once it is drawn. The pointer rests on
        the button first, so that its hover colour alone is no new page."""
        focus(self.profile, wid)
        xdotool(self.profile, "mousemove", "--sync", str(origin[0] + point[0]), str(origin[1] + point[1]))
        _, before = wait_settled(self.profile, wid, name)
        self.click_at(wid, origin, point)
        return wait_settled(self.profile, wid, name, unlike=before)[0]

    def red_pixels(self, name, x, y, width, height):
        return Screenshot(self.profile, name).count(x, y, width, height, RED, tolerance=40)


class TriggersEditor(EditorTestCase):
    def row_y(self, position):
        """The middle of table row `position` (0 is the first trigger)."""
        return FIRST_ROW_Y + ROW_HEIGHT * position

    def add_through_the_form(self, wid, origin, trigger, replacement, sensitive=False):
        self.click_at(wid, origin, (ACTIONS_X, ADD_ROW_Y))
        self.click_at(wid, origin, (TRIGGER_X, ADD_ROW_Y))
        type_text(self.profile, wid, trigger)
        self.click_at(wid, origin, (REPLACEMENT_X, ADD_ROW_Y))
        type_text(self.profile, wid, replacement)
        if sensitive:
            self.click_at(wid, origin, (SENSITIVE_X, ADD_ROW_Y))
        self.click_at(wid, origin, (ACTIONS_X, ADD_ROW_Y))

    def test_add_refuse_duplicate_delete_and_save(self):
        self.store("add", "omw", "on my way")
        self.store("add", "zzz", "sleep")
        stored_before = self.rows()
        wid, x, y = self.open("--triggers-editor", title="Triggers")
        origin = (x, y)
        Screenshot(self.profile, "editor_opened.png")

        # A new trigger is stored as soon as its Add is clicked.
        self.add_through_the_form(wid, origin, "brb", "be right back")
        self.assertTrue(wait_for(lambda: "brb" in self.rows(), timeout=30), self.rows())
        self.assertEqual(self.rows()["brb"]["replacement"], "be right back")
        Screenshot(self.profile, "editor_added.png")

        # A trigger that exists is refused, and the user is told.
        self.add_through_the_form(wid, origin, "omw", "again")
        box = wait_window(self.profile, "Brevora")
        Screenshot(self.profile, "editor_duplicate.png")
        key(self.profile, box, "Return")
        self.assertTrue(wait_window_gone(self.profile, "Brevora"))
        self.assertEqual(self.rows()["omw"]["replacement"], "on my way")
        # Close the still open add form, then delete zzz (rows: brb, omw, zzz).
        self.click_at(wid, origin, ADD_FORM_CANCEL)
        self.click_at(wid, origin, (DELETE_X, self.row_y(2)))
        Screenshot(self.profile, "editor_deleted.png")
        self.assertIn("zzz", self.rows(), "a delete waits for Save")

        self.click_at(wid, origin, SAVE)
        self.assertTrue(wait_window_gone(self.profile, "Triggers"))
        code, _, err = self.finish()
        self.assertEqual(code, 0, err)
        self.assertIn("Failed to add mapping to database for trigger 'omw': ", err)
        rows = self.rows()
        self.assertEqual(sorted(rows), ["brb", "omw"])
        # The untouched row keeps its time, so a sync does not take it for new.
        self.assertEqual(rows["omw"]["updated_at"], stored_before["omw"]["updated_at"])

    def test_add_puts_the_keyboard_in_the_new_trigger_field(self):
        wid, x, y = self.open("--triggers-editor", title="Triggers")
        self.click_at(wid, (x, y), (ACTIONS_X, ADD_ROW_Y))
        # Typed at once, with no click into the row; Tab goes on to the
        # replacement.
        type_text(self.profile, wid, "brb")
        key(self.profile, wid, "Tab")
        type_text(self.profile, wid, "be right back")
        self.click_at(wid, (x, y), (ACTIONS_X, ADD_ROW_Y))
        self.assertTrue(wait_for(lambda: "brb" in self.rows(), timeout=30),
                        f"nothing was added; stored: {sorted(self.rows())}")
        Screenshot(self.profile, "editor_added_by_keyboard.png")
        self.assertEqual(self.rows()["brb"]["replacement"], "be right back")
        self.click_at(wid, (x, y), CANCEL)
        self.assertTrue(wait_window_gone(self.profile, "Triggers"))
        self.assertEqual(self.finish()[0], 0)

    def test_a_sensitive_trigger_added_while_signed_out_asks_for_a_sign_in(self):
        wid, x, y = self.open("--triggers-editor", title="Triggers")
        self.add_through_the_form(wid, (x, y), "card", "4111 1111 1111 1111", sensitive=True)
        box = wait_window(self.profile, "Brevora")
        Screenshot(self.profile, "editor_sensitive_signed_out.png")
        facts = json.loads(self.profile.run("#32770", exe=TEST_BIN / "window_query_helper.exe").stdout)
        self.assertIn("Sign in to store sensitive triggers: they are encrypted with a key of your account.",
                      facts["texts"])
        self.assertFalse(any("User not authenticated" in text for text in facts["texts"]), facts["texts"])
        key(self.profile, box, "Return")
        self.assertTrue(wait_window_gone(self.profile, "Brevora"))
        self.assertNotIn("card", self.rows())
        # The form still holds what was typed: unticking Sensitive and
        # adding again stores it.
        self.click_at(wid, (x, y), (SENSITIVE_X, ADD_ROW_Y))
        self.click_at(wid, (x, y), (ACTIONS_X, ADD_ROW_Y))
        self.assertTrue(wait_for(lambda: "card" in self.rows(), timeout=30), sorted(self.rows()))
        self.assertEqual(self.rows()["card"]["replacement"], "4111 1111 1111 1111")
        self.assertFalse(self.rows()["card"]["sensitive"])
        self.click_at(wid, (x, y), CANCEL)
        self.assertTrue(wait_window_gone(self.profile, "Triggers"))
        code, _, err = self.finish()
        self.assertEqual(code, 0, err)
        self.assertIn("Cannot encrypt sensitive trigger 'card': User not authenticated", err)

    def test_cancel_keeps_added_triggers_and_drops_deletions(self):
        self.store("add", "omw", "on my way")
        wid, x, y = self.open("--triggers-editor", title="Triggers")
        self.click_at(wid, (x, y), (DELETE_X, self.row_y(0)))
        self.click_at(wid, (x, y), CANCEL)
        self.assertTrue(wait_window_gone(self.profile, "Triggers"))
        self.assertEqual(self.finish()[0], 0)
        self.assertIn("omw", self.rows())

    def test_sensitive_rows_wait_for_the_right_pin(self):
        self.store("sign-in", "user-1")
        self.store("add", "pw", "hunter2", "sensitive")
        self.store("add", "omw", "on my way")
        self.store("set-pin", "1234")
        wid, x, y = self.open("--triggers-editor", title="Triggers")
        gate = Screenshot(self.profile, "editor_pin_gate.png")

        # The PIN field has the focus; a wrong PIN is refused in red.
        type_text(self.profile, wid, "9999")
        key(self.profile, wid, "Return")
        self.assertTrue(wait_for(lambda: self.red_pixels("editor_wrong_pin.png", x, y, 600, 450) > 20, timeout=30))
        self.assertIsNotNone(wait_window(self.profile, "Triggers", timeout=5))

        key(self.profile, wid, "ctrl+a", "BackSpace")
        type_text(self.profile, wid, "1234")
        key(self.profile, wid, "Return")
        # The table then fills the window where the gate stood alone.
        unlocked = wait_for(lambda: gate.region(x + 20, y + 90, 40, 40) != Screenshot(
            self.profile, "editor_unlocked.png").region(x + 20, y + 90, 40, 40), timeout=30, interval=0.3)
        self.assertTrue(unlocked, "the gate stayed after the right PIN; see editor_unlocked.png")

        # Enter saves (the focus sits on Save); sensitive rows bring the
        # export reminder, whose OK closes the editor.
        _, table = wait_settled(self.profile, wid, "editor_reminder.png")
        key(self.profile, wid, "Return")
        wait_settled(self.profile, wid, "editor_reminder.png", unlike=table)
        self.assertIsNotNone(wait_window(self.profile, "Triggers", timeout=5))
        key(self.profile, wid, "Return")
        self.assertTrue(wait_window_gone(self.profile, "Triggers"))
        self.assertEqual(self.finish()[0], 0)
        self.assertEqual(self.profile.query("SELECT value FROM settings WHERE key = 'export_reminder_shown'"),
                         [("true",)])
        rows = self.rows()
        self.assertTrue(rows["pw"]["sensitive"])
        self.assertEqual(rows["pw"]["replacement"], "hunter2")


    def test_a_large_collection_scrolls_to_its_last_trigger_and_save_keeps_every_row(self):
        # Far more triggers than the editor reads before its window opens:
        # the rest come in while it is open. Those past the first screens
        # take two lines each, more than the first rows would have it expect.
        self.store("add", "omw", "on my way")
        count = 30000
        connection = sqlite3.connect(str(self.profile.database))
        with connection:
            connection.executemany(
                "INSERT INTO mappings (trigger, replacement_data, is_sensitive, created_at, updated_at) "
                "VALUES (?, CAST(? AS BLOB), 0, 100, 200)",
                ((f"t{i:05d}", f"text {i}" if i < 1000 else f"text {i}\nsecond line") for i in range(count)))
        connection.close()
        wid, x, y = self.open("--triggers-editor", title="Triggers")
        origin = (x, y)
        # A click at the foot of the scroll bar goes to the end at once,
        # whatever has been read by then; once every row is in, again.
        self.click_at(wid, origin, SCROLL_BAR_FOOT)
        wait_settled(self.profile, wid, "editor_large_end.png")
        self.click_at(wid, origin, SCROLL_BAR_FOOT)
        wait_settled(self.profile, wid, "editor_large_end.png")
        self.click_at(wid, origin, (DELETE_X, LAST_TALL_ROW_Y))
        wait_settled(self.profile, wid, "editor_large_deleted.png")
        self.click_at(wid, origin, SAVE)
        self.assertTrue(wait_window_gone(self.profile, "Triggers"))
        code, _, err = self.finish()
        self.assertEqual(code, 0, err)
        triggers = [trigger for trigger, in self.profile.query("SELECT trigger FROM mappings ORDER BY trigger")]
        # The last row shown was the last trigger; nothing else went.
        self.assertEqual(len(triggers), count, triggers[-3:])
        self.assertEqual(triggers[0], "omw")
        self.assertEqual(triggers[-1], f"t{count - 2:05d}")


class PinWindows(EditorTestCase):
    def test_pin_setup_stores_a_pin_and_then_offers_the_reset(self):
        wid, x, y = self.open("--pin-setup", title="PIN Setup")
        Screenshot(self.profile, "pin_setup.png")
        self.click_at(wid, (x, y), SETUP_PIN)
        type_text(self.profile, wid, "123")
        self.click_at(wid, (x, y), SETUP_CONFIRM)
        type_text(self.profile, wid, "123")
        self.click_at(wid, (x, y), SETUP_SET)
        self.assertTrue(wait_for(lambda: self.red_pixels("pin_setup_short.png", x, y, 400, 300) > 20, timeout=30))
        self.click_at(wid, (x, y), SETUP_PIN)
        key(self.profile, wid, "End")
        type_text(self.profile, wid, "4")
        self.click_at(wid, (x, y), SETUP_CONFIRM)
        key(self.profile, wid, "End")
        type_text(self.profile, wid, "4")
        self.click_at(wid, (x, y), below(SETUP_SET))
        self.assertTrue(wait_window_gone(self.profile, "PIN Setup"))
        self.assertEqual(self.finish()[0], 0)
        self.assertEqual(self.pin_verifies("1234"), "true")

        # With a PIN stored the switch opens the reset window instead.
        self.open("--pin-setup", title="PIN Reset")
        self.process.kill()

    def test_pin_reset_verifies_then_sets_a_new_pin(self):
        self.store("set-pin", "1111")
        wid, x, y = self.open("--pin-reset", title="PIN Reset")
        self.click_at(wid, (x, y), RESET_CURRENT)
        type_text(self.profile, wid, "2222")
        self.click_at(wid, (x, y), RESET_VERIFY)
        self.assertTrue(wait_for(lambda: self.red_pixels("pin_reset_wrong.png", x, y, 500, 400) > 20, timeout=30))
        self.click_at(wid, (x, y), RESET_CURRENT)
        key(self.profile, wid, "ctrl+a", "BackSpace")
        type_text(self.profile, wid, "1111")
        self.click_to_page(wid, (x, y), below(RESET_VERIFY), "pin_reset_new.png")
        self.click_at(wid, (x, y), RESET_NEW)
        type_text(self.profile, wid, "3333")
        self.click_at(wid, (x, y), RESET_CONFIRM)
        type_text(self.profile, wid, "3333")
        self.click_at(wid, (x, y), RESET_SET_NEW)
        self.assertTrue(wait_window_gone(self.profile, "PIN Reset"))
        self.assertEqual(self.finish()[0], 0)
        self.assertEqual(self.pin_verifies("3333"), "true")
        self.assertEqual(self.pin_verifies("1111"), "false")

    def test_forgotten_pin_deletes_the_sensitive_triggers(self):
        self.store("sign-in", "user-1")
        self.store("add", "pw", "hunter2", "sensitive")
        self.store("add", "omw", "on my way")
        self.store("set-pin", "1111")
        wid, x, y = self.open("--pin-reset", title="PIN Reset")
        self.click_to_page(wid, (x, y), RESET_FORGOT, "pin_reset_forgot.png")
        self.click_at(wid, (x, y), FORGOT_NEW)
        type_text(self.profile, wid, "4444")
        self.click_at(wid, (x, y), FORGOT_CONFIRM)
        type_text(self.profile, wid, "4444")
        self.click_at(wid, (x, y), FORGOT_RESET)
        self.assertTrue(wait_window_gone(self.profile, "PIN Reset"))
        self.assertEqual(self.finish()[0], 0)
        self.assertEqual(sorted(self.rows()), ["omw"])
        self.assertEqual(self.pin_verifies("4444"), "true")


class TrayPinWindows(EditorTestCase):
    def test_change_pin_needs_the_current_pin(self):
        self.store("set-pin", "1111")
        wid, x, y = self.open("change-pin-window", title="Change PIN", exe=STORE)
        # The current-PIN field has the focus.
        type_text(self.profile, wid, "9999")
        self.click_at(wid, (x, y), CHANGE_NEW)
        type_text(self.profile, wid, "5678")
        self.click_at(wid, (x, y), CHANGE_CONFIRM)
        type_text(self.profile, wid, "5678")
        self.click_at(wid, (x, y), CHANGE_BUTTON)
        self.assertTrue(wait_for(lambda: self.red_pixels("change_pin_wrong.png", x, y, 500, 280) > 10, timeout=30))
        self.assertEqual(self.pin_verifies("1111"), "true")
        self.click_at(wid, (x, y), CHANGE_CURRENT)
        key(self.profile, wid, "ctrl+a", "BackSpace")
        type_text(self.profile, wid, "1111")
        self.click_at(wid, (x, y), CHANGE_BUTTON)
        self.assertTrue(wait_window_gone(self.profile, "Change PIN"))
        self.assertEqual(self.finish()[0], 0)
        self.assertEqual(self.pin_verifies("5678"), "true")

    def test_reset_pin_after_three_confirmations_deletes_the_sensitive_triggers(self):
        self.store("sign-in", "user-1")
        self.store("add", "pw", "hunter2", "sensitive")
        self.store("add", "omw", "on my way")
        self.store("set-pin", "1111")
        wid, x, y = self.open("reset-pin-window", "sensitive", title="Reset PIN", exe=STORE)
        type_text(self.profile, wid, "2468")
        self.click_at(wid, (x, y), TRAY_RESET_CONFIRM)
        type_text(self.profile, wid, "2468")
        self.click_to_page(wid, (x, y), TRAY_RESET_CONTINUE, "tray_reset_confirm.png")
        self.click_to_page(wid, (x, y), TRAY_RESET_YES, "tray_reset_final.png")
        # The word must be exact: lower case is refused and deletes nothing.
        self.click_at(wid, (x, y), TRAY_RESET_WORD)
        type_text(self.profile, wid, "reset")
        self.click_at(wid, (x, y), TRAY_RESET_BUTTON)
        self.assertTrue(wait_for(lambda: self.red_pixels("tray_reset_refused.png", x, y, 500, 300) > 40, timeout=30))
        self.assertIn("pw", self.rows())
        self.click_at(wid, (x, y), TRAY_RESET_WORD)
        key(self.profile, wid, "ctrl+a", "BackSpace")
        type_text(self.profile, wid, "RESET")
        self.click_at(wid, (x, y), below(TRAY_RESET_BUTTON))
        self.assertTrue(wait_window_gone(self.profile, "Reset PIN"))
        self.assertEqual(self.finish()[0], 0)
        self.assertEqual(sorted(self.rows()), ["omw"])
        self.assertEqual(self.pin_verifies("2468"), "true")


if __name__ == "__main__":
    main()
