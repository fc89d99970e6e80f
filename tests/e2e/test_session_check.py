"""The session check that runs before every account command, under Wine
against the fakes of the maker's API and the secure-token endpoint, with
the account clock fixed: which stored records count as signed in, which are
renewed, which are removed, and what the user is told."""

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_secure_token import TOKEN_PATH, refusal  # noqa: E402
from fake_server import Reply  # noqa: E402
from account_support import start_account_fakes  # noqa: E402
from harness import TEST_BIN, BrevoraTestCase, main  # noqa: E402

HELPER = TEST_BIN / "session_helper.exe"
API_KEY = "AIzaSessionKey-0123456789"
NOW = 1_800_000_000
ID_TOKEN = "eyJhbGciOiJSUzI1NiJ9.eyJ1aWQiOiJ1c2VyLXNlc3Npb24ifQ.c2Vzc2lvbi1zaWduYXR1cmU"
NEW_ID_TOKEN = "eyJhbGciOiJSUzI1NiJ9.eyJ1aWQiOiJ1c2VyLXNlc3Npb24iLCJuIjoxfQ.cmVuZXdlZC1zaWduYXR1cmU"
REFRESH_TOKEN = "AMf-vBs" + "Hq3Lw8Zx1Cv5Bn7Mk2Jd4Fs6Ga9Pe0Ro" * 5
DAY = 86_400

EXPIRED_30_DAYS = "Your session has expired after 30 days. Please sign in again. [plain]"
EXPIRED = "Your session has expired. Please sign in again. [plain]"
DISABLED = "Your account has been disabled. Please contact support. [error]"
NO_REFRESH = "Your session has expired. Please sign in again to stay logged in across app restarts. [plain]"


def parse(text):
    lines = [line.partition(": ") for line in text.splitlines()]
    values = {}
    for key, sep, value in lines:
        if sep:
            values.setdefault(key, []).append(value)
    return values


