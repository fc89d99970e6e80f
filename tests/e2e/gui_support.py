"""Helpers for end-to-end tests of GUI windows on Xvfb: free fonts under the
Windows font names, finding and driving windows with xdotool, screenshots
kept as test artifacts and pixel checks."""

import shutil
import subprocess
import time
from pathlib import Path

from harness import BrevoraTestCase, save_screen, wait_for

# Wine has no Windows fonts; a free font stands in under the names the theme
# asks for, so screenshots show real text.
STAND_IN_FONT = Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")


class WindowTestCase(BrevoraTestCase):
    """A test of a program's window on the test's display, with the stand-in
    fonts; the program in `self.process` is ended if the test leaves it."""

    needs_display = True

    def setUp(self):
        super().setUp()
        install_fonts(self.profile)
        self.process = None

    def tearDown(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.communicate(timeout=30)


def install_fonts(profile, names=("SegUIVar.ttf", "segoeui.ttf")):
    fonts = profile.prefix / "drive_c" / "windows" / "Fonts"
    fonts.mkdir(parents=True, exist_ok=True)
    for name in names:
        shutil.copyfile(STAND_IN_FONT, fonts / name)


def xdotool(profile, *args, check=True):
    result = subprocess.run(["xdotool", *args], env=profile.env, capture_output=True, text=True, timeout=30)
    if check and result.returncode != 0:
        raise AssertionError(f"xdotool {' '.join(args)} failed: {result.stderr}")
    return result.stdout.strip()


def find_windows(profile, title):
    """The X window ids of the visible windows named exactly `title`."""
    out = xdotool(profile, "search", "--onlyvisible", "--name", f"^{title}$", check=False)
    return [line.strip() for line in out.splitlines() if line.strip()]


def find_window(profile, title, other_than=()):
    """The X window id of a visible window named exactly `title` and not
    among `other_than`, or None."""
    ids = [wid for wid in find_windows(profile, title) if wid not in other_than]
    return ids[0] if ids else None


def wait_window(profile, title, timeout=60, other_than=(), process=None):
    """The X window id of the window named `title` once it is there. When it
    does not come, the failure names the windows there are and, given the
    `process` that should show it, whether that is still running or what it
    said before it ended."""
    wid = wait_for(lambda: find_window(profile, title, other_than), timeout=timeout, interval=0.2)
    if not wid:
        names = [xdotool(profile, "getwindowname", w, check=False)
                 for w in xdotool(profile, "search", "--name", ".", check=False).split()]
        Screenshot(profile, "missing_" + title.replace(" ", "_") + ".png")
        raise AssertionError(f"no window named {title!r} appeared; windows: {names}{program_state(profile, process)}")
    return wid


def program_state(profile, process):
    if process is None:
        return ""
    if process.poll() is None:
        return f"; the program is still running; the profile's processes: {profile.processes()}"
    out, err = process.communicate(timeout=30)
    said = "".join(f", {name}: {data.decode(errors='replace')!r}" for name, data in (("stdout", out), ("stderr", err))
                   if data is not None)
    return f"; the program ended with exit code {process.returncode}{said}"


def wait_window_gone(profile, title, timeout=30, wid=None):
    """Whether the windows named `title` (or only the one `wid`, when the
    next window of that name may already be coming up) went away."""
    if wid is None:
        return wait_for(lambda: find_window(profile, title) is None, timeout=timeout, interval=0.2)
    return wait_for(lambda: wid not in find_windows(profile, title), timeout=timeout, interval=0.2)


def geometry(profile, wid):
    """(x, y, width, height) of the window's client area on the screen."""
    values = {}
    for line in xdotool(profile, "getwindowgeometry", "--shell", wid).splitlines():
        key, _, value = line.partition("=")
        values[key] = int(value)
    return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]


def focus(profile, wid):
    xdotool(profile, "windowfocus", "--sync", wid)


def key(profile, wid, *keys):
    focus(profile, wid)
    xdotool(profile, "key", "--delay", "60", *keys)


def type_text(profile, wid, text):
    focus(profile, wid)
    xdotool(profile, "type", "--delay", "80", text)


def click(profile, x, y):
    """A left click with a pause between press and release, which the
    toolkit needs to see both."""
    xdotool(profile, "mousemove", "--sync", str(x), str(y))
    time.sleep(0.2)
    xdotool(profile, "mousedown", "1")
    time.sleep(0.2)
    xdotool(profile, "mouseup", "1")


class Screenshot:
    """The whole screen, kept among the test's artifacts (harness.artifact_folder)."""

    def __init__(self, profile, name):
        self.path, self.width, self.height, self.rgb = save_screen(profile.env, name)

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def region(self, x, y, width, height):
        """Every pixel of a rectangle, as a set of colours."""
        return {self.pixel(px, py) for py in range(y, y + height) for px in range(x, x + width)}

    def count(self, x, y, width, height, colour, tolerance=12):
        return sum(1 for py in range(y, y + height) for px in range(x, x + width)
                   if close(self.pixel(px, py), colour, tolerance))


def window_pixels(shot, area):
    """Every pixel of an (x, y, width, height) area of a screenshot: its rows."""
    x, y, width, height = area
    return [shot.rgb[(row * shot.width + x) * 3:(row * shot.width + x + width) * 3] for row in range(y, y + height)]


def pixels_apart(rows, others):
    """How many pixels two window_pixels of one area differ in."""
    apart = 0
    for row, other in zip(rows, others):
        if row != other:
            apart += sum(1 for i in range(0, len(row), 3) if row[i:i + 3] != other[i:i + 3])
    return apart


# A text caret blinks on its own (a line of some 20 points); more pixels
# than that apart is a picture that changed.
CARET_PIXELS = 64


def wait_settled(profile, wid, name, unlike=None, timeout=30):
    """The screenshot in which window `wid` has stopped changing: two taken
    one after the other agree on its pixels but for a caret (and, given the
    pixels it had before a click, `unlike`, these are no longer those). A
    window that draws what a click or a key asked for on its next frames is
    done then, while a fixed pause is too short on a loaded machine. Gives
    (screenshot, pixels); fails with the last screenshot kept under `name`."""
    area = geometry(profile, wid)
    seen = {}

    def settled():
        shot = Screenshot(profile, name)
        pixels = window_pixels(shot, area)
        same = "pixels" in seen and pixels_apart(pixels, seen["pixels"]) <= CARET_PIXELS and \
            (unlike is None or pixels_apart(pixels, unlike) > CARET_PIXELS)
        seen.update(shot=shot, pixels=pixels)
        return same
    if not wait_for(settled, timeout=timeout, interval=0.1):
        raise AssertionError(f"the window did not settle{' on a new picture' if unlike else ''} "
                             f"within {timeout} s; see {name}")
    return seen["shot"], seen["pixels"]


def close(a, b, tolerance=12):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def hex_colour(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def wait_for_pixel(profile, name, x, y, colour, timeout=30, tolerance=12):
    """Takes screenshots until (x, y) shows `colour`; returns the last one."""
    deadline = time.monotonic() + timeout
    while True:
        shot = Screenshot(profile, name)
        if close(shot.pixel(x, y), colour, tolerance) or time.monotonic() > deadline:
            return shot
        time.sleep(0.3)
