"""The account tray commands run as the dispatcher runs them, against the
fake maker API and the fake Firestore: the dashboard pages open the address
that single sign-on returns only when it is https on the maker's host (a
stand-in browser registered for https records what was opened), fall back
or give up as each page says, never write the signed-in address or a token
to the error stream or the debug log; and the cloud backup command's toasts."""

import json
import sys
from pathlib import Path
from urllib.parse import quote

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_firestore import FakeFirestore  # noqa: E402
from fake_maker_api import SSO, FakeMakerApi  # noqa: E402
from fake_server import Reply  # noqa: E402
from harness import TEST_BIN, BrevoraTestCase, main, windows_path  # noqa: E402

HELPER = TEST_BIN / "account_commands_helper.exe"
RECORDER = TEST_BIN / "url_recorder_helper.exe"
TOKEN = "test-id-token"
UID = "user-1"
SECRET = "sso-session-secret"

PAGES = [
    ("dashboard", "/dashboard"),
    ("backups", "/dashboard/apps/brevora?tab=backups"),
    ("devices", "/dashboard/apps/brevora?tab=devices"),
    ("triggers", "/dashboard/apps/brevora?tab=mappings"),
]
GIVE_UP_TOASTS = {
    "devices": "Failed to authenticate for device management. Please try again.",
    "triggers": "Failed to authenticate for cloud triggers. Please try again.",
}


