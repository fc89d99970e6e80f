"""Windows whose every control lies inside them, read from the real windows'
pixels on Xvfb: the update dialog opened from the tray of brevora.exe in
each state (the offer, a download under way, a failed download, a forced
update), the import dialog after the tray's Import Triggers..., each with
the free stand-in font the README's pictures use and with the toolkit's
own font alone, and the tray's Change PIN window with its message shown.
The panel of a window leaves a margin of its own colour along every edge; a
control cut off by the window's edge reaches into it. A failed download's
text must read well on its box. The update dialog keeps its one light look
when the system asks for a dark one."""

import json

from gui_support import Screenshot, click, find_window, geometry, hex_colour, install_fonts, key, type_text, \
    wait_window, wait_window_gone, xdotool
from harness import TEST_BIN, main, wait_for
from shell_support import ShellTestCase, windows_path
from updater_support import ACCENT, DANGER, FakeUpdateService, Reply, button_row, signed_installer

# The panel's own margin along each edge, in pixels (points at 96 DPI);
# only separators run through it.
MARGIN = 7
# The update dialog keeps 30 points free under its buttons.
UPDATE_DIALOG_BOTTOM = 24
INSTALLER = "/files/setup.exe"
SYMBOL_GOLD = hex_colour("#F59E0B")
# The theme's panel and the failure box's fill.
LIGHT_PANEL = hex_colour("#F8FAFC")
FAILURE_FILL = hex_colour("#FEF2F2")
# The signed-out tray menu as the keyboard walks it, before and after an
# offer is stored.
MENU = ["Enabled", "Show Pop-Up", "Define Triggers", "Options", "Sign in / Sign up", "Check for Updates"]
MENU_WITH_OFFER = ["Enabled", "Show Pop-Up", "Define Triggers", "Options", "Sign in / Sign up", "Update Available",
                   "Check for Updates"]


def luminance(colour):
    def linear(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in colour)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    light, dark = sorted((luminance(a), luminance(b)), reverse=True)
    return (light + 0.05) / (dark + 0.05)


