"""The notification-area icon of the real brevora.exe in Wine's tray window
stays the same icon for the whole run: its pixels after a sign-in through
the fakes (which rebuilds the menu) and after a toggle of Show Pop-Up are
those it showed at start, and Wine's tray holds one icon throughout. When
the shell restarts (it forgets every icon, then announces itself with the
"TaskbarCreated" broadcast) the same icon comes back."""

import sys
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_firestore import FakeFirestore  # noqa: E402
from fake_maker_api import FakeMakerApi  # noqa: E402
from gui_support import Screenshot, find_window, geometry, wait_window, xdotool  # noqa: E402
from harness import TEST_BIN, main, wait_for  # noqa: E402
from shell_support import SIGNED_IN_MENU, ShellTestCase  # noqa: E402

AUTH_HELPER = TEST_BIN / "auth_helper.exe"
SHELL_RESTART = TEST_BIN / "shell_restart_helper.exe"
RESTART_HEARD = "[TRAY] The shell restarted"
ID_TOKEN = "eyJhbGciOiJSUzI1NiJ9.eyJ1aWQiOiJ1c2VyLXRyYXkifQ.dHJheS1pY29uLXNpZ25hdHVyZS1mb3ItdGVzdHM"
REFRESH_TOKEN = "AMf-vBt" + "Ry5Kp8Wq3Zn6Lm1Xc4Vb7Hj0Gf2" * 6
# The icon's square in Wine's tray window, from the window's top-left corner.
ICON = (0, 0, 20, 20)


class TrayIcon(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.api = FakeMakerApi().start()
        self.addCleanup(self.api.stop)
        self.api.add_user(ID_TOKEN, uid="user-tray", email="tray@example.com", expires_at="2031-05-01T10:00:00Z",
                          refresh_token=REFRESH_TOKEN)
        self.firestore = FakeFirestore(tokens=(ID_TOKEN,))
        self.firestore.__enter__()
        self.addCleanup(self.firestore.__exit__, None, None, None)
        self.profile.env.update({"BREVORA_API_BASE": self.api.url, "BREVORA_FIRESTORE_BASE": self.firestore.base})

    def tray_box(self):
        return geometry(self.profile, wait_window(self.profile, "Wine System Tray"))

    def icon_pixels(self, name):
        """The icon's pixels, once the tray shows a picture there (not one
        flat colour)."""
        found = {}

        def drawn():
            x, y, _, _ = self.tray_box()
            shot = Screenshot(self.profile, name)
            left, top, width, height = ICON
            found["pixels"] = [shot.pixel(x + px, y + py) for py in range(top, top + height)
                               for px in range(left, left + width)]
            found["shot"] = shot
            return len(set(found["pixels"])) > 8

        wait_for(drawn, timeout=30, interval=0.5)
        return found["pixels"]

    def rebuilds(self):
        return self.log().count("[TRAY] Tray menu rebuilt")

    def assert_same_icon(self, before, after, when):
        differing = sum(1 for a, b in zip(before, after) if a != b)
        self.assertEqual(differing, 0, f"{differing} of {len(before)} icon pixels changed {when} "
                                       f"(distinct colours now: {len(set(after))})")

    def test_the_icon_keeps_its_picture_through_a_sign_in_and_a_toggle(self):
        self.start_to_main_loop()
        start = self.icon_pixels("tray_icon_start.png")
        self.assertGreater(len(set(start)), 8, "the icon shows no picture at start")
        tray_at_start = self.tray_box()

        # A sign-in finished by the link the browser hands back, taken over
        # by the running program; it asks for a menu rebuild.
        rebuilt = self.rebuilds()
        pending = self.profile.run("pending", exe=AUTH_HELPER)
        self.assertEqual(pending.returncode, 0, pending.stderr)
        link = "brev://auth?" + urllib.parse.urlencode({"token": ID_TOKEN, "refresh_token": REFRESH_TOKEN})
        second = self.profile.run(link, timeout=120)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertTrue(wait_for(lambda: self.rebuilds() > rebuilt, timeout=90, interval=0.5),
                        "no menu rebuild after the sign-in; log:\n" + self.log())
        self.assert_same_icon(start, self.icon_pixels("tray_icon_signed_in.png"), "by the sign-in's rebuild")
        self.assertEqual(self.tray_box(), tray_at_start, "Wine's tray holds another number of icons")

        # Show Pop-Up off from the menu, as the user does it.
        self.choose_root_item("Show Pop-Up")
        self.assertTrue(wait_for(lambda: self.setting("show_popup") == "false", timeout=30),
                        "Show Pop-Up was not switched off")
        xdotool(self.profile, "mousemove", "600", "600")
        self.assert_same_icon(start, self.icon_pixels("tray_icon_toggled.png"), "by the Show Pop-Up toggle")
        self.assertEqual(self.tray_box(), tray_at_start)

    def test_the_icon_comes_back_when_the_shell_restarts(self):
        self.start_to_main_loop()
        start = self.icon_pixels("tray_icon_before_restart.png")
        tray_at_start = self.tray_box()

        forgot = self.profile.run("forget", exe=SHELL_RESTART)
        self.assertEqual(forgot.returncode, 0, forgot.stderr)
        # Wine's tray window goes when it holds no icon.
        self.assertTrue(wait_for(lambda: find_window(self.profile, "Wine System Tray") is None, timeout=30),
                        "the icon stayed in the tray after the shell forgot it")
        announced = self.profile.run("announce", exe=SHELL_RESTART)
        self.assertEqual(announced.returncode, 0, announced.stderr)
        self.assertTrue(wait_for(lambda: find_window(self.profile, "Wine System Tray"), timeout=60),
                        "the icon did not come back after the shell announced its restart; log:\n" + self.log())
        self.assert_same_icon(start, self.icon_pixels("tray_icon_after_restart.png"), "by the shell's restart")
        self.assertEqual(self.tray_box(), tray_at_start, "Wine's tray holds another number of icons")

        # The icon that came back is the program's: its menu opens.
        self.open_tray_menu()
        xdotool(self.profile, "key", "Escape")

        # An announcement while the shell still holds the icon adds no
        # second one, and the icon still goes with the program.
        heard = self.log().count(RESTART_HEARD)
        announced = self.profile.run("announce", exe=SHELL_RESTART)
        self.assertEqual(announced.returncode, 0, announced.stderr)
        self.assertTrue(wait_for(lambda: self.log().count(RESTART_HEARD) > heard, timeout=30),
                        "the program did not hear the second announcement; log:\n" + self.log())
        self.assertEqual(self.tray_box(), tray_at_start, "Wine's tray holds another number of icons")
        self.assertEqual(self.control("quit").returncode, 0)
        self.assertEqual(self.finish()[0], 0)
        self.assertTrue(wait_for(lambda: find_window(self.profile, "Wine System Tray") is None, timeout=30),
                        "the icon stayed in the tray after the program ended")

    def choose_root_item(self, item):
        self.open_tray_menu()
        for name in ["Down"] * (SIGNED_IN_MENU[""].index(item) + 1) + ["Return"]:
            xdotool(self.profile, "key", name)


if __name__ == "__main__":
    main()
