"""Running the real brevora.exe as the tray application in a test profile:
starting it, getting past the first-run window, reading its debug log,
driving it from outside (shell_control_helper.exe) and ending it.

Wine's tasklist.exe prints nothing, so each profile gets the stand-in
(tasklist_helper.exe) in its system folder, where the program looks, and
Wine is told to run that file rather than its own built-in program."""

import json
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_update_service import FakeUpdateService  # noqa: E402
from gui_support import geometry, key, wait_window, xdotool  # noqa: E402
from harness import BREVORA_EXE, TEST_BIN, BrevoraTestCase, WindowsProgram, wait_for, windows_path  # noqa: E402

# Nothing listens on the discard port: the account and cloud requests fail
# at once instead of reaching the real services.
UNREACHABLE = "http://127.0.0.1:9"

CONTROL = TEST_BIN / "shell_control_helper.exe"
TYPING_TARGET = TEST_BIN / "typing_target_helper.exe"
WINDOW_CENSUS = TEST_BIN / "window_census_helper.exe"
SHUTDOWN_LINES = [
    "[SHUTDOWN] Uninstalling keyboard hook...",
    "[SHUTDOWN] Cleaning up overlay...",
    "[SHUTDOWN] Shutting down password detection...",
    "[SHUTDOWN] Brevora shutdown complete (uptime: ",
]


# The signed-in tray menu's items as the keyboard walks them (separators are
# skipped), with no conflict pending and no update offered.
SIGNED_IN_MENU = {
    "": ["Enabled", "Show Pop-Up", "Define Triggers", "Options", "Account", "Check for Updates", "About ..",
         "Status", "Exit"],
    "Options": ["Backup Triggers to Cloud", "Manage Cloud Backups", "Export Triggers...", "Import Triggers...",
                "Start with Windows", "PIN Management", "Open Config Folder"],
    "Account": ["Account Dashboard", "Manage Devices", "Manage Cloud Triggers", "Sign out"],
}


def serve_no_update(test):
    """Points the test's profile at a fake update service that answers "no
    update" and at nothing for the account and cloud services; gives the fake."""
    updates = FakeUpdateService()
    updates.__enter__()
    test.addCleanup(updates.__exit__, None, None, None)
    updates.answer_check(FakeUpdateService.answer(hours=24))
    test.profile.env.update({"BREVORA_UPDATE_BASE": updates.base, "BREVORA_API_BASE": UNREACHABLE,
                             "BREVORA_SECURE_TOKEN_BASE": UNREACHABLE, "BREVORA_FIRESTORE_BASE": UNREACHABLE})
    return updates


def typed_text(state):
    """What the test edit window holds, from the file it reports in."""
    try:
        return bytes.fromhex(json.loads(state.read_text())["edit"]).decode()
    except (OSError, ValueError, KeyError):
        return None


class EditWatch:
    """The text of notepad's edit control as edit_watch_helper saw it change."""

    def __init__(self, path):
        self.path = path

    def changes(self):
        try:
            lines = self.path.read_text(encoding="utf-8").splitlines()
        except OSError:
            return []
        changes = []
        for line in lines:
            try:
                entry = json.loads(line)
            except ValueError:
                continue  # a line still being written
            changes.append((entry["time"], bytes.fromhex(entry["text"]).decode("utf-8")))
        return changes

    def text(self):
        changes = self.changes()
        return changes[-1][1] if changes else None

    def first_change(self, text, since):
        """When notepad first held something other than `text` after `since`."""
        for seen, held in self.changes():
            if seen >= since and held != text:
                return seen
        return None

    def first_seen(self, text, since):
        """When notepad first held `text` after the moment `since`."""
        for seen, held in self.changes():
            if seen >= since and held == text:
                return seen
        return None


