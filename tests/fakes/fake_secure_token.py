"""A fake of the Firebase secure-token endpoint on 127.0.0.1, on top of
fake_server.py.

POST /v1/token?key=KEY with the form grant_type=refresh_token and
refresh_token=... answers like the real service: a new ID token for a known
refresh token, or a refusal in its own error form

    400 {"error": {"code": 400, "message": "<CODE>", "status": "INVALID_ARGUMENT"}}

with the codes TOKEN_EXPIRED, USER_DISABLED, USER_NOT_FOUND,
INVALID_REFRESH_TOKEN, INVALID_GRANT_TYPE, MISSING_REFRESH_TOKEN and
PROJECT_NUMBER_MISMATCH. Every request is recorded.

    with FakeSecureToken(api_key="test-key") as token_service:
        token_service.add_refresh_token("rt-1", new_id_token="id-2")
        token_service.refuse("rt-2", "TOKEN_EXPIRED")
"""

import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_server import FakeServer, Reply  # noqa: E402

TOKEN_PATH = "/v1/token"

REFUSAL_CODES = ("TOKEN_EXPIRED", "USER_DISABLED", "USER_NOT_FOUND", "INVALID_REFRESH_TOKEN", "INVALID_GRANT_TYPE",
                 "MISSING_REFRESH_TOKEN", "PROJECT_NUMBER_MISMATCH")


def refusal(message, status=400, status_text="INVALID_ARGUMENT"):
    return Reply(status, {"error": {"code": status, "message": message, "status": status_text}})


class FakeSecureToken(FakeServer):
    def __init__(self, api_key="test-api-key", port=0):
        super().__init__(port=port)
        self.api_key = api_key
        self.grants = {}  # refresh token -> (new id token, expires_in text, returned refresh token)
        self.refusals = {}  # refresh token -> code
        self.route("POST", TOKEN_PATH, self._token)

    def add_refresh_token(self, refresh_token, new_id_token, expires_in="3600", returned_refresh_token=None):
        self.grants[refresh_token] = (new_id_token, expires_in, returned_refresh_token or refresh_token)

    def refuse(self, refresh_token, code):
        self.refusals[refresh_token] = code

    def _token(self, request):
        key = (request.query.get("key") or [None])[0]
        if key != self.api_key:
            return refusal("API key not valid. Please pass a valid API key.")
        form = urllib.parse.parse_qs(request.body.decode("ascii", errors="replace"), keep_blank_values=True)
        if form.get("grant_type", [None])[0] != "refresh_token":
            return refusal("INVALID_GRANT_TYPE")
        refresh_token = form.get("refresh_token", [""])[0]
        if not refresh_token:
            return refusal("MISSING_REFRESH_TOKEN")
        if refresh_token in self.refusals:
            return refusal(self.refusals[refresh_token])
        if refresh_token not in self.grants:
            return refusal("INVALID_REFRESH_TOKEN")
        id_token, expires_in, returned = self.grants[refresh_token]
        return Reply(200, {"access_token": id_token, "expires_in": expires_in, "token_type": "Bearer",
                           "refresh_token": returned, "id_token": id_token, "user_id": "uid-0001",
                           "project_id": "123456789"})
