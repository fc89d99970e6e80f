"""A replacement goes only where its trigger was typed. The real brevora.exe
expands triggers in the edit of one program (typing_target_helper.exe) while
xdotool clicks elsewhere: into the edit of another program
(edit_window_helper.exe, read by edit_watch_helper.exe), or into the password
field of the same window. The rest of the replacement is not typed there,
and a toast says why. Escape typed during a long replacement stops it and
never reaches the program; the keys typed before it still follow. And a
trigger is matched only from keys typed into one control: a key typed into
another program in between does not join the buffer, also while the main
loop waits (here on a Check for Updates the update service holds open)."""

import json
import time

from gui_support import focus, wait_window, xdotool
from harness import TEST_BIN, main, wait_for
from shell_support import EditWatch, ShellTestCase, typed_text, windows_path

EDIT = TEST_BIN / "edit_window_helper.exe"
WATCH = TEST_BIN / "edit_watch_helper.exe"

# Lower-case letters and spaces, no trigger inside, no line break: a marker
# typed in upper case tells what came after it.
def letters(count):
    return "".join("abcdefghijklmnopqrstuvwxy "[i % 26] for i in range(count))


LONG = letters(3000)
VERY_LONG = letters(10000)
STRAY_LIMIT = 100  # characters of a replacement that may land where it was not meant to
QUIET_FOR = 5.0  # seconds without a new character: the send has ended
STOPPED = "The replacement for 'lng' was stopped because the focus moved."

# Screen points. The other program's window spans (50, 50)-(650, 450), the
# target's (200, 300)-(800, 570) above it: its edit lies at (220, 320)-(780,
# 500), its password field at (220, 520)-(780, 550).
IN_OTHER_PROGRAM = (120, 120)
IN_TARGET_EDIT = (720, 460)
IN_TARGET_PASSWORD = (500, 535)
OTHER_WINDOW = "Brevora Test Edit"
TARGET_WINDOW = "Brevora Typing Target"


def field(state, name):
    try:
        return bytes.fromhex(json.loads(state.read_text())[name]).decode()
    except (OSError, ValueError, KeyError):
        return None


def escapes(state):
    try:
        return json.loads(state.read_text())["escapes"]
    except (OSError, ValueError, KeyError):
        return None


