"""What brevora.exe looks like in the Wine prefix scripts/run prepares
(scripts/desktop): its windows draw their text in the free stand-in font
that the README's pictures are made with, pixel for pixel as in a test
profile with that font, and the lock of the PIN windows' headings is a
drawn symbol, not the font's box or question mark. With the README's
notepad and the Export file dialog open, the tray icon stays in sight and
its menu opens."""

from desktop_support import client_origin, geometry as desktop_geometry, open_tray_menu, tray_icon, use_run_desktop
from gui_support import Screenshot, close, geometry, hex_colour, install_fonts, key, wait_window, xdotool
from harness import TEST_BIN, BrevoraTestCase, WineProfile, main, wait_for
from shell_support import ShellTestCase

ABOUT = (400, 320)
PIN_SETUP = (400, 300)
LOCK_GOLD = hex_colour("#F59E0B")


class RunPrefix(BrevoraTestCase):
    needs_display = True

    def window_pixels(self, profile, switch, title, size, origin_of, name):
        """The client area's pixels of the window a switch opens, once two
        screenshots a moment apart agree (the window has settled)."""
        process = profile.start(switch)
        self.addCleanup(WineProfile.end, process)
        wid = wait_window(profile, title, process=process)
        xdotool(profile, "mousemove", "1", "1")
        found = {}

        def settled():
            x, y = origin_of(profile, wid)
            shot = Screenshot(profile, name)
            pixels = [shot.pixel(x + px, y + py) for py in range(size[1]) for px in range(size[0])]
            same = pixels == found.get("pixels")
            found.update(pixels=pixels, shot=shot, origin=(x, y))
            return same and len(set(pixels)) > 20
        self.assertTrue(wait_for(settled, timeout=60, interval=1.0), f"{title} did not settle")
        WineProfile.end(process)
        return found

    def test_text_in_the_stand_in_font_and_a_drawn_lock(self):
        # A profile with the stand-in font the tests install, as the
        # README's pictures are made.
        tests_profile = WineProfile(self.xvfb.display)
        try:
            install_fonts(tests_profile)
            reference = self.window_pixels(tests_profile, "--about", "About Brevora", ABOUT,
                                           lambda profile, wid: geometry(profile, wid)[:2], "run_prefix_reference.png")
        finally:
            tests_profile.close()

        use_run_desktop(self.profile)
        about = self.window_pixels(self.profile, "--about", "About Brevora", ABOUT,
                                   lambda profile, wid: client_origin(profile, wid, ABOUT), "run_prefix_about.png")
        differing = sum(1 for a, b in zip(reference["pixels"], about["pixels"]) if a != b)
        self.assertEqual(differing, 0, f"{differing} pixels of the About window differ from the stand-in font's; "
                                       "see run_prefix_about.png and run_prefix_reference.png")

        setup = self.window_pixels(self.profile, "--pin-setup", "PIN Setup", PIN_SETUP,
                                   lambda profile, wid: client_origin(profile, wid, PIN_SETUP), "run_prefix_pin.png")
        # The heading's first 40 points left of its centred text hold the lock.
        heading = [setup["pixels"][py * PIN_SETUP[0] + px] for py in range(8, 40) for px in range(100, 200)]
        gold = sum(1 for colour in heading if close(colour, LOCK_GOLD, 30))
        self.assertGreater(gold, 20, "no drawn lock before the heading; see run_prefix_pin.png")


class WalkThrough(ShellTestCase):
    def test_the_tray_stays_free_beside_notepad_and_a_file_dialog(self):
        use_run_desktop(self.profile)
        self.start_to_main_loop()
        notepad = self.profile.start(exe="notepad")
        self.addCleanup(WineProfile.end, notepad)
        windows = [wait_window(self.profile, "Untitled - Notepad")]
        dialog = self.profile.start("export-dialog", exe=TEST_BIN / "trigger_transfer_helper.exe")
        self.addCleanup(WineProfile.end, dialog)
        windows.append(wait_window(self.profile, "Export Triggers", process=dialog))
        icon_x, icon_y = tray_icon(self.profile)
        for wid in windows:
            x, y, width, height = desktop_geometry(self.profile, wid)
            self.assertFalse(x <= icon_x < x + width and y <= icon_y < y + height,
                             f"{xdotool(self.profile, 'getwindowname', wid)} covers the tray icon")
        menu = open_tray_menu(self.profile, self.click)
        Screenshot(self.profile, "walk_through_tray.png")
        self.assertGreater(menu[3], 100)
        key(self.profile, windows[-1], "Escape")


if __name__ == "__main__":
    main()
