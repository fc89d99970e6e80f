"""The tray's commands as the dispatcher runs them, with the real icon and
menu (tray_dispatch_helper.exe queues each click as the menu would): the
switches of the typing engine, windows that run inside their command and
leave nothing registered, a window already open refusing a second copy, ids
of a replaced menu ignored, Start with Windows through its child process,
the update check, and Exit."""

import json
import shutil
import subprocess

from gui_support import key, wait_window, wait_window_gone
from harness import TEST_BIN, BrevoraTestCase, WindowsProgram, main, wait_for
from shell_support import serve_no_update

HELPER = TEST_BIN / "tray_dispatch_helper.exe"


class TrayCommands(BrevoraTestCase):
    needs_display = True

    def setUp(self):
        super().setUp()
        self.updates = serve_no_update(self)
        # The helper is the program "Start with Windows" starts; it lives
        # where the shortcut may point at it.
        self.helper = self.profile.root / "tray_dispatch_helper.exe"
        shutil.copyfile(HELPER, self.helper)

    def start(self, *steps):
        # Files, not pipes: processes the tray starts may outlive it.
        self.out_path = self.profile.root / "steps.out"
        self.err_path = self.profile.root / "steps.err"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = WindowsProgram(self.profile, self.helper, steps, env=self.profile.env,
                                          stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.addCleanup(lambda: self.process.poll() is None and self.process.kill())

    def lines(self):
        text = self.out_path.read_text(encoding="utf-8", errors="replace")
        return [json.loads(line) for line in text.splitlines() if line.strip()]

    def step(self, index, timeout=120):
        """The report of step `index` (from 0), once the helper printed it."""
        found = wait_for(lambda: len(self.lines()) > index, timeout=timeout, interval=0.2)
        self.assertTrue(found, f"step {index} did not end; stderr:\n{self.err_path.read_text(errors='replace')}")
        return self.lines()[index]

    def finish(self):
        self.assertEqual(self.process.wait(timeout=120), 0, self.err_path.read_text(errors="replace"))
        return self.lines()

    def shortcut(self):
        programs = self.profile.user_dir / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs"
        folder = next((p for p in programs.iterdir() if p.name.lower() == "startup"), programs / "Startup")
        return folder / "Brevora.lnk"

    def test_commands_without_windows_and_refusals(self):
        steps = ["idle", "click:Enabled", "click:Enabled", "click:ShowPopup", "stale:About", "hold:About",
                 "click:About", "hold:TriggersEditor", "click:DefineTriggers", "release", "conflict",
                 "hold:ConflictResolution", "click:ResolveConflicts", "release", "conflict", "drain",
                 "click:ResolveConflicts", "click:CheckUpdates", "stale:Exit", "click:Exit"]
        self.start(*steps)
        by_index = self.finish()
        self.assertEqual([r["step"] for r in by_index], steps)

        def toasts(index):
            return [(t["message"], t["error"]) for t in by_index[index]["toasts"]]

        # name, step index, expected fields
        table = [
            ("nothing queued", 0, {"exit": False, "rebuilt": False, "open_windows": 0}),
            ("Enabled off", 1, {"enabled": False, "engine_enabled": False, "rebuilt": False}),
            ("Enabled on", 2, {"enabled": True, "engine_enabled": True}),
            ("Show Pop-Up off", 3, {"show_popup": False, "engine_show_popup": False, "rebuilt": False}),
            ("a replaced menu's About", 4, {"exit": False, "open_windows": 0}),
            ("About held", 5, {"open_windows": 1}),
            ("About refused", 6, {"exit": False, "open_windows": 1}),
            ("editor refused", 8, {"exit": False, "open_windows": 2}),
            ("released", 9, {"open_windows": 0}),
            ("conflict queued", 10, {"pending_conflicts": 1}),
            ("conflict window refused", 12, {"pending_conflicts": 0, "rebuilt": True, "open_windows": 1}),
            ("emptied by a sync meanwhile", 16, {"rebuilt": True, "open_windows": 0, "pending_conflicts": 0}),
            ("update check", 17, {"rebuilt": True, "exit": False}),
            ("a replaced menu's Exit", 18, {"exit": False}),
            ("Exit", 19, {"exit": True}),
        ]
        for name, index, expected in table:
            with self.subTest(name):
                self.assertEqual({k: by_index[index][k] for k in expected}, expected)

        expected_toasts = {
            4: [], 16: [], 18: [],
            6: [("The About window is already open. Please close it first.", False)],
            8: [("The Triggers Editor is already open. Please close it first.", False)],
            12: [("The Conflict Resolution window is already open. Please close it first.", False)],
            17: [("Brevora 1.0.72 is the latest version.", False)],
        }
        for index, expected in expected_toasts.items():
            with self.subTest(f"toasts of step {index}"):
                self.assertEqual(toasts(index), expected)
        self.assertEqual(len(self.updates.checks()), 1)
        self.assertEqual(self.profile.settings()["show_popup"], "false")
        self.assertEqual(self.profile.settings()["enabled"], "true")

    def test_windows_run_inside_their_command_and_start_with_windows(self):
        self.start("click:About", "click:About", "click:ChangePin", "click:DefineTriggers", "click:StartWithWindows",
                   "click:StartWithWindows", "click:OpenConfigFolder", "click:Exit")
        # name, window title, closing keys, step index
        windows = [
            ("About", "About Brevora", "Escape", 0),
            ("About again: the first left no registration behind", "About Brevora", "Escape", 1),
            ("Change PIN with no PIN stored", "No PIN Set", "Return", 2),
            ("Define Triggers", "Triggers", "alt+F4", 3),
        ]
        closed = []
        for name, title, keys, index in windows:
            with self.subTest(name):
                # The next step opens its window as soon as this one closes,
                # and the two About windows share a title.
                wid = wait_window(self.profile, title, other_than=closed)
                self.assertEqual(len(self.lines()), index, "the command ended while its window was open")
                key(self.profile, wid, keys)
                self.assertTrue(wait_window_gone(self.profile, title, wid=wid))
                closed.append(wid)
                report = self.step(index)
                self.assertEqual((report["exit"], report["open_windows"], report["toasts"]), (False, 0, []))

        added = self.step(4)
        # The file as the step left it: the next step removes it at once.
        self.assertEqual((added["start_with_windows"], added["shortcut_exists"]), (True, True))
        self.assertTrue(added["startup_folder"].lower().endswith("\\start menu\\programs\\startup"),
                        added["startup_folder"])
        removed = self.step(5)
        self.assertEqual((removed["start_with_windows"], removed["shortcut_exists"]), (False, False))
        self.assertFalse(self.shortcut().exists())
        self.assertEqual(self.step(6)["launched"], 1)
        self.assertTrue(self.step(7)["exit"])
        self.finish()


if __name__ == "__main__":
    main()
