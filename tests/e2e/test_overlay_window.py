"""The pop-up the real brevora.exe shows for a typed trigger, read from the
screen: it previews the text that will be typed (an RTF replacement as its
text, not its source), it is as wide as that text so a short one stays on
one line, and its close box stands out in the light system theme as in the
dark one."""

from gui_support import Screenshot, close, geometry, install_fonts, xdotool
from harness import main, wait_for
from shell_support import ShellTestCase, typed_text

OVERLAY = "Brevora Overlay"
RTF = r"{\rtf1\ansi{\fonttbl{\f0 Arial;}}\f0\fs24 Hello\par World\par}"
TRIGGERS = {"omw": "On my way!", "rtfx": RTF, "hwx": "Hello\nWorld"}

# The box's colours (the overlay stands out against the system theme).
DARK_THEME_BACKGROUND = (0xF3, 0xF3, 0xF3)
LIGHT_THEME_BACKGROUND = (0x30, 0x2D, 0x2D)
LIGHT_THEME_TEXT = (0xFF, 0xFF, 0xFF)
PERSONALIZE = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize"


class OverlayWindow(ShellTestCase):
    light_theme = False

    def setUp(self):
        super().setUp()
        install_fonts(self.profile)
        if self.light_theme:
            self.profile.set_registry_value(PERSONALIZE, "AppsUseLightTheme", 1, kind="REG_DWORD")
        for trigger, replacement in TRIGGERS.items():
            self.assertEqual(self.control("add-trigger", trigger, replacement).returncode, 0)
        self.assertEqual(self.control("set-setting", "first_run_notification_shown", "true").returncode, 0)
        self.start()
        self.wait_log("[STARTUP] Entering main loop")
        self.target = self.open_typing_target()

    def overlay(self):
        """(x, y, width, height) of the visible overlay, or None."""
        found = xdotool(self.profile, "search", "--onlyvisible", "--name", f"^{OVERLAY}$", check=False).split()
        return geometry(self.profile, found[0]) if found else None

    def preview(self, trigger, name):
        """Types `trigger`, waits for its overlay to stand still, and gives
        its geometry and a screenshot; then drops the match."""
        xdotool(self.profile, "type", "--delay", "40", trigger)
        settled = {}

        def still():
            now = self.overlay()
            if now and now == settled.get("last"):
                return now
            settled["last"] = now
            return None
        box = wait_for(still, timeout=30, interval=0.3)
        self.assertTrue(box, f"no overlay for {trigger!r} stood still; last seen: {settled.get('last')}; the edit holds {typed_text(self.target)!r}")
        shot = Screenshot(self.profile, name)
        # Escape drops the match and hides the overlay; the Space then
        # empties the typed buffer and F12 the field.
        xdotool(self.profile, "key", "--delay", "60", "Escape", "space", "F12")
        self.assertTrue(wait_for(lambda: self.overlay() is None, timeout=30))
        return box, shot

    @staticmethod
    def crop(shot, box):
        x, y, width, height = box
        return [[shot.pixel(x + i, y + j) for i in range(width)] for j in range(height)]

    @staticmethod
    def text_rows(shot, box, background):
        """The rows of the text column that hold anything but the background."""
        x, y, width, height = box
        return [j for j in range(4, height - 4)
                if any(not close(shot.pixel(x + i, y + j), background, 40) for i in range(36, width - 40))]


class DarkTheme(OverlayWindow):
    def test_a_short_replacement_fits_on_one_line(self):
        box, shot = self.preview("omw", "overlay_one_line.png")
        _, _, width, height = box
        print(f"\nthe overlay for 'On my way!' is {width} x {height}")
        self.assertTrue(100 <= width <= 500, box)
        self.assertEqual(height, 40, "the text did not fit on one line")
        rows = self.text_rows(shot, box, DARK_THEME_BACKGROUND)
        self.assertTrue(rows, "no text in the overlay")
        self.assertLess(rows[-1] - rows[0], 20, f"the text spans rows {rows[0]}-{rows[-1]}")

    def test_an_rtf_replacement_is_previewed_as_the_text_it_types(self):
        as_rtf, rtf_shot = self.preview("rtfx", "overlay_rtf.png")
        print(f"\nthe overlay for the RTF document is {as_rtf[2]} x {as_rtf[3]}")
        # "Hello" over "World": narrow, two lines.
        rows = self.text_rows(rtf_shot, as_rtf, DARK_THEME_BACKGROUND)
        self.assertLess(as_rtf[2], 200, "the preview is as wide as the document's source")
        self.assertTrue(rows and rows[-1] - rows[0] < 40, f"text rows {rows}")
        # Pixel for pixel what the same text, stored as plain text, shows.
        as_text, text_shot = self.preview("hwx", "overlay_plain_two_lines.png")
        self.assertEqual(as_rtf[2:], as_text[2:], "the RTF preview is not the size of its text")
        self.assertEqual(self.crop(rtf_shot, as_rtf), self.crop(text_shot, as_text),
                         "the RTF preview does not show its text")


class LightTheme(OverlayWindow):
    light_theme = True

    def test_the_close_cross_has_the_text_colour(self):
        box, shot = self.preview("omw", "overlay_light_theme.png")
        x, y, width, _ = box
        self.assertTrue(close(shot.pixel(x + width // 2, y + 4), LIGHT_THEME_BACKGROUND), "not the light theme's box")
        # The cross: two diagonals from (width - 22, 14) to (width - 14, 22).
        cross = [shot.pixel(x + width - 22 + i, y + 14 + i) for i in range(8)]
        cross += [shot.pixel(x + width - 14 - i, y + 14 + i) for i in range(8)]
        print(f"\nthe close cross on the light theme: {sorted(set(cross))}")
        self.assertTrue(all(close(p, LIGHT_THEME_TEXT, 40) for p in cross), cross)


if __name__ == "__main__":
    main()
