"""No secret in the clear anywhere it should not be. A session signs in
through the browser link with fixture tokens, stores a PIN and a sensitive
trigger, syncs with the fake Firestore, makes a cloud backup, runs the tray
program with debug logging and exports the triggers. Then every file the
program wrote (the whole Windows user profile: configuration folder,
temporary folder, debug.log), every captured stdout and stderr stream and
the fake servers' request logs are searched, as UTF-8 and as UTF-16, for the
ID token, the refresh token, the e-mail address, the user id, the PIN and
the sensitive replacement.

What the design puts in a given place is not a leak and is left out of the
search: the Authorization headers (they carry the ID token), the user id in
the cloud's document paths, the e-mail address and user id columns of the
stored sign-in in config.db, and the export file itself, which the user asks
for with sensitive replacements readable."""

import re
import sys
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_firestore import FakeFirestore  # noqa: E402
from fake_maker_api import FakeMakerApi  # noqa: E402
from harness import TEST_BIN, main  # noqa: E402
from shell_support import ShellTestCase, windows_path  # noqa: E402

ID_TOKEN = "eyJhbGciOiJSUzI1NiIsImtpZCI6IjkifQ.eyJ1aWQiOiJ1c3ItNTE5MzcyIiwic2VhcmNoIjp0cnVlfQ.c2VjcmV0LXNlYXJjaC1zaWc"
REFRESH_TOKEN = "AMf-vBxQz" + "Pq7Rt5Yu3Io1Kl9Jh" * 5
EMAIL = "wren.hollowmere@example.org"
# A user id of the shape the sign-in service gives (28 letters and digits).
UID = "Xq7RfT2mVb9KpL4nWc8ZyH3jD6sA"
PIN = "730514"
SENSITIVE = "Vault passphrase: copper-lantern-88-orchid"
SECRETS = {"ID token": ID_TOKEN, "refresh token": REFRESH_TOKEN, "e-mail": EMAIL, "user id": UID, "PIN": PIN,
           "sensitive replacement": SENSITIVE}
# The e-mail and the user id are columns of the stored sign-in.
DATABASE_FILES = re.compile(r"config(\.backup\.\d{8}_\d{6})?\.db(-wal|-journal)?")
DATABASE_COLUMNS = ("e-mail", "user id")

AUTH = TEST_BIN / "auth_helper.exe"
STORE = TEST_BIN / "editor_store_helper.exe"
SYNC = TEST_BIN / "sync_helper.exe"
SESSION = TEST_BIN / "secret_session_helper.exe"


def hits(data, names=SECRETS):
    """The secrets found in `data`, as UTF-8 or UTF-16, each with the line
    around its first place."""
    found = []
    for name in names:
        for encoded in (SECRETS[name].encode("utf-8"), SECRETS[name].encode("utf-16-le")):
            at = data.find(encoded)
            if at >= 0:
                start, end = data.rfind(b"\n", 0, at) + 1, data.find(b"\n", at)
                line = data[start:end if end >= 0 else len(data)][:300]
                found.append("%s (%r)" % (name, line))
                break
    return found


