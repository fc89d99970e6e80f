"""The account services against fakes of the maker's API and the secure-token
endpoint, under Wine: what each operation sends (method, path, headers, body,
byte for byte where it matters), how it reads every answer, what it stores,
deletes, shows and reports, and that no token appears in the clear.

Each operation runs in tests/auth_helper.exe, which prints "key: value" lines.
"""

import json
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_maker_api import GET_REFRESH_TOKEN, REGISTER_DEVICE, SSO, TRACK_USAGE, VALIDATE, VERIFY_DEVICE  # noqa: E402
from fake_secure_token import TOKEN_PATH  # noqa: E402
from fake_server import Reply  # noqa: E402
from account_support import start_account_fakes  # noqa: E402
from harness import TEST_BIN, BrevoraTestCase, main  # noqa: E402

HELPER = TEST_BIN / "auth_helper.exe"
API_KEY = "AIzaTestKey-0123456789"
NOW = 1_800_000_000

# Realistic fixture tokens: a JWT-shaped ID token and a long refresh token.
ID_TOKEN = "eyJhbGciOiJSUzI1NiIsImtpZCI6IjEifQ.eyJ1aWQiOiJ1c2VyLTAwMDEiLCJleHAiOjE4MDAwMDAwMDB9.c2lnbmF0dXJlLWZvci10ZXN0cw"
NEW_ID_TOKEN = "eyJhbGciOiJSUzI1NiIsImtpZCI6IjIifQ.eyJ1aWQiOiJ1c2VyLTAwMDEiLCJuZXciOnRydWV9.bmV3LXNpZ25hdHVyZS1mb3ItdGVzdHM"
REFRESH_TOKEN = "AMf-vBz" + "Q7xK2pLm9RtY4wNc8HbVj3FsGd6Ae1Uo5Ik0Pq" * 4
FETCHED_REFRESH_TOKEN = "AMf-vBf" + "Zr8Tn2Wq6Ey1Ux4Oi9Pa3Sd7Fg5Hj0Kl" * 6

USER_AGENT = "Brevora/1.0.72 (Windows Desktop App)"


def parse_lines(text):
    values = {}
    for line in text.splitlines():
        key, sep, value = line.partition(": ")
        if sep:
            values[key] = value
    return values


def closed_port_url():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:%d" % s.getsockname()[1]


class AccountCase(BrevoraTestCase):
    def setUp(self):
        super().setUp()
        self.env = start_account_fakes(self, API_KEY)
        self.stderr = b""

    def helper(self, *args, now=NOW, debug=False, env=None):
        flags = (["--now", str(now)] if now is not None else []) + (["--debug"] if debug else [])
        run_env = dict(self.env)
        run_env.update(env or {})
        result = self.profile.run(*flags, *args, exe=HELPER, env=run_env, timeout=120)
        self.stderr += result.stderr
        self.assertEqual(result.returncode, 0, result.stderr)
        return parse_lines(result.stdout.decode("utf-8"))

    def store(self, id_token=ID_TOKEN, refresh_token=REFRESH_TOKEN, expires_at=NOW + 3600, created_at=NOW - 86400,
              uid="user-0001", email="user@example.com"):
        out = self.helper("store", id_token, refresh_token, email, uid, str(expires_at), str(created_at))
        self.assertEqual(out.get("ok"), "stored", out)

    def stored(self, out):
        return None if out["stored"] == "none" else json.loads(out["stored"])

    def assert_api_conventions(self, request, method, path, token=ID_TOKEN):
        self.assertEqual(request.method, method)
        self.assertEqual(request.path, path)
        names = [name.lower() for name in request.header_names()]
        if token is not None:
            self.assertEqual(request.header("Authorization"), "Bearer " + token)
            self.assertLess(names.index("authorization"), names.index("content-type"))
        self.assertEqual(request.header("Content-Type"), "application/json")
        self.assertEqual(request.header("Origin"), self.api.url)
        self.assertEqual(request.header("Referer"), self.api.url + "/")
        self.assertEqual(request.header("User-Agent"), USER_AGENT)


