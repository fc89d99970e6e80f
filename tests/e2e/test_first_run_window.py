"""The "Brevora is Running" window of the first start (first_run_helper.exe
runs the first-run step of start-up on the profile's database)."""

import sqlite3
import time

from gui_support import (click, close, find_window, geometry, hex_colour, install_fonts, key,
                         wait_for_pixel, wait_window)
from harness import TEST_BIN, BrevoraTestCase, main

HELPER = TEST_BIN / "first_run_helper.exe"
SCREEN = (1280, 1024)
PANEL = hex_colour("#F8FAFC")
ACCENT = hex_colour("#2563EB")
HINT = hex_colour("#646464")
TITLE = "Brevora is Running"


class FirstRunWindow(BrevoraTestCase):
    needs_display = True

    def setUp(self):
        super().setUp()
        install_fonts(self.profile)

    def open(self, shot_name):
        self.process = self.profile.start(exe=HELPER)
        self.addCleanup(lambda: self.process.poll() is None and self.process.kill())
        self.wid = wait_window(self.profile, TITLE, process=self.process)
        self.x, self.y, self.width, self.height = geometry(self.profile, self.wid)
        return wait_for_pixel(self.profile, shot_name, self.x + 10, self.y + self.height - 10, PANEL)

    def finish(self):
        out, err = self.process.communicate(timeout=120)
        self.assertEqual(self.process.returncode, 0, err)
        return out, err

    def flag(self):
        return self.profile.settings().get("first_run_notification_shown")

    def run_without_window(self):
        """Runs the step to its end and fails if the window shows meanwhile."""
        process = self.profile.start(exe=HELPER)
        seen = False
        while process.poll() is None:
            seen = seen or find_window(self.profile, TITLE) is not None
            time.sleep(0.2)
        process.communicate()
        self.assertEqual(process.returncode, 0)
        self.assertFalse(seen, "the first-run window showed again")

    def test_shows_once_centred_then_never_again(self):
        shot = self.open("first_run_window.png")
        self.assertEqual((self.width, self.height), (500, 520))
        left, top = SCREEN[0] // 2 - 250, SCREEN[1] // 2 - 260
        self.assertTrue(left <= self.x <= left + 12, self.x)
        self.assertTrue(top <= self.y <= top + 40, self.y)
        area = (self.x, self.y, self.width, self.height)
        # The 64-point icon at the top, centred; the grey hint; the OK button.
        icon = [(px, py) for py in range(self.y, self.y + 120) for px in range(self.x, self.x + self.width)
                if (lambda p: p[2] > 200 and p[0] < 120)(shot.pixel(px, py))]
        self.assertGreater(len(icon), 64 * 64 * 0.4)
        self.assertTrue(abs((min(p[0] for p in icon) + max(p[0] for p in icon)) // 2 - (self.x + 250)) <= 3)
        self.assertLessEqual(max(p[0] for p in icon) - min(p[0] for p in icon), 64)
        self.assertGreater(shot.count(*area, HINT, tolerance=30), 30)
        self.assertGreater(shot.count(*area, ACCENT, tolerance=6), 100 * 40 * 0.7)

        # The OK button has the focus at once: Enter answers it.
        key(self.profile, self.wid, "Return")
        self.finish()
        self.assertEqual(self.flag(), "true")
        self.run_without_window()
        self.assertEqual(self.flag(), "true")

    def test_escape_closes_and_any_value_but_true_shows_it_again(self):
        self.open("first_run_window_escape.png")
        key(self.profile, self.wid, "Escape")
        self.finish()
        connection = sqlite3.connect(str(self.profile.database))
        with connection:
            connection.execute("UPDATE settings SET value = 'TRUE' WHERE key = 'first_run_notification_shown'")
        connection.close()
        shot = self.open("first_run_window_again.png")
        ok = [(px, py) for py in range(self.y, self.y + self.height) for px in range(self.x, self.x + self.width)
              if close(shot.pixel(px, py), ACCENT, 6)]
        click(self.profile, sum(p[0] for p in ok) // len(ok), sum(p[1] for p in ok) // len(ok))
        self.finish()
        self.assertEqual(self.flag(), "true")


class FirstRunWithoutDisplay(BrevoraTestCase):
    def test_the_message_box_replaces_a_window_that_cannot_run(self):
        result = self.profile.run(exe=HELPER)
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"Failed to show first run notification window: "
                      b"Failed to run first run notification window: ", result.stderr)
        self.assertEqual(self.profile.settings().get("first_run_notification_shown"), "true")


if __name__ == "__main__":
    main()
