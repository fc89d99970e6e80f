"""Toasts under Xvfb: a window of class NolmarkBrevoraToast appears at the
bottom right with the fixed geometry, shows the last of the toasts queued
from another thread, hides on its timer, stays while the mouse rests on it,
and goes at once when its close box is clicked."""

import json
import subprocess

from harness import TEST_BIN, BrevoraTestCase, main, wait_for, windows_path
from wine_display import JsonLines

TOAST_HELPER = TEST_BIN / "toast_helper.exe"
QUERY_HELPER = TEST_BIN / "window_query_helper.exe"

WS_POPUP = 0x80000000
WS_EX_TOPMOST, WS_EX_TOOLWINDOW, WS_EX_LAYERED, WS_EX_NOACTIVATE = 0x8, 0x80, 0x80000, 0x8000000

DARK_BACKGROUND = (48, 45, 45)
LIGHT_BACKGROUND = (243, 243, 243)


class Toasts(BrevoraTestCase):
    needs_display = True

    def setUp(self):
        super().setUp()
        self.hold_file = self.profile.root / "release-toast"

    def start(self, mode, hold=False):
        """With `hold` the helper rests the cursor on the toast, keeping it up
        until release() — X clients are slow on a busy machine."""
        args = [mode] + ([windows_path(self.hold_file)] if hold else [])
        process = self.profile.start(*args, exe=TOAST_HELPER)
        self.events = JsonLines(process)
        self.addCleanup(self.finish, process)
        return process

    def release(self):
        self.hold_file.write_text("")

    def finish(self, process):
        if process.poll() is None:
            process.kill()
        process.wait(timeout=60)
        self.events.close()

    def next_event(self, process):
        return self.events.next()

    def query(self):
        result = self.profile.run("NolmarkBrevoraToast", exe=QUERY_HELPER, timeout=180)
        return json.loads(result.stdout.decode("utf-8"))

    def pixel(self, x, y):
        shot = subprocess.run(["import", "-window", "root", "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"],
                              env=self.profile.env, capture_output=True, text=True, timeout=60)
        values = shot.stdout.strip().splitlines()[-1].split("(")[1].split(")")[0]
        return tuple(int(float(v)) for v in values.split(",")[:3])

    def background(self, shown):
        """A pixel of the toast's background, clear of text and close box."""
        left, top, right, bottom = shown["rect"]
        return self.pixel(left + 5, bottom - 5)

    def assert_bottom_right(self, rect, screen):
        width, height = screen
        left, top, right, bottom = rect
        self.assertEqual(left, width - 370)
        self.assertEqual(right - left, 350)
        self.assertGreaterEqual(bottom - top, 50)
        self.assertEqual(bottom, height - 70, "the bottom edge stays 70 pixels above the screen's bottom")

    def click(self, x, y):
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], env=self.profile.env,
                       check=True, timeout=60)

    def test_toasts_from_another_thread_are_shown_by_the_main_thread_in_a_toast_window(self):
        process = self.start("three", hold=True)
        shown = self.next_event(process)
        self.assertEqual(shown["event"], "shown")
        self.assertEqual(shown["message"], "Third", "only the last toast of the pass stays")
        self.assertEqual((shown["created"], shown["destroyed"]), (3, 2), "each toast got a window of its own")
        self.assertTrue(shown["window_thread_is_main"])

        found = self.query()
        self.assertTrue(found["found"])
        self.assertTrue(found["visible"])
        self.assertEqual(found["title"], "Brevora Toast")
        self.assertEqual(found["rect"], shown["rect"])
        self.assertEqual(found["style"] & WS_POPUP, WS_POPUP)
        for flag in (WS_EX_TOPMOST, WS_EX_TOOLWINDOW, WS_EX_LAYERED, WS_EX_NOACTIVATE):
            self.assertEqual(found["ex_style"] & flag, flag)
        width, height = shown["screen"]
        self.assert_bottom_right(found["rect"], shown["screen"])
        self.assertEqual(found["rect"], [width - 370, height - 120, width - 20, height - 70], "a short toast is 50 high")

        xwininfo = subprocess.run(["xwininfo", "-name", "Brevora Toast"], env=self.profile.env, capture_output=True,
                                  text=True, timeout=60)
        self.assertIn(f"Absolute upper-left X:  {width - 370}", xwininfo.stdout)
        self.assertIn(f"Absolute upper-left Y:  {height - 120}", xwininfo.stdout)
        self.assertIn("Width: 350", xwininfo.stdout)
        self.assertIn("Map State: IsViewable", xwininfo.stdout)
        # A fresh profile has no theme setting: the dark colours.
        self.assertTrue(wait_for(lambda: self.background(shown) == DARK_BACKGROUND, timeout=30))

        self.release()
        self.assertEqual(self.next_event(process)["event"], "released")
        hidden = self.next_event(process)
        self.assertEqual(hidden["event"], "hidden", "past its time, the toast goes once the mouse leaves")
        self.assertFalse(hidden["still_alive"], "a hidden toast's window is destroyed")
        self.assertFalse(self.query()["found"])
        self.assertEqual(process.wait(timeout=120), 0)
        self.events.thread.join(timeout=30)
        self.assertIn("Toast notification system not initialized", process.stderr.read().decode("utf-8"))

    def test_toast_hides_on_its_timer_and_a_wrapping_one_is_taller_with_the_same_bottom_edge(self):
        process = self.start("wrap")
        shown = self.next_event(process)
        self.assertEqual(shown["event"], "shown", shown.get("why"))
        self.assert_bottom_right(shown["rect"], shown["screen"])
        self.assertGreater(shown["rect"][3] - shown["rect"][1], 100)
        hidden = self.next_event(process)
        self.assertEqual(hidden["event"], "hidden")
        self.assertGreaterEqual(hidden["seconds"], 4.0)
        self.assertFalse(hidden["still_alive"])
        self.assertEqual((hidden["created"], hidden["destroyed"]), (1, 1))

    def test_light_theme_gives_light_colours(self):
        self.profile.set_registry_value(r"HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize",
                                        "AppsUseLightTheme", 1, kind="REG_DWORD")
        process = self.start("close", hold=True)
        shown = self.next_event(process)
        self.assertTrue(wait_for(lambda: self.background(shown) == LIGHT_BACKGROUND, timeout=30))

    def test_resting_mouse_keeps_the_toast_until_it_leaves(self):
        process = self.start("hover")
        self.assertEqual(self.next_event(process)["event"], "shown")
        rested = self.next_event(process)
        self.assertTrue(rested["still_shown"], "the toast stayed past its 4 s while the mouse rested on it")
        self.assertGreater(rested["seconds"], 5)
        self.assertEqual(self.next_event(process)["event"], "hidden")

    def test_close_box_hides_the_toast_and_the_body_does_not(self):
        process = self.start("close", hold=True)
        shown = self.next_event(process)
        left, top = shown["rect"][0], shown["rect"][1]
        self.click(left + 150, top + 30)
        self.assertEqual(self.next_event(process), {"event": "clicked", "still_shown": True},
                         "a click outside the close box does nothing")
        self.click(left + 332, top + 18)
        self.assertEqual(self.next_event(process), {"event": "clicked", "still_shown": False})
        self.assertEqual(self.next_event(process)["event"], "hidden")


if __name__ == "__main__":
    main()
