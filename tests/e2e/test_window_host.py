"""Two GUI windows at once, on two threads of one process, with a keyboard
hook and posted messages on the main thread (window_host_helper.exe)."""

import re

from gui_support import (click, close, geometry, hex_colour, install_fonts, key,
                         type_text, wait_for_pixel, wait_window, wait_window_gone)
from harness import TEST_BIN, BrevoraTestCase, main

HELPER = TEST_BIN / "window_host_helper.exe"
FILL_A = hex_colour("#FFE0D0")
FILL_B = hex_colour("#D0E8FF")


class TwoWindows(BrevoraTestCase):
    needs_display = True

    def test_windows_on_two_threads_do_not_interfere(self):
        install_fonts(self.profile)
        process = self.profile.start(exe=HELPER)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        a = wait_window(self.profile, "Window A")
        b = wait_window(self.profile, "Window B")
        ax, ay, aw, ah = geometry(self.profile, a)
        bx, by, bw, bh = geometry(self.profile, b)
        self.assertEqual((aw, ah, bw, bh), (300, 200, 300, 200))

        # Each window shows its own panel colour and its own title text.
        shot = wait_for_pixel(self.profile, "two_windows.png", bx + 10, by + bh - 10, FILL_B)
        self.assertTrue(close(shot.pixel(ax + 10, ay + ah - 10), FILL_A), shot.pixel(ax + 10, ay + ah - 10))
        self.assertTrue(close(shot.pixel(bx + 10, by + bh - 10), FILL_B), shot.pixel(bx + 10, by + bh - 10))
        dark = (0x0F, 0x17, 0x2A)
        self.assertGreater(shot.count(ax, ay, aw, 40, dark, tolerance=60), 20)
        self.assertGreater(shot.count(bx, by, bw, 40, dark, tolerance=60), 20)

        # Typing reaches only the active window's text field. Without a
        # window manager a click is what activates a window.
        def activate(x, y):
            click(self.profile, x + 60, y + 50)

        activate(ax, ay)
        type_text(self.profile, a, "abc")
        activate(bx, by)
        type_text(self.profile, b, "xyz")
        # Closing A leaves B running and answering: Escape closes it next.
        activate(ax, ay)
        key(self.profile, a, "Escape")
        self.assertTrue(wait_window_gone(self.profile, "Window A"))
        self.assertIsNotNone(wait_window(self.profile, "Window B", timeout=5))
        activate(bx, by)
        key(self.profile, b, "Escape")
        self.assertTrue(wait_window_gone(self.profile, "Window B"))

        out, err = process.communicate(timeout=120)
        out = out.decode()
        self.assertEqual(process.returncode, 0, err.decode())
        self.assertRegex(out, r"(?m)^A text=abc frames=\d+ own_context=1$")
        self.assertRegex(out, r"(?m)^B text=xyz frames=\d+ own_context=1$")
        stats = dict(re.findall(r"(\w+)=(\d+)", out.splitlines()[-1]))
        # The hook on the main thread saw every key typed into both windows
        # (abc, xyz and two Escapes), and the main thread's other window got
        # its posted messages while A ran there.
        self.assertGreaterEqual(int(stats["hook_keys"]), 8)
        self.assertGreater(int(stats["posted"]), 0)
        self.assertEqual(stats["quit_reposted"], "1")


if __name__ == "__main__":
    main()
