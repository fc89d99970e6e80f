"""Cloud backups on real config.db files against the fake Firestore: the
backup document with the triggers and switches, the removal of the oldest
backups once the new one is written, unreadable old backups set aside,
failures that leave the cloud and the settings as they were, and the
automatic backup when the signed-in program exits."""

import ctypes
import re
import sqlite3
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_firestore import FakeFirestore  # noqa: E402
from harness import TEST_BIN, BrevoraTestCase, main  # noqa: E402
from shell_support import ShellTestCase  # noqa: E402

HELPER = TEST_BIN / "backup_helper.exe"
TOKEN = "test-id-token"
UID = "user-1"
BACKUPS = "users/%s/apps/brevora/backups" % UID
RFC3339_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
DAY = 86400


def wire(value):
    """A plain JSON value as a Firestore typed value."""
    if value is None:
        return {"nullValue": None}
    if isinstance(value, bool):
        return {"booleanValue": value}
    if isinstance(value, int):
        return {"integerValue": str(value)}
    if isinstance(value, str):
        return {"stringValue": value}
    if isinstance(value, list):
        return {"arrayValue": {"values": [wire(v) for v in value]}}
    return {"mapValue": {"fields": {k: wire(v) for k, v in value.items()}}}


def plain(value):
    """A Firestore typed value as plain JSON (the kinds a backup holds)."""
    (kind, inner), = value.items()
    if kind == "nullValue":
        return None
    if kind == "integerValue":
        return int(inner)
    if kind == "arrayValue":
        return [plain(v) for v in inner.get("values", [])]
    if kind == "mapValue":
        return {k: plain(v) for k, v in inner.get("fields", {}).items()}
    return inner


def old_backup(backup_id, timestamp, device="other-device"):
    return {"id": backup_id, "timestamp": timestamp, "app_version": "1.0.70", "device_hardware_id": device,
            "device_name": None, "mapping_count": 1, "note": None, "backup_schema_version": 1,
            "data": {"mappings": [{"trigger": "x", "replacement": "y", "replacement_format": 0,
                                   "is_sensitive": False, "is_encrypted": False}],
                     "settings": {"enabled": True, "show_popup": True, "cloud_sync_enabled": True}}}


def iso(unix_seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(unix_seconds))


def execute(database, sql, params=()):
    connection = sqlite3.connect(str(database))
    with connection:
        connection.execute(sql, params)
    connection.close()


def add_trigger(database, trigger, data, created_at, sensitive=False, kind=0):
    execute(database, "INSERT INTO mappings (trigger, replacement_type, replacement_data, is_sensitive, created_at,"
                      " updated_at) VALUES (?, ?, ?, ?, ?, ?)",
            (trigger, kind, data, 1 if sensitive else 0, created_at, created_at))