class TokenValidation(AccountCase):
    USER = {"uid": "user-0001", "email": "user@example.com", "email_verified": True,
            "expires_at": "2027-01-15T08:00:00Z", "request_id": "req-9"}

    def test_every_verdict(self):
        cases = [
            (Reply(200, {"success": True, "data": self.USER}), {"verdict": "Valid"}),
            (Reply(401, {"code": "X", "details": {"code": "TOKEN_REVOKED"}}), {"verdict": "Revoked"}),
            (Reply(401, {"code": "TOKEN_EXPIRED", "details": {"reason": "old"}}), {"verdict": "Expired"}),
            (Reply(401, {"details": {"code": "INVALID_TOKEN"}}), {"verdict": "Invalid"}),
            (Reply(401, {"code": "USER_DISABLED"}), {"verdict": "UserDisabled"}),
            (Reply(401, {"code": "token_revoked"}), {"verdict": "ApiError", "text": "Unknown error (token_revoked)"}),
            (Reply(401, {"code": "NOPE", "message": "Try later"}), {"verdict": "ApiError", "text": "Try later (NOPE)"}),
            (Reply(401, "denied"), {"verdict": "ApiError", "text": "Unauthorized: denied"}),
            (Reply(503, "<html>down</html>"), {"verdict": "ApiError", "text": "Authentication service unavailable"}),
            (Reply(500, "oops"), {"verdict": "ApiError", "text": "Validation failed: oops"}),
            (Reply(200, {"success": True}), {"message": "Missing 'data' field in validation response"}),
            (Reply(200, "not json"), {"message": "Failed to parse validation response as JSON"}),
        ]
        for reply, expected in cases:
            with self.subTest(status=reply.status, body=reply.body):
                self.api.clear()
                self.api.route("POST", VALIDATE, reply)
                out = self.helper("validate", ID_TOKEN)
                for key, value in expected.items():
                    self.assertEqual(out.get(key), value, out)
                request, = self.api.requests_to("POST", VALIDATE)
                self.assert_api_conventions(request, "POST", VALIDATE)
                self.assertEqual(request.body, b"")
                if expected.get("verdict") == "Valid":
                    self.assertEqual(json.loads(out["user"]), self.USER)

    def test_user_record_refusals_and_the_user_variant(self):
        missing_uid = {"success": True, "data": {"email": None, "expires_at": "2027-01-15T08:00:00Z"}}
        self.api.route("POST", VALIDATE, Reply(200, missing_uid))
        out = self.helper("validate", ID_TOKEN)
        self.assertTrue(out["message"].startswith("Failed to parse user info from validation response. Data: {"), out)

        twice = '{"success":true,"data":{"uid":"a","uid":"b","expires_at":"2027-01-15T08:00:00Z"}}'
        self.api.route("POST", VALIDATE, Reply(200, twice, headers=[("Content-Type", "application/json")]))
        self.assertTrue(self.helper("validate", ID_TOKEN)["message"].startswith("Failed to parse user info"))

        no_flag = {"success": True, "data": {"uid": "u-2", "expires_at": "2027-01-15T08:00:00Z"}}
        self.api.route("POST", VALIDATE, Reply(200, no_flag))
        user = json.loads(self.helper("validate-user", ID_TOKEN)["user"])
        self.assertEqual(user, {"uid": "u-2", "email": None, "email_verified": False,
                                "expires_at": "2027-01-15T08:00:00Z", "request_id": None})

        for reply, message in [
            (Reply(500, "oops"), "Token validation failed with status 500 Internal Server Error: oops"),
            (Reply(401, {"message": "Revoked", "details": {"code": "TOKEN_REVOKED"}}),
             "Token validation failed: Revoked (code: TOKEN_REVOKED)"),
            (Reply(503, {"code": "DOWN"}), "Token validation failed: Unknown error (code: DOWN)"),
        ]:
            self.api.route("POST", VALIDATE, reply)
            self.assertEqual(self.helper("validate-user", ID_TOKEN)["message"], message)

    def test_no_network(self):
        down = {"BREVORA_API_BASE": closed_port_url()}
        self.assertEqual(self.helper("validate", ID_TOKEN, env=down)["message"], "Failed to send validation request")
        self.assertEqual(self.helper("validate-user", ID_TOKEN, env=down)["message"],
                         "Failed to send validation request")