class ShellTestCase(BrevoraTestCase):
    needs_display = True

    def setUp(self):
        super().setUp()
        system32 = self.profile.prefix / "drive_c" / "windows" / "system32"
        shutil.copyfile(TEST_BIN / "tasklist_helper.exe", system32 / "tasklist.exe")
        self.profile.set_registry_value(r"HKCU\Software\Wine\DllOverrides", "tasklist.exe", "native")
        self.running = None
        self.updates = serve_no_update(self)

    def tearDown(self):
        if self.running and self.running.poll() is None:
            self.running.kill()
            # Wine's services may hold its streams open: wait for the process only.
            self.running.wait(timeout=30)

    # ---- driving the program ---------------------------------------------------

    def start(self, *args, cwd=None, debug=True):
        env = dict(self.profile.env)
        switches = ["--debug"] if debug else []
        # Files, not pipes: processes that Wine starts on the program's
        # behalf (COM servers) inherit its streams and may outlive it.
        self.out_path = self.profile.root / "brevora.stdout"
        self.err_path = self.profile.root / "brevora.stderr"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.running = WindowsProgram(self.profile, BREVORA_EXE, [*switches, *args], env=env, cwd=cwd,
                                          stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        return self.running

    def log(self):
        path = self.profile.config_dir / "debug.log"
        return path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""

    def wait_log(self, text, timeout=60):
        if not wait_for(lambda: text in self.log(), timeout=timeout, interval=0.2):
            self.fail(f"no log line {text!r} after {timeout} s{self.session_report()}")

    def dismiss_first_run(self):
        try:
            wid = wait_window(self.profile, "Brevora is Running", process=self.running)
        except AssertionError as missing:
            raise AssertionError(f"{missing}\nstderr: {self.err_path.read_bytes().decode(errors='replace')}"
                                 f"\nlog so far:\n{self.log()}") from None
        key(self.profile, wid, "Escape")

    def start_to_main_loop(self, *args, cwd=None):
        process = self.start(*args, cwd=cwd)
        self.dismiss_first_run()
        self.wait_log("[STARTUP] Entering main loop")
        return process

    def control(self, *args):
        return self.profile.run(*args, exe=CONTROL, timeout=60)

    def wait_tray(self, timeout=120):
        """Waits until the tray's window is there; when it does not come,
        fails with what the program and the session were doing."""
        answers = []

        def tray_up():
            answers.append(self.control("tray"))
            return answers[-1].returncode == 0

        if wait_for(tray_up, timeout=timeout, interval=0.5):
            return
        last = answers[-1]
        self.fail(f"no tray icon after {timeout} s ({len(answers)} asks; the last ended with {last.returncode}, "
                  f"stderr {last.stderr.decode(errors='replace')!r}){self.session_report()}")

    def session_report(self):
        """What the program and the rest of the session were doing: whether
        it runs, the session's processes and windows (with whether each
        window's thread answers) and the program's log."""
        census = self.profile.run(exe=WINDOW_CENSUS, timeout=120)
        running = self.running is not None and self.running.poll() is None
        stderr = self.err_path.read_bytes().decode(errors="replace") if self.running else ""
        return (f"\nthe program is {'running' if running else 'not running'}; stderr: {stderr!r}"
                f"\nprocesses: {self.profile.processes()}\nwindows:\n{census.stdout.decode(errors='replace')}"
                f"log:\n{self.log()}")

    def open_typing_target(self):
        """Starts the test edit window, focused and reporting its text; gives
        the file in which it reports."""
        state = Path(tempfile.mkdtemp(prefix="brevora-typing-")) / "target.json"
        self.addCleanup(shutil.rmtree, state.parent, True)
        target = self.profile.start(windows_path(state), exe=TYPING_TARGET)
        self.addCleanup(lambda: target.poll() is None and target.kill())
        window = wait_window(self.profile, "Brevora Typing Target")
        self.assertTrue(wait_for(lambda: xdotool(self.profile, "windowfocus", "--sync", window, check=False) == ""
                                 and typed_text(state) is not None, timeout=60, interval=0.5))
        return state

    def assert_typed_text(self, state, expected):
        self.assertTrue(wait_for(lambda: typed_text(state) == expected, timeout=30),
                        f"the edit holds {typed_text(state)!r}")

    def setting(self, name):
        result = self.control("get-setting", name)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode().rstrip("\n") or None

    def finish(self, timeout=60):
        try:
            self.running.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail("brevora.exe did not end; log:\n" + self.log())
        return (self.running.returncode, self.out_path.read_bytes().decode(errors="replace"),
                self.err_path.read_bytes().decode(errors="replace"))

    def assert_shutdown_in_order(self, first_line):
        log = self.log()
        positions = [log.find(line) for line in [first_line, *SHUTDOWN_LINES]]
        self.assertNotIn(-1, positions, log)
        self.assertEqual(positions, sorted(positions), log)

    def click(self, x, y, button="1"):
        xdotool(self.profile, "mousemove", "--sync", str(x), str(y))
        time.sleep(0.3)
        xdotool(self.profile, "mousedown", button)
        time.sleep(0.2)
        xdotool(self.profile, "mouseup", button)

    def menu_popups(self):
        """The geometries of the visible pop-up menus (unnamed windows)."""
        found = []
        for wid in xdotool(self.profile, "search", "--onlyvisible", "--name", "^$", check=False).split():
            gx, gy, gw, gh = geometry(self.profile, wid)
            if 60 < gw < 600 and 40 < gh < 800:
                found.append((gx, gy, gw, gh))
        return found

    def open_tray_menu(self, x=None, y=None):
        """Clicks the icon (by default the first one of Wine's tray) until its
        pop-up menu shows; its geometry."""
        if x is None:
            tx, ty, _, height = geometry(self.profile, wait_window(self.profile, "Wine System Tray"))
            x, y = tx + 10, ty + height // 2

        def popup():
            for gx, gy, gw, gh in self.menu_popups():
                if gh > 100 and abs(gx - x) < 40 and abs(gy - y) < 60:
                    return gx, gy, gw, gh
            return None

        for _ in range(3):
            self.click(x, y, button="3")
            found = wait_for(popup, timeout=10, interval=0.2)
            if found:
                return found
        self.fail("the tray menu did not open")

    def choose_tray_item(self, submenu, item=None, menu=SIGNED_IN_MENU):
        """Opens the tray menu and picks `item` of `submenu` with the keys,
        as a user without a mouse would; without `item`, picks `submenu`,
        an item of the menu itself. The menu takes the keys in the order
        they come, so only the submenu's opening is waited for."""
        tray_menu = self.open_tray_menu()
        xdotool(self.profile, "key", *["Down"] * (menu[""].index(submenu) + 1))
        if item is None:
            xdotool(self.profile, "key", "Return")
            return
        xdotool(self.profile, "key", "Right")
        opened = wait_for(lambda: [p for p in self.menu_popups() if p != tray_menu], timeout=10, interval=0.2)
        self.assertTrue(opened, f"the {submenu} submenu did not open; menus: {self.menu_popups()}")
        xdotool(self.profile, "key", *["Down"] * menu[submenu].index(item), "Return")

    def toasts(self):
        """The toasts shown so far, from the debug log, "[error] " before an
        error toast's text."""
        marker = "[TOAST] "
        return [line.split(marker, 1)[1] for line in self.log().splitlines() if marker in line]

    def registry(self, key_path):
        result = self.profile.run("query", key_path, "/s", exe="reg")
        return result.stdout.decode(errors="replace")
