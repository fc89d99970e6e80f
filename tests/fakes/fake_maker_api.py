"""A fake of the maker's web API on 127.0.0.1, on top of fake_server.py.

It answers the account requests of the program the way the real service
does: token validation, the refresh-token fetch, device verification and
registration, usage events and single sign-on. Users are known by their ID
token; devices by their hardware identifier once registered. Every request is
recorded (method, path, headers, body), and any route can be scripted with
`route()` to give other answers.

    with FakeMakerApi() as api:
        api.add_user("id-token-1", uid="uid-1", email="a@example.com", refresh_token="rt-1")
        ... run the program with BREVORA_API_BASE=api.url ...
        validate, = api.requests_to("POST", VALIDATE)
"""

import datetime
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_server import FakeServer, Reply  # noqa: E402

VALIDATE = "/api/v1/auth/tokens/validate"
GET_REFRESH_TOKEN = "/api/v1/auth/get-refresh-token"
VERIFY_DEVICE = "/api/v1/apps/Brevora/devices/verify"
REGISTER_DEVICE = "/api/v1/apps/Brevora/register"
TRACK_USAGE = "/api/v1/apps/track-usage"
SSO = "/api/v1/auth/sso"


def rfc3339(unix_seconds):
    return datetime.datetime.fromtimestamp(unix_seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def api_error(status, code, message, nested=True):
    """The service's error envelope; the code inside `details` by default."""
    body = {"success": False, "message": message, "requestId": "req-err"}
    if nested:
        body["details"] = {"code": code}
    else:
        body["code"] = code
    return Reply(status, body)


class FakeMakerApi(FakeServer):
    def __init__(self, port=0):
        super().__init__(port=port)
        self.users = {}  # id token -> user record
        self.devices = {}  # hardware id -> registration body
        self.deregistered = set()
        # The address single sign-on answers: a callable of the requested
        # path, or None for this server's own address followed by the path.
        self.sso_redirect = None
        self._held = []  # [(event, at most seconds)] for the next validations
        self.answered_late = []  # when each held validation was answered
        self.route("POST", VALIDATE, self._validate)
        self.route("POST", GET_REFRESH_TOKEN, self._get_refresh_token)
        self.route("GET", VERIFY_DEVICE, self._verify)
        self.route("POST", REGISTER_DEVICE, self._register)
        self.route("POST", TRACK_USAGE, lambda request: Reply(200, {"success": True, "data": {"tracked": True}}))
        self.route("POST", SSO, self._sso)

    # ------------------------------------------------------------------ users

    def add_user(self, id_token, uid="uid-0001", email="user@example.com", expires_at=None, refresh_token=None,
                 email_verified=True, verdict=None):
        """`verdict` makes validation refuse the token: TOKEN_REVOKED,
        TOKEN_EXPIRED, INVALID_TOKEN or USER_DISABLED."""
        self.users[id_token] = {
            "uid": uid, "email": email, "email_verified": email_verified,
            "expires_at": expires_at or rfc3339(int(time.time()) + 3600),
            "refresh_token": refresh_token, "verdict": verdict,
        }

    @staticmethod
    def bearer(request):
        value = request.header("Authorization") or ""
        return value[len("Bearer "):] if value.startswith("Bearer ") else None

    def hold_next_validation(self, at_most=90.0):
        """The next token validation is answered only once `set` is called
        on the event this gives (or after `at_most` seconds, inside the
        program's 120 s deadline): a late answer. `answered_late` then holds
        the time.time() at which it was answered."""
        import threading
        released = threading.Event()
        self._held.append((released, at_most))
        return released

    def _validate(self, request):
        if self._held:
            released, at_most = self._held.pop(0)
            released.wait(at_most)
            self.answered_late.append(time.time())
        user = self.users.get(self.bearer(request))
        if user is None:
            return api_error(401, "INVALID_TOKEN", "Invalid ID token")
        if user["verdict"]:
            return api_error(401, user["verdict"], "Token refused")
        return Reply(200, {"success": True, "data": {
            "uid": user["uid"], "email": user["email"], "email_verified": user["email_verified"],
            "expires_at": user["expires_at"], "request_id": "req-1"}, "meta": {"requestId": "req-1"}})

    def _get_refresh_token(self, request):
        user = self.users.get(self.bearer(request))
        if user is None or user["verdict"]:
            return Reply(401, "Unauthorized")
        if user["refresh_token"] is None:
            return api_error(404, "NO_REFRESH_TOKEN", "No refresh token for this user")
        return Reply(200, {"success": True, "data": {"refreshToken": user["refresh_token"]},
                           "meta": {"requestId": "req-2"}})

    # ---------------------------------------------------------------- devices

    def _verify(self, request):
        if self.bearer(request) not in self.users:
            return api_error(401, "INVALID_TOKEN", "Invalid ID token")
        hardware_id = (request.query.get("hardware_id") or [""])[0]
        if hardware_id in self.deregistered:
            return Reply(404, {"error": "device_deregistered", "message": "Device was removed"})
        if hardware_id not in self.devices:
            return Reply(404, {"error": "device_not_found"})
        return Reply(200, {"success": True, "data": {"registered": True, "registration_token": "reg-" + hardware_id}})

    def _register(self, request):
        if self.bearer(request) not in self.users:
            return api_error(401, "INVALID_TOKEN", "Invalid ID token")
        try:
            body = request.json()
        except ValueError:
            return api_error(400, "BAD_REQUEST", "Body is not JSON")
        hardware_id = body.get("hardware_id")
        if not hardware_id:
            return api_error(422, "VALIDATION_ERROR", "hardware_id is required")
        self.devices[hardware_id] = body
        self.deregistered.discard(hardware_id)
        return Reply(200, {"success": True, "data": {
            "device_id": "dev-" + hardware_id, "registered_at": "2025-01-01T00:00:00Z",
            "last_seen": "2025-01-01T00:00:00Z", "registration_token": None}})

    # -------------------------------------------------------- single sign-on

    def _sso(self, request):
        try:
            body = request.json()
        except ValueError:
            return Reply(400, {"success": False, "message": "Body is not JSON"})
        if body.get("token") not in self.users:
            return Reply(401, {"success": False, "error": {"code": "INVALID_TOKEN"}})
        path = body.get("redirectTo", "/")
        address = self.sso_redirect(path) if self.sso_redirect else self.url + path
        return Reply(200, {"success": True, "data": {"redirectUrl": address, "sessionToken": "sso-session-secret"},
                           "meta": {"requestId": "req-sso"}})