class TokenRefresh(AccountCase):
    def grant(self, refresh_token=REFRESH_TOKEN, new_id_token=NEW_ID_TOKEN, expires_in="3600"):
        self.tokens.add_refresh_token(refresh_token, new_id_token, expires_in=expires_in)
        self.api.add_user(new_id_token, uid="user-0001", email="user@example.com")

    def test_success_sends_the_exact_form_and_keeps_the_session_start(self):
        odd_refresh = "rt/with+special=chars&more " + "x" * 60
        self.store(refresh_token=odd_refresh, created_at=NOW - 5000)
        self.grant(refresh_token=odd_refresh)
        out = self.helper("refresh", odd_refresh)
        renewed = json.loads(out["renewed"])
        self.assertEqual(renewed["id_token"], NEW_ID_TOKEN)
        self.assertEqual(renewed["refresh_token"], odd_refresh)
        self.assertEqual(renewed["expires_at"], NOW + 3600)
        self.assertEqual(renewed["last_refresh_at"], NOW)
        self.assertIsNone(renewed["last_validation_at"])
        self.assertEqual(renewed["created_at"], NOW - 5000)
        self.assertEqual(renewed["uid"], "user-0001")
        # The refresh itself stores nothing.
        self.assertEqual(self.stored(out)["id_token"], ID_TOKEN)

        request, = self.tokens.requests_to("POST", TOKEN_PATH)
        self.assertEqual(request.target, TOKEN_PATH + "?key=" + API_KEY)
        self.assertEqual(request.header("Content-Type"), "application/x-www-form-urlencoded")
        for absent in ("Authorization", "Origin", "Referer"):
            self.assertIsNone(request.header(absent))
        self.assertEqual(request.body, b"grant_type=refresh_token&refresh_token=rt%2Fwith%2Bspecial%3Dchars%26more+"
                         + b"x" * 60)
        validate, = self.api.requests_to("POST", VALIDATE)
        self.assertEqual(validate.header("Authorization"), "Bearer " + NEW_ID_TOKEN)

    def test_refusals(self):
        cases = [
            ("INVALID_REFRESH_TOKEN", None, "Refresh token is invalid or expired. User must re-authenticate."),
            ("invalid_refresh_token", None, "Refresh token is invalid or expired. User must re-authenticate."),
            ("PROJECT_NUMBER_MISMATCH", None, "Refresh token is invalid or expired. User must re-authenticate."),
            ("TOKEN_EXPIRED", None, "Refresh token is invalid or revoked. User must re-authenticate."),
            ("USER_DISABLED", None, "USER_DISABLED: User account is disabled. Please contact support."),
            ("INVALID_GRANT_TYPE", None,
             "Token refresh failed: INVALID_GRANT_TYPE (status: INVALID_ARGUMENT) (INVALID_GRANT_TYPE)"),
            ("MISSING_REFRESH_TOKEN", None,
             "Token refresh failed: MISSING_REFRESH_TOKEN (status: INVALID_ARGUMENT) (MISSING_REFRESH_TOKEN)"),
            (None, Reply(400, {"error": "invalid_grant", "error_description": "Bad grant"}),
             "Refresh token is invalid or expired. User must re-authenticate."),
            (None, Reply(403, "Forbidden: user_disabled"),
             "USER_DISABLED: User account is disabled. Please contact support."),
            (None, Reply(400, {"error": {}}), "Token refresh failed: UNKNOWN_ERROR (status: UNKNOWN) (UNKNOWN_ERROR)"),
            (None, Reply(502, "bad gateway"), "Token refresh failed with status 502 Bad Gateway: bad gateway"),
        ]
        self.store()
        for code, reply, message in cases:
            with self.subTest(code=code, reply=reply and reply.body):
                if reply:
                    self.tokens.route("POST", TOKEN_PATH, reply)
                else:
                    self.tokens.route("POST", TOKEN_PATH, self.tokens._token)
                    self.tokens.refuse(REFRESH_TOKEN, code)
                out = self.helper("refresh", REFRESH_TOKEN)
                self.assertEqual(out["message"], message)
                self.assertIsNotNone(self.stored(out), "only USER_NOT_FOUND deletes the record")
                self.assertEqual(out["toast"], "none")

    def test_user_not_found_signs_out_at_once(self):
        self.store()
        self.tokens.refuse(REFRESH_TOKEN, "USER_NOT_FOUND")
        out = self.helper("refresh", REFRESH_TOKEN)
        self.assertEqual(out["message"],
                         "Refresh token is invalid or corrupted (USER_NOT_FOUND). User must re-authenticate.")
        self.assertIsNone(self.stored(out))
        self.assertEqual(out["menu_rebuild"], "true")
        self.assertEqual(out["toast"], "Your session token is invalid. Please sign in again. [plain]")

    def test_nothing_is_sent_without_a_token_or_a_key(self):
        self.assertEqual(self.helper("refresh", "")["message"], "Refresh token is empty")
        for key in ("YOUR_FIREBASE_API_KEY_HERE", ""):
            out = self.helper("refresh", REFRESH_TOKEN, env={"FIREBASE_API_KEY": key})
            self.assertEqual(out["message"], "Firebase API key not configured")
        self.assertEqual(self.tokens.requests, [])

    def test_renewed_token_refused_by_the_maker_api(self):
        self.store()
        self.tokens.add_refresh_token(REFRESH_TOKEN, NEW_ID_TOKEN)
        self.api.add_user(NEW_ID_TOKEN, verdict="TOKEN_REVOKED")
        out = self.helper("refresh", REFRESH_TOKEN)
        self.assertEqual(out["message"], "Token validation failed: Token refused (code: TOKEN_REVOKED)")
        self.assertEqual(self.stored(out)["id_token"], ID_TOKEN)

    def test_unusual_lengths_are_warned_about_and_still_sent(self):
        for token in ("r" * 40, "r" * 600):
            self.grant(refresh_token=token)
            self.helper("refresh", token, debug=True)
        self.assertIn(b"Refresh token has unusual length (40 chars)", self.stderr)
        self.assertIn(b"Refresh token has unusual length (600 chars)", self.stderr)
        self.assertEqual(len(self.tokens.requests_to("POST", TOKEN_PATH)), 2)


