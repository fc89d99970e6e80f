"""The account items of the real brevora.exe's tray menu while the user is
offline: signed in, the ID token expired an hour ago, and neither the
secure-token service nor the maker's API can be reached. Backup to Cloud and
the dashboard keep the sign-in and say that the service is out of reach;
Sign out still resets everything, after a dated copy of the database, and
tells the user that the final sync could not run."""

import json
import sqlite3
import time

from harness import TEST_BIN, main, recorded_addresses, wait_for
from shell_support import UNREACHABLE, ShellTestCase, windows_path

SESSION_HELPER = TEST_BIN / "session_helper.exe"
RECORDER = TEST_BIN / "url_recorder_helper.exe"
ID_TOKEN = "eyJhbGciOiJSUzI1NiJ9.eyJ1aWQiOiJ1c2VyLW9mZmxpbmUifQ.b2ZmbGluZS1zaWduYXR1cmU"
REFRESH_TOKEN = "AMf-vBf" + "Pq7Ws3Ed5Rf1Tg9Yh2Uj4Ik6Ol8" * 6
EMAIL = "offline@example.com"
UNREACHABLE_TOAST = ("[error] Brevora could not reach its sign-in service. You are still signed in. Please check "
                     "your internet connection and try again.")
FINAL_SYNC_MISSED = ("[error] Signed out, but the final sync could not run: the sign-in service could not be "
                     "reached. Your triggers are kept in a dated copy of the database in the config folder.")


class OfflineAccount(ShellTestCase):
    def setUp(self):
        super().setUp()
        # serve_no_update points the account and cloud services at nothing;
        # with a key the refresh is really attempted.
        self.profile.env["FIREBASE_API_KEY"] = "AIzaOfflineKey-0123456789"
        self.urls = self.profile.root / "urls.txt"
        self.profile.env["BREVORA_URL_LOG"] = windows_path(self.urls)
        self.profile.use_browser(RECORDER, schemes=("http",))
        now = int(time.time())
        stored = self.session("store", ID_TOKEN, REFRESH_TOKEN, EMAIL, "user-offline", str(now - 3600),
                              str(now - 86_400))
        self.assertEqual(stored["ok"], "stored")
        self.assertEqual(self.control("add-trigger", "omw", "on my way").returncode, 0)
        self.start_to_main_loop()

    def session(self, *args):
        result = self.profile.run(*args, exe=SESSION_HELPER, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        return dict(line.split(": ", 1) for line in result.stdout.decode().splitlines() if ": " in line)

    def stored_id_token(self):
        stored = self.session("state")["stored"]
        return None if stored == "none" else json.loads(stored)["id_token"]

    def wait_toasts(self, count):
        self.assertTrue(wait_for(lambda: len(self.toasts()) >= count, timeout=90, interval=0.3),
                        f"fewer than {count} toasts; log:\n{self.log()}")
        return self.toasts()

    def refresh_attempts_failed(self, count):
        """Waits until the session check of `count` commands met the failed
        refresh of the expired token."""
        self.assertTrue(wait_for(lambda: self.log().count("Failed to refresh expired token") >= count, timeout=90,
                                 interval=0.3), self.log())

    def test_backup_and_dashboard_keep_the_sign_in(self):
        self.choose_tray_item("Options", "Backup Triggers to Cloud")
        self.refresh_attempts_failed(1)
        self.assertEqual(self.stored_id_token(), ID_TOKEN)
        self.assertEqual(self.wait_toasts(1), [UNREACHABLE_TOAST])

        self.choose_tray_item("Account", "Account Dashboard")
        self.refresh_attempts_failed(2)
        self.assertEqual(self.wait_toasts(2), [UNREACHABLE_TOAST] * 2)
        # The dashboard falls back to its page without single sign-on.
        self.assertEqual(recorded_addresses(self.urls), [UNREACHABLE + "/dashboard"], "no page was opened")
        self.assertEqual(self.stored_id_token(), ID_TOKEN)

        self.assertEqual(self.control("quit").returncode, 0)
        self.assertEqual(self.finish()[0], 0)
        self.assertEqual(self.profile.query("SELECT COUNT(*) FROM auth_tokens"), [(1,)])
        self.assertEqual(self.profile.query("SELECT trigger FROM mappings"), [("omw",)])

    def test_sign_out_resets_after_a_copy_and_says_the_final_sync_could_not_run(self):
        self.choose_tray_item("Account", "Sign out")
        self.wait_log("Sign-out successful: User ", timeout=90)
        self.assertEqual(self.wait_toasts(1), [FINAL_SYNC_MISSED])
        self.assertIsNone(self.stored_id_token())

        self.assertEqual(self.control("quit").returncode, 0)
        self.assertEqual(self.finish()[0], 0)
        for table in ("mappings", "auth_tokens"):
            self.assertEqual(self.profile.query("SELECT COUNT(*) FROM " + table), [(0,)], table)
        copy, = self.profile.config_dir.glob("config.backup.*.sign-out.db")
        connection = sqlite3.connect(str(copy))
        try:
            self.assertEqual(connection.execute("SELECT trigger FROM mappings").fetchall(), [("omw",)])
            self.assertEqual(connection.execute("SELECT COUNT(*) FROM auth_tokens").fetchall(), [(1,)])
        finally:
            connection.close()


if __name__ == "__main__":
    main()
