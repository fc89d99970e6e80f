"""Windows that take the keyboard when they open, in the Wine desktop that
scripts/run shows Brevora in (where, as on Windows, the window in front
gets the keys): a PIN typed at once after brevora.exe's PIN windows open
lands in their first field, page after page, and Enter at once in the
sign-in window that the tray's "Sign in / Sign up" opens starts the
sign-in. Nothing is clicked or focused from outside before the keys."""

import subprocess

from desktop_support import SIGNED_OUT_MENU, geometry, menu_items, open_tray_menu, use_run_desktop
from gui_support import Screenshot, click, close, hex_colour, wait_window, wait_window_gone, xdotool
from harness import TEST_BIN, main, recorded_addresses, wait_for
from shell_support import ShellTestCase, windows_path

STORE = TEST_BIN / "editor_store_helper.exe"
ACCENT = hex_colour("#2563EB")


class DesktopTestCase(ShellTestCase):
    def setUp(self):
        super().setUp()
        use_run_desktop(self.profile)

    def store(self, *args):
        result = self.profile.run(*args, exe=STORE, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return result.stdout.decode(errors="replace").strip()

    def primary_button(self, wid, name):
        """The centre of the window's filled accent button, once it is drawn."""
        found = {}

        def look():
            x, y, width, height = geometry(self.profile, wid)
            shot = Screenshot(self.profile, name)
            points = [(px, py) for py in range(y, y + height, 2) for px in range(x, x + width, 2)
                      if close(shot.pixel(px, py), ACCENT, 6)]
            found["shot"] = shot
            if len(points) < 200:
                return None
            found["centre"] = (sum(p[0] for p in points) // len(points), sum(p[1] for p in points) // len(points))
            return found["centre"]

        self.assertTrue(wait_for(look, timeout=60, interval=0.5), f"no accent button in {name}")
        return found["centre"], found["shot"]

    def type_at_once(self, *parts):
        """Types into whatever has the keyboard, Tab between the parts."""
        for i, part in enumerate(parts):
            if i:
                xdotool(self.profile, "key", "Tab")
            xdotool(self.profile, "type", "--delay", "80", part)

    def ended(self, process, timeout=60):
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail("the window's program did not end")


class PinWindowsTakeTheKeys(DesktopTestCase):
    def test_pin_setup_takes_the_pin_typed_at_once(self):
        self.running = self.profile.start("--pin-setup")
        wid = wait_window(self.profile, "PIN Setup", process=self.running)
        button, _ = self.primary_button(wid, "focus_pin_setup.png")
        self.type_at_once("2468", "2468")
        click(self.profile, *button)
        self.assertTrue(wait_window_gone(self.profile, "PIN Setup", timeout=30),
                        "the PIN did not reach the fields; see focus_pin_setup.png")
        self.assertEqual(self.ended(self.running), 0)
        self.assertEqual(self.store("verify-pin", "2468"), "true")

    def test_pin_reset_takes_the_pins_typed_at_once_on_each_page(self):
        self.store("set-pin", "1111")
        self.running = self.profile.start("--pin-reset")
        wid = wait_window(self.profile, "PIN Reset", process=self.running)
        verify, first = self.primary_button(wid, "focus_pin_reset_current.png")
        self.type_at_once("1111")
        click(self.profile, *verify)
        x, y, width, height = geometry(self.profile, wid)
        self.assertTrue(wait_for(lambda: Screenshot(self.profile, "focus_pin_reset_new.png").region(
            x, y + height // 4, width, 40) != first.region(x, y + height // 4, width, 40), timeout=30),
            "the current PIN did not reach its field")
        set_new, _ = self.primary_button(wid, "focus_pin_reset_new.png")
        self.type_at_once("3333", "3333")
        click(self.profile, *set_new)
        self.assertTrue(wait_window_gone(self.profile, "PIN Reset", timeout=30),
                        "the new PIN did not reach its fields; see focus_pin_reset_new.png")
        self.assertEqual(self.ended(self.running), 0)
        self.assertEqual(self.store("verify-pin", "3333"), "true")


class SignInWindowTakesTheKeys(DesktopTestCase):
    def setUp(self):
        super().setUp()
        # The stand-in browser records the pages it is asked to open.
        self.urls = self.profile.root / "urls.txt"
        self.profile.use_browser(TEST_BIN / "url_recorder_helper.exe")
        self.profile.env["BREVORA_URL_LOG"] = windows_path(self.urls)

    def test_enter_at_once_starts_the_sign_in(self):
        self.start_to_main_loop()
        menu = open_tray_menu(self.profile, self.click)
        items = menu_items(self.profile, menu)
        self.assertEqual(len(items), len(SIGNED_OUT_MENU), f"the tray menu's lines: {items}")
        self.click(*items[SIGNED_OUT_MENU.index("Sign in / Sign up")])
        wid = wait_window(self.profile, "Sign In to Brevora", process=self.running)
        self.primary_button(wid, "focus_sign_in.png")
        xdotool(self.profile, "key", "Return")
        addresses = recorded_addresses(self.urls)
        self.assertTrue(addresses, "Enter did not start the sign-in")
        self.assertIn("/auth?app=Brevora&", addresses[0])
        wait_window(self.profile, "Signing into Brevora", timeout=30)
        self.assertEqual(self.control("quit").returncode, 0)
        self.assertEqual(self.finish()[0], 0)


if __name__ == "__main__":
    main()