class EnsureValidToken(AccountCase):
    def setUp(self):
        super().setUp()
        self.tokens.add_refresh_token(REFRESH_TOKEN, NEW_ID_TOKEN)
        self.api.add_user(NEW_ID_TOKEN)

    def test_300_second_boundary(self):
        self.store(expires_at=NOW + 300)
        out = self.helper("ensure")
        self.assertEqual(json.loads(out["token"])["id_token"], ID_TOKEN)
        self.assertEqual(self.tokens.requests, [])

        self.store(expires_at=NOW + 299)
        out = self.helper("ensure")
        self.assertEqual(json.loads(out["token"])["id_token"], NEW_ID_TOKEN)
        self.assertEqual(self.stored(out)["id_token"], NEW_ID_TOKEN)
        self.assertEqual(self.stored(out)["expires_at"], NOW + 3600)
        self.assertEqual(len(self.tokens.requests_to("POST", TOKEN_PATH)), 1)

    def test_30_day_boundary(self):
        self.store(expires_at=NOW + 3600, created_at=NOW - 2_592_000)
        self.assertIn("token", self.helper("ensure"))

        self.store(expires_at=NOW + 3600, created_at=NOW - 2_592_001)
        out = self.helper("ensure")
        self.assertEqual(out["message"], "Session expired after 30 days. Please sign in again.")
        self.assertIsNone(self.stored(out))
        self.assertEqual(out["menu_rebuild"], "true")
        self.assertEqual(out["toast"], "none")
        self.assertEqual(self.tokens.requests, [])

    def test_failures_that_keep_and_that_end_the_session(self):
        self.store(expires_at=NOW + 10, refresh_token="")
        out = self.helper("ensure")
        self.assertEqual(out["message"], "Token is expiring but no refresh token available. User must re-authenticate.")
        self.assertIsNotNone(self.stored(out))
        self.assertEqual(out["toast"], "none")

        self.store(expires_at=NOW - 10)
        out = self.helper("ensure", env={"BREVORA_SECURE_TOKEN_BASE": closed_port_url()})
        self.assertEqual(out["message"], "Failed to send token refresh request")
        self.assertEqual(self.stored(out)["id_token"], ID_TOKEN)

        self.tokens.route("POST", TOKEN_PATH, Reply(503, "try later"))
        out = self.helper("ensure")
        self.assertEqual(out["message"], "Token refresh failed with status 503 Service Unavailable: try later")
        self.assertEqual(self.stored(out)["id_token"], ID_TOKEN)

        self.tokens.route("POST", TOKEN_PATH, self.tokens._token)
        self.tokens.refuse(REFRESH_TOKEN, "INVALID_REFRESH_TOKEN")
        out = self.helper("ensure")
        self.assertEqual(out["message"], "Refresh token is invalid or revoked. User must re-authenticate.")
        self.assertIsNone(self.stored(out))
        self.assertEqual(out["toast"], "Your session has expired. Please sign in again. [plain]")
        self.assertEqual(out["menu_rebuild"], "false")


