"""The update dialog under Xvfb, driven with xdotool: the offered update's
buttons (Update with its download, Skip This Version, Cancel), the blocked
version's window (Exit Brevora, closed without a choice) and a forced update
accepted in the dialog, which is installed once and not a second time by
the background path."""

import json

from gui_support import Screenshot, click, find_window, focus, geometry, install_fonts, wait_window, wait_window_gone, \
    xdotool
from harness import BrevoraTestCase, main, wait_for
from updater_support import (ACCENT, DANGER, UPDATER_HELPER, FakeUpdateService, button_row, install_powershell,
                             installer_runs, powershell_env, signed_installer, write_json)


class UpdateDialog(BrevoraTestCase):
    needs_display = True

    def setUp(self):
        super().setUp()
        install_fonts(self.profile)
        install_powershell(self.profile)
        self.service = FakeUpdateService()
        self.service.__enter__()
        self.addCleanup(self.service.__exit__)
        self.data = signed_installer()
        self.service.serve_installer("/files/setup.exe", self.data)

    def start(self, command, result):
        file = write_json(self.profile, "result.json", result)
        env = {"BREVORA_UPDATE_BASE": self.service.base, **powershell_env(self.profile)}
        process = self.profile.start(command, file, exe=UPDATER_HELPER, env=env)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def finish(self, process):
        out, err = process.communicate(timeout=120)
        out = out.decode("utf-8", errors="replace")
        results = [json.loads(l[7:]) for l in out.splitlines() if l.startswith("RESULT ")]
        self.assertTrue(results, out + err.decode("utf-8", errors="replace"))
        toasts = [l[6:] for l in out.splitlines() if l.startswith("TOAST ")]
        return results[-1], toasts, err.decode("utf-8", errors="replace")

    def buttons(self, title, shot_name, fill=ACCENT):
        wid = wait_window(self.profile, title)
        x, y, w, h = geometry(self.profile, wid)
        self.assertEqual((w, h), (450, 280))
        found = {}

        def look():
            shot = Screenshot(self.profile, shot_name)
            found["row"] = button_row(shot, x, y, w, h, fill)
            return found["row"] and len(found["row"][3]) >= 2
        self.assertTrue(wait_for(look, timeout=30, interval=0.5), f"no button row in {shot_name}: {found}")
        _, _, scan, runs = found["row"]
        return wid, [((a + b) // 2, scan) for a, b in runs]

    def press(self, wid, point):
        focus(self.profile, wid)
        click(self.profile, *point)

    def offered(self, kind, message=None):
        return {"kind": kind, "message": message, "next_check_hours": 24,
                "update": self.service.offer("1.0.80", data=self.data)}

    def test_offered_update_skip_cancel_and_update(self):
        # Left to right: Update, Skip This Version, Cancel.
        process = self.start("dialog", self.offered("UpdateAvailable"))
        wid, (update, skip, cancel) = self.buttons("Update Available", "update_available.png")
        self.press(wid, skip)
        result, _, _ = self.finish(process)
        self.assertEqual(result, {"action": "SkipVersion", "installer_started": False})

        process = self.start("dialog", self.offered("UpdateAvailable"))
        wid, (update, skip, cancel) = self.buttons("Update Available", "update_available_2.png")
        self.press(wid, cancel)
        self.assertEqual(self.finish(process)[0], {"action": "RemindLater", "installer_started": False})
        self.assertEqual(self.service.reports(), [], "nothing downloaded yet")

        process = self.start("dialog", self.offered("UpdateAvailable"))
        wid, (update, skip, cancel) = self.buttons("Update Available", "update_available_3.png")
        self.press(wid, update)
        self.assertTrue(wait_window_gone(self.profile, "Update Available", timeout=90))
        result, _, err = self.finish(process)
        self.assertEqual(result, {"action": "Proceed", "installer_started": True}, err)
        self.assertTrue(wait_for(lambda: len(installer_runs(self.profile)) == 1, timeout=30))
        statuses = [r["status"] for r in self.service.wait_for_reports(4)]
        self.assertEqual(statuses, ["started", "downloaded", "verified", "installed"])

    def test_blocked_version_exit_and_close_without_choice(self):
        blocked = self.offered("Blocked", "Your version (1.0.72) has a critical security vulnerability and cannot "
                                          "be used. Please update immediately.")
        # Left to right: Update, Exit Brevora.
        process = self.start("handle", blocked)
        wid, points = self.buttons("Security Update Required", "blocked.png", fill=DANGER)
        self.press(wid, points[-1])
        result, toasts, err = self.finish(process)
        self.assertEqual(result, {"shutdown_requested": True})
        self.assertIn("[WARN] [UPDATER] Current version is BLOCKED: Your version (1.0.72)", err)
        self.assertEqual(toasts, [])

        process = self.start("handle", blocked)
        wid = wait_window(self.profile, "Security Update Required")
        focus(self.profile, wid)
        xdotool(self.profile, "key", "alt+F4")
        result, toasts, _ = self.finish(process)
        self.assertEqual(result, {"shutdown_requested": False})
        self.assertEqual(toasts, ["error Your version has a critical vulnerability. Please update immediately."])
        self.assertEqual(installer_runs(self.profile), [])

    def test_forced_update_accepted_in_the_dialog_is_installed_once(self):
        forced = self.offered("ForceUpdate", "Version 1.0.80 is required to continue using Brevora.")
        # Left to right: Update, Remind Later.
        process = self.start("handle", forced)
        wid, (update, remind) = self.buttons("Update Required", "forced.png")
        self.press(wid, remind)
        result, toasts, _ = self.finish(process)
        self.assertEqual((result, toasts), ({"shutdown_requested": False}, []))
        self.assertEqual(self.service.reports(), [])

        process = self.start("handle", forced)
        wid, (update, remind) = self.buttons("Update Required", "forced_2.png")
        self.press(wid, update)
        result, toasts, err = self.finish(process)
        self.assertEqual(result, {"shutdown_requested": False})
        self.assertEqual(toasts, [], "the background install (with its toasts) did not run")
        self.assertTrue(wait_for(lambda: len(installer_runs(self.profile)) >= 1, timeout=30))
        statuses = [r["status"] for r in self.service.wait_for_reports(4)]
        self.assertEqual(statuses, ["started", "downloaded", "verified", "installed"], err)
        self.assertEqual(len(installer_runs(self.profile)), 1, "started once")
        self.assertEqual(len(self.service.reports()), 4, "one download, one launch")

    def test_rollback_now_installs_and_a_background_offer_only_toasts(self):
        rollback = self.offered("ForceRollback", "A critical issue has been detected. Please rollback to a safe version.")
        # Left to right: Rollback Now, Remind Later.
        process = self.start("handle", rollback)
        wid, (rollback_now, remind) = self.buttons("Rollback Required", "rollback.png")
        self.press(wid, rollback_now)
        result, toasts, err = self.finish(process)
        self.assertEqual(result, {"shutdown_requested": False})
        self.assertEqual(toasts, ["info The update installer is opening. It will close Brevora when you proceed "
                                  "with installation."], err)
        self.assertTrue(wait_for(lambda: len(installer_runs(self.profile)) == 1, timeout=30))

        self.service.server.clear()
        process = self.start("handle", self.offered("UpdateAvailable"))
        result, toasts, _ = self.finish(process)
        self.assertEqual(toasts, ["info Brevora 1.0.80 is available. Click 'Check for Updates' in the tray menu to "
                                  "install."])
        self.assertIsNone(find_window(self.profile, "Update Available"))
        self.assertEqual(self.service.reports(), [])


if __name__ == "__main__":
    main()