class TypingFollowsTheFocus(ShellTestCase):
    def setUp(self):
        super().setUp()
        for args in (("add-trigger", "lng", LONG), ("add-trigger", "huge", VERY_LONG),
                     ("add-trigger", "omw", "On my way!"), ("set-setting", "first_run_notification_shown", "true")):
            result = self.control(*args)
            self.assertEqual(result.returncode, 0, result.stderr)
        self.start()
        self.wait_log("[STARTUP] Entering main loop")

    def open_programs(self):
        # The other program first: it takes the foreground when it starts.
        self.other = self.open_other_program()
        self.target = self.open_typing_target()

    def open_other_program(self):
        program = self.profile.start(exe=EDIT)
        self.addCleanup(lambda: program.poll() is None and program.kill())
        path = self.profile.root / "other.jsonl"
        watcher = self.profile.start("BrevoraTestEditHost", windows_path(path), exe=WATCH)
        self.addCleanup(lambda: watcher.poll() is None and watcher.kill())
        watch = EditWatch(path)
        self.assertTrue(wait_for(lambda: watch.text() == "", timeout=60), "the other program's edit was not found")
        return watch

    def keep_main_loop_waiting(self):
        """Check for Updates from the tray menu, held open by the update
        service: the main loop waits for it until the test ends."""
        self.updates.server.hold = 600
        mx, my, _, height = self.open_tray_menu()
        # Twelve rows, nine items and three separators of half an item's
        # height; Check for Updates is the fourth item from the end.
        row = round((height - 6) / 10.5)
        self.click(mx + 40, my + height - 10 - 3 * row)
        held = wait_for(lambda: len(self.updates.checks()) >= 2, timeout=60)
        self.assertTrue(held, "Check for Updates did not reach the update service")

    # ---- steps -------------------------------------------------------------------

    def type(self, text, delay=40):
        xdotool(self.profile, "type", "--delay", str(delay), text)

    def click_at(self, point, focus_now, window=None):
        """Clicks, and waits until the focus went where the click was. There
        is no window manager on the display: given the `window` clicked
        into, the keyboard is given to it as one would."""
        self.click(*point)
        if window:
            focus(self.profile, wait_window(self.profile, window))
        self.assertTrue(wait_for(focus_now, timeout=30), f"the click at {point} did not move the focus")

    def target_focus(self, name):
        return lambda: (json.loads(self.target.read_text()) if self.target.exists() else {}).get("focus") == name

    def other_has_focus(self):
        # The target's fields both report a focus elsewhere.
        return self.target_focus("other")()

    def wait_started(self, name="edit", count=20):
        started = wait_for(lambda: len(field(self.target, name) or "") >= count, timeout=120, interval=0.02)
        self.assertTrue(started, f"the replacement did not start; the edit holds {field(self.target, name)!r}")

    def wait_stopped_or_typed(self, texts):
        """Until the toast says the send stopped, or nothing more has come
        anywhere for a while (then all of it has gone in)."""
        seen, since = None, time.monotonic()
        deadline = since + 300
        while time.monotonic() < deadline:
            if STOPPED in self.toasts():
                return
            now = texts()
            if now != seen:
                seen, since = now, time.monotonic()
            elif time.monotonic() - since > QUIET_FOR:
                return
            time.sleep(0.2)
        self.fail(f"the send neither stopped nor ended; {sum(len(t or '') for t in texts())} characters arrived")

    # ---- the journeys ------------------------------------------------------------

    def test_a_click_into_another_program_stops_the_rest_there(self):
        self.open_programs()
        self.type("lng ")
        self.wait_started()
        self.click_at(IN_OTHER_PROGRAM, self.other_has_focus, OTHER_WINDOW)
        self.wait_stopped_or_typed(lambda: (field(self.target, "edit"), self.other.text()))
        # Typed after everything else, so all of it has arrived once this has.
        self.type("Q")
        self.assertTrue(wait_for(lambda: (self.other.text() or "").endswith("Q"), timeout=60), self.other.text())
        stray = len(self.other.text()) - 1
        in_target = len(field(self.target, "edit"))
        print(f"\n{in_target} characters arrived in the target, {stray} in the other program")
        self.assertLessEqual(stray, STRAY_LIMIT, "the rest of the replacement went into the other program")
        self.assertEqual(field(self.target, "edit"), LONG[:in_target], "the target holds the start of it")
        self.assertIn(STOPPED, self.toasts())

    def test_a_click_into_a_password_field_of_the_same_window_stops_the_rest_there(self):
        self.open_programs()
        self.type("lng ")
        self.wait_started()
        self.click_at(IN_TARGET_PASSWORD, self.target_focus("password"))
        self.wait_stopped_or_typed(lambda: (field(self.target, "edit"), field(self.target, "password")))
        self.type("Q")
        self.assertTrue(wait_for(lambda: field(self.target, "password").endswith("Q"), timeout=60))
        stray = len(field(self.target, "password")) - 1
        in_edit = len(field(self.target, "edit"))
        print(f"\n{in_edit} characters arrived in the edit, {stray} in the password field")
        self.assertLessEqual(stray, STRAY_LIMIT, "the rest of the replacement went into the password field")
        self.assertIn(STOPPED, self.toasts())

    def test_escape_stops_a_long_replacement_and_the_keys_typed_before_it_follow(self):
        self.open_programs()
        self.type("huge ")
        self.wait_started()
        # Typed during the send: held back, then Escape.
        self.type("xy")
        xdotool(self.profile, "key", "Escape")
        # The accept key and the two letters come once the send has ended.
        ended = wait_for(lambda: (field(self.target, "edit") or "").endswith(" xy"), timeout=240, interval=0.2)
        text = field(self.target, "edit") or ""
        self.assertTrue(ended, f"the held keys never came: {len(text)} characters, ending {text[-40:]!r}")
        typed = len(text) - len(" xy")
        print(f"\n{typed} of {len(VERY_LONG)} characters were typed before Escape stopped the send")
        self.assertEqual(text, VERY_LONG[:typed] + " xy")
        self.assertLess(typed, len(VERY_LONG) // 2, "Escape did not stop the send")
        self.assertEqual(escapes(self.target), 0, "the Escape reached the program")
        # Nothing is held any more.
        self.type("z")
        self.assert_typed_text(self.target, VERY_LONG[:typed] + " xyz")

    def test_a_trigger_is_matched_only_from_keys_typed_into_one_control(self):
        self.keep_main_loop_waiting()
        # Opened after the menu, which would otherwise keep the keyboard.
        self.open_programs()
        self.type("KEEP")
        xdotool(self.profile, "key", "Return")
        self.assert_typed_text(self.target, "KEEP\r\n")
        self.click_at(IN_OTHER_PROGRAM, self.other_has_focus, OTHER_WINDOW)
        self.type("o")
        self.assertTrue(wait_for(lambda: self.other.text() == "o", timeout=30), self.other.text())
        self.click_at(IN_TARGET_EDIT, self.target_focus("edit"), TARGET_WINDOW)
        self.type("mw ")
        # Had "o" joined the buffer, "omw" would have matched: three
        # Backspaces would have erased "mw" and the line break.
        self.assert_typed_text(self.target, "KEEP\r\nmw ")
        self.type("omw ")
        self.assert_typed_text(self.target, "KEEP\r\nmw On my way! ")
        self.assertEqual(self.other.text(), "o")


if __name__ == "__main__":
    main()