class CheckTokenValidity(AccountCase):
    def usage_events(self):
        return [r.json() for r in self.api.requests_to("POST", TRACK_USAGE)]

    def check(self, **store):
        self.api.clear()
        self.store(**store)
        return self.helper("check")

    def test_first_validation_table(self):
        cases = [
            # verdict, result, record kept, rebuild, toast, forced_sign_out reason
            (None, "true", True, "false", "none", None),
            ("TOKEN_REVOKED", "false", False, "true", "Your session has been signed out. Please sign in again. [plain]",
             "revoked"),
            ("INVALID_TOKEN", "false", False, "true", "Your session is invalid. Please sign in again. [plain]",
             "invalid"),
            ("USER_DISABLED", "false", False, "true", "Your account has been disabled. Please contact support. [error]",
             None),
        ]
        for verdict, result, kept, rebuild, toast, reason in cases:
            with self.subTest(verdict=verdict):
                self.api.add_user(ID_TOKEN, verdict=verdict)
                out = self.check()
                self.assertEqual(out["result"], result, out)
                self.assertEqual(self.stored(out) is not None, kept)
                self.assertEqual(out["menu_rebuild"], rebuild)
                self.assertEqual(out["toast"], toast)
                events = self.usage_events()
                if reason:
                    self.assertEqual(events, [{"appId": "Brevora", "eventType": "forced_sign_out",
                                               "metadata": {"reason": reason}, "version": "1.0.72"}])
                    track, = self.api.requests_to("POST", TRACK_USAGE)
                    self.assert_api_conventions(track, "POST", TRACK_USAGE)
                else:
                    self.assertEqual(events, [])
                if verdict is None:
                    self.assertEqual(self.stored(out)["last_validation_at"], NOW)

    def test_undecided_answers_keep_the_user(self):
        for reply in (Reply(503, "down"), Reply(500, "oops"), Reply(401, {"code": "SOMETHING_ELSE"})):
            with self.subTest(status=reply.status):
                self.api.route("POST", VALIDATE, reply)
                out = self.check()
                self.assertEqual(out["result"], "true")
                self.assertEqual(self.stored(out)["id_token"], ID_TOKEN)
                self.assertIsNone(self.stored(out)["last_validation_at"])
                self.assertEqual(out["toast"], "none")

        self.store()
        out = self.helper("check", env={"BREVORA_API_BASE": closed_port_url()})
        self.assertEqual(out["message"], "Failed to send validation request")
        self.assertEqual(self.stored(out)["id_token"], ID_TOKEN)

    def test_expired_verdict_then_refresh(self):
        self.api.add_user(ID_TOKEN, verdict="TOKEN_EXPIRED")

        # A rejected refresh token signs out, reporting it.
        self.tokens.refuse(REFRESH_TOKEN, "INVALID_REFRESH_TOKEN")
        out = self.check()
        self.assertEqual(out["result"], "false")
        self.assertIsNone(self.stored(out))
        self.assertEqual(out["toast"], "Your session has expired. Please sign in again. [plain]")
        self.assertEqual([e["metadata"] for e in self.usage_events()], [{"reason": "refresh_token_invalid"}])

        # A disabled account signs out without an event.
        self.tokens.refuse(REFRESH_TOKEN, "USER_DISABLED")
        out = self.check()
        self.assertEqual(out["result"], "false")
        self.assertEqual(out["toast"], "Your account has been disabled. Please contact support. [error]")
        self.assertEqual(self.usage_events(), [])

        # A refresh that succeeds and validates stores the renewed record.
        del self.tokens.refusals[REFRESH_TOKEN]
        self.tokens.add_refresh_token(REFRESH_TOKEN, NEW_ID_TOKEN)
        self.api.add_user(NEW_ID_TOKEN)
        out = self.check()
        self.assertEqual(out["result"], "true")
        self.assertEqual(self.stored(out)["id_token"], NEW_ID_TOKEN)
        self.assertIsNone(self.stored(out)["last_validation_at"])

        # Renewed, but the second validation decides nothing: the renewed
        # record is kept and the user stays signed in.
        self.api.route("POST", VALIDATE, self.api._validate, self.api._validate, Reply(503, "down"))
        out = self.check()
        self.assertEqual(out["result"], "true")
        self.assertEqual(self.stored(out)["id_token"], NEW_ID_TOKEN)
        self.api.route("POST", VALIDATE, self.api._validate)

        # No refresh token: the toast asks to sign in again; the record stays
        # for the caller to remove.
        out = self.check(refresh_token="")
        self.assertEqual(out["result"], "false")
        self.assertIsNotNone(self.stored(out))
        self.assertEqual(out["toast"],
                         "Your session expired. Please sign in again to enable automatic token refresh. [plain]")

        # Offline while refreshing: kept, true.
        self.store()
        out = self.helper("check", env={"BREVORA_SECURE_TOKEN_BASE": closed_port_url()})
        self.assertEqual(out["result"], "true")
        self.assertEqual(self.stored(out)["id_token"], ID_TOKEN)

    def test_locally_expired_record_is_refreshed_first(self):
        # Offline: no validation is even tried, the user stays.
        self.api.add_user(ID_TOKEN)
        self.store(expires_at=NOW - 1)
        out = self.helper("check", env={"BREVORA_SECURE_TOKEN_BASE": closed_port_url()})
        self.assertEqual(out["result"], "true")
        self.assertEqual(self.stored(out)["id_token"], ID_TOKEN)
        self.assertEqual(self.api.requests_to("POST", VALIDATE), [])

        # A rejected refresh token ends it without toast or event.
        self.tokens.refuse(REFRESH_TOKEN, "TOKEN_EXPIRED")
        out = self.check(expires_at=NOW - 1)
        self.assertEqual(out["result"], "false")
        self.assertIsNone(self.stored(out))
        self.assertEqual(out["toast"], "none")
        self.assertEqual(out["menu_rebuild"], "true")
        self.assertEqual(self.usage_events(), [])

        # A disabled account is neither: validation goes on with the old token.
        self.tokens.refuse(REFRESH_TOKEN, "USER_DISABLED")
        out = self.check(expires_at=NOW - 1)
        self.assertEqual(len(self.api.requests_to("POST", VALIDATE)), 1)
        self.assertEqual(out["result"], "true")

        # Past 30 days the local refresh is skipped and the old token validated.
        self.tokens.clear()
        out = self.check(expires_at=NOW - 1, created_at=NOW - 2_592_001)
        self.assertEqual(self.tokens.requests, [])
        self.assertEqual(out["result"], "true")