class LayoutTestCase(ShellTestCase):
    # (stand-in font installed, system look)
    font = True
    dark_system = False

    def setUp(self):
        super().setUp()
        if self.font:
            install_fonts(self.profile)
        look = "0" if self.dark_system else "1"
        self.profile.set_registry_value(r"HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize",
                                        "AppsUseLightTheme", look, kind="REG_DWORD")

    def choose(self, menu, item, then=("Return",)):
        """Opens the tray menu and walks to `item` with the keys, then
        presses `then`."""
        self.open_tray_menu()
        for name in ["Down"] * (menu.index(item) + 1) + list(then):
            xdotool(self.profile, "key", name)

    def settled_shot(self, wid, name, ready):
        """A screenshot once `ready(shot, box)` holds, the pointer away from
        the window (a hovered button grows by a pixel)."""
        xdotool(self.profile, "mousemove", "5", "1000")
        found = {}

        def look():
            # The window's place read on both sides of the shot: a window
            # that grows between the two would be judged by the wrong box.
            box = geometry(self.profile, wid)
            shot = Screenshot(self.profile, name)
            found.update(shot=shot, box=box)
            return geometry(self.profile, wid) == box and ready(shot, box)
        wait_for(look, timeout=30, interval=0.5)
        return found["shot"], found["box"]

    def margin_strays(self, shot, box, bottom=MARGIN):
        """The first edge margin that holds pixels other than the panel's
        colour, and those pixels; nothing when every margin is clean."""
        x, y, w, h = box
        background = shot.pixel(x + 2, y + 2)
        bands = {"left": (0, 0, MARGIN, h), "top": (0, 0, w, MARGIN), "right": (w - MARGIN, 0, MARGIN, h),
                 "bottom": (0, h - bottom, w, bottom)}
        def separator(py):
            # A separator runs from edge to edge, into the margins.
            colour = shot.pixel(x + w // 2, y + py)
            return colour != background and all(shot.pixel(x + px, y + py) == colour for px in (5, w - 6))

        for edge, (bx, by, bw, bh) in bands.items():
            strays = [(px, py) for py in range(by, by + bh) if not separator(py) for px in range(bx, bx + bw)
                      if shot.pixel(x + px, y + py) != background]
            if strays:
                return edge, strays
        return None

    def assert_inside(self, shot, box, what, bottom=MARGIN):
        """Every pixel of the window's edge margins is the panel's colour."""
        found = self.margin_strays(shot, box, bottom)
        if found:
            edge, strays = found
            self.fail(f"{what}: {len(strays)} pixels of a control in the {edge} margin "
                      f"(window {box[2]} x {box[3]}, first at {strays[:5]}); see {shot.path.name}")


class UpdateDialogLayout(LayoutTestCase):
    def setUp(self):
        super().setUp()
        data = signed_installer()
        # The first download never ends; the next ones break off short.
        truncated = Reply(200, data[:-10], headers=[("Content-Length", str(len(data))), ("Connection", "close")])
        self.updates.server.route("GET", INSTALLER, Reply(200, data, stall=True), truncated)
        self.offer = self.updates.offer("1.0.80", data=data)

    def dialog(self, title):
        wid = wait_window(self.profile, title, process=self.running)
        self.assertEqual(geometry(self.profile, wid)[2:], (450, 280))
        return wid

    def buttons(self, wid, name, fill=ACCENT):
        """The window's pixels once its button row is drawn, and the
        buttons' centres left to right."""
        found = {}

        def drawn(shot, box):
            found["row"] = button_row(shot, *box, fill)
            return found["row"] and len(found["row"][3]) >= 2
        shot, box = self.settled_shot(wid, name, drawn)
        self.assertTrue(found.get("row"), f"no button row in {name}")
        _, _, scan, runs = found["row"]
        return shot, box, [((a + b) // 2, scan) for a, b in runs]

    def press(self, point):
        click(self.profile, *point)

    def failure_box(self, shot, box):
        """The failure box's fill and the best contrast of the text with it:
        the box is the lowest framed area above the button row that differs
        from the panel (separators are thinner)."""
        x, y, w, h = box
        background = shot.pixel(x + 2, y + 2)
        framed = [py for py in range(y + h - 60, y + 60, -1) if shot.pixel(x + 14, py) != background
                  and shot.pixel(x + w // 2, py) != background]
        runs = []
        for py in framed:
            if runs and runs[-1][-1] == py + 1:
                runs[-1].append(py)
            else:
                runs.append([py])
        rows = next((run for run in runs if len(run) >= 10), None)
        self.assertTrue(rows, f"no failure box in {shot.path.name}")
        fill = shot.pixel(x + 14, rows[len(rows) // 2])
        inside = [shot.pixel(px, py) for py in rows for px in range(x + 30, x + w - 30)]
        return fill, max(contrast(fill, colour) for colour in inside)

    def assert_light_look(self, shot, box):
        x, y, _, _ = box
        self.assertEqual(shot.pixel(x + 2, y + 2), LIGHT_PANEL,
                         f"the dialog's panel is not the light theme's; see {shot.path.name}")

    def test_every_state_fits(self):
        self.start_to_main_loop()
        self.assertTrue(wait_for(lambda: len(self.updates.checks()) >= 1, timeout=60), "no start-up check")
        # Each check from here on finds what the step asks for (a start-up
        # check that retried on a slow machine takes no answer of theirs).
        self.updates.answer_check(FakeUpdateService.answer(self.offer, available=True, hours=24))

        # The offer, then its download under way.
        self.choose(MENU, "Check for Updates")
        wid = self.dialog("Update Available")
        shot, box, (update, _, _) = self.buttons(wid, "layout_update_offer.png")
        self.assert_inside(shot, box, "the offer", bottom=UPDATE_DIALOG_BOTTOM)
        self.assert_light_look(shot, box)
        # The heading's icon is a drawn party popper, not the font's box or
        # question mark.
        x, y, _, _ = box
        self.assertGreater(shot.count(x + 8, y + 14, 24, 24, SYMBOL_GOLD, tolerance=30), 10,
                           "the heading's icon is not drawn; see layout_update_offer.png")
        self.press(update)
        self.assertTrue(wait_for(lambda: self.updates.server.requests_to("GET", INSTALLER), timeout=30))
        shot, box, buttons = self.buttons(wid, "layout_update_downloading.png")
        self.assert_inside(shot, box, "the download under way", bottom=UPDATE_DIALOG_BOTTOM)
        self.press(buttons[-1])  # Cancel
        self.assertTrue(wait_window_gone(self.profile, "Update Available", wid=wid))

        # The stored offer again; this download fails.
        self.choose(MENU_WITH_OFFER, "Update Available")
        wid = self.dialog("Update Available")
        _, _, (update, _, _) = self.buttons(wid, "layout_update_offer_again.png")
        self.press(update)
        self.assertTrue(wait_for(lambda: geometry(self.profile, wid)[3] > 280, timeout=60),
                        "the failure did not show")
        shot, box, buttons = self.buttons(wid, "layout_update_failed.png")
        self.assert_inside(shot, box, "the failed download", bottom=UPDATE_DIALOG_BOTTOM)
        self.assert_light_look(shot, box)
        fill, best = self.failure_box(shot, box)
        self.assertEqual(fill, FAILURE_FILL, f"the failure box is not the light look's; see {shot.path.name}")
        self.assertGreaterEqual(best, 7.0, "the failure text does not read well")
        self.press(buttons[-1])
        self.assertTrue(wait_window_gone(self.profile, "Update Available", wid=wid))

        # A forced update.
        self.updates.answer_check(FakeUpdateService.answer(self.offer, force_update=True, hours=24,
                                                           userMessage="Version 1.0.80 is required."))
        self.choose(MENU_WITH_OFFER, "Check for Updates")
        wid = self.dialog("Update Required")
        shot, box, _ = self.buttons(wid, "layout_update_forced.png")
        self.assert_inside(shot, box, "the forced update", bottom=UPDATE_DIALOG_BOTTOM)
        key(self.profile, wid, "alt+F4")
        self.assertTrue(wait_window_gone(self.profile, "Update Required", wid=wid))


class UpdateDialogLayoutInTheToolkitsFont(UpdateDialogLayout):
    """In a system that asks apps for a dark look, too."""
    font = False
    dark_system = True


class ImportDialogLayout(LayoutTestCase):
    def import_window(self, count, existing):
        for i in range(existing):
            self.assertEqual(self.control("add-trigger", f"old{i}", "x").returncode, 0)
        path = self.profile.root / "import.json"
        path.write_text(json.dumps([{"trigger": f"new{i}", "replacement": "y"} for i in range(count)]))
        self.choose(MENU, "Options", then=("Right", "Down", "Return"))  # Import Triggers...
        native = wait_window(self.profile, "Import Triggers", process=self.running)
        key(self.profile, native, "ctrl+a")
        type_text(self.profile, native, windows_path(path))
        key(self.profile, native, "Return")

        def ours():
            wid = find_window(self.profile, "Import Triggers", other_than=(native,))
            return wid if wid and geometry(self.profile, wid)[2:] == (450, 350) else None
        wid = wait_for(ours, timeout=60, interval=0.5)
        self.assertTrue(wid, "the Import Triggers window did not open")
        return wid

    def test_both_options_read_whole(self):
        self.start_to_main_loop()
        wid = self.import_window(1000, 12)
        shot, box = self.settled_shot(wid, "layout_import.png",
                                      lambda shot, box: shot.count(*box, ACCENT, tolerance=6) > 200)
        self.assert_inside(shot, box, "the import dialog")
        key(self.profile, wid, "Escape")
        key(self.profile, wid, "alt+F4")
        self.assertTrue(wait_window_gone(self.profile, "Import Triggers", wid=wid))


class ImportDialogLayoutInTheToolkitsFont(ImportDialogLayout):
    font = False


class ChangePinLayout(LayoutTestCase):
    def test_the_buttons_stay_inside_below_a_message(self):
        result = self.profile.run("set-pin", "1111", exe=TEST_BIN / "editor_store_helper.exe")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.start_to_main_loop()
        # Options > PIN Management > Change PIN.
        self.choose(MENU, "Options", then=("Right", "Down", "Down", "Down", "Right", "Return"))
        wid = wait_window(self.profile, "Change PIN", process=self.running)
        ready = lambda shot, box: shot.count(*box, ACCENT, tolerance=6) > 200  # noqa: E731
        shot, box = self.settled_shot(wid, "layout_change_pin.png", ready)
        self.assert_inside(shot, box, "Change PIN")
        # A wrong current PIN brings the message line above the buttons.
        type_text(self.profile, wid, "9999")
        key(self.profile, wid, "Tab")
        type_text(self.profile, wid, "5678")
        key(self.profile, wid, "Tab")
        type_text(self.profile, wid, "5678")
        points = [(px, py) for py in range(box[1], box[1] + box[3]) for px in range(box[0], box[0] + box[2])
                  if shot.pixel(px, py) == ACCENT]
        click(self.profile, sum(p[0] for p in points) // len(points), sum(p[1] for p in points) // len(points))
        # The window grows to hold the buttons on the frame after the one
        # that first shows the message: the shot is the first with both.
        shot, box = self.settled_shot(wid, "layout_change_pin_message.png",
                                      lambda shot, box: shot.count(*box, hex_colour("#FF0000"), tolerance=40) > 20
                                      and not self.margin_strays(shot, box))
        self.assert_inside(shot, box, "Change PIN with its message")
        key(self.profile, wid, "Escape")
        key(self.profile, wid, "alt+F4")
        self.assertTrue(wait_window_gone(self.profile, "Change PIN", wid=wid))

if __name__ == "__main__":
    main()