class SessionCheck(BrevoraTestCase):
    def setUp(self):
        super().setUp()
        self.env = start_account_fakes(self, API_KEY)
        self.api.add_user(NEW_ID_TOKEN, uid="user-session", email="session@example.com",
                          expires_at="2027-01-15T08:00:00Z")

    def helper(self, *args, now=NOW, debug=False, env=None):
        flags = ["--now", str(now)] + (["--debug"] if debug else [])
        result = self.profile.run(*flags, *args, exe=HELPER, env={**self.env, **(env or {})}, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.stderr = result.stderr.decode("utf-8", errors="replace")
        return parse(result.stdout.decode("utf-8"))

    def store(self, expires_in, created_ago=DAY, refresh_token=REFRESH_TOKEN):
        out = self.helper("store", ID_TOKEN, refresh_token, "session@example.com", "user-session",
                          str(NOW + expires_in), str(NOW - created_ago))
        self.assertEqual(out["ok"], ["stored"])

    def check(self, *later_times, debug=False, env=None):
        self.tokens.clear()
        out = self.helper("session", *map(str, later_times), debug=debug, env=env)
        stored = out["stored"][0]
        self.session = out.get("session")
        return {"signed_in": out["signed_in"], "stored": None if stored == "none" else json.loads(stored),
                "toasts": json.loads(out["toasts"][0]), "rebuild": out["menu_rebuild"][0],
                "refreshes": len(self.tokens.requests_to("POST", TOKEN_PATH))}

    def test_nothing_stored(self):
        result = self.check(debug=True)
        self.assertEqual(result, {"signed_in": ["false"], "stored": None, "toasts": [], "rebuild": "unset",
                                  "refreshes": 0})
        self.assertEqual(self.stderr, "")

    def test_outcomes_by_the_record_times(self):
        # (expires in s, session age s, refresh answer, signed in, stored id token, toasts, refresh requests)
        cases = [
            (3600, 2_592_000, None, "true", ID_TOKEN, [], 0),
            (3600, 2_592_001, None, "false", None, [EXPIRED_30_DAYS], 0),
            (300, DAY, None, "true", ID_TOKEN, [], 0),
            (299, DAY, "grant", "true", NEW_ID_TOKEN, [], 1),
            (299, DAY, "INVALID_REFRESH_TOKEN", "true", ID_TOKEN, [], 1),
            (-90, DAY, "grant", "true", NEW_ID_TOKEN, [], 1),
            (-90, DAY, "INVALID_REFRESH_TOKEN", "false", None, [EXPIRED], 2),
            (-90, DAY, "USER_DISABLED", "false", None, [DISABLED], 2),
        ]
        for expires_in, age, answer, signed_in, stored_id, toasts, refreshes in cases:
            with self.subTest(expires_in=expires_in, age=age, answer=answer):
                self.tokens.grants.clear()
                self.tokens.refusals.clear()
                if answer == "grant":
                    self.tokens.add_refresh_token(REFRESH_TOKEN, NEW_ID_TOKEN)
                elif answer:
                    self.tokens.refuse(REFRESH_TOKEN, answer)
                self.store(expires_in, created_ago=age)
                result = self.check()
                self.assertEqual(result["signed_in"], [signed_in])
                self.assertEqual(result["stored"] and result["stored"]["id_token"], stored_id)
                self.assertEqual(result["toasts"], toasts)
                self.assertEqual(result["refreshes"], refreshes)
                self.assertEqual(result["rebuild"], "true" if stored_id is None else "false")
                if stored_id is not None:
                    # A renewal keeps the session's start.
                    self.assertEqual(result["stored"]["created_at"], NOW - age)

    def test_offline_or_a_5xx_keeps_the_sign_in_of_an_expired_token(self):
        # An hour offline is enough for the ID token to expire: then neither
        # a failed connection nor a server error may end the session.
        cases = [
            ("secure-token service out of reach", {"BREVORA_SECURE_TOKEN_BASE": "http://127.0.0.1:9"}, None),
            ("503 with a plain body", None, Reply(503, "<html>busy</html>")),
            ("500 in the service's error form", None, refusal("INTERNAL", 500, "INTERNAL")),
        ]
        for name, env, reply in cases:
            with self.subTest(name):
                if reply:
                    self.tokens.route("POST", TOKEN_PATH, reply)
                self.store(-3600)
                result = self.check(env=env)
                self.assertEqual(result["stored"] and result["stored"]["id_token"], ID_TOKEN)
                # The command that asked tells the user; the check itself says nothing.
                self.assertEqual(result["toasts"], [])
                self.assertEqual(result["rebuild"], "false")
                self.assertEqual((result["signed_in"], self.session), (["false"], ["unreachable"]))
        self.assertEqual(result["refreshes"], 2, "the early refresh and the expired token's own")

    def test_minutes_in_the_log_lines(self):
        self.tokens.refuse(REFRESH_TOKEN, "INVALID_REFRESH_TOKEN")
        self.store(-90)
        self.check(debug=True)
        self.assertIn("Token expiring soon (in -1 minutes), proactively refreshing...", self.stderr)
        self.assertIn("Failed to refresh expired token: ", self.stderr)
        self.store(299)
        self.check(debug=True)
        self.assertIn("Proactive token refresh failed (token still valid for 4 minutes): ", self.stderr)
        for secret in (ID_TOKEN, REFRESH_TOKEN):
            self.assertNotIn(secret, self.stderr)

    def test_expired_without_refresh_token_warns_only_near_the_first_time(self):
        self.store(-10, refresh_token="")
        # The same record met again 4 s and 5 s after the first time.
        result = self.check(NOW + 4, NOW + 5)
        self.assertEqual(result["signed_in"], ["false", "false", "false"])
        self.assertIsNone(result["stored"])
        self.assertEqual(result["toasts"], [NO_REFRESH, NO_REFRESH])
        self.assertEqual(result["refreshes"], 0)


if __name__ == "__main__":
    main()