class StartUpPasses(AccountCase):
    def test_expired_token_while_offline_stays(self):
        self.store(expires_at=NOW - 60)
        offline = {"BREVORA_SECURE_TOKEN_BASE": closed_port_url(), "BREVORA_API_BASE": closed_port_url()}
        out = self.helper("startup-passes", env=offline)
        self.assertEqual(self.stored(out)["id_token"], ID_TOKEN)
        self.assertEqual(self.stored(out)["refresh_token"], REFRESH_TOKEN)

        # A 5xx from the secure-token service decides nothing either.
        self.tokens.route("POST", TOKEN_PATH, Reply(503, "busy"))
        out = self.helper("startup-passes", env={"BREVORA_API_BASE": closed_port_url()})
        self.assertEqual(self.stored(out)["id_token"], ID_TOKEN)

    def test_rejected_refresh_token_is_removed(self):
        self.store(expires_at=NOW - 60)
        self.api.add_user(ID_TOKEN, verdict="TOKEN_EXPIRED")
        self.tokens.refuse(REFRESH_TOKEN, "INVALID_REFRESH_TOKEN")
        self.assertIsNone(self.stored(self.helper("startup-passes")))


class Devices(AccountCase):
    HW = "4C4C4544-0042-3510-8052-B4C04F564433"

    def test_verification_answers(self):
        self.api.add_user(ID_TOKEN)
        cases = [
            (Reply(200, {"registered": True, "registration_token": "t"}), {"registered": "true", "registration_token": "t"}),
            (Reply(200, {"data": {"registered": True}}), {"registered": "true", "registration_token": "none"}),
            (Reply(200, {"registered": "yes"}), {"registered": "false"}),
            (Reply(404, "nothing here"), {"failure": "NotFound"}),
            (Reply(404, {"message": "no"}), {"failure": "NotFound"}),
            (Reply(404, {"error": "device_deregistered"}), {"failure": "Deregistered"}),
            (Reply(500, "boom"), {"failure": "Failed", "text": "Verify failed with status 500 Internal Server Error"}),
        ]
        for reply, expected in cases:
            with self.subTest(status=reply.status, body=reply.body):
                self.api.clear()
                self.api.route("GET", VERIFY_DEVICE, reply)
                out = self.helper("verify", ID_TOKEN, self.HW)
                for key, value in expected.items():
                    self.assertEqual(out.get(key), value, out)
                request, = self.api.requests_to("GET", VERIFY_DEVICE)
                self.assert_api_conventions(request, "GET", VERIFY_DEVICE)
                self.assertEqual(request.target, VERIFY_DEVICE + "?hardware_id=" + self.HW)

        # Anything else in an identifier is percent-encoded.
        self.api.clear()
        self.helper("verify", ID_TOKEN, "AB CD&x=1/?")
        request, = self.api.requests_to("GET", VERIFY_DEVICE)
        self.assertEqual(request.target, VERIFY_DEVICE + "?hardware_id=AB%20CD%26x%3D1%2F%3F")

    def test_registration_bodies_are_byte_exact(self):
        self.api.add_user(ID_TOKEN)
        # Wine sets COMPUTERNAME itself; the body must carry whatever it is.
        hostname = self.profile.run("/c", "echo %COMPUTERNAME%", exe="cmd").stdout.decode().strip()
        self.assertTrue(hostname)
        out = self.helper("register", ID_TOKEN, self.HW, "1.0.72")
        self.assertEqual(out["device_id"], "dev-" + self.HW)
        self.assertEqual(out["registration_token"], "none")
        request, = self.api.requests_to("POST", REGISTER_DEVICE)
        self.assert_api_conventions(request, "POST", REGISTER_DEVICE)
        self.assertEqual(request.body, ('{"app_version":"1.0.72","cloud_sync_enabled":true,"enabled":true,'
                                        '"hardware_id":"' + self.HW + '","hostname":"' + hostname + '","show_popup":true}')
                         .encode())

        self.api.clear()
        self.helper("register", ID_TOKEN, self.HW, "1.0.72",
                    json.dumps({"enabled": False, "cloud_sync_enabled": True, "show_popup": False}))
        request, = self.api.requests_to("POST", REGISTER_DEVICE)
        self.assertEqual(request.body, ('{"app_version":"1.0.72","cloud_sync_enabled":true,"enabled":false,'
                                        '"hardware_id":"' + self.HW + '","show_popup":false}').encode())

    def test_registration_answers(self):
        self.api.add_user(ID_TOKEN)
        data = {"device_id": "d", "registered_at": "r", "last_seen": "l"}
        cases = [
            (Reply(200, {"success": False}), "Registration failed: Registration failed"),
            (Reply(200, {"success": "true", "data": data}), "Registration failed: Registration failed"),
            (Reply(200, {"success": True}), "Missing 'data' field in registration response"),
            (Reply(200, {"success": True, "data": {"device_id": "d", "registered_at": "r"}}),
             "Failed to parse device registration response"),
            (Reply(422, {"message": "Bad", "error": {"code": "E"}}), "Registration failed: Bad (code: UNKNOWN)"),
            (Reply(422, {"message": "Bad", "code": "X"}), "Registration failed: Bad (code: X)"),
            (Reply(502, "<html><body>Bad gateway</body></html>"),
             "Registration failed with status 502 Bad Gateway: <html><body>Bad gateway</body></html>"),
        ]
        for reply, message in cases:
            with self.subTest(body=reply.body):
                self.api.route("POST", REGISTER_DEVICE, reply)
                self.assertEqual(self.helper("register", ID_TOKEN, self.HW, "1.0.72")["message"], message)

        self.api.route("POST", REGISTER_DEVICE, Reply(200, {"success": True, "data": dict(data, registration_token=None)}))
        self.assertEqual(self.helper("register", ID_TOKEN, self.HW, "1.0.72")["device_id"], "d")


