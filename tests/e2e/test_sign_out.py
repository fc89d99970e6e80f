"""Sign-out under Wine against the fakes: the last local changes go to the
cloud first, "sign_out" is reported, a dated copy of the database is kept,
and then exactly the account's tables and the listed settings are reset;
a failed final sync loses nothing, because the copy still holds the
triggers."""

import json
import sqlite3
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_firestore import FakeFirestore  # noqa: E402
from fake_maker_api import TRACK_USAGE, FakeMakerApi  # noqa: E402
from harness import TEST_BIN, BrevoraTestCase, main  # noqa: E402

HELPER = TEST_BIN / "session_helper.exe"
ID_TOKEN = "eyJhbGciOiJSUzI1NiJ9.eyJ1aWQiOiJ1c2VyLW91dCJ9.c2lnbi1vdXQtc2lnbmF0dXJl"
REFRESH_TOKEN = "AMf-vBo" + "Wq2Er4Ty6Ui8Op0As1Df3Gh5Jk7Lz9" * 5
UID = "user-out"
EMAIL = "out@example.com"
MAPPINGS = "users/%s/apps/brevora/mappings" % UID

# Written by the reset (enabled and show_popup then by the built-in
# configuration, version with them).
RESET = {"sync_queue": "[]", "last_cloud_sync_at": "", "last_cloud_backup_at": "", "sync_total_syncs": "0",
         "sync_total_conflicts": "0", "sync_last_error": "", "available_update_info": "",
         "skipped_update_versions": "", "last_update_check_timestamp": "", "enabled": "true", "show_popup": "true",
         "version": "2"}
# Kept as they were.
KEPT = {"sample_triggers_initialized": "true", "next_update_check_hours": "6", "first_run_notification_shown": "true",
        "sync_total_errors": "2"}
BEFORE = {"sync_queue": '[{"trigger":"x"}]', "last_cloud_sync_at": "1700000000", "last_cloud_backup_at": "1700000001",
          "sync_total_syncs": "12", "sync_total_conflicts": "3", "sync_last_error": "offline",
          "available_update_info": "{}", "skipped_update_versions": '["1.0.80"]',
          "last_update_check_timestamp": "17", "enabled": "true", "show_popup": "false", **KEPT}
TRIGGERS = [("omw", "on my way"), ("brb", "be right back")]


