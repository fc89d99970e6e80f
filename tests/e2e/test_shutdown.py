"""The exit of the signed-in program against the fakes: the keyboard hook
and the overlay go first, the exit's cloud work (device update, final sync,
automatic backup) ends at its limit when the cloud store never answers, the
next start's sync still finds the triggers unsynced and pushes them, and a
sync already under way at Exit is waited for, not repeated."""

import sqlite3
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from account_support import start_account_fakes  # noqa: E402
from fake_firestore import FakeFirestore  # noqa: E402
from harness import TEST_BIN, main, wait_for  # noqa: E402
from shell_support import ShellTestCase  # noqa: E402

BACKUP_HELPER = TEST_BIN / "backup_helper.exe"
TOKEN = "exit-id-token"
UID = "user-exit"
MAPPINGS = "/users/%s/apps/brevora/mappings/" % UID
UNSYNCED = ["t%03d" % i for i in range(300)]
# The cloud work's own limit is 10 s; the rest of the exit is quick.
EXIT_BOUND = 15


class ExitWithCloudWork(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.profile.env.update(start_account_fakes(self, "exit-api-key"))
        self.api.add_user(TOKEN, uid=UID, email="exit@example.com", expires_at="2099-01-01T00:00:00Z")
        self.fake = FakeFirestore(tokens=(TOKEN,))
        self.fake.__enter__()
        self.addCleanup(self.fake.__exit__)
        self.profile.env["BREVORA_FIRESTORE_BASE"] = self.fake.base
        signed = self.profile.run(TOKEN, UID, "signin", exe=BACKUP_HELPER, timeout=120)
        self.assertEqual(signed.returncode, 0, signed.stderr)
        now = int(time.time()) - 60
        connection = sqlite3.connect(str(self.profile.database))
        with connection:
            connection.executemany(
                "INSERT INTO mappings (trigger, replacement_type, replacement_data, is_sensitive, created_at,"
                " updated_at) VALUES (?, 0, ?, 0, ?, ?)",
                [(t, ("text of " + t).encode(), now, now) for t in UNSYNCED])
        connection.close()

    def pushed(self):
        """The triggers written to the cloud, one entry per PATCH."""
        return [r.path.split(MAPPINGS, 1)[1] for r in self.fake.requests
                if r.method == "PATCH" and MAPPINGS in r.path]

    def quit_and_time_the_exit(self):
        started = time.monotonic()
        self.assertEqual(self.control("quit").returncode, 0)
        code, _, err = self.finish(timeout=400)
        elapsed = time.monotonic() - started
        self.assertEqual(code, 0, err)
        self.assertLess(elapsed, EXIT_BOUND, "the exit took %.1f s; log:\n%s" % (elapsed, self.log()))
        return self.log()

    def test_a_silent_cloud_store_cuts_the_exit_short_and_the_next_start_pushes(self):
        self.fake.silent = True
        self.start_to_main_loop()
        log = self.quit_and_time_the_exit()
        self.assertIn("[SHUTDOWN] Cloud work stopped at its limit of 10 s", log)
        # The typing engine went before the cloud work began.
        self.assertLess(log.find("[SHUTDOWN] Cleaning up overlay..."),
                        log.find("[SHUTDOWN] Cloud work stopped at its limit"), log)
        self.assert_shutdown_in_order("[SHUTDOWN] Received WM_QUIT message - initiating shutdown")
        self.assertEqual(self.pushed(), [])

        # Answering again: the next start's sync finds every trigger unsynced.
        self.fake.silent = False
        (self.profile.config_dir / "debug.log").unlink()
        self.start()
        self.wait_log("[STARTUP] Entering main loop")
        self.assertTrue(wait_for(lambda: len(self.pushed()) >= 5, timeout=120, interval=0.5),
                        "the next start pushed nothing; log:\n" + self.log())

        # Exit while that sync is pushing: it is waited for within the limit,
        # and no trigger is pushed twice.
        log = self.quit_and_time_the_exit()
        pushed = self.pushed()
        self.assertEqual(len(pushed), len(set(pushed)), "a trigger was pushed twice")
        self.assertLessEqual(set(pushed), set(UNSYNCED))
        self.assertIn("[SHUTDOWN] Cloud work stopped at its limit of 10 s", log)
        # What was not pushed is still unsynced for the start after.
        self.assertNotIn("sync_synced_triggers", self.profile.settings())


if __name__ == "__main__":
    main()