def put_setting(database, key, value):
    execute(database, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", (key, value))


class BackupCase(BrevoraTestCase):
    def setUp(self):
        super().setUp()
        self.fake = FakeFirestore(tokens=(TOKEN,))
        self.fake.__enter__()
        self.addCleanup(self.fake.__exit__)
        self.assertTrue(self.helper("signin")["ok"])

    def helper(self, *args, timeout=180):
        answer, self.stderr = self.profile.run_json(self, TOKEN, UID, *args, exe=HELPER, timeout=timeout,
                                                    env={"BREVORA_FIRESTORE_BASE": self.fake.base})
        return answer

    def backup(self, *args):
        result = self.helper("backup", *args)
        self.assertTrue(result["ok"], result)
        return result

    def record(self, backup_id):
        return {k: plain(v) for k, v in self.fake.fields(BACKUPS + "/" + backup_id).items()}

    def seed(self, backups):
        for backup in backups:
            self.fake.put(BACKUPS + "/" + backup["id"], {k: wire(v) for k, v in backup.items()})

    def requests(self, method):
        return [r for r in self.fake.requests if r.method == method and "/backups" in r.path]


class BackupDocument(BackupCase):
    def test_backup_holds_the_triggers_and_switches_in_list_order(self):
        now = int(time.time())
        db = self.profile.database
        add_trigger(db, "older", b"first one", now - 300)
        add_trigger(db, "secret", bytes([0x01, 0xAB, 0x00, 0xFF]), now - 200, sensitive=True, kind=2)
        add_trigger(db, "newer", b"second one", now - 100)
        add_trigger(db, "empty", b"", now - 400)
        put_setting(db, "show_popup", "false")
        put_setting(db, "enabled", "true")

        result = self.backup("--note", "before the trip")
        backup_id = result["id"]
        self.assertRegex(backup_id, r"^backup_\d+$")
        self.assertLessEqual(abs(int(backup_id[len("backup_"):]) - time.time()), 120)
        self.assertEqual(self.fake.ids(BACKUPS), [backup_id])
        fields = self.fake.fields(BACKUPS + "/" + backup_id)
        # Counts are integers and the missing host name would be null, not text.
        self.assertEqual(fields["mapping_count"], {"integerValue": "4"})
        self.assertEqual(fields["backup_schema_version"], {"integerValue": "1"})
        record = self.record(backup_id)
        self.assertEqual(record["id"], backup_id)
        self.assertRegex(record["timestamp"], RFC3339_UTC)
        self.assertEqual(record["app_version"], "1.0.72")
        self.assertTrue(record["device_hardware_id"])
        # Wine names the computer after the host; never null while it has a name.
        self.assertIsInstance(record["device_name"], str)
        self.assertTrue(record["device_name"])
        self.assertEqual(record["note"], "before the trip")
        self.assertEqual(record["data"]["settings"], {"enabled": True, "show_popup": False,
                                                      "cloud_sync_enabled": True})
        self.assertEqual(record["data"]["mappings"], [
            {"trigger": "newer", "replacement": "second one", "replacement_format": 0, "is_sensitive": False,
             "is_encrypted": False},
            {"trigger": "secret", "replacement": "01ab00ff", "replacement_format": 2, "is_sensitive": True,
             "is_encrypted": True},
            {"trigger": "older", "replacement": "first one", "replacement_format": 0, "is_sensitive": False,
             "is_encrypted": False},
            {"trigger": "empty", "replacement": "", "replacement_format": 0, "is_sensitive": False,
             "is_encrypted": False},
        ])
        stamp = int(self.profile.settings()["last_cloud_backup_at"])
        self.assertLessEqual(abs(stamp - time.time()), 120)

    def test_the_program_entry_point_writes_a_backup_without_a_note(self):
        put_setting(self.profile.database, "enabled", "TRUE")
        result = self.helper("create")
        self.assertTrue(result["ok"], result)
        fields = self.fake.fields(BACKUPS + "/" + result["id"])
        self.assertEqual(fields["note"], {"nullValue": None})
        self.assertEqual(fields["mapping_count"], {"integerValue": "0"})
        self.assertEqual(self.record(result["id"])["data"]["settings"]["enabled"], False)


class Pruning(BackupCase):
    def test_oldest_backups_of_any_device_go_after_the_new_one_is_written(self):
        base = int(time.time()) - 100 * DAY
        # Name order (the listing's) is not time order; "e" and "b" share a time,
        # so "e", listed later, counts as the older of the two.
        self.seed([old_backup("backup_a", iso(base + 50 * DAY)),
                   old_backup("backup_b", iso(base + 2 * DAY), device="this-device"),
                   old_backup("backup_c", iso(base + 1 * DAY)),
                   old_backup("backup_d", iso(base + 40 * DAY)),
                   old_backup("backup_e", iso(base + 2 * DAY)),
                   old_backup("backup_f", iso(base + 30 * DAY).replace("+00:00", "Z")),
                   old_backup("backup_g", iso(base + 20 * DAY))])
        result = self.backup("--retention", "5")
        self.assertEqual(result["pruned"], ["backup_c", "backup_e", "backup_b"])
        self.assertIsNone(result["prune_error"])
        self.assertEqual(self.fake.ids(BACKUPS), sorted(["backup_a", "backup_d", "backup_f", "backup_g",
                                                         result["id"]]))
        patch, = self.requests("PATCH")
        deletes = self.requests("DELETE")
        self.assertEqual([r.path.rsplit("/", 1)[1] for r in deletes], result["pruned"])
        # Written first, then pruned, with a pause before each removal.
        self.assertLess(patch.time, deletes[0].time)
        for a, b in zip([patch] + deletes, deletes):
            self.assertGreaterEqual(b.time - a.time, 0.09)

    def test_below_the_retention_count_nothing_goes_and_at_it_the_oldest_goes(self):
        base = int(time.time()) - 100 * DAY
        for listed, expected in ((4, []), (5, ["backup_0"])):
            self.fake.documents.clear()
            self.seed([old_backup("backup_%d" % i, iso(base + i * DAY)) for i in range(listed)])
            result = self.backup("--retention", "5")
            self.assertEqual(result["pruned"], expected, listed)
            self.assertEqual(len(self.fake.ids(BACKUPS)), min(listed + 1, 5), listed)

    def test_the_built_in_retention_keeps_ten(self):
        base = int(time.time()) - 100 * DAY
        self.seed([old_backup("backup_%02d" % i, iso(base + i * DAY)) for i in range(10)])
        result = self.helper("create")
        self.assertTrue(result["ok"], result)
        ids = self.fake.ids(BACKUPS)
        self.assertEqual(len(ids), 10)
        self.assertNotIn("backup_00", ids)
        self.assertIn(result["id"], ids)

    def test_unreadable_old_backups_are_set_aside_and_the_backup_is_made(self):
        base = int(time.time()) - 100 * DAY
        no_data = old_backup("backup_no_data", iso(base))
        del no_data["data"]
        self.seed([old_backup("backup_bad_time", "last tuesday"), no_data,
                   old_backup("backup_ok1", iso(base + DAY)), old_backup("backup_ok2", iso(base + 2 * DAY))])
        self.fake.put(BACKUPS + "/backup_bad_integer", {"mapping_count": {"integerValue": "12x"}})
        # Only readable backups count: two listed, so one goes to keep two.
        result = self.backup("--retention", "2")
        self.assertEqual(result["pruned"], ["backup_ok1"])
        unreadable = {u["id"]: u["error"] for u in result["unreadable"]}
        self.assertEqual(sorted(unreadable), ["backup_bad_integer", "backup_bad_time", "backup_no_data"])
        self.assertTrue(unreadable["backup_bad_time"].startswith("Invalid backup timestamp"), unreadable)
        self.assertEqual(unreadable["backup_no_data"], "Failed to deserialize document: missing field `data`")
        self.assertIn("[BACKUP] Skipping unreadable backup 'backup_bad_time': Invalid backup timestamp", self.stderr)
        # They are left for the user to deal with, not deleted.
        self.assertEqual(self.fake.ids(BACKUPS), sorted(["backup_bad_integer", "backup_bad_time", "backup_no_data",
                                                         "backup_ok2", result["id"]]))

    def test_a_failed_removal_leaves_the_new_backup_standing(self):
        base = int(time.time()) - 100 * DAY
        self.seed([old_backup("backup_%d" % i, iso(base + i * DAY)) for i in range(3)])
        self.fake.fail_next(503, method="DELETE")
        result = self.backup("--retention", "2")
        self.assertEqual(result["pruned"], [])
        self.assertIn("503", result["prune_error"])
        self.assertIn(result["id"], self.fake.ids(BACKUPS))
        self.assertIn("last_cloud_backup_at", self.profile.settings())
        self.assertIn("[BACKUP] Failed to remove old backup 'backup_0'", self.stderr)


class Failures(BackupCase):
    def setUp(self):
        super().setUp()
        base = int(time.time()) - 100 * DAY
        self.seeded = ["backup_%d" % i for i in range(5)]
        self.seed([old_backup(i, iso(base + n * DAY)) for n, i in enumerate(self.seeded)])
        put_setting(self.profile.database, "last_cloud_backup_at", "1700000000")
        add_trigger(self.profile.database, "kept", b"text", int(time.time()))

    def assert_nothing_changed(self):
        self.assertEqual(self.requests("DELETE"), [])
        self.assertEqual(self.fake.ids(BACKUPS), self.seeded)
        self.assertEqual(self.profile.settings()["last_cloud_backup_at"], "1700000000")

    def test_a_failing_write_removes_nothing_and_keeps_the_backup_time(self):
        self.fake.fail_next(500, method="PATCH")
        result = self.helper("backup", "--retention", "5")
        self.assertFalse(result["ok"])
        self.assertIn("500", result["full"])
        self.assertEqual(len(self.requests("PATCH")), 1)
        self.assert_nothing_changed()

    def test_a_failing_listing_is_not_retried_and_nothing_is_written(self):
        self.fake.fail_next(503, method="GET")
        result = self.helper("backup", "--retention", "5")
        self.assertFalse(result["ok"])
        self.assertIn("503", result["full"])
        self.assertEqual(len(self.requests("GET")), 1)
        self.assertEqual(self.requests("PATCH"), [])
        self.assert_nothing_changed()

    def test_a_backup_over_the_size_limit_is_refused_whole(self):
        now = int(time.time())
        for i in range(101):
            add_trigger(self.profile.database, "big%03d" % i, b"x" * 10000, now - i)
        result = self.helper("backup", "--retention", "5")
        self.assertFalse(result["ok"])
        self.assertRegex(result["error"], r"^Backup too large \(\d{7} bytes\)\. Firestore limit is 1MB\. "
                                          r"Consider reducing number of mappings\.$")
        self.assertGreater(int(re.search(r"\((\d+) bytes\)", result["error"]).group(1)), 1000000)
        self.assertEqual(self.requests("PATCH"), [])
        self.assert_nothing_changed()


class ToastWatch:
    """Samples, from a thread of its own, the pixel of the toast window's
    background at the bottom right of the display (1280x1024), until stopped;
    `painted` tells whether it ever showed a toast's background."""

    BACKGROUNDS = ((48, 45, 45), (243, 243, 243))  # dark and light

    def __init__(self, display):
        self.x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.c_void_p
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XGetPixel.restype = ctypes.c_ulong
        self.x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.x11.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(display.encode())
        self.root = self.x11.XDefaultRootWindow(self.display)
        self.painted = False
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)

    def pixel(self, x, y):
        image = self.x11.XGetImage(self.display, self.root, x, y, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        value = self.x11.XGetPixel(image, 0, 0)
        self.x11.XDestroyImage(image)
        return (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF

    def showing(self):
        found = self.pixel(1280 - 370 + 5, 1024 - 75)
        return any(all(abs(a - b) <= 12 for a, b in zip(found, colour)) for colour in self.BACKGROUNDS)

    def watch(self):
        while not self.stopped.is_set() and not self.painted:
            self.painted = self.showing()
            time.sleep(0.01)

    def __enter__(self):
        self.before = self.showing()
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.thread.join(timeout=10)
        self.x11.XCloseDisplay(self.display)


class AutomaticBackupAtExit(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.fake = FakeFirestore(tokens=(TOKEN,))
        self.fake.__enter__()
        self.addCleanup(self.fake.__exit__)
        self.profile.env["BREVORA_FIRESTORE_BASE"] = self.fake.base
        signed = self.profile.run(TOKEN, UID, "signin", exe=HELPER, timeout=120)
        self.assertEqual(signed.returncode, 0, signed.stderr)
        add_trigger(self.profile.database, "addr", b"1 Main Street", int(time.time()) - 60)

    def run_and_quit(self, watch=None):
        self.start_to_main_loop()
        if watch:
            watch.__enter__()
        self.assertEqual(self.control("quit").returncode, 0)
        code, _, err = self.finish(timeout=180)
        if watch:
            watch.__exit__()
        self.assertEqual(code, 0, err)
        self.assert_shutdown_in_order("[SHUTDOWN] Received WM_QUIT message - initiating shutdown")
        return self.log()

    def made_backup(self, log):
        backup_id, = self.fake.ids(BACKUPS)
        self.assertIn("[SHUTDOWN] [OK] Automatic backup created successfully: " + backup_id, log)
        mappings = self.record_mappings(backup_id)
        self.assertEqual([m["trigger"] for m in mappings], ["addr"])
        stamp = int(self.profile.settings()["last_cloud_backup_at"])
        self.assertLessEqual(abs(stamp - time.time()), 300)
        # After the typing engine has let go.
        self.assertGreater(log.find("Automatic backup created"), log.find("[SHUTDOWN] Cleaning up overlay..."))

    def record_mappings(self, backup_id):
        return plain(self.fake.fields(BACKUPS + "/" + backup_id)["data"])["mappings"]

    def test_first_exit_signed_in_makes_the_first_backup(self):
        log = self.run_and_quit()
        self.assertIn("[SHUTDOWN] No previous backups found - creating first automatic backup...", log)
        self.made_backup(log)

    def test_after_a_sign_out_the_first_exit_backs_up_and_paints_the_notice(self):
        # Sign-out's reset leaves the empty text: no backup since then.
        put_setting(self.profile.database, "last_cloud_backup_at", "")
        watch = ToastWatch(self.profile.display)
        log = self.run_and_quit(watch)
        self.assertIn("[SHUTDOWN] No previous backups found - creating first automatic backup...", log)
        self.made_backup(log)
        # "Automatic backup was performed. Manage within Nolmark dashboard."
        # is the only toast of the run; it must reach the screen before the end.
        self.assertFalse(watch.before, "a toast was showing before the exit")
        self.assertTrue(watch.painted, "the notice of the backup was never painted")

    def test_a_backup_thirty_days_old_is_renewed(self):
        put_setting(self.profile.database, "last_cloud_backup_at", str(int(time.time()) - 30 * DAY))
        log = self.run_and_quit()
        self.assertIn("[SHUTDOWN] Last backup was 30 days ago (>= 30 days) - creating automatic backup...", log)
        self.made_backup(log)

    def test_a_backup_under_thirty_days_old_is_kept(self):
        last = str(int(time.time()) - 30 * DAY + 3600)
        put_setting(self.profile.database, "last_cloud_backup_at", last)
        log = self.run_and_quit()
        self.assertIn("[SHUTDOWN] Last backup was 29 days ago (< 30 days) - skipping automatic backup", log)
        self.assertEqual(self.fake.ids(BACKUPS), [])
        self.assertEqual(self.profile.settings()["last_cloud_backup_at"], last)


if __name__ == "__main__":
    main()
