"""Typing never waits for the network or the disk: the real brevora.exe
under Wine, with the services silent or holding every request open, while
xdotool types into Wine's notepad. The keyboard hook and the tray come up at
once although the start-up sign-in check is still waiting; every key reaches
notepad promptly and a trigger expands while a session check and a Check
for Updates from the tray menu wait on the services, and while Enabled,
chosen in the tray menu, waits on a database that another program holds."""

import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_maker_api import VALIDATE, FakeMakerApi  # noqa: E402
from fake_secure_token import TOKEN_PATH  # noqa: E402
from fake_server import FakeServer, Reply  # noqa: E402
from gui_support import find_window, focus, wait_window, wait_window_gone, xdotool  # noqa: E402
from harness import TEST_BIN, main, wait_for  # noqa: E402
from shell_support import EditWatch, ShellTestCase, windows_path  # noqa: E402

HOOK_THREAD = TEST_BIN / "hook_thread_helper.exe"
SESSION = TEST_BIN / "session_helper.exe"
WATCH = TEST_BIN / "edit_watch_helper.exe"
DATABASE_LOCK = TEST_BIN / "database_lock_helper.exe"
API_KEY = "AIzaHookNeverWaits-0123456789"
ID_TOKEN = "eyJhbGciOiJSUzI1NiJ9.eyJ1aWQiOiJ1c2VyLWhvb2sifQ.aG9vay1zaWduYXR1cmU"
REFRESH_TOKEN = "AMf-vBhook" + "Zx1Cv5Bn7Mk2Jd4Fs6Ga9Pe0Ro" * 4
UID = "user-hook"
EMAIL = "hook@example.com"
SERVICE_BASES = ("BREVORA_API_BASE", "BREVORA_SECURE_TOKEN_BASE", "BREVORA_FIRESTORE_BASE", "BREVORA_UPDATE_BASE")

HOLD = 60.0  # how long the services keep each request open
KEY_BOUND = 0.3  # the longest a key may take to reach notepad
# The old program comes up only once its start-up check has been answered:
# waiting this long lets the test measure it too.
TRAY_TIMEOUT = HOLD + 60

TRIGGER = "omw"
REPLACEMENT = "On my way!"
TYPED = "see you omw "
# Typed while the Enabled click waits for the database.
TYPED_WHILE_SAVING = "ok omw "
NOT_SAVED = "Enabled was not saved"


def text_after(typed):
    """What notepad should hold once `typed` has gone in."""
    if typed.endswith(TRIGGER + " "):
        return typed[:-len(TRIGGER) - 1] + REPLACEMENT + " "
    return typed


def favour(pids, niceness=-20):
    """Puts every thread of these processes ahead of the rest of the machine,
    where that is allowed: the figures are then the program's, not those of
    whatever else the machine runs at the moment. Threads started later
    inherit it from the thread that starts them."""
    for pid in pids:
        try:
            threads = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for thread in threads:
            try:
                os.setpriority(os.PRIO_PROCESS, int(thread), niceness)
            except OSError:
                pass  # not allowed here, or already gone


def keysym(character):
    return "space" if character == " " else character