class SignOut(BrevoraTestCase):
    def setUp(self):
        super().setUp()
        self.api = FakeMakerApi().start()
        self.addCleanup(self.api.stop)
        self.api.add_user(ID_TOKEN, uid=UID, email=EMAIL)
        self.firestore = FakeFirestore(tokens=(ID_TOKEN,))
        self.firestore.__enter__()
        self.addCleanup(self.firestore.__exit__, None, None, None)
        self.env = {"BREVORA_API_BASE": self.api.url, "BREVORA_FIRESTORE_BASE": self.firestore.base,
                    "BREVORA_SECURE_TOKEN_BASE": "http://127.0.0.1:9"}

    def helper(self, *args, env=None):
        run_env = dict(self.env)
        run_env.update(env or {})
        result = self.profile.run("--debug", *args, exe=HELPER, env=run_env, timeout=240)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.stderr = result.stderr.decode("utf-8", errors="replace")
        return dict(line.split(": ", 1) for line in result.stdout.decode("utf-8").splitlines() if ": " in line)

    def sign_in_with_local_state(self, created_ago=3600, expires_in=3600):
        now = int(time.time())
        out = self.helper("store", ID_TOKEN, REFRESH_TOKEN, EMAIL, UID, str(now + expires_in), str(now - created_ago))
        self.assertEqual(out["ok"], "stored")
        connection = sqlite3.connect(str(self.profile.database))
        with connection:
            connection.execute("DELETE FROM mappings")
            connection.executemany(
                "INSERT INTO mappings (trigger, replacement_type, replacement_data, is_sensitive, created_at, updated_at)"
                " VALUES (?, 0, ?, 0, ?, ?)", [(t, r.encode(), now - 60, now - 60) for t, r in TRIGGERS])
            connection.execute("INSERT INTO pin_auth (pin_hash, salt) VALUES (x'01', x'02')")
            connection.executemany("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, 0)",
                                   list(BEFORE.items()))
        connection.close()

    def assert_reset(self, out, kept=KEPT):
        self.assertEqual(out["stored"], "none")
        self.assertEqual(out["typing"], "on")
        self.assertEqual(out["lookup_size"], "0")
        for table in ("mappings", "auth_tokens", "pin_auth"):
            self.assertEqual(self.profile.query("SELECT COUNT(*) FROM " + table), [(0,)], table)
        settings = self.profile.settings()
        for key, value in {**RESET, **kept}.items():
            self.assertEqual(settings.get(key), value, key)

    def sign_out_copy(self):
        copies = sorted(self.profile.config_dir.glob("config.backup.*.sign-out.db"))
        self.assertEqual(len(copies), 1, list(self.profile.config_dir.iterdir()))
        connection = sqlite3.connect(str(copies[0]))
        try:
            return sorted(connection.execute("SELECT trigger, CAST(replacement_data AS TEXT) FROM mappings"))
        finally:
            connection.close()

    def test_final_sync_event_copy_and_reset(self):
        self.sign_in_with_local_state()
        out = self.helper("sign-out")

        # The local triggers reached the cloud before they were cleared.
        self.assertEqual(self.firestore.ids(MAPPINGS), sorted(t for t, _ in TRIGGERS))
        events = [r.json() for r in self.api.requests_to("POST", TRACK_USAGE)]
        self.assertEqual([e["eventType"] for e in events], ["sign_out"])
        self.assert_reset(out)
        self.assertEqual(self.sign_out_copy(), sorted(TRIGGERS))
        self.assertNotIn("Final sync failed", self.stderr)
        self.assertIn("Sign-out successful: User ", self.stderr)
        self.assertNotIn(ID_TOKEN, self.stderr)

    def test_failed_final_sync_loses_nothing(self):
        self.sign_in_with_local_state()
        out = self.helper("sign-out", env={"BREVORA_FIRESTORE_BASE": "http://127.0.0.1:9"})
        self.assertTrue("[WARN] [SIGN_OUT] Final sync failed (non-blocking): " in self.stderr or
                        "[WARN] [SIGN_OUT] Final sync completed with errors: [" in self.stderr, self.stderr)
        # The failed run counts itself among the errors, which the reset keeps.
        self.assert_reset(out, kept={k: v for k, v in KEPT.items() if k != "sync_total_errors"})
        self.assertEqual(self.sign_out_copy(), sorted(TRIGGERS))
        # Not only the error stream: the user is told where the triggers are.
        toasts = json.loads(out["toasts"])
        self.assertTrue(toasts, "the user was not told")
        toast = toasts[-1]
        self.assertTrue(toast.startswith("Signed out, but the final sync could not run: "), toast)
        self.assertTrue(toast.endswith(" Your triggers are kept in a dated copy of the database in the config "
                                       "folder. [error]"), toast)

    def test_offline_sign_out_resets_and_says_the_final_sync_could_not_run(self):
        # An hour offline: the ID token has expired and nothing answers.
        self.sign_in_with_local_state(expires_in=-3600)
        offline = {"BREVORA_API_BASE": "http://127.0.0.1:9", "BREVORA_SECURE_TOKEN_BASE": "http://127.0.0.1:9",
                   "FIREBASE_API_KEY": "AIzaOfflineKey-0123456789"}
        # The tray's entry, which signs out rather than opening the sign-in window.
        out = self.helper("sign-in-out", env=offline)
        self.assert_reset(out)
        self.assertEqual(self.sign_out_copy(), sorted(TRIGGERS))
        self.assertEqual(json.loads(out["toasts"]),
                         ["Signed out, but the final sync could not run: the sign-in service could not be reached. "
                          "Your triggers are kept in a dated copy of the database in the config folder. [error]"])
        self.assertIn("[WARN] [SIGN_OUT] Final sync skipped: the sign-in service could not be reached", self.stderr)
        self.assertEqual(self.firestore.requests, [])

    def test_session_over_skips_the_final_sync_and_still_resets(self):
        self.sign_in_with_local_state(created_ago=2_592_000 + 100)
        out = self.helper("sign-out")
        self.assertEqual(json.loads(out["toasts"]),
                         ["Your session has expired after 30 days. Please sign in again. [plain]"])
        self.assertIn("Sign-out: User not authenticated, skipping final sync", self.stderr)
        self.assertEqual(self.firestore.requests, [])
        self.assertEqual(self.api.requests_to("POST", TRACK_USAGE), [])
        self.assert_reset(out)


if __name__ == "__main__":
    main()
