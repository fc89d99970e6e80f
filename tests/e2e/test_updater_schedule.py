"""When the background checks run and what they do with the answer: the
start-up check always runs and asks for a tray-menu rebuild, the periodic
check runs only once next_update_check_hours have passed, and an offered
update from a background check only shows a toast (a skipped one not even
that)."""

import sqlite3
import time

from harness import BrevoraTestCase, main
from updater_support import FakeUpdateService, Reply, run_helper, settings


class UpdateSchedule(BrevoraTestCase):
    def setUp(self):
        super().setUp()
        self.service = FakeUpdateService()
        self.service.__enter__()
        self.addCleanup(self.service.__exit__)

    def set_settings(self, **values):
        run_helper(self.profile, "due")  # creates the database
        connection = sqlite3.connect(str(self.profile.database))
        with connection:
            for key, value in values.items():
                connection.execute("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, 0)",
                                   (key, value))
        connection.close()

    def test_startup_check_runs_after_its_pause_and_asks_for_a_menu_rebuild(self):
        s = self.service
        s.answer_check(s.answer(s.offer("1.0.80", data=b"x"), available=True))
        self.set_settings(last_update_check_timestamp=str(int(time.time())), next_update_check_hours="24")
        started = time.time()
        result, _, err = run_helper(self.profile, "startup", service=s)
        request, = s.checks()
        self.assertGreaterEqual(request.time - started, 1.5, "the check waits 1.5 s after start-up")
        stored = settings(self.profile)
        self.assertEqual(stored["menu_rebuild_needed"], "true")
        self.assertIn('"version":"1.0.80"', stored["available_update_info"])
        self.assertEqual(s.reports(), [], "a background offer downloads nothing")

    def test_failed_startup_check_only_warns(self):
        self.service.answer_check(Reply(500, "down"))
        self.set_settings(menu_rebuild_needed="false")
        _, _, err = run_helper(self.profile, "startup", service=self.service)
        self.assertIn("[WARN] [UPDATER] Update check failed: Update check failed: Update service is temporarily "
                      "unavailable. Please try again later.", err)
        self.assertEqual(settings(self.profile)["menu_rebuild_needed"], "false")

    def test_periodic_check_runs_only_when_due(self):
        s = self.service
        s.answer_check(s.answer(None, hours=6))
        now = int(time.time())
        cases = [
            ("checked just now", str(now), "24", False),
            ("5 of 6 hours", str(now - 5 * 3600), "6", False),
            ("6 of 6 hours", str(now - 6 * 3600), "6", True),
            ("unreadable time", "soon", "24", True),
            ("interval 0", str(now), "0", True),
            ("unreadable interval means 24", str(now - 23 * 3600), "x", False),
        ]
        for name, stamp, hours, due in cases:
            with self.subTest(name):
                s.server.clear()
                self.set_settings(last_update_check_timestamp=stamp, next_update_check_hours=hours)
                self.assertEqual(run_helper(self.profile, "due")[0], {"due": due})
                run_helper(self.profile, "periodic", service=s)
                self.assertEqual(len(s.checks()), 1 if due else 0)
                if due:
                    self.assertEqual(settings(self.profile)["next_update_check_hours"], "6")

    def test_background_offer_shows_only_a_toast_and_skipped_versions_none(self):
        s = self.service
        update = s.offer("1.0.80", data=b"x")
        s.answer_check(s.answer(update, available=True))
        self.set_settings(last_update_check_timestamp="0")
        _, lines, err = run_helper(self.profile, "periodic", service=s)
        self.assertEqual(s.reports(), [])
        self.assertNotIn("[WARN]", err)

        run_helper(self.profile, "skip", "1.0.80")
        self.set_settings(last_update_check_timestamp="0")
        run_helper(self.profile, "periodic", service=s)
        self.assertEqual(settings(self.profile)["available_update_info"], "")

        s.answer_check(Reply(429, ""))
        self.set_settings(last_update_check_timestamp="0")
        _, _, err = run_helper(self.profile, "periodic", service=s)
        self.assertIn("[WARN] [UPDATER] Periodic update check failed: Update check failed: Too many update check "
                      "requests. Please wait a few minutes and try again.", err)


if __name__ == "__main__":
    main()