class SecretSearch(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.api = FakeMakerApi().start()
        self.addCleanup(self.api.stop)
        self.api.add_user(ID_TOKEN, uid=UID, email=EMAIL, expires_at="2031-05-01T10:00:00Z",
                          refresh_token=REFRESH_TOKEN)
        self.cloud = FakeFirestore(tokens=(ID_TOKEN,))
        self.cloud.__enter__()
        self.addCleanup(self.cloud.__exit__)
        self.profile.env.update({"BREVORA_API_BASE": self.api.url, "BREVORA_FIRESTORE_BASE": self.cloud.base})
        self.streams = {}  # name -> captured bytes
        self.notes = []

    def run_step(self, name, *args, exe=None, timeout=180):
        done = self.profile.run(*map(str, args), exe=exe, timeout=timeout)
        self.streams[name + " stdout"] = done.stdout
        self.streams[name + " stderr"] = done.stderr
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return done.stdout.decode("utf-8", errors="replace")

    def session(self):
        self.run_step("sign-in pending", "pending", exe=AUTH)
        link = "brev://auth?" + urllib.parse.urlencode({"token": ID_TOKEN, "refresh_token": REFRESH_TOKEN})
        self.run_step("sign-in link", link)
        self.run_step("set PIN", "set-pin", PIN, exe=STORE)
        self.run_step("sensitive trigger", "add", "vault", SENSITIVE, "sensitive", exe=STORE)
        self.run_step("plain trigger", "add", "sig", "Kind regards", exe=STORE)
        sync = self.run_step("sync", ID_TOKEN, UID, "sync", exe=SYNC)
        self.assertIn('"ok":true', sync.replace(" ", ""), sync)

        backup = self.run_step("backup", ID_TOKEN, UID, "backup", exe=SESSION)
        if "BACKUP ok" not in backup:
            self.notes.append("backup step gave: " + backup.strip())

        self.start_to_main_loop()
        self.assertEqual(self.control("quit").returncode, 0)
        code, out, err = self.finish()
        self.assertEqual(code, 0, err)
        self.streams["debug session stdout"] = out.encode()
        self.streams["debug session stderr"] = err.encode()
        self.assertTrue((self.profile.config_dir / "debug.log").exists())

        self.export = self.profile.root / "export.json"
        exported = self.run_step("export", "export", windows_path(self.export), exe=SESSION)
        self.assertIn("EXPORT ok", exported)
        self.assertIn(SENSITIVE.encode(), self.export.read_bytes(), "the export is readable by its owner")

    def search_files(self):
        searched, found = [], []
        for path in sorted(self.profile.user_dir.rglob("*")):
            if not path.is_file() or path.is_symlink():
                continue
            names = [n for n in SECRETS if not (DATABASE_FILES.fullmatch(path.name) and n in DATABASE_COLUMNS)]
            searched.append(str(path.relative_to(self.profile.user_dir)))
            found += ["%s in %s" % (n, path.name) for n in hits(path.read_bytes(), names)]
        return searched, found

    def search_streams(self):
        found = []
        for name, data in self.streams.items():
            found += ["%s in %s" % (n, name) for n in hits(data)]
        return list(self.streams), found

    def search_requests(self):
        searched, found = 0, []
        for server, requests in (("maker API", self.api.requests), ("Firestore", self.cloud.requests)):
            for request in requests:
                searched += 1
                path = urllib.parse.unquote(request.target)
                if server == "Firestore":
                    path = path.replace("users/" + UID + "/", "users/<uid>/")
                headers = "\n".join("%s: %s" % (k, v) for k, v in request.headers if k.lower() != "authorization")
                where = "%s %s %s" % (server, request.method, request.path)
                found += ["%s in %s line" % (n, where) for n in hits(path.encode())]
                found += ["%s in %s headers" % (n, where) for n in hits(headers.encode())]
                found += ["%s in %s body" % (n, where) for n in hits(request.body, self.body_secrets(server, request))]
        return searched, found

    @staticmethod
    def body_secrets(server, request):
        """The secrets a body must not carry: all of them, but the cloud's
        documents may name their owner."""
        return [n for n in SECRETS if not (server == "Firestore" and n == "user id")]

    def test_no_secret_in_any_file_stream_or_request_log(self):
        self.session()
        files, file_hits = self.search_files()
        streams, stream_hits = self.search_streams()
        requests, request_hits = self.search_requests()
        print("secret search: %d files, %d streams, %d requests searched; %d hits%s"
              % (len(files), len(streams), requests, len(file_hits + stream_hits + request_hits),
                 "".join("; " + note for note in self.notes)), file=sys.stderr)
        self.assertIn("AppData/Roaming/Nolmark/Brevora/config/debug.log", files)
        self.assertEqual(file_hits + stream_hits + request_hits, [])


if __name__ == "__main__":
    main()
