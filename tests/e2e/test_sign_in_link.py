"""brevora.exe started with a brev://auth link, as Windows starts it when the
browser sign-in ends: with a sign-in pending the link is validated with the
maker's API, the device registered and the record stored with sealed tokens; an error link leaves its message in
brevora_auth_error.txt; without a pending sign-in the link changes nothing."""

import json
import os
import stat
import sys
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_maker_api import REGISTER_DEVICE, TRACK_USAGE, VALIDATE, FakeMakerApi  # noqa: E402
from harness import TEST_BIN, BrevoraTestCase, main  # noqa: E402

HELPER = TEST_BIN / "auth_helper.exe"
ID_TOKEN = "eyJhbGciOiJSUzI1NiIsImtpZCI6IjMifQ.eyJ1aWQiOiJ1c2VyLTc3NyIsImxpbmsiOnRydWV9.bGluay1zaWduYXR1cmUtZm9yLXRlc3Rz"
REFRESH_TOKEN = "AMf-vBx" + "Lk3Jh5Gf7Ds9Aq1Wz2Xc4Vb6Nm8" * 6


def parse_lines(text):
    return dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)


class SignInLink(BrevoraTestCase):
    def setUp(self):
        super().setUp()
        self.api = FakeMakerApi().start()
        self.addCleanup(self.api.stop)
        self.api.add_user(ID_TOKEN, uid="user-777", email="link@example.com", expires_at="2031-05-01T10:00:00Z")
        self.env = {"BREVORA_API_BASE": self.api.url}

    def helper(self, *args):
        result = self.profile.run(*args, exe=HELPER, env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        return parse_lines(result.stdout.decode())

    def start_sign_in(self):
        self.assertEqual(self.helper("pending")["ok"], "pending")

    def run_link(self, link):
        result = self.profile.run(link, env=self.env, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def sign_in_link(self):
        return "brev://auth?" + urllib.parse.urlencode({"token": ID_TOKEN, "refresh_token": REFRESH_TOKEN})

    def test_pending_sign_in_is_completed(self):
        self.start_sign_in()
        result = self.run_link(self.sign_in_link())

        validate, = self.api.requests_to("POST", VALIDATE)
        self.assertEqual(validate.header("Authorization"), "Bearer " + ID_TOKEN)
        register, = self.api.requests_to("POST", REGISTER_DEVICE)
        self.assertEqual(register.header("Authorization"), "Bearer " + ID_TOKEN)
        self.assertEqual(register.json()["app_version"], "1.0.72")
        # The sign-in window reports "sign_in"; a link taken by the running
        # program does not.
        self.assertEqual(self.api.requests_to("POST", TRACK_USAGE), [])

        stored = json.loads(self.helper("state")["stored"])
        self.assertEqual(stored["id_token"], ID_TOKEN)
        self.assertEqual(stored["refresh_token"], REFRESH_TOKEN)
        self.assertEqual(stored["uid"], "user-777")
        self.assertEqual(stored["email"], "link@example.com")
        self.assertEqual(stored["expires_at"], 1935396000)

        row, = self.profile.query("SELECT * FROM auth_tokens")
        for token in (ID_TOKEN, REFRESH_TOKEN):
            self.assertNotIn(token, " ".join(str(v) for v in row))
            self.assertNotIn(token.encode(), result.stderr)
        self.assertIn(b"  - token: (length: %d)" % len(ID_TOKEN), result.stderr)
        # The pending sign-in is used up: the same link a second time is refused.
        self.assertNotIn("sign_in_started_at", self.profile.settings())

    def test_an_upper_case_scheme_is_the_programs_own_link(self):
        self.start_sign_in()
        link = "BREV://auth?" + urllib.parse.urlencode({"token": ID_TOKEN, "refresh_token": REFRESH_TOKEN})
        result = self.run_link(link)
        state = self.helper("state")["stored"]
        self.assertNotEqual(state, "none", result.stderr)
        stored = json.loads(state)
        self.assertEqual((stored["id_token"], stored["uid"]), (ID_TOKEN, "user-777"))
        for token in (ID_TOKEN, REFRESH_TOKEN):
            self.assertNotIn(token.encode(), result.stderr)

    def test_a_refused_link_is_never_printed_with_its_query(self):
        query = urllib.parse.urlencode({"token": ID_TOKEN, "refresh_token": REFRESH_TOKEN})
        cases = [  # link, what stderr says instead
            ("brevx://auth?" + query, b"Unknown argument: brevx://auth?..."),
            ("https://example.com/auth?" + query, b"Unknown argument: https://example.com/auth?..."),
            ("BREV://auth?" + query, b"Sign-in link refused"),  # ours, but no sign-in was started
        ]
        for link, said in cases:
            result = self.run_link(link)
            self.assertIn(said, result.stderr, link)
            for token in (ID_TOKEN, REFRESH_TOKEN):
                self.assertNotIn(token.encode(), result.stderr, link)
        self.assertEqual(self.api.requests, [])
        self.assertEqual(self.helper("state")["stored"], "none")

    def test_error_link_leaves_its_message(self):
        self.start_sign_in()
        result = self.run_link("brev://auth?error_code=access_denied&error_message=Access+denied%21")
        error_file = self.profile.temp_dir / "brevora_auth_error.txt"
        self.assertEqual(error_file.read_bytes(), b"Access denied!")
        # Wine turns the file's access rules into its Unix mode: a file open
        # to everyone would be readable by other users (0644 by default).
        self.assertEqual(stat.S_IMODE(os.stat(error_file).st_mode) & 0o007, 0, "readable by others")
        self.assertIn(b"Authentication error: Access denied!", result.stderr)
        self.assertEqual(self.api.requests, [])

    def test_link_without_a_pending_sign_in_changes_nothing(self):
        for link in (self.sign_in_link(), "brev://auth?error_code=x&error_message=forged"):
            result = self.run_link(link)
            self.assertIn(b"Sign-in link refused", result.stderr)
        self.assertEqual(self.api.requests, [])
        self.assertFalse((self.profile.temp_dir / "brevora_auth_error.txt").exists())
        self.assertEqual(self.helper("state")["stored"], "none")

    def test_expired_pending_sign_in_is_refused(self):
        # Recorded eleven minutes before the run.
        import time
        self.helper("--now", str(int(time.time()) - 660), "pending")
        result = self.run_link(self.sign_in_link())
        self.assertIn(b"Sign-in link refused", result.stderr)
        self.assertEqual(self.api.requests, [])


if __name__ == "__main__":
    main()