class HookNeverWaits(ShellTestCase):
    def setUp(self):
        super().setUp()
        for args in (("add-trigger", TRIGGER, REPLACEMENT), ("set-setting", "first_run_notification_shown", "true")):
            result = self.control(*args)
            self.assertEqual(result.returncode, 0, result.stderr)

    # ---- set-up ----------------------------------------------------------------

    def store_sign_in(self, expires_in):
        now = int(time.time())
        result = self.profile.run("store", ID_TOKEN, REFRESH_TOKEN, EMAIL, UID, str(now + expires_in),
                                  str(now - 3600), exe=SESSION, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"ok: stored", result.stdout)

    def watch_notepad(self, watch_file):
        """The watch on the text of the notepad that is open or comes next."""
        path = self.profile.root / watch_file
        watcher = self.profile.start("Notepad", windows_path(path), exe=WATCH)
        self.addCleanup(lambda: watcher.poll() is None and watcher.kill())
        return EditWatch(path)

    def open_notepad(self, watch_file="notepad.jsonl", watch=None):
        """Wine's notepad, focused, and the watch on its text (`watch`, when
        it was started before)."""
        notepad = self.profile.start(exe="notepad")
        self.addCleanup(lambda: notepad.poll() is None and notepad.kill())
        self.notepad = notepad
        window = wait_window(self.profile, "Untitled - Notepad")
        watch = watch or self.watch_notepad(watch_file)
        self.assertTrue(wait_for(lambda: watch.text() == "", timeout=60), "the watch found no empty notepad")
        focus(self.profile, window)
        return window, watch

    # ---- the tray menu ---------------------------------------------------------

    def click_enabled(self):
        """Picks Enabled, the first item of the menu."""
        mx, my, _, mheight = self.open_tray_menu()
        self.click(mx + 40, my + 3 + self.menu_item_height(mheight) // 2)

    def click_check_for_updates(self):
        """Picks Check for Updates in the signed-in menu: the fourth item from
        the end (Check for Updates, About, the status line, Exit)."""
        mx, my, _, mheight = self.open_tray_menu()
        self.click(mx + 40, my + mheight - 10 - 3 * self.menu_item_height(mheight))

    @staticmethod
    def menu_item_height(menu_height):
        # Twelve rows: nine items and three separators of half an item's height.
        return round((menu_height - 6) / 10.5)

    # ---- typing ----------------------------------------------------------------

    def type_and_measure(self, window, watch, typed=TYPED):
        """Types `typed` one key at a time, each once the one before has had
        its whole effect (or 3 s have passed). For each key: the seconds
        until notepad first changed (the character, or for the accept key the
        start of the replacement), and until it held what the key should
        leave; None where that never came."""
        favour(self.profile.pids() + [self.xvfb.process.pid])
        focus(self.profile, window)
        first_effects, completions = [], []
        for count, character in enumerate(typed, start=1):
            before_text = text_after(typed[:count - 1])
            expected = text_after(typed[:count])
            before = time.time()
            xdotool(self.profile, "key", keysym(character))
            # Typed once xdotool has handed the key to the display and ended.
            typed_at = time.time()
            done = wait_for(lambda: watch.first_seen(expected, before), timeout=3.0, interval=0.01)
            changed = watch.first_change(before_text, before)
            first_effects.append(None if changed is None else max(0.0, changed - typed_at))
            completions.append(None if done is None else max(0.0, done - typed_at))
            time.sleep(0.1)
        return first_effects, completions

    # ---- the journeys ----------------------------------------------------------

    def test_the_hook_thread_serves_hook_and_overlay_alone_and_stops_once(self):
        report, stderr = self.profile.run_json(self, exe=HOOK_THREAD)
        self.assertEqual(report, {
            "started": "ok", "hook": True, "overlay": True, "overlay_on_another_thread": True,
            "second_start_changes_nothing": True, "key_seen": True, "shown": True, "hidden": True,
            "stopped": "ok", "hook_after_stop": False, "overlay_after_stop": False, "second_stop": True,
            "restarted": True, "restart_stopped": True}, stderr)

    def test_a_silent_network_keeps_neither_the_hook_nor_the_tray_from_coming_up(self):
        silent = FakeServer()
        silent.default = Reply(stall=True)  # accepts, reads the request, never answers
        silent.start()
        self.addCleanup(silent.stop)
        self.store_sign_in(expires_in=-3600)
        self.profile.env.update({name: silent.url for name in SERVICE_BASES})
        self.profile.env["FIREBASE_API_KEY"] = API_KEY

        started = time.monotonic()
        self.start()
        window, watch = self.open_notepad()
        time.sleep(max(0.0, started + 8 - time.monotonic()))

        # The start-up sign-in check is still waiting for its refresh...
        self.assertTrue(silent.requests_to("POST", TOKEN_PATH), "the sign-in check sent no refresh")
        self.assertNotIn("Failed to refresh", self.log())
        # ...and the tray and the hook stand all the same.
        self.assertEqual(self.control("tray").returncode, 0, "no tray icon 8 s after the start:\n" + self.log())
        self.assertTrue(find_window(self.profile, "Wine System Tray"), "the icon is not in the notification area")
        focus(self.profile, window)
        xdotool(self.profile, "type", "--delay", "60", TRIGGER + " ")
        self.assertTrue(wait_for(lambda: watch.text() == REPLACEMENT + " ", timeout=30),
                        f"notepad holds {watch.text()!r}")

    def test_every_key_reaches_notepad_at_once_while_the_services_hold_every_request(self):
        api = FakeMakerApi().start()
        self.addCleanup(api.stop)
        api.add_user(ID_TOKEN, uid=UID, email=EMAIL, refresh_token=REFRESH_TOKEN)
        api.hold = HOLD
        self.updates.server.hold = HOLD
        self.store_sign_in(expires_in=3600)
        self.profile.env["BREVORA_API_BASE"] = api.url

        self.start()
        self.wait_tray(timeout=TRAY_TIMEOUT)

        def held(requests):
            return [r for r in requests if time.time() - r.time < HOLD - 15]

        # A token check waits on the maker's API, the start-up update check
        # on the update service...
        token_check = wait_for(lambda: held(api.requests_to("POST", VALIDATE)), timeout=30)
        startup_check = wait_for(lambda: held(self.updates.checks()), timeout=30)
        # ...and so does a Check for Updates picked in the tray menu.
        self.click_check_for_updates()
        checks = wait_for(lambda: len(held(self.updates.checks())) >= 2 and held(self.updates.checks()), timeout=15)
        window, watch = self.open_notepad()

        first_effects, completions = self.type_and_measure(window, watch)
        typing_ended = time.time()

        def ms(seconds):
            return "never" if seconds is None else f"{seconds * 1000:.0f} ms"
        print("\nkey to its first effect in notepad (and to its whole effect): " +
              ", ".join(f"{c!r} {ms(f)} ({ms(d)})" for c, f, d in zip(TYPED, first_effects, completions)), flush=True)

        self.assertTrue(token_check, "no token check was waiting on the maker's API")
        self.assertTrue(startup_check, "the start-up update check was not waiting")
        self.assertTrue(checks, "Check for Updates did not reach the update service")
        # All the typing happened while both were held.
        self.assertLess(typing_ended - max(r.time for r in token_check + checks), HOLD)
        self.assertEqual(watch.text(), text_after(TYPED), "the trigger did not expand")
        slow = [(c, f) for c, f in zip(TYPED, first_effects) if f is None or f > KEY_BOUND]
        self.assertEqual(slow, [], f"keys slower than {KEY_BOUND * 1000:.0f} ms")

    def test_every_key_reaches_notepad_at_once_while_enabled_waits_on_a_held_database(self):
        self.start()
        self.wait_tray()
        # Another program writes to config.db and keeps it.
        release = self.profile.root / "release-database"
        holder = self.profile.start(windows_path(self.profile.database), windows_path(release), exe=DATABASE_LOCK)
        self.addCleanup(lambda: holder.poll() is None and holder.kill())
        self.addCleanup(lambda: release.write_text(""))
        self.assertEqual(holder.stdout.readline().strip(), b"locked")

        # The click waits on the database only so long before it gives up,
        # and all the typing has to fall within that wait. On a loaded
        # machine, starting notepad can take most of it: the session and
        # what this test starts go ahead of the machine's other work, the
        # watch is started before the click, and a try whose wait ended
        # before its typing did is made again, with a new click (the switch
        # stayed as it was) and a new notepad; every try's keys count.
        favour([os.getpid()] + self.profile.pids() + [self.xvfb.process.pid])
        tries = []
        for attempt in range(1, 4):
            watch = self.watch_notepad(f"notepad-{attempt}.jsonl")
            refusals_before = self.log().count(NOT_SAVED)
            self.click_enabled()
            # Opened after the menu, which would otherwise keep the keyboard.
            window, watch = self.open_notepad(watch=watch)
            first_effects, completions = self.type_and_measure(window, watch, TYPED_WHILE_SAVING)
            refused_while_typing = self.log().count(NOT_SAVED) > refusals_before
            tries.append((first_effects, completions, watch.text()))
            if not refused_while_typing:
                break
            # Its window would cover the tray's icon for the next click.
            self.notepad.kill()
            wait_window_gone(self.profile, "Untitled - Notepad", timeout=60, wid=window)
        released_at = int(time.time())
        release.write_text("")
        self.assertEqual(holder.wait(timeout=60), 0)
        # The last click ends once the database is free, or once it gave up.
        def last_click_refused():
            return self.log().count(NOT_SAVED) > refusals_before
        switched = wait_for(lambda: self.setting("enabled") == "false" or last_click_refused(), timeout=120)
        self.assertTrue(switched, "the Enabled click did not end:\n" + self.log())
        refused = last_click_refused()
        self.assertEqual(self.control("quit").returncode, 0)
        self.assertEqual(self.finish()[0], 0)
        [(value, stored_at)] = self.profile.query("SELECT value, updated_at FROM settings WHERE key = 'enabled'")

        def ms(seconds):
            return "never" if seconds is None else f"{seconds * 1000:.0f} ms"
        for first_effects, completions, text in tries:
            print("\nkey to its first effect in notepad while Enabled waited on the database: " +
                  ", ".join(f"{c!r} {ms(f)} ({ms(d)})"
                            for c, f, d in zip(TYPED_WHILE_SAVING, first_effects, completions)), flush=True)
            slow = [(c, f) for c, f in zip(TYPED_WHILE_SAVING, first_effects) if f is None or f > KEY_BOUND]
            self.assertEqual(slow, [], f"keys slower than {KEY_BOUND * 1000:.0f} ms")
            self.assertEqual(text, text_after(TYPED_WHILE_SAVING), "the trigger did not expand")
        # All the typing happened while the click waited: the other program
        # held the only write lock from before the click until the release, so
        # a stored switch was written after it, and a refusal came only after
        # the typing. (The row's time is the click's, taken before the wait.)
        self.assertFalse(refused_while_typing, "the click gave up while the keys were typed:\n" + self.log())
        self.assertTrue(value == "false" or refused,
                        f"the click neither stored the switch nor said it was not saved: enabled {value!r} "
                        f"stored at {stored_at}, the database free at {released_at}; log:\n{self.log()}")


if __name__ == "__main__":
    main()
