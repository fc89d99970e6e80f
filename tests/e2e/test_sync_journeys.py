"""Sync journeys of the real brevora.exe in the tray, against the fakes:
signing out from the tray menu and in again (with a brev:// link, also when
the sign-in pull fails, and with the tray's "Sign in / Sign up", its window
and a link handed over by a second start), cloud answers that cannot show
what the cloud holds, a cloud deletion that fails, a start-up check whose
answer comes after the user signed out or in to another account, and sync
requests made, or a sign-out chosen, while a run is under way. In none of
them is a trigger lost, on this device or in the cloud, and a run that
could not do its work says so instead of "success"."""

import sqlite3
import sys
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_firestore import FakeFirestore  # noqa: E402
from fake_maker_api import VALIDATE, FakeMakerApi  # noqa: E402
from gui_support import (Screenshot, click, close, geometry, hex_colour, install_fonts, wait_window,  # noqa: E402
                         wait_window_gone, xdotool)
from harness import TEST_BIN, main, wait_for  # noqa: E402
from shell_support import UNREACHABLE, ShellTestCase, windows_path  # noqa: E402

SESSION = TEST_BIN / "session_helper.exe"
ID_TOKEN = "eyJhbGciOiJSUzI1NiJ9.eyJ1aWQiOiJ1c2VyLWpvdXJuZXkifQ.am91cm5leS1zaWduYXR1cmUtZm9yLXRlc3Rz"
REFRESH_TOKEN = "AMf-vBj" + "Pq2Rs4Tu6Vw8Xy0Za1Bc3De5Fg7" * 6
UID = "user-journey"
EMAIL = "journey@example.com"
MAPPINGS = "users/%s/apps/brevora/mappings" % UID
ABC = {"a": "text a", "b": "text b", "c": "text c"}
# Another account, signed in on the same computer.
OTHER_TOKEN = "eyJhbGciOiJSUzI1NiJ9.eyJ1aWQiOiJ1c2VyLW90aGVyIn0.b3RoZXItc2lnbmF0dXJlLWZvci10ZXN0cw"
OTHER_REFRESH = "AMf-vBo" + "Zy9Xw7Vu5Ts3Rq1Po8Nm6Lk4Ji2" * 6
OTHER_UID = "user-other"
OTHER_MAPPINGS = "users/%s/apps/brevora/mappings" % OTHER_UID
ACCENT = hex_colour("#2563EB")


def text(value):
    return {"stringValue": value}


def rfc3339(unix_seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(unix_seconds))


def trigger_document(trigger, replacement, updated_at):
    return {"trigger": text(trigger), "replacement_plaintext": text(replacement), "replacement_encrypted": text(""),
            "replacement_format": {"integerValue": "0"}, "is_sensitive": {"booleanValue": False},
            "updated_at": text(rfc3339(updated_at))}