class UsageEventsAndRefreshTokenFetch(AccountCase):
    def test_events_go_in_the_background_with_their_metadata(self):
        # The service answers late: the caller has long returned by then.
        self.api.route("POST", TRACK_USAGE, Reply(200, {"success": True}, delay=3.0))
        for event, metadata, body in [
            ("sign_in", None, b'{"appId":"Brevora","eventType":"sign_in","version":"1.0.72"}'),
            ("shutdown", '{"uptime_seconds":12.25}',
             b'{"appId":"Brevora","eventType":"shutdown","metadata":{"uptime_seconds":12.25},"version":"1.0.72"}'),
        ]:
            self.api.clear()
            args = ["--now", str(NOW), "track", ID_TOKEN, event] + ([metadata] if metadata else [])
            process = subprocess.Popen(["wine", str(HELPER), *args], env=dict(self.profile.env, **self.env),
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                self.assertEqual(process.stdout.readline().strip(), b"returned: yes")
                request, = self.api.wait_for_requests(1, timeout=30, method="POST", path=TRACK_USAGE)
                self.assertEqual(request.body, body)
                self.assert_api_conventions(request, "POST", TRACK_USAGE)
            finally:
                process.communicate(b"\n", timeout=60)

    def test_offline_event_is_only_logged(self):
        out = self.helper("track", ID_TOKEN, "launch", debug=True, env={"BREVORA_API_BASE": closed_port_url()})
        self.assertEqual(out["returned"], "yes")
        self.assertIn(b"Usage tracking failed for event 'launch': Failed to send usage tracking request", self.stderr)

    def test_fetch_stores_the_answer(self):
        self.api.add_user(ID_TOKEN, refresh_token=FETCHED_REFRESH_TOKEN)
        self.store(refresh_token="", expires_at=NOW + 600)
        out = self.helper("acquire")
        self.assertEqual(out["ok"], "acquired")
        stored = self.stored(out)
        self.assertEqual(stored["refresh_token"], FETCHED_REFRESH_TOKEN)
        self.assertEqual(stored["expires_at"], NOW + 600)
        self.assertIsNone(stored["last_refresh_at"])
        request, = self.api.requests_to("POST", GET_REFRESH_TOKEN)
        self.assert_api_conventions(request, "POST", GET_REFRESH_TOKEN)
        self.assertEqual(request.body, b"")

        # A record with a refresh token, or an expired one, sends nothing.
        self.api.clear()
        self.assertEqual(self.helper("acquire")["ok"], "acquired")
        self.store(refresh_token="", expires_at=NOW)
        self.assertEqual(self.helper("acquire")["message"], "ID token is expired - cannot acquire refresh token")
        self.assertEqual(self.api.requests_to("POST", GET_REFRESH_TOKEN), [])

    def test_fetch_refusals(self):
        self.api.route("POST", GET_REFRESH_TOKEN, Reply(200, {"success": True, "refreshToken": FETCHED_REFRESH_TOKEN}))
        out = self.helper("fetch", ID_TOKEN, debug=True)
        self.assertTrue(out["message"].startswith("API response does not follow standard format. Expected "
                                                  "'data.refreshToken' (camelCase) field. Actual response structure: {"))
        self.assertNotIn(FETCHED_REFRESH_TOKEN, out["error"])
        self.api.route("POST", GET_REFRESH_TOKEN, Reply(200, {"success": False, "data": {"refreshToken": "short"}}))
        self.assertEqual(self.helper("fetch", ID_TOKEN)["refresh_token"], "short")
        self.api.route("POST", GET_REFRESH_TOKEN, Reply(401, "Unauthorized"))
        self.assertEqual(self.helper("fetch", ID_TOKEN)["message"], "API returned error: Unauthorized")


class SingleSignOn(AccountCase):
    def test_request_and_answers(self):
        self.api.add_user(ID_TOKEN)
        self.api.route("POST", SSO, Reply(200, {"success": True, "data": {"redirectUrl": "/dashboard?s=secret-session"}},
                                          headers=[("Set-Cookie", "sid=cookie-secret"), ("X-Trace", "t1")]))
        result = self.profile.run("--now", str(NOW), "sso", ID_TOKEN, "/dashboard/apps/brevora?tab=devices",
                                  exe=HELPER, env=self.env)
        out = parse_lines(result.stdout.decode())
        self.assertEqual(out["url"], self.api.url + "/dashboard?s=secret-session")
        request, = self.api.requests_to("POST", SSO)
        self.assert_api_conventions(request, "POST", SSO, token=None)
        self.assertIsNone(request.header("Authorization"))
        self.assertEqual(request.body, ('{"redirectTo":"/dashboard/apps/brevora?tab=devices","token":"' + ID_TOKEN +
                                        '"}').encode())
        self.assertIn(b"  Set-Cookie: ... (cookie)", result.stderr)
        self.assertIn(b'  X-Trace: "t1"', result.stderr)
        for secret in (b"cookie-secret", b"secret-session", ID_TOKEN.encode()):
            self.assertNotIn(secret, result.stderr)

        cases = [
            (Reply(200, {"success": True, "data": {"redirectUrl": "https://nolmark.works/d"}}), "url",
             "https://nolmark.works/d"),
            (Reply(200, {"success": True, "data": {"redirectUrl": "HTTPS://x"}}), "url", self.api.url + "HTTPS://x"),
            (Reply(200, {"success": False}), "message", "SSO failed: SSO failed (code: UNKNOWN, requestId: )"),
            (Reply(200, {"success": False, "message": "No", "details": {"code": "C"}, "meta": {"requestId": "r1"}}),
             "message", "SSO failed: No (code: C, requestId: r1)"),
            (Reply(200, {"success": "true"}), "message", "Missing 'success' field in SSO response"),
            (Reply(200, {"success": True}), "message", "SSO response missing 'data' field"),
            (Reply(200, {"success": True, "data": {}}), "message", "SSO response missing redirectUrl"),
            (Reply(401, {"success": False, "error": {"code": "INVALID_TOKEN"}}), "message", "SSO failed: SSO failed"),
            (Reply(500, "<html>err</html>"), "message", "SSO failed with status 500 Internal Server Error: <html>err</html>"),
        ]
        for reply, key, expected in cases:
            with self.subTest(body=reply.body):
                self.api.route("POST", SSO, reply)
                self.assertEqual(self.helper("sso", ID_TOKEN, "/dashboard").get(key), expected)


class NoTokensInTheClear(AccountCase):
    def test_requests_logs_stderr_and_the_database(self):
        self.tokens.add_refresh_token(REFRESH_TOKEN, NEW_ID_TOKEN)
        self.api.add_user(ID_TOKEN, verdict="TOKEN_EXPIRED", refresh_token=FETCHED_REFRESH_TOKEN)
        self.api.add_user(NEW_ID_TOKEN, refresh_token=FETCHED_REFRESH_TOKEN)
        self.store(expires_at=NOW + 3600)
        self.helper("check", debug=True)
        self.helper("validate-user", NEW_ID_TOKEN, debug=True)
        self.helper("fetch", NEW_ID_TOKEN, debug=True)
        self.helper("register", NEW_ID_TOKEN, "hw-1", "1.0.72", debug=True)
        self.helper("track", NEW_ID_TOKEN, "sign_in", debug=True)
        self.helper("refresh", REFRESH_TOKEN, debug=True)
        self.tokens.route("POST", TOKEN_PATH, Reply(400, {"error": {"message": "TOKEN_EXPIRED " + REFRESH_TOKEN}}))
        self.helper("refresh", REFRESH_TOKEN, debug=True)

        log = (self.profile.config_dir / "debug.log").read_bytes()
        database = self.profile.database.read_bytes()
        wal = self.profile.database.with_name("config.db-wal")
        if wal.exists():
            database += wal.read_bytes()
        for token in (ID_TOKEN, NEW_ID_TOKEN, REFRESH_TOKEN, FETCHED_REFRESH_TOKEN):
            for name, text in (("stderr", self.stderr), ("debug.log", log), ("config.db", database)):
                self.assertNotIn(token.encode(), text, name)
            for request in self.api.requests + self.tokens.requests:
                self.assertNotIn(token, request.target)
        self.assertIn(b"Bearer <token>", log)


if __name__ == "__main__":
    main()
