"""The update download of the real brevora.exe, from the tray's "Check for
Updates" and the Update button of its window, against a fake update service
whose installer never ends (no length announced): the download stops with
its reason once past the size the update announced, and when the window is
closed while it runs; in both cases no partial file is left in the
temporary folder and the connection is let go."""

from gui_support import Screenshot, click, focus, geometry, install_fonts, wait_window, wait_window_gone
from harness import main, wait_for
from shell_support import ShellTestCase
from updater_support import ACCENT, FakeUpdateService, button_row, downloaded_files

# The signed-out menu's items as the keyboard walks them (only separators
# are skipped).
SIGNED_OUT_MENU = {"": ["Enabled", "Show Pop-Up", "Define Triggers", "Options", "Sign in / Sign up",
                        "Check for Updates", "About ..", "Status", "Exit"]}
INSTALLER = b"MZ" + b"\x90" * 4000


class DownloadFromTheTray(ShellTestCase):
    def setUp(self):
        super().setUp()
        install_fonts(self.profile)

    def offer_endless_installer(self, file_size):
        offer = self.updates.offer("1.0.80", data=INSTALLER, fileSize=file_size)
        # The start-up check finds nothing; the one from the tray the offer.
        self.updates.answer_check(FakeUpdateService.answer(hours=24),
                                  FakeUpdateService.answer(offer, available=True, hours=24))
        self.updates.serve_installer("/files/setup.exe", INSTALLER, mode="endless_slow")

    def downloads_running(self):
        return self.updates.server.open_streams

    def open_update_window(self):
        self.start_to_main_loop()
        self.assertTrue(wait_for(lambda: self.updates.checks(), timeout=60), "no start-up update check")
        self.choose_tray_item("Check for Updates", menu=SIGNED_OUT_MENU)
        wid = wait_window(self.profile, "Update Available", timeout=60, process=self.running)
        return wid, self.buttons(wid, "tray_update_available.png")

    def buttons(self, wid, shot_name, at_least=2):
        """The centres of the window's buttons, left to right."""
        x, y, w, h = geometry(self.profile, wid)
        found = {}

        def look():
            found["row"] = button_row(Screenshot(self.profile, shot_name), x, y, w, h, ACCENT)
            return found["row"] and len(found["row"][3]) >= at_least
        self.assertTrue(wait_for(look, timeout=30, interval=0.5), f"no button row in {shot_name}: {found}")
        _, _, scan, runs = found["row"]
        return [((a + b) // 2, scan) for a, b in runs]

    def press(self, wid, point):
        focus(self.profile, wid)
        click(self.profile, *point)

    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def test_a_download_past_the_announced_size_stops_and_leaves_nothing(self):
        self.offer_endless_installer(file_size=60_000)
        wid, (update, _skip, _cancel) = self.open_update_window()
        self.press(wid, update)
        stopped = "[ERROR] [UPDATER] Download failed: Download failed: Download stopped: the server sent more than " \
                  "the 60000 bytes the update is announced to have"
        self.assertTrue(wait_for(lambda: stopped in self.stderr(), timeout=90, interval=0.5),
                        f"the download went on; temporary folder: {downloaded_files(self.profile)}; "
                        f"stderr:\n{self.stderr()[-3000:]}")
        self.assertEqual(downloaded_files(self.profile), [])
        self.assertTrue(wait_for(lambda: self.downloads_running() == 0, timeout=30), "the connection stays open")
        self.assertEqual([r["status"] for r in self.updates.reports()], ["started"])
        # The window shows the reason above its buttons; Cancel, the
        # rightmost, closes it.
        self.press(wid, self.buttons(wid, "tray_update_stopped.png", at_least=3)[-1])
        self.assertTrue(wait_window_gone(self.profile, "Update Available", timeout=30, wid=wid))
        self.quit_program()

    def test_closing_the_window_during_the_download_stops_it_and_deletes_the_file(self):
        self.offer_endless_installer(file_size=500_000_000)
        wid, (update, _skip, _cancel) = self.open_update_window()
        self.press(wid, update)
        self.assertTrue(wait_for(lambda: downloaded_files(self.profile) and self.downloads_running() == 1, timeout=60),
                        "the download did not start")
        # While it runs the Update button is greyed: Cancel is the rightmost.
        self.press(wid, self.buttons(wid, "tray_update_downloading.png")[-1])
        self.assertTrue(wait_window_gone(self.profile, "Update Available", timeout=30, wid=wid))
        self.assertTrue(wait_for(lambda: self.downloads_running() == 0, timeout=30),
                        "the download goes on after its window closed")
        self.assertTrue(wait_for(lambda: downloaded_files(self.profile) == [], timeout=30),
                        f"left behind: {downloaded_files(self.profile)}")
        # The user's cancel is no failure.
        self.assertTrue(wait_for(lambda: "[UPDATER] Download cancelled by the user" in self.stderr(), timeout=30),
                        self.stderr()[-3000:])
        self.assertNotIn("Download failed", self.stderr())
        self.quit_program()

    def quit_program(self):
        self.assertEqual(self.control("quit").returncode, 0)
        code, _, err = self.finish(timeout=120)
        self.assertEqual(code, 0, err)
        self.assertEqual(downloaded_files(self.profile), [])


if __name__ == "__main__":
    main()