class AccountCommands(BrevoraTestCase):
    # The toasts are recorded as their windows open.
    needs_display = True

    def setUp(self):
        super().setUp()
        self.api = FakeMakerApi().start()
        self.addCleanup(self.api.stop)
        self.api.add_user(TOKEN, uid=UID)
        self.port = int(self.api.url.rsplit(":", 1)[1])
        self.firestore = FakeFirestore(tokens=(TOKEN,))
        self.firestore.__enter__()
        self.addCleanup(self.firestore.__exit__, None, None, None)
        # The direct pages of the fake's web address are plain http on loopback.
        self.profile.use_browser(RECORDER)
        self.log = self.profile.root / "urls.txt"
        self.env = {"BREVORA_API_BASE": self.api.url, "BREVORA_FIRESTORE_BASE": self.firestore.base,
                    "BREVORA_URL_LOG": windows_path(self.log)}

    def sign_in(self, seconds=3600):
        result = self.profile.run("signin", TOKEN, UID, str(seconds), exe=HELPER, env=self.env, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(json.loads(result.stdout.decode().splitlines()[-1])["ok"], result.stdout)

    def command(self, *args, env=None):
        run_env = dict(self.env)
        run_env.update(env or {})
        result = self.profile.run(*args, exe=HELPER, env=run_env, timeout=180)
        self.assertEqual(result.returncode, 0, result.stderr)
        out = json.loads(result.stdout.decode("utf-8").splitlines()[-1])
        self.assertFalse(out["returned"])
        self.stderr = result.stderr.decode(errors="replace")
        return [(t["message"], t["error"]) for t in out["toasts"]]

    def opened(self):
        addresses = self.log.read_text().split() if self.log.exists() else []
        self.log.unlink(missing_ok=True)
        return addresses

    def debug_log(self):
        path = self.profile.config_dir / "debug.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def direct(self, path):
        return self.api.url + path

    def signed_in_address(self, path):
        return "https://127.0.0.1:%d/auth/landing?session=%s&next=%s" % (self.port, SECRET, quote(path, safe=""))

    # ------------------------------------------------------------ dashboards

    def test_signed_in_pages_open_exactly_the_address_single_sign_on_returns(self):
        self.sign_in()
        self.api.sso_redirect = self.signed_in_address
        for name, path in PAGES:
            with self.subTest(page=name):
                self.api.clear()
                self.assertEqual(self.command("--debug", name), [])
                self.assertEqual(self.opened(), [self.signed_in_address(path)])
                request, = self.api.requests_to("POST", SSO)
                self.assertEqual(request.json(), {"token": TOKEN, "redirectTo": path})
                for text in (self.stderr, self.debug_log()):
                    self.assertNotIn(SECRET, text)
                    self.assertNotIn(TOKEN, text)
                self.assertIn("SSO successful, redirect URL from server: https://127.0.0.1:%d/auth/landing\n"
                              % self.port, self.stderr)

    def test_addresses_that_are_not_https_on_the_maker_host_are_refused(self):
        self.sign_in()
        refused = [
            "https://evil.example/auth/landing?session=" + SECRET,
            "http://127.0.0.1:%d/auth/landing?session=%s" % (self.port, SECRET),
            "https://127.0.0.1.evil.example/landing?session=" + SECRET,
            "https://127.0.0.1@evil.example/landing?session=" + SECRET,
            "https://evil.example\\@127.0.0.1/landing?session=" + SECRET,
            "file:///C:/windows/win.ini?session=" + SECRET,
        ]
        for address in refused:
            with self.subTest(address=address):
                self.api.sso_redirect = lambda path, address=address: address
                toasts = self.command("dashboard")
                # The dashboard falls back to its direct page.
                self.assertEqual(self.opened(), [self.direct("/dashboard")])
                self.assertEqual(toasts, [("The signed-in address is not an https address on 127.0.0.1", True)])
                self.assertNotIn(SECRET, self.stderr)
        self.api.sso_redirect = lambda path: refused[0]
        for name, toast in GIVE_UP_TOASTS.items():
            with self.subTest(page=name):
                # These pages give up instead: no browser at all.
                self.assertEqual(self.command(name), [(toast, True)])
                self.assertEqual(self.opened(), [])
                self.assertNotIn(SECRET, self.stderr)
        self.assertEqual(self.command("backups"),
                         [("The signed-in address is not an https address on 127.0.0.1", True)])
        self.assertEqual(self.opened(), [self.direct("/dashboard/apps/brevora?tab=backups")])

    def test_a_failed_sign_on_falls_back_or_gives_up_by_page(self):
        self.sign_in()
        self.api.route("POST", SSO, Reply(500, "<html>down</html>"))
        for name, path in PAGES:
            with self.subTest(page=name):
                toasts = self.command(name)
                if name in GIVE_UP_TOASTS:
                    self.assertEqual((toasts, self.opened()), ([(GIVE_UP_TOASTS[name], True)], []))
                    self.assertIn("SSO failed with status 500 Internal Server Error", self.stderr)
                else:
                    self.assertEqual((toasts, self.opened()), ([], [self.direct(path)]))
                    self.assertIn("[WARNING] SSO failed, falling back to direct", self.stderr)

    def test_signed_out_every_page_opens_its_direct_address(self):
        for name, path in PAGES:
            with self.subTest(page=name):
                self.assertEqual(self.command(name), [])
                self.assertEqual(self.opened(), [self.direct(path)])
        self.assertEqual(self.api.requests_to("POST", SSO), [])

    def test_a_launcher_that_fails_is_reported_without_the_address(self):
        self.sign_in()
        self.api.sso_redirect = self.signed_in_address
        # Unable to write its log, the stand-in browser ends with exit code 1.
        broken = {"BREVORA_URL_LOG": windows_path(self.profile.root / "no-such-folder" / "urls.txt")}
        toasts = self.command("dashboard", env=broken)
        self.assertEqual(toasts, [("Failed to open dashboard: The browser launcher failed with exit code 1", True)])
        self.assertIn("[ERROR] Failed to open SSO redirect URL: The browser launcher failed with exit code 1",
                      self.stderr)
        self.assertNotIn(SECRET, self.stderr)
        toasts = self.command("devices", env=broken)
        self.assertEqual(toasts, [("Failed to open device management page in browser.", True)])
        self.assertIn("[ERROR] Failed to open device management URL: The browser launcher failed with exit code 1",
                      self.stderr)

    # ------------------------------------------------------------ backup

    def test_backup_asks_to_sign_in_when_signed_out(self):
        self.assertEqual(self.command("backup"), [("Please sign in to backup triggers to cloud.", False)])
        self.assertEqual(self.firestore.requests, [])

    def test_backup_to_cloud_announces_its_start_and_its_end(self):
        self.sign_in()
        toasts = self.command("backup")
        self.assertEqual(toasts, [("Creating cloud backup...", False),
                                  ("Triggers backed up to cloud successfully.", False)])
        self.assertEqual(len(self.firestore.ids("users/%s/apps/brevora/backups" % UID)), 1)

    def test_a_failed_backup_is_an_error_toast(self):
        self.sign_in()
        self.firestore.fail_next(403, count=20)
        toasts = self.command("backup")
        self.assertEqual(toasts[0], ("Creating cloud backup...", False))
        self.assertEqual(len(toasts), 2, toasts)
        message, is_error = toasts[1]
        self.assertTrue(is_error)
        self.assertTrue(message.startswith("Failed to backup triggers to cloud: "), message)
        self.assertIn("Failed to create cloud backup: ", self.stderr)


if __name__ == "__main__":
    main()
