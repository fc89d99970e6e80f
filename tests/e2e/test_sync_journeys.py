"""Sync journeys of the real brevora.exe in the tray, against the fakes:
signing out from the tray menu and in again with a brev:// link (also when
the sign-in pull fails), cloud answers that cannot show what the cloud
holds, and a cloud deletion that fails. In none of them is a trigger lost,
on this device or in the cloud, and a run that could not do its work says
so instead of "success"."""

import sqlite3
import sys
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_firestore import FakeFirestore  # noqa: E402
from fake_maker_api import FakeMakerApi  # noqa: E402
from gui_support import Screenshot, geometry, wait_window, xdotool  # noqa: E402
from harness import TEST_BIN, main, wait_for  # noqa: E402
from shell_support import UNREACHABLE, ShellTestCase  # noqa: E402

SESSION = TEST_BIN / "session_helper.exe"
ID_TOKEN = "eyJhbGciOiJSUzI1NiJ9.eyJ1aWQiOiJ1c2VyLWpvdXJuZXkifQ.am91cm5leS1zaWduYXR1cmUtZm9yLXRlc3Rz"
REFRESH_TOKEN = "AMf-vBj" + "Pq2Rs4Tu6Vw8Xy0Za1Bc3De5Fg7" * 6
UID = "user-journey"
EMAIL = "journey@example.com"
MAPPINGS = "users/%s/apps/brevora/mappings" % UID
ABC = {"a": "text a", "b": "text b", "c": "text c"}


def text(value):
    return {"stringValue": value}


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

    def popups(self):
        found = []
        for wid in xdotool(self.profile, "search", "--onlyvisible", "--name", "^$", check=False).split():
            gx, gy, gw, gh = geometry(self.profile, wid)
            if 60 < gw < 600 and 40 < gh < 800:
                found.append((gx, gy, gw, gh))
        return found

    def open_tray_menu(self):
        tray = wait_window(self.profile, "Wine System Tray")
        x, y, _, height = geometry(self.profile, tray)
        for _ in range(3):
            self.click(x + 10, y + height // 2, button="3")
            menu = wait_for(lambda: next(iter(self.popups()), None), timeout=10, interval=0.2)
            if menu:
                time.sleep(0.5)  # drawn
                return menu
        self.fail("the tray menu did not open")

    def choose(self, index, submenu_item=None):
        """Clicks the menu's line `index` (from 0, separators not counted);
        with `submenu_item`, opens that line's submenu and clicks its line
        (negative: from the bottom)."""
        menu = self.open_tray_menu()
        lines = self.menu_rows(menu, self.shot_name("tray_menu"))
        self.assertGreater(len(lines), index, f"menu lines at {lines}")
        x = menu[0] + 40
        if submenu_item is None:
            self.click(x, lines[index])
            return
        self.click(x, lines[index])
        child = wait_for(lambda: next((p for p in self.popups() if p != menu), None), timeout=10, interval=0.2)
        if not child:
            Screenshot(self.profile, self.shot_name("tray_submenu_missing"))
        self.assertTrue(child, f"the submenu did not open; menu {menu}, lines {lines}, popups {self.popups()}")
        time.sleep(0.5)
        child_lines = self.menu_rows(child, self.shot_name("tray_submenu"))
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

    def sign_in_with_the_link(self):
        # The browser sign-in is out of reach here: what the tray's "Sign in"
        # leaves behind is the pending mark, which the link must find.
        self.assertEqual(self.control("set-setting", "sign_in_started_at", str(int(time.time()))).returncode, 0)
        link = "brev://auth?" + urllib.parse.urlencode({"token": ID_TOKEN, "refresh_token": REFRESH_TOKEN})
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

    def test_a_failed_sign_in_pull_deletes_nothing_and_the_next_sync_restores(self):
        self.start_synced()
        self.sign_out_from_the_menu()
        self.assertEqual(self.control("add-trigger", "new", "added while signed out").returncode, 0)
        self.firestore.fail_next(503, method="GET", path="/mappings")
        self.sign_in_with_the_link()
        self.assertEqual(self.local(), {"new": "added while signed out"})
        self.quit()
        everything = {**ABC, "new": "added while signed out"}
        self.assertEqual(self.mapping_deletes(), [])
        self.assertEqual(self.cloud(), everything)
        self.assertEqual(self.local(), everything)


class UntrustworthyAnswers(SyncJourney):
    def toggle_and_sync(self):
        before = self.setting("last_sync_attempt_at")
        # Switching the pop-up asks for one sync (Enabled asks twice, and two
        # runs at once would leave whichever status came last).
        self.choose(self.SHOW_POPUP)
        return self.next_sync(before)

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


if __name__ == "__main__":
    main()
