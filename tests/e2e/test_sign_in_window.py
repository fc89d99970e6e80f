"""The sign-in window of the tray's "Sign in / Sign up" command, on Xvfb
under Wine against the fakes: the sign-in page it opens (caught by a
stand-in browser), the deep link handed over by a second brevora.exe, its
titles, its close after success, its 120 s time-out (on a clock the helper
runs 40 times faster) and Cancel.

session_helper.exe stands in for the tray program: copied as brevora.exe
and holding the single-instance mutex, a brevora.exe started with a link
finds it running and hands the link over, as Windows does after the
browser sign-in."""

import json
import shutil
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_firestore import FakeFirestore  # noqa: E402
from fake_maker_api import REGISTER_DEVICE, TRACK_USAGE, VALIDATE, FakeMakerApi  # noqa: E402
from gui_support import (Screenshot, click, close, geometry, hex_colour, install_fonts,  # noqa: E402
                         wait_window, wait_window_gone, find_window)
from harness import TEST_BIN, BrevoraTestCase, WindowsProgram, main, recorded_addresses, wait_for  # noqa: E402
from shell_support import windows_path  # noqa: E402

HELPER = TEST_BIN / "session_helper.exe"
# The program's log line for an attempt that waits for the browser's answer.
WAITING = "Sign-in browser opened successfully, waiting for authentication callback"
TIMED_OUT = "Sign-in failed: Authentication timed out after 120 seconds"
ID_TOKEN = "eyJhbGciOiJSUzI1NiJ9.eyJ1aWQiOiJ1c2VyLXdpbmRvdyJ9.d2luZG93LXNpZ25hdHVyZS1mb3ItdGVzdHM"
REFRESH_TOKEN = "AMf-vBw" + "Tk4Rj8Hm2Np6Qs0Vx3Zb5Cd7Fg9" * 6
UID = "user-window"
EMAIL = "window@example.com"
ACCENT = hex_colour("#2563EB")
ERROR_FILL = hex_colour("#FFEBEE")
SUCCESS = hex_colour("#4CAF50")


def accent_points(shot, x, y, width, height, colour=ACCENT, tolerance=10):
    return [(px, py) for py in range(y, y + height) for px in range(x, x + width)
            if close(shot.pixel(px, py), colour, tolerance)]


