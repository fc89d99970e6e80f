"""The real program checks for updates shortly after it starts: a forced
update from that check opens the "Update Required" window on the check's
thread while the program keeps running."""

import sqlite3
import time

from gui_support import Screenshot, click, focus, geometry, install_fonts, wait_window, wait_window_gone
from harness import BrevoraTestCase, main, wait_for
from updater_support import ACCENT, FakeUpdateService, button_row, run_helper


class StartupCheck(BrevoraTestCase):
    needs_display = True

    def test_forced_update_after_start_opens_its_window(self):
        install_fonts(self.profile)
        service = FakeUpdateService()
        service.__enter__()
        self.addCleanup(service.__exit__)
        service.answer_check(service.answer(service.offer("1.0.80", data=b"x"), force_update=True))

        run_helper(self.profile, "due")  # creates the database
        connection = sqlite3.connect(str(self.profile.database))
        with connection:
            connection.execute("INSERT OR REPLACE INTO settings (key, value, updated_at) "
                               "VALUES ('first_run_notification_shown', 'true', 0)")
        connection.close()

        started = time.time()
        process = self.profile.start(env={"BREVORA_UPDATE_BASE": service.base})
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.assertTrue(wait_for(lambda: service.checks(), timeout=60), "no update check arrived")
        self.assertGreaterEqual(service.checks()[0].time - started, 1.5)
        wid = wait_window(self.profile, "Update Required")

        # Remind Later (right of Update) closes it; the program goes on.
        x, y, w, h = geometry(self.profile, wid)
        found = {}

        def look():
            found["row"] = button_row(Screenshot(self.profile, "startup_forced.png"), x, y, w, h, ACCENT)
            return found["row"] and len(found["row"][3]) >= 2
        self.assertTrue(wait_for(look, timeout=30, interval=0.5))
        _, _, scan, runs = found["row"]
        focus(self.profile, wid)
        click(self.profile, (runs[1][0] + runs[1][1]) // 2, scan)
        self.assertTrue(wait_window_gone(self.profile, "Update Required"))
        time.sleep(1)
        self.assertIsNone(process.poll(), "the program keeps running")
        self.assertEqual(service.reports(), [])


if __name__ == "__main__":
    main()
