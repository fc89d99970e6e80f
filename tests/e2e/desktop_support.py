"""The Wine desktop that scripts/run shows Brevora in (scripts/desktop: the
stand-in font, a desktop as large as the screen with a taskbar), for tests
and pictures of what a user of scripts/run sees. There, windows have Wine's
frames, take the keyboard when they open, and the notification area is the
taskbar's right end."""

import subprocess
from collections import Counter
from pathlib import Path

from gui_support import Screenshot, close, xdotool
from harness import wait_for
from wine_display import QUIET

ROOT = Path(__file__).resolve().parents[2]
SCREEN = (1280, 1024)
# The signed-out tray menu's lines, top to bottom.
SIGNED_OUT_MENU = ["Enabled", "Show Pop-Up", "Define Triggers", "Options", "Sign in / Sign up", "Check for Updates",
                   "About ..", "Status", "Exit"]


def use_run_desktop(profile, size=SCREEN):
    """Gives the profile scripts/run's set-up and restarts its session in it."""
    subprocess.run([str(ROOT / "scripts" / "desktop"), "%dx%d" % size], env=profile.env, check=True, timeout=300,
                   **QUIET)
    profile.restart_session()


def geometry(profile, wid):
    """(x, y, width, height) of a window on the screen. Windows of the Wine
    desktop are children of its window, whose place xdotool counts twice."""
    out = subprocess.run(["xwininfo", "-id", wid], env=profile.env, capture_output=True, text=True, timeout=30).stdout
    values = {}
    for line in out.splitlines():
        name, _, value = line.strip().partition(":")
        values[name] = value.strip()
    return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]), int(values["Width"]),
            int(values["Height"]))


def client_origin(profile, wid, client_size):
    """The screen position of a framed window's client area of that size."""
    x, y, width, height = geometry(profile, wid)
    border = (width - client_size[0]) // 2
    return x + border, y + height - client_size[1] - border


def tray_icon(profile, name="taskbar.png"):
    """The centre of the icon at the taskbar's right end, once it shows: the
    spot there that differs from the taskbar's own colour."""
    width, height = SCREEN
    found = {}

    def look():
        shot = Screenshot(profile, name)
        bar = shot.pixel(width // 2, height - 4)
        top = height - 4
        while top > height - 60 and close(shot.pixel(width // 2, top - 1), bar, 8):
            top -= 1
        spots = [(px, py) for py in range(top + 1, height - 1) for px in range(width - 60, width - 1)
                 if not close(shot.pixel(px, py), bar, 40)]
        if len(spots) < 40:
            return None
        found["point"] = (sum(p[0] for p in spots) // len(spots), sum(p[1] for p in spots) // len(spots))
        return found["point"]

    if not wait_for(look, timeout=60, interval=0.5):
        raise AssertionError("no icon at the taskbar's right end")
    return found["point"]


def menus(profile):
    """The pop-up menus on the screen, as (x, y, width, height)."""
    shown = []
    for wid in xdotool(profile, "search", "--onlyvisible", "--name", "^$", check=False).split():
        box = geometry(profile, wid)
        if box[2] < 600 and 100 < box[3] < 800 and box[1] < SCREEN[1]:
            shown.append(box)
    return shown


def menu_items(profile, menu, name="tray_menu.png"):
    """The centres of the menu's items, top to bottom, read from its pixels:
    every line of text is an item (a greyed one too), while separators and
    borders run across the whole menu. The keys do not reach a tray menu
    in the Wine desktop, so its items are clicked."""
    x, y, width, height = menu
    shot = Screenshot(profile, name)
    background = Counter(shot.pixel(px, py) for py in range(y, y + height, 3)
                         for px in range(x, x + width, 3)).most_common(1)[0][0]
    span = range(x + 20, x + width - 20)
    lines = []
    start = end = None
    for py in range(y, y + height):
        ink = sum(1 for px in span if not close(shot.pixel(px, py), background, 40))
        if 0 < ink < len(span) * 0.8:
            start = py if start is None else start
            end = py
            continue
        # A letter's dot lies a row or two above its stem.
        if start is not None and (ink or py - end > 2):
            lines.append((start, end))
            start = None
    if start is not None:
        lines.append((start, end))
    return [(x + 40, (top + bottom) // 2) for top, bottom in lines]


def open_tray_menu(profile, click):
    """Right-clicks the taskbar's icon until its menu shows; the menu's box.
    `click(x, y, button)` presses and releases a mouse button."""
    x, y = tray_icon(profile)
    before = set(menus(profile))

    def opened():
        return [m for m in menus(profile) if m not in before]

    for _ in range(3):
        # A menu late to come on a busy machine is not clicked shut again.
        if not opened():
            click(x, y, "3")
        menu = wait_for(opened, timeout=20, interval=0.3)
        if menu:
            return menu[0]
    Screenshot(profile, "tray_menu_missing.png")
    raise AssertionError(f"the tray menu did not open on a right-click at {(x, y)}; see tray_menu_missing.png")