class SignInWindow(BrevoraTestCase):
    needs_display = True

    def setUp(self):
        super().setUp()
        install_fonts(self.profile)
        system32 = self.profile.prefix / "drive_c" / "windows" / "system32"
        shutil.copyfile(TEST_BIN / "tasklist_helper.exe", system32 / "tasklist.exe")
        self.reg("add", r"HKCU\Software\Wine\DllOverrides", "/v", "tasklist.exe", "/d", "native", "/f")
        # The stand-in browser records every page it is asked to open; the
        # fake's pages are plain http.
        recorder = windows_path(TEST_BIN / "url_recorder_helper.exe")
        for scheme in ("http", "https"):
            self.reg("add", rf"HKCR\{scheme}\shell\open\command", "/ve", "/d", f'"{recorder}" "%1"', "/f")
        self.urls = self.profile.root / "urls.txt"

        self.api = FakeMakerApi().start()
        self.addCleanup(self.api.stop)
        self.api.add_user(ID_TOKEN, uid=UID, email=EMAIL, expires_at="2031-05-01T10:00:00Z",
                          refresh_token=REFRESH_TOKEN)
        self.firestore = FakeFirestore(tokens=(ID_TOKEN,))
        self.firestore.__enter__()
        self.addCleanup(self.firestore.__exit__, None, None, None)
        self.profile.env.update({"BREVORA_API_BASE": self.api.url, "BREVORA_FIRESTORE_BASE": self.firestore.base,
                                 "BREVORA_SECURE_TOKEN_BASE": "http://127.0.0.1:9",
                                 "BREVORA_URL_LOG": windows_path(self.urls)})
        # The tray program's stand-in, under the program's own image name.
        self.tray_exe = self.profile.root / "tray" / "brevora.exe"
        self.tray_exe.parent.mkdir()
        shutil.copyfile(HELPER, self.tray_exe)
        self.process = None

    def tearDown(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=30)

    def reg(self, *args):
        result = self.profile.run(*args, exe="reg")
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode(errors="replace")

    def hardware_id(self):
        out = self.reg("query", r"HKLM\SOFTWARE\Microsoft\Cryptography", "/v", "MachineGuid")
        return out.split("REG_SZ")[1].strip()

    def open_window(self, *flags):
        self.out_path = self.profile.root / "helper.stdout"
        self.err_path = self.profile.root / "helper.stderr"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = WindowsProgram(self.profile, self.tray_exe, ["--debug", "--instance", *flags, "sign-in-out"],
                                          env=self.profile.env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.wid = wait_window(self.profile, "Sign In to Brevora", timeout=90)
        self.x, self.y, self.width, self.height = geometry(self.profile, self.wid)

    def press_sign_in(self):
        shot = wait_for_shot(self.profile, "sign_in_window_idle.png",
                             lambda s: accent_points(s, self.x, self.y, self.width, self.height))
        self.assertEqual((self.width, self.height), (500, 240))
        # The left of the two buttons, "Sign In", is the filled one.
        points = accent_points(shot, self.x, self.y, self.width, self.height)
        self.assertGreater(len(points), 100 * 40 * 0.6)
        filled = [p for p in points if p[0] < self.x + self.width // 2]
        click(self.profile, sum(p[0] for p in filled) // len(filled), sum(p[1] for p in filled) // len(filled))

    def debug_log(self):
        path = self.profile.config_dir / "debug.log"
        return path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""

    def wait_timed_out(self, attempts_before=0):
        """Waits until the attempt after `attempts_before` earlier ones waited
        for the browser's answer and then timed out, as the program's log
        says. On the sped-up clock the window shows the waiting stage for
        some three seconds, which a loaded machine can let pass between two
        looks at the windows."""
        for line in (WAITING, TIMED_OUT):
            self.assertTrue(wait_for(lambda: self.debug_log().count(line) > attempts_before, timeout=60),
                            f"no {line!r} in the log:\n" + self.debug_log())

    def finish(self, timeout=90):
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail("the sign-in command did not end; stderr:\n" + self.err_path.read_text(errors="replace"))
        out = self.out_path.read_text(encoding="utf-8")
        values = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
        return self.process.returncode, values, self.err_path.read_text(encoding="utf-8", errors="replace")

    def close_window(self, title):
        result = self.profile.run("close", title, exe=HELPER)
        self.assertIn(b"closed: yes", result.stdout)

    def test_sign_in_through_the_browser_and_a_handed_over_link(self):
        self.open_window()
        self.press_sign_in()

        # The browser is asked for the sign-in page, byte for byte.
        addresses = recorded_addresses(self.urls, timeout=60)
        self.assertTrue(addresses, "no page was opened")
        hardware_id = self.hardware_id()
        expected = (self.api.url + "/auth?app=Brevora&hardware_id=" + urllib.parse.quote_plus(hardware_id) +
                    "&version=1.0.72&redirect_uri=brev%3A%2F%2Fauth")
        self.assertEqual(addresses[0], expected)
        wait_window(self.profile, "Signing into Brevora", timeout=30)

        # Windows starts a second program for the link; it hands it over.
        link = "brev://auth?" + urllib.parse.urlencode({"token": ID_TOKEN, "refresh_token": REFRESH_TOKEN})
        second = self.profile.run(link, timeout=120)
        self.assertEqual(second.returncode, 0, second.stderr)

        wait_window(self.profile, "Signed into Brevora", timeout=60)
        self.assertTrue(wait_window_gone(self.profile, "Signed into Brevora", timeout=60))
        code, out, err = self.finish()
        self.assertEqual(code, 0, err)

        stored = json.loads(out["stored"])
        self.assertEqual((stored["id_token"], stored["refresh_token"], stored["uid"], stored["email"]),
                         (ID_TOKEN, REFRESH_TOKEN, UID, EMAIL))
        self.assertEqual(out["typing"], "on")
        self.assertEqual(out["menu_rebuild"], "true")
        validate, = self.api.requests_to("POST", VALIDATE)
        self.assertEqual(validate.header("Authorization"), "Bearer " + ID_TOKEN)
        # The sign-in registers the device; the sync that follows it (the
        # helper ends once it is recorded) sends the registration again with
        # the device's switches.
        self.assertTrue(any(r.method == "PATCH" and "/sync_metadata/" in r.path for r in self.firestore.requests),
                        "no sync after the sign-in")
        registers = self.api.requests_to("POST", REGISTER_DEVICE)
        self.assertEqual(len(registers), 2, registers)
        for register in registers:
            self.assertEqual(register.json()["hardware_id"], hardware_id)
        events = [r.json()["eventType"] for r in self.api.requests_to("POST", TRACK_USAGE)]
        self.assertEqual(events, ["sign_in"])
        # The cloud triggers were asked for before typing went on.
        self.assertTrue(any(r.method == "GET" and "/mappings" in r.path for r in self.firestore.requests))

        self.assertIn("AuthDialog: Found deep link file directly: brev://auth?token=***&refresh_token=***", err)
        self.assertIn("AuthDialog: Parsed tokens from deep link, processing...", err)
        # Neither the tokens nor the sign-in page's query reach the stream.
        for secret in (ID_TOKEN, REFRESH_TOKEN, expected, "redirect_uri"):
            self.assertNotIn(secret, err)
        log = (self.profile.config_dir / "debug.log").read_text(encoding="utf-8", errors="replace")
        self.assertIn("Sign-in successful: User ", log)
        for secret in (ID_TOKEN, REFRESH_TOKEN):
            self.assertNotIn(secret, log)

    def test_time_out_after_120_seconds(self):
        self.open_window("--dialog-speed", "40")
        self.press_sign_in()
        # 120 s on the window's clock: three seconds here.
        self.wait_timed_out()
        wait_window(self.profile, "Sign In to Brevora", timeout=60)
        self.assertTrue(wait_for(lambda: geometry(self.profile, self.wid)[3] == 240 + 90, timeout=30),
                        geometry(self.profile, self.wid))
        x, y, width, height = geometry(self.profile, self.wid)
        shot = wait_for_shot(self.profile, "sign_in_window_timed_out.png",
                             lambda s: len(accent_points(s, x, y, width, height, ERROR_FILL, 4)) > 1000)
        self.assertGreater(len(accent_points(shot, x, y, width, height, ERROR_FILL, 4)), 1000)
        self.close_window("Sign In to Brevora")
        code, out, err = self.finish()
        self.assertEqual(code, 0, err)
        self.assertEqual(out["stored"], "none")
        log = (self.profile.config_dir / "debug.log").read_text(encoding="utf-8", errors="replace")
        self.assertIn("Sign-in failed: Authentication timed out after 120 seconds", log)

    def test_cancel_returns_to_the_start_and_keeps_the_window(self):
        self.open_window()
        self.press_sign_in()
        wid = wait_window(self.profile, "Signing into Brevora", timeout=30)
        self.assertTrue(wait_for(lambda: geometry(self.profile, wid)[3] == 280, timeout=30))
        x, y, width, height = geometry(self.profile, wid)
        # The lowest accent-coloured thing is the Cancel button's outline.
        shot = wait_for_shot(self.profile, "sign_in_window_waiting.png",
                             lambda s: accent_points(s, x, y + height // 2, width, height // 2))
        points = accent_points(shot, x, y + height // 2, width, height // 2)
        bottom = max(p[1] for p in points)
        row = [p[0] for p in points if p[1] == bottom]
        click(self.profile, (min(row) + max(row)) // 2, bottom - 20)

        wait_window(self.profile, "Sign In to Brevora", timeout=30)
        self.assertIsNone(find_window(self.profile, "Signing into Brevora"))
        self.assertTrue(wait_for(lambda: geometry(self.profile, self.wid)[3] == 240, timeout=30))
        self.assertIsNone(self.process.poll(), "the window stays open")
        # The browser's late answer is not taken any more.
        link = "brev://auth?" + urllib.parse.urlencode({"token": ID_TOKEN})
        self.assertEqual(self.profile.run(link, timeout=120).returncode, 0)
        self.close_window("Sign In to Brevora")
        code, out, err = self.finish()
        self.assertEqual(code, 0, err)
        self.assertEqual(out["stored"], "none")
        self.assertEqual(self.api.requests_to("POST", VALIDATE), [])


    def test_a_link_after_the_attempt_ended_is_refused(self):
        good_link = "brev://auth?" + urllib.parse.urlencode({"token": ID_TOKEN, "refresh_token": REFRESH_TOKEN})
        forged = "eyJhbGciOiJSUzI1NiJ9.eyJ1aWQiOiJub2JvZHkifQ.bm8tc3VjaC11c2Vy"

        def time_out():
            self.wait_timed_out(attempts_before)
            wait_window(self.profile, "Sign In to Brevora", timeout=60)

        def fail():
            wait_window(self.profile, "Signing into Brevora", timeout=30)
            # A token the maker's API does not know: the attempt fails.
            handed = self.profile.run("brev://auth?" + urllib.parse.urlencode({"token": forged}), timeout=120)
            self.assertEqual(handed.returncode, 0, handed.stderr)
            wait_window(self.profile, "Sign In to Brevora", timeout=60)

        def close_while_waiting():
            wait_window(self.profile, "Signing into Brevora", timeout=30)
            self.close_window("Signing into Brevora")

        # name, flags of the window, how the attempt ends
        endings = [("timed out", ["--dialog-speed", "40"], time_out), ("failed", [], fail),
                   ("closed", [], close_while_waiting)]
        for name, flags, end in endings:
            with self.subTest(name):
                attempts_before = self.debug_log().count(WAITING)
                self.open_window(*flags)
                self.press_sign_in()
                end()
                if find_window(self.profile, "Sign In to Brevora"):
                    self.close_window("Sign In to Brevora")
                code, out, err = self.finish()
                self.assertEqual((code, out["stored"]), (0, "none"), err)
                self.assertNotIn("sign_in_started_at", self.profile.settings())

                # The browser's answer comes now; no program waits for it,
                # so Windows starts brevora.exe with it.
                self.api.clear()
                late = self.profile.run(good_link, timeout=120)
                self.assertEqual(late.returncode, 0, late.stderr)
                self.assertIn(b"Sign-in link refused", late.stderr)
                self.assertEqual(self.api.requests_to("POST", VALIDATE), [])
                self.assertEqual(self.profile.query("SELECT COUNT(*) FROM auth_tokens"), [(0,)])


def wait_for_shot(profile, name, good, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        shot = Screenshot(profile, name)
        if good(shot) or time.monotonic() > deadline:
            return shot
        time.sleep(0.3)


class SignInCommandWithoutWindow(BrevoraTestCase):
    """What the command does before any window opens."""

    def helper(self, *args):
        result = self.profile.run(*args, exe=HELPER, env={"BREVORA_API_BASE": "http://127.0.0.1:9",
                                                          "BREVORA_FIRESTORE_BASE": "http://127.0.0.1:9"},
                                  timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        return dict(line.split(": ", 1) for line in result.stdout.decode().splitlines() if ": " in line), result

    def test_a_second_sign_in_window_is_refused(self):
        out, result = self.helper("sign-in-out", "busy")
        self.assertEqual(json.loads(out["toasts"]),
                         ["The Sign In window is already open. Please close it first. [plain]"])
        self.assertNotIn(b"Failed to show auth dialog", result.stderr)

    def test_signed_in_user_is_signed_out_instead(self):
        expires = int(time.time()) + 3600
        out, _ = self.helper("store", ID_TOKEN, REFRESH_TOKEN, EMAIL, UID, str(expires), str(expires - 7200))
        self.assertEqual(out["ok"], "stored")
        out, result = self.helper("sign-in-out")
        self.assertEqual(out["stored"], "none")
        self.assertTrue(b"[WARN] [SIGN_OUT] Final sync failed (non-blocking): " in result.stderr or
                        b"[WARN] [SIGN_OUT] Final sync completed with errors: [" in result.stderr, result.stderr)


if __name__ == "__main__":
    main()