class SyncJourney(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.api = FakeMakerApi().start()
        self.addCleanup(self.api.stop)
        self.api.add_user(ID_TOKEN, uid=UID, email=EMAIL, refresh_token=REFRESH_TOKEN)
        self.firestore = FakeFirestore(tokens=(ID_TOKEN,))
        self.firestore.__enter__()
        self.addCleanup(self.firestore.__exit__, None, None, None)
        self.profile.env.update({"BREVORA_API_BASE": self.api.url, "BREVORA_FIRESTORE_BASE": self.firestore.base,
                                 "BREVORA_SECURE_TOKEN_BASE": UNREACHABLE})

    # ---- state ------------------------------------------------------------------

    def sign_in_with(self, triggers):
        """A stored sign-in and these local triggers, written a month ago."""
        now = int(time.time())
        stored = self.profile.run("store", ID_TOKEN, REFRESH_TOKEN, EMAIL, UID, str(now + 3600), str(now - 3600),
                                  exe=SESSION, timeout=120)
        self.assertEqual(stored.returncode, 0, stored.stderr)
        self.execute("DELETE FROM mappings")
        for trigger, replacement in triggers.items():
            self.execute("INSERT INTO mappings (trigger, replacement_type, replacement_data, is_sensitive, created_at,"
                         " updated_at) VALUES (?, 0, ?, 0, ?, ?)",
                         (trigger, replacement.encode(), now - 30 * 86400, now - 30 * 86400))

    def execute(self, sql, params=()):
        connection = sqlite3.connect(str(self.profile.database), timeout=30)
        with connection:
            connection.execute(sql, params)
        connection.close()

    def local(self):
        return {t: bytes(d or b"").decode(errors="replace")
                for t, d in self.profile.query("SELECT trigger, replacement_data FROM mappings")}

    def cloud(self):
        return {i: self.firestore.fields(MAPPINGS + "/" + i)["replacement_plaintext"]["stringValue"]
                for i in self.firestore.ids(MAPPINGS)}

    def mapping_deletes(self):
        return [r for r in self.firestore.requests if r.method == "DELETE" and "/mappings/" in r.path]

    def wait_cloud(self, expected, timeout=90):
        self.assertTrue(wait_for(lambda: self.cloud() == expected, timeout=timeout, interval=0.5),
                        f"the cloud holds {self.cloud()!r}; log:\n{self.log()[-4000:]}")

    def listings(self):
        return len([r for r in self.firestore.requests if r.method == "GET" and r.path.endswith("/mappings")])

    def wait_quiet(self, seconds=3, timeout=120):
        """Waits until the program has sent nothing to the cloud for `seconds`:
        the runs it started (more than one at start-up) are done."""
        def quiet():
            requests = self.firestore.requests
            return requests and time.time() - requests[-1].time >= seconds
        self.assertTrue(wait_for(quiet, timeout=timeout, interval=0.5), "the cloud requests did not end")

    def next_sync(self, before, timeout=120):
        """Waits until a run after `before` (a last_sync_attempt_at) is recorded; its status."""
        self.assertTrue(wait_for(lambda: self.setting("last_sync_attempt_at") not in (None, before),
                                 timeout=timeout, interval=0.5), "no sync ran; log:\n" + self.log()[-4000:])
        # The status is written just after the time, and the sync record
        # in the cloud after both: once the cloud is quiet the run is over.
        self.wait_quiet()
        return self.setting("last_sync_status")

    # ---- the tray menu --------------------------------------------------------------

    def menu_rows(self, menu, name):
        """The y of each text line of an open menu, top to bottom, read off a
        screenshot: a line is a run of rows with a few dark pixels (a
        separator is one etched line dark across most of the width)."""
        mx, my, mw, mh = menu
        shot = Screenshot(self.profile, name)
        rows = []
        for y in range(my, my + mh):
            dark = sum(1 for x in range(mx + 4, mx + mw - 4) if sum(shot.pixel(x, y)) < 3 * 150)
            rows.append(0 < dark < mw // 2)
        lines, start = [], None
        for i, has_text in enumerate(rows + [False]):
            if has_text and start is None:
                start = i
            elif not has_text and start is not None:
                if i - start >= 4:
                    lines.append(my + (start + i) // 2)
                start = None
        return lines

    def shot_name(self, what):
        return "%s_%s.png" % (self.id().rsplit(".", 1)[-1], what)

    def drawn_rows(self, popup, name, more_than=0):
        """The text lines of a menu once it is drawn: a loaded machine may
        show it before its items, so the lines must be the same on two
        screenshots in a row, and more than `more_than` of them."""
        seen = {"last": None}

        def settled():
            lines = self.menu_rows(popup, name)
            same = lines == seen["last"] and len(lines) > more_than
            seen["last"] = lines
            return lines if same else None
        lines = wait_for(settled, timeout=20, interval=0.3)
        self.assertTrue(lines, f"the menu at {popup} was not drawn; lines {seen['last']}")
        return lines

    def choose(self, index, submenu_item=None):
        """Clicks the menu's line `index` (from 0, separators not counted);
        with `submenu_item`, opens that line's submenu and clicks its line
        (negative: from the bottom)."""
        menu = self.open_tray_menu()
        lines = self.drawn_rows(menu, self.shot_name("tray_menu"), more_than=index)
        x = menu[0] + 40
        if submenu_item is None:
            self.click(x, lines[index])
            return
        self.click(x, lines[index])
        child = wait_for(lambda: next((p for p in self.menu_popups() if p != menu), None), timeout=10, interval=0.2)
        if not child:
            Screenshot(self.profile, self.shot_name("tray_submenu_missing"))
        self.assertTrue(child, f"the submenu did not open; menu {menu}, lines {lines}, popups {self.menu_popups()}")
        child_lines = self.drawn_rows(child, self.shot_name("tray_submenu"),
                                      more_than=submenu_item if submenu_item >= 0 else -submenu_item - 1)
        # Along the submenu's own row first, so the pointer never leaves it.
        xdotool(self.profile, "mousemove", "--sync", str(child[0] + 20), str(lines[index]))
        self.click(child[0] + 40, child_lines[submenu_item])

    # Lines of the menu of a signed-in user without conflicts.
    SHOW_POPUP = 1
    ACCOUNT = 4
    SIGN_OUT = -1

    def sign_out_from_the_menu(self):
        self.choose(self.ACCOUNT, submenu_item=self.SIGN_OUT)
        self.wait_log("signed out successfully - application reset to new install state", timeout=180)

    def sign_in_with_the_link(self, token=ID_TOKEN, refresh_token=REFRESH_TOKEN):
        # The browser sign-in is out of reach here: what the tray's "Sign in"
        # leaves behind is the pending mark, which the link must find.
        self.assertEqual(self.control("set-setting", "sign_in_started_at", str(int(time.time()))).returncode, 0)
        link = "brev://auth?" + urllib.parse.urlencode({"token": token, "refresh_token": refresh_token})
        listed = self.listings()
        second = self.profile.run(link, timeout=120)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertTrue(wait_for(lambda: "Deep link processed successfully!" in self.err_path.read_text(
            errors="replace"), timeout=90, interval=0.5), self.err_path.read_text(errors="replace")[-4000:])
        # The sign-in's pull of the cloud triggers.
        self.assertTrue(wait_for(lambda: self.listings() > listed, timeout=60, interval=0.5), "no sign-in pull")
        self.wait_quiet()

    def start_synced(self):
        """Signed in with a, b and c, which the start-up sync puts in the cloud."""
        self.sign_in_with(ABC)
        self.start_to_main_loop()
        self.wait_cloud(ABC)
        self.assertTrue(wait_for(lambda: self.setting("last_sync_status") == "success", timeout=60))
        self.wait_quiet()

    def quit(self):
        """Ends the program; its exit runs the final sync of a signed-in user."""
        self.assertEqual(self.control("quit").returncode, 0)
        code, _, err = self.finish(timeout=180)
        self.assertEqual(code, 0, err)
        return err

    def toggle_and_sync(self):
        before = self.setting("last_sync_attempt_at")
        # Switching the pop-up asks for one sync (Enabled asks twice).
        self.choose(self.SHOW_POPUP)
        return self.next_sync(before)


class SignOutAndBackIn(SyncJourney):
    def test_triggers_added_while_signed_out_join_the_cloud_ones(self):
        self.start_synced()
        self.sign_out_from_the_menu()
        self.assertEqual(self.local(), {})
        self.assertEqual(self.cloud(), ABC)
        # The editor is for signed-in users; the trigger goes in as the import does.
        self.assertEqual(self.control("add-trigger", "new", "added while signed out").returncode, 0)
        self.sign_in_with_the_link()
        self.quit()  # the next sync: the exit's
        everything = {**ABC, "new": "added while signed out"}
        self.assertEqual(self.cloud(), everything)
        self.assertEqual(self.local(), everything)
        self.assertEqual(self.mapping_deletes(), [])

    def test_a_failed_sign_in_pull_deletes_nothing_and_the_sync_after_it_restores(self):
        self.start_synced()
        self.sign_out_from_the_menu()
        self.assertEqual(self.control("add-trigger", "new", "added while signed out").returncode, 0)
        self.firestore.fail_next(503, method="GET", path="/mappings")
        self.sign_in_with_the_link()
        everything = {**ABC, "new": "added while signed out"}
        self.assertTrue(wait_for(lambda: self.local() == everything and self.cloud() == everything, timeout=90,
                                 interval=0.5), f"the device holds {self.local()!r}, the cloud {self.cloud()!r}")
        self.quit()
        self.assertEqual(self.mapping_deletes(), [])
        self.assertEqual(self.cloud(), everything)
        self.assertEqual(self.local(), everything)


class UntrustworthyAnswers(SyncJourney):
    def test_malformed_listings_and_an_unreadable_document_delete_nothing(self):
        self.start_synced()
        self.firestore.answer_next([], path="/mappings")
        self.assertNotEqual(self.toggle_and_sync(), "success")
        self.assertEqual(self.local(), ABC)
        unreadable = {"trigger": text("b"), "replacement_plaintext": {"stringValue": 5}}
        self.firestore.put(MAPPINGS + "/b", unreadable)
        self.assertNotEqual(self.toggle_and_sync(), "success")
        self.assertEqual(self.local(), ABC)
        self.assertEqual(self.firestore.fields(MAPPINGS + "/b"), unreadable)
        self.quit()
        self.assertEqual(self.local(), ABC)

    def test_a_failed_cloud_deletion_is_no_success_and_the_next_sync_deletes_it(self):
        self.start_synced()
        self.execute("DELETE FROM mappings WHERE trigger = 'b'")
        self.firestore.fail_next(500, method="DELETE", path="/mappings/b")
        self.assertNotEqual(self.toggle_and_sync(), "success")
        self.assertIn("b", self.cloud())
        self.assertEqual(self.local(), {"a": "text a", "c": "text c"})
        self.assertEqual(self.toggle_and_sync(), "success")
        self.assertEqual(self.cloud(), {"a": "text a", "c": "text c"})
        self.assertEqual(self.local(), {"a": "text a", "c": "text c"})
        self.quit()


    def test_a_document_that_cannot_become_a_trigger_keeps_the_local_one_and_is_named(self):
        self.start_synced()
        written = int(time.time())
        cases = [
            ("a trigger of another type", {**trigger_document("b", "text b", written), "trigger": {"integerValue": "7"}}),
            ("an empty trigger", trigger_document("", "text b", written)),
            ("no replacement", {k: v for k, v in trigger_document("b", "text b", written).items()
                                if k != "replacement_plaintext"}),
        ]
        for name, unreadable in cases:
            with self.subTest(name):
                self.firestore.put(MAPPINGS + "/b", unreadable)
                self.assertNotEqual(self.toggle_and_sync(), "success")
                self.assertEqual(self.local(), ABC)
                self.assertEqual(self.firestore.fields(MAPPINGS + "/b"), unreadable, "not written over")
                self.assertIn("the cloud document 'b' cannot be read", self.log())
        self.assertEqual(self.mapping_deletes(), [])
        self.quit()
        self.assertEqual(self.local(), ABC)

    def test_an_empty_list_is_read_once_more_before_it_deletes_the_synced_triggers(self):
        self.start_synced()
        listed = self.listings()
        self.firestore.answer_next({}, path="/mappings")
        self.assertEqual(self.toggle_and_sync(), "success")
        self.assertEqual(self.local(), ABC)
        self.assertEqual(self.cloud(), ABC)
        self.assertEqual(self.listings() - listed, 2, "the empty answer was read again")
        # Deleted on another device: the list is empty twice in a row, and
        # the deletion reaches this one.
        for trigger in ABC:
            self.firestore.remove(MAPPINGS + "/" + trigger)
        self.assertEqual(self.toggle_and_sync(), "success")
        self.assertEqual(self.local(), {})
        self.assertEqual(self.mapping_deletes(), [])
        self.quit()


class SignInFromTheTray(SyncJourney):
    """Signing in again as the user does it: the tray's "Sign in / Sign up",
    the Sign In button of its window, and the link that the browser's
    brev:// address hands over through a second start."""

    SIGN_IN = 4  # the signed-out menu's line where "Account" was

    def setUp(self):
        super().setUp()
        install_fonts(self.profile)
        # The stand-in browser records the sign-in page it is asked to open.
        self.profile.use_browser(TEST_BIN / "url_recorder_helper.exe")
        self.profile.env["BREVORA_URL_LOG"] = windows_path(self.profile.root / "urls.txt")

    def press_sign_in(self, wid):
        x, y, width, height = geometry(self.profile, wid)

        def filled_button():
            shot = Screenshot(self.profile, self.shot_name("sign_in_window"))
            # The left of the two buttons, "Sign In", is the filled one.
            return [(px, py) for py in range(y, y + height) for px in range(x, x + width // 2)
                    if close(shot.pixel(px, py), ACCENT, 10)]
        points = wait_for(lambda: len(filled_button()) > 1000 and filled_button(), timeout=30, interval=0.5)
        self.assertTrue(points, "no Sign In button")
        click(self.profile, sum(p[0] for p in points) // len(points), sum(p[1] for p in points) // len(points))

    def test_after_signing_in_again_both_sides_hold_every_trigger_within_a_minute(self):
        self.start_synced()
        self.sign_out_from_the_menu()
        self.assertEqual(self.local(), {})
        self.assertEqual(self.cloud(), ABC)
        self.assertEqual(self.control("add-trigger", "new", "added while signed out").returncode, 0)

        self.choose(self.SIGN_IN)
        self.press_sign_in(wait_window(self.profile, "Sign In to Brevora", timeout=60, process=self.running))
        waiting = wait_window(self.profile, "Signing into Brevora", timeout=30)
        link = "brev://auth?" + urllib.parse.urlencode({"token": ID_TOKEN, "refresh_token": REFRESH_TOKEN})
        second = self.profile.run(link, timeout=120)
        self.assertEqual(second.returncode, 0, second.stderr)
        handed_over = time.monotonic()

        everything = {**ABC, "new": "added while signed out"}
        both = wait_for(lambda: self.local() == everything and self.cloud() == everything,
                        timeout=max(1, 60 - (time.monotonic() - handed_over)), interval=0.5)
        self.assertTrue(both, f"a minute after the link the device holds {self.local()!r} and the cloud "
                              f"{self.cloud()!r}; log:\n{self.log()[-4000:]}")
        self.assertEqual(self.mapping_deletes(), [])
        self.assertTrue(wait_window_gone(self.profile, "Signed into Brevora", timeout=60, wid=waiting))
        self.quit()
        self.assertEqual(self.local(), everything)
        self.assertEqual(self.cloud(), everything)


class LateCheckAtStartUp(SyncJourney):
    """The maker's API answers the start-up check of the stored sign-in only
    after the user has signed out, or signed in to another account: the
    late answer changes nothing."""

    DROPPED = "The sign-in changed while it was being checked - the check's answer is dropped"
    PASS_ENDS = (DROPPED, "Auto sign-in at startup: User signed in with valid token - triggering cloud sync",
                 "No token found after evaluate_startup_auth_state()")

    def start_with_the_check_held(self):
        self.sign_in_with(ABC)
        month_ago = int(time.time()) - 30 * 86400
        for trigger, replacement in ABC.items():
            self.firestore.put(MAPPINGS + "/" + trigger, trigger_document(trigger, replacement, month_ago))
        self.released = self.api.hold_next_validation()
        self.addCleanup(self.released.set)
        self.start_to_main_loop()
        self.assertTrue(wait_for(lambda: self.api.requests_to("POST", VALIDATE), timeout=60), "no start-up check")

    def answer_the_check(self):
        """Lets the held answer go and waits until the start-up's sign-in
        passes have acted on it (and their pull, when they started one)."""
        listed = self.listings()
        toasts = self.toasts()
        self.released.set()
        self.assertTrue(wait_for(lambda: self.api.answered_late, timeout=30))
        ended = wait_for(lambda: next((line for line in self.PASS_ENDS if line in self.log()), None), timeout=60)
        self.assertTrue(ended, "the start-up passes did not end; log:\n" + self.log()[-4000:])
        if ended != self.DROPPED and "triggering cloud sync" in ended:
            self.assertTrue(wait_for(lambda: self.listings() > listed, timeout=60), "no pull after the check")
            self.wait_quiet()
        return self.toasts()[len(toasts):]

    def stored_uids(self):
        return [uid for uid, in self.profile.query("SELECT uid FROM auth_tokens")]

    def test_a_sign_out_meanwhile_stays_signed_out_with_an_empty_table(self):
        self.start_with_the_check_held()
        self.sign_out_from_the_menu()
        signed_out_at = time.time()
        self.assertEqual(self.local(), {})
        listed = self.listings()
        new_toasts = self.answer_the_check()
        self.assertGreater(self.api.answered_late[0], signed_out_at, "the answer came after the sign-out")
        self.assertEqual(self.stored_uids(), [])
        self.assertEqual(self.local(), {})
        self.assertEqual(self.listings(), listed, "no pull and no sync")
        self.assertEqual(new_toasts, [])
        self.quit()
        self.assertEqual(self.stored_uids(), [])
        self.assertEqual(self.local(), {})
        self.assertEqual(self.cloud(), ABC)

    def test_another_account_signed_in_meanwhile_is_kept(self):
        self.api.add_user(OTHER_TOKEN, uid=OTHER_UID, email="other@example.com", refresh_token=OTHER_REFRESH)
        self.firestore.tokens.add(OTHER_TOKEN)
        self.firestore.put(OTHER_MAPPINGS + "/x", trigger_document("x", "text x", int(time.time()) - 3600))
        self.start_with_the_check_held()
        self.sign_out_from_the_menu()
        self.sign_in_with_the_link(OTHER_TOKEN, OTHER_REFRESH)
        self.assertTrue(wait_for(lambda: self.local() == {"x": "text x"}, timeout=60), self.local())
        signed_in_at = time.time()
        new_toasts = self.answer_the_check()
        self.assertGreater(self.api.answered_late[0], signed_in_at, "the answer came after the other sign-in")
        self.assertEqual(self.stored_uids(), [OTHER_UID])
        self.assertEqual(self.local(), {"x": "text x"})
        self.assertEqual(new_toasts, [])
        self.quit()
        self.assertEqual(self.stored_uids(), [OTHER_UID])
        self.assertEqual(self.local(), {"x": "text x"})
        self.assertEqual(self.cloud(), ABC)
        self.assertEqual(self.firestore.ids(OTHER_MAPPINGS), ["x"])


class SignOutDuringARun(SyncJourney):
    MISSED = ("[error] Signed out, but the final sync could not run: a sync already under way did not end in time. "
              "Your triggers are kept in a dated copy of the database in the config folder.")

    def sign_out_copy(self):
        copies = sorted(self.profile.config_dir.glob("config.backup.*.sign-out.db"))
        self.assertEqual(len(copies), 1, list(self.profile.config_dir.iterdir()))
        connection = sqlite3.connect(str(copies[0]))
        try:
            return {t: d for t, d in connection.execute("SELECT trigger, CAST(replacement_data AS TEXT) FROM mappings")}
        finally:
            connection.close()

    def test_signing_out_during_a_long_sync_answers_within_its_limit_and_loses_nothing(self):
        self.start_synced()
        added = {"t%d" % i: "text %d" % i for i in range(10)}
        now = int(time.time())
        for trigger, replacement in added.items():
            self.execute("INSERT INTO mappings (trigger, replacement_type, replacement_data, is_sensitive, created_at,"
                         " updated_at) VALUES (?, 0, ?, 0, ?, ?)", (trigger, replacement.encode(), now, now))
        # Each trigger write waits in the fake while writes are held (up to
        # its limit of 10 s), so a run pushing ten triggers lasts well over
        # a minute, as a first sync of a thousand triggers does.
        self.firestore.hold_trigger_writes()
        self.addCleanup(self.firestore.release_trigger_writes)
        pushes = len([r for r in self.firestore.requests if r.method == "PATCH" and "/mappings/" in r.path])
        self.choose(self.SHOW_POPUP)  # asks for a background sync
        self.assertTrue(wait_for(lambda: len([r for r in self.firestore.requests if r.method == "PATCH" and
                                              "/mappings/" in r.path]) > pushes, timeout=90), "no push")
        shown = len(self.toasts())
        chosen = time.monotonic()
        self.choose(self.ACCOUNT, submenu_item=self.SIGN_OUT)
        # The sign-out waits 10 s for the run under way, then goes on.
        self.wait_log("signed out successfully - application reset to new install state", timeout=45)
        self.assertLess(time.monotonic() - chosen, 45)
        self.assertEqual(self.local(), {})
        everything = {**ABC, **added}
        self.assertEqual(self.sign_out_copy(), everything)
        self.assertTrue(wait_for(lambda: self.MISSED in self.toasts()[shown:], timeout=30), self.toasts()[shown:])

        # The run under way notices the sign-out, stops, and says nothing.
        self.firestore.release_trigger_writes()
        self.wait_log("Background sync: stopped, the signed-in account changed during the run", timeout=60)
        self.wait_quiet()
        self.assertEqual([t for t in self.toasts()[shown:] if t.startswith("[error]")], [self.MISSED])
        self.assertLess(len(self.cloud()), len(everything), "the run stopped pushing")
        for trigger, replacement in self.cloud().items():
            self.assertEqual(everything[trigger], replacement)
        self.assertEqual(self.mapping_deletes(), [])
        self.quit()
        self.assertEqual(self.local(), {})


class SyncRequestsDuringARun(SyncJourney):
    REQUESTED = "Background sync: requested"

    def metadata_writes(self):
        return [r for r in self.firestore.requests if r.method == "PATCH" and "/sync_metadata/" in r.path]

    def test_requests_while_a_run_pushes_give_exactly_one_more_run_and_no_trigger_twice(self):
        triggers = {"t%d" % i: "text %d" % i for i in range(20)}
        self.sign_in_with(triggers)
        # The start-up run stays in its push until the requests are made:
        # each trigger write waits in the fake while writes are held (up to
        # 10 s each), so twenty of them keep the run going for minutes, far
        # longer than the three menu clicks take even on a loaded machine.
        self.firestore.hold_trigger_writes()
        self.addCleanup(self.firestore.release_trigger_writes)
        self.start_to_main_loop()
        self.assertTrue(wait_for(lambda: any(r.method == "PATCH" and "/mappings/" in r.path
                                             for r in self.firestore.requests), timeout=90), "no push at start-up")
        requested = self.log().count(self.REQUESTED)
        for click in range(1, 4):
            self.choose(self.SHOW_POPUP)  # each asks for a sync
            # The program says it took the request once the switch is stored.
            self.assertTrue(wait_for(lambda: self.log().count(self.REQUESTED) >= requested + click, timeout=30),
                            f"click {click} asked for no sync; log:\n" + self.log()[-4000:])
        self.assertEqual(self.metadata_writes(), [], "the start-up run ended before the three requests were made")
        self.firestore.release_trigger_writes()

        self.assertTrue(wait_for(lambda: len(self.metadata_writes()) >= 2, timeout=120),
                        "no run after the start-up one; log:\n" + self.log()[-4000:])
        self.wait_quiet(seconds=5)
        self.assertEqual(self.cloud(), triggers)
        writes = [r.path.rsplit("/", 1)[1] for r in self.firestore.requests
                  if r.method == "PATCH" and "/mappings/" in r.path]
        self.assertEqual(sorted(writes), sorted(triggers), "each trigger written once")
        # The start-up's pull and run, then one run for all three requests,
        # which lists only once the first run has written its record.
        metadata = self.metadata_writes()
        self.assertEqual(len(metadata), 2, [r.time for r in metadata])
        listings = [r.time for r in self.firestore.requests if r.method == "GET" and r.path.endswith("/mappings")]
        self.assertEqual(len(listings), 3, listings)
        self.assertGreater(listings[2], metadata[0].time, "the runs overlapped")
        self.quit()


if __name__ == "__main__":
    main()
