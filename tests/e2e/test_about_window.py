"""brevora.exe --about: the About window at its place with its texts and
colours, closed by Escape, Enter, its Close button or a link."""

from gui_support import (click, close, geometry, hex_colour, install_fonts, key,
                         wait_for_pixel, wait_window)
from harness import TEST_BIN, BrevoraTestCase, main, recorded_addresses, wait_for, windows_path

SCREEN = (1280, 1024)  # the harness's Xvfb screen
PANEL = hex_colour("#F8FAFC")
ACCENT = hex_colour("#2563EB")
TEXT = hex_colour("#0F172A")
GREY = hex_colour("#A0A0A0")
LINK = hex_colour("#0066CC")
CLOSED_LINE = b"About window closed successfully\n"


def centre_of(shot, x, y, width, height, colour, tolerance=8):
    points = [(px, py) for py in range(y, y + height) for px in range(x, x + width)
              if close(shot.pixel(px, py), colour, tolerance)]
    return (sum(p[0] for p in points) // len(points), sum(p[1] for p in points) // len(points)) if points else None


class AboutWindow(BrevoraTestCase):
    needs_display = True

    def setUp(self):
        super().setUp()
        install_fonts(self.profile)

    def open_about(self, shot_name):
        self.process = self.profile.start("--about")
        self.addCleanup(lambda: self.process.poll() is None and self.process.kill())
        self.wid = wait_window(self.profile, "About Brevora", process=self.process)
        self.x, self.y, self.width, self.height = geometry(self.profile, self.wid)
        return wait_for_pixel(self.profile, shot_name, self.x + 10, self.y + self.height - 10, PANEL)

    def finish(self):
        out, err = self.process.communicate(timeout=120)
        return self.process.returncode, out, err

    def test_shows_at_its_place_with_its_texts_and_escape_closes(self):
        shot = self.open_about("about_window.png")
        # Inner size 400 x 320; the frame's top-left corner at
        # (screen width - 420, screen height - 420).
        self.assertEqual((self.width, self.height), (400, 320))
        left, top = SCREEN[0] - 420, SCREEN[1] - 420
        self.assertTrue(left <= self.x <= left + 12, self.x)
        self.assertTrue(top <= self.y <= top + 40, self.y)

        area = (self.x, self.y, self.width, self.height)
        self.assertTrue(close(shot.pixel(self.x + 10, self.y + self.height - 10), PANEL))
        # Heading and version in the text colour, "Not signed in" in grey
        # (nobody is signed in), two links in link blue, the Close button.
        self.assertGreater(shot.count(self.x, self.y, self.width, 60, TEXT, tolerance=40), 40)
        self.assertGreater(shot.count(*area, GREY, tolerance=30), 20)
        self.assertGreater(shot.count(*area, LINK, tolerance=30), 40)
        self.assertGreater(shot.count(*area, ACCENT, tolerance=6), 100 * 40 * 0.7)
        button = centre_of(shot, *area, ACCENT)
        self.assertTrue(abs(button[0] - (self.x + 200)) <= 2, button)
        # Centred texts: the heading's ink sits around the middle.
        heading = centre_of(shot, self.x, self.y, self.width, 35, TEXT, tolerance=60)
        self.assertTrue(abs(heading[0] - (self.x + 200)) <= 6, heading)

        key(self.profile, self.wid, "Escape")
        code, out, err = self.finish()
        self.assertEqual(code, 0, err)
        self.assertEqual(out, CLOSED_LINE)

    def test_enter_closes(self):
        self.open_about("about_window_enter.png")
        key(self.profile, self.wid, "Return")
        code, out, err = self.finish()
        self.assertEqual((code, out), (0, CLOSED_LINE), err)

    def test_close_button_closes(self):
        shot = self.open_about("about_window_button.png")
        button = centre_of(shot, self.x, self.y, self.width, self.height, ACCENT)
        click(self.profile, *button)
        code, out, err = self.finish()
        self.assertEqual((code, out), (0, CLOSED_LINE), err)

    def test_a_link_opens_its_site_in_the_browser_and_closes(self):
        # The profile's browser is a recorder of the addresses it is given.
        self.profile.use_browser(TEST_BIN / "url_recorder_helper.exe", schemes=("https",))
        log = self.profile.root / "urls.txt"
        self.profile.env["BREVORA_URL_LOG"] = windows_path(log)
        shot = self.open_about("about_window_link.png")
        # The lower of the two links: "Built by Nolmark Works".
        points = [(px, py) for py in range(self.y, self.y + self.height) for px in range(self.x, self.x + self.width)
                  if close(shot.pixel(px, py), LINK, 30)]
        lowest = max(p[1] for p in points)
        row = [p[0] for p in points if p[1] > lowest - 8]
        click(self.profile, (min(row) + max(row)) // 2, lowest - 4)
        code, out, err = self.finish()
        self.assertEqual((code, out), (0, CLOSED_LINE), err)
        self.assertEqual(recorded_addresses(log), ["https://nolmark.works"])


class AboutWithoutDisplay(BrevoraTestCase):
    def test_a_window_that_cannot_open_is_an_error(self):
        result = self.profile.run("--about")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"Failed to show about window: Failed to run about window: ", result.stderr)
        self.assertEqual(result.stdout, b"")


if __name__ == "__main__":
    main()
