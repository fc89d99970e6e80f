"""The road of a typed trigger, end to end: keys typed by xdotool into real
edit controls of another process, the typing engine (hook, lookup, overlay,
sender) running in its own process as the program runs it. A trigger and
an accept key expand; Escape, Backspace and the modifiers act on the typed
buffer; a trigger inside a word stays; a password field is left alone; the
overlay previews the match near the caret (masked when sensitive) and a
click on it inserts; keys typed while a long replacement goes in come after
it."""

import json
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from harness import TEST_BIN, BrevoraTestCase, main, save_screen, wait_for, windows_path

HOST = TEST_BIN / "typing_host_helper.exe"
TARGET = TEST_BIN / "typing_target_helper.exe"
FONT = Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")

LONG_REPLACEMENT = "".join(chr(ord("a") + i % 26) for i in range(1000))


def hex_of(text):
    return text.encode("utf-8").hex()


class TypingRoad(BrevoraTestCase):
    needs_display = True
    host_args = ("--trigger", "omw", hex_of("On my way!"),
                 "--trigger", "lng", hex_of(LONG_REPLACEMENT),
                 "--sensitive", "card", hex_of("4111 1111 1111 1234"),
                 "--signed-in", "typist-uid")

    def setUp(self):
        super().setUp()
        if FONT.exists():
            fonts = self.profile.prefix / "drive_c" / "windows" / "Fonts"
            fonts.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(FONT, fonts / "DejaVuSans.ttf")
        self.work = Path(tempfile.mkdtemp(prefix="typing-road-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.host_state = self.work / "host.json"
        self.target_state = self.work / "target.json"
        # The host's error stream goes to a file: Wine's own services may
        # keep a pipe open after the host has gone.
        self.host_stderr_path = self.work / "host.stderr"
        self.host_stderr = open(self.host_stderr_path, "wb")
        self.addCleanup(self.host_stderr.close)
        self.host = subprocess.Popen(["wine", str(HOST), "--state", windows_path(self.host_state), *self.host_args],
                                     env=self.profile.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.host_stderr)
        self.addCleanup(self.stop, self.host)
        ready = self.host.stdout.readline().decode().strip()
        self.assertEqual(ready, "READY", self.host_stderr_path.read_text(errors="replace"))
        self.start_target()

    def start_target(self, *args):
        self.target = self.profile.start(windows_path(self.target_state), *args, exe=TARGET)
        self.addCleanup(self.stop, self.target)
        self.window = wait_for(self.find_target, timeout=60)
        self.assertTrue(self.window, "the typing target did not appear")
        # The window may exist a moment before it can take the focus.
        focused = wait_for(lambda: subprocess.run(
            ["xdotool", "windowfocus", "--sync", self.window], env=self.profile.env, timeout=30,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0, timeout=60, interval=0.5)
        self.assertTrue(focused, "the typing target did not take the focus")
        self.assertTrue(wait_for(lambda: self.target_info().get("focus") in ("edit", "password"), timeout=30))

    def stop(self, process):
        if process.poll() is None:
            process.kill()
        process.wait(timeout=30)

    def find_target(self):
        found = subprocess.run(["xdotool", "search", "--name", "^Brevora Typing Target$"], env=self.profile.env,
                               capture_output=True, text=True)
        ids = found.stdout.split()
        return ids[0] if ids else None

    def xdo(self, *args):
        subprocess.run(["xdotool", *args], env=self.profile.env, timeout=120, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def type(self, text, delay=40):
        self.xdo("type", "--delay", str(delay), text)

    def key(self, *keys):
        self.xdo("key", "--delay", "40", *keys)

    @staticmethod
    def read_json(path):
        try:
            return json.loads(path.read_text())
        except (OSError, ValueError):
            return {}

    def target_info(self):
        return self.read_json(self.target_state)

    def host_info(self):
        return self.read_json(self.host_state)

    def edit_text(self, field="edit"):
        info = self.target_info()
        return bytes.fromhex(info[field]).decode("utf-8") if field in info else None

    def assert_text_becomes(self, expected, field="edit", timeout=30):
        wait_for(lambda: self.edit_text(field) == expected, timeout=timeout)
        self.assertEqual(self.edit_text(field), expected)

    def assert_text_stays(self, expected, field="edit"):
        # Long enough for a replacement (50 ms + 20 ms + typing) to have
        # arrived had one been sent.
        self.assert_text_becomes(expected, field)
        time.sleep(1.5)
        self.assertEqual(self.edit_text(field), expected)

    def clear_edit(self):
        # The Space empties the engine's buffer, F12 the field.
        self.key("space", "F12")
        self.assert_text_becomes("")

    def screenshot(self, name):
        return save_screen(self.profile.env, name)[0]

    def wait_overlay(self, visible=True):
        wait_for(lambda: self.host_info().get("overlay_visible") == visible, timeout=30)
        return self.host_info()

    # ---- Expansion and the typed buffer ------------------------------------------

    def test_accept_keys_expand_the_trigger(self):
        self.type("omw ")
        self.assert_text_becomes("On my way! ")
        self.clear_edit()
        self.type("omw\t")
        self.assert_text_becomes("On my way!\t")
        self.clear_edit()
        self.type("omw")
        self.key("Return")
        self.assert_text_becomes("On my way!\r\n")

    def test_buffer_edits_escape_and_word_boundaries(self):
        # Escape drops the match; the following Space only empties the buffer.
        self.type("omw")
        self.key("Escape")
        self.type(" ")
        self.assert_text_stays("omw ")
        self.clear_edit()
        # Backspace edits the buffer; the trigger typed again expands.
        self.type("omx")
        self.key("BackSpace")
        self.type("w ")
        self.assert_text_becomes("On my way! ")
        self.clear_edit()
        # Inside a word nothing fires; after punctuation it does.
        self.type("xomw ")
        self.assert_text_stays("xomw ")
        self.clear_edit()
        self.type("x.omw ")
        self.assert_text_becomes("x.On my way! ")

    def test_modifiers_clear_the_buffer(self):
        # Without the reset, "x" + "omw" would be a trigger inside a word.
        for chord in ("alt+Left", "ctrl+Right", "super+Right"):
            with self.subTest(chord=chord):
                self.clear_edit()
                self.type("x")
                self.key(chord)
                self.type("omw ")
                self.assert_text_becomes("xOn my way! ")

    def test_long_runs_are_cut_to_the_last_150_bytes(self):
        self.type("a" * 201, delay=8)
        wait_for(lambda: len(bytes.fromhex(self.host_info().get("buffer", ""))) == 150, timeout=30)
        self.assertEqual(bytes.fromhex(self.host_info()["buffer"]).decode(), "a" * 150)

    # ---- Overlay ---------------------------------------------------------------------

    def test_overlay_previews_near_the_caret_and_a_click_inserts(self):
        self.type("omw")
        info = self.wait_overlay(True)
        self.assertTrue(info["overlay_visible"])
        self.assertEqual(bytes.fromhex(info["preview"]).decode(), "On my way!")
        left, top, right, bottom = info["overlay_rect"]
        # As wide as the text drawn in its font (within 100-500), so the
        # short text takes one line and the box its least height.
        self.assertTrue(100 <= right - left <= 500, info["overlay_rect"])
        self.assertEqual(bottom - top, 40, "the text did not fit on one line")
        # The target's edit sits at (220, 320) on the screen; the caret is on
        # its first line, so the overlay sits 8 pixels above it, shifted left
        # by 8 pixels per trigger byte.
        self.assertTrue(180 <= left <= 300 and 250 <= top <= 300, info["overlay_rect"])
        shot = self.screenshot("typing_overlay.png")
        self.assertTrue(shot.exists())

        # A click on the body: the overlay goes, the trigger is replaced.
        x, y = left + 60, top + (bottom - top) // 2
        self.xdo("mousemove", str(x), str(y))
        self.xdo("mousedown", "1")
        time.sleep(0.1)
        self.xdo("mouseup", "1")
        self.assert_text_becomes("On my way!")
        self.wait_overlay(False)
        self.assertFalse(self.host_info()["overlay_visible"])

    def test_sensitive_preview_is_masked_and_typed_in_full(self):
        self.type("card")
        info = self.wait_overlay(True)
        preview = bytes.fromhex(info["preview"]).decode()
        self.assertTrue(preview.startswith("\U0001F510 "), preview)
        self.assertNotIn("4111", preview)
        self.assertTrue(preview.endswith("1234"), preview)
        self.screenshot("typing_overlay_sensitive.png")
        self.type(" ")
        self.assert_text_becomes("4111 1111 1111 1234 ")
        self.wait_overlay(False)

    def test_escape_and_backspace_hide_the_overlay(self):
        for key in ("Escape", "BackSpace"):
            with self.subTest(key=key):
                self.clear_edit()
                self.type("omw")
                self.wait_overlay(True)
                self.key(key)
                self.assertFalse(self.wait_overlay(False)["overlay_visible"])

    # ---- Password fields ---------------------------------------------------------------

    def test_password_field_is_left_untouched(self):
        self.stop(self.target)
        self.target_state.unlink()
        self.start_target("--focus-password")
        self.assertEqual(self.target_info()["focus"], "password")
        self.type("omw ")
        self.assert_text_stays("omw ", field="password")
        self.assertEqual(bytes.fromhex(self.host_info()["buffer"]), b"", "the typed text was wiped")
        self.assertFalse(self.host_info()["overlay_visible"])

    def test_moving_between_fields_of_one_window_is_seen_at_once(self):
        self.type("omw ")
        self.assert_text_becomes("On my way! ")
        # Into the password field below the edit, by a click.
        self.xdo("mousemove", "400", str(300 + 235))
        self.xdo("click", "1")
        self.assertTrue(wait_for(lambda: self.target_info().get("focus") == "password", timeout=30))
        self.type("omw ")
        self.assert_text_stays("omw ", field="password")
        # And back to the edit.
        self.xdo("mousemove", "400", str(300 + 100))
        self.xdo("click", "1")
        self.assertTrue(wait_for(lambda: self.target_info().get("focus") == "edit", timeout=30))
        self.key("ctrl+End")
        self.type("omw ")
        self.assert_text_becomes("On my way! On my way! ")

    def test_missing_automation_is_reported_once(self):
        self.type("omw omw omw ")
        self.assert_text_becomes("On my way! On my way! On my way! ")
        self.stop(self.host)
        stderr = self.host_stderr_path.read_text(errors="replace")
        self.assertEqual(stderr.count("[password_detection] CoCreateInstance(CUIAutomation) failed"), 1, stderr)
        self.assertLessEqual(stderr.count("Failed to send lookup request"), 1, stderr)

    # ---- Key order during a send -------------------------------------------------------

    def test_keys_typed_during_a_send_follow_the_replacement(self):
        self.type("lng xyz", delay=5)
        self.assert_text_becomes(LONG_REPLACEMENT + " xyz", timeout=60)
        held = self.host_info()["held"]
        print(f"\nkey events typed during the 1000-character send and held back: {held}")


class TypingRoadWithoutPopup(TypingRoad):
    host_args = ("--trigger", "omw", hex_of("On my way!"), "--no-popup")

    # Only what differs without the pop-up; the rest is covered above.
    def test_match_inserts_without_an_overlay(self):
        self.type("omw")
        time.sleep(1.0)
        self.assertFalse(self.host_info()["overlay_visible"])
        self.type("\t")
        self.assert_text_becomes("On my way!\t")


for name in [n for n in dir(TypingRoad) if n.startswith("test_")]:
    setattr(TypingRoadWithoutPopup, name, None)


if __name__ == "__main__":
    main()
