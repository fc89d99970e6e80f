"""The two-way sync on real config.db files against the fake Firestore:
end states on both sides, statistics, the device's sync record, retries,
the pacing of writes and deletions, and two devices sharing one cloud."""

import json
import sqlite3
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_firestore import FakeFirestore  # noqa: E402
from harness import TEST_BIN, BrevoraTestCase, WineProfile, main, wait_for  # noqa: E402

HELPER = TEST_BIN / "sync_helper.exe"
TOKEN = "test-id-token"
UID = "user-1"
MAPPINGS = "users/%s/apps/brevora/mappings" % UID
METADATA = "users/%s/apps/brevora/sync_metadata" % UID
CONFLICT_LOG = "users/%s/apps/brevora/conflict_log" % UID
STATISTICS = ("last_sync_attempt_at", "last_sync_status", "last_cloud_sync_at", "sync_total_syncs",
              "sync_total_mappings", "sync_total_conflicts", "sync_total_errors", "sync_last_mappings_count",
              "sync_last_conflicts_count", "sync_last_errors_count")


def text(value):
    return {"stringValue": value}


def rfc3339(unix_seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(unix_seconds))


def cloud_time(fields):
    """The Unix seconds of a cloud copy's own `updated_at`."""
    from datetime import datetime
    return datetime.fromisoformat(fields["updated_at"]["stringValue"]).timestamp()


def cloud_fields(trigger, replacement, updated_at):
    return {"trigger": text(trigger), "replacement_plaintext": text(replacement),
            "replacement_encrypted": text(""), "replacement_format": {"integerValue": "0"},
            "is_sensitive": {"booleanValue": False}, "updated_at": text(rfc3339(updated_at))}


class Device:
    def __init__(self, case, profile, fake):
        self.case, self.profile, self.fake = case, profile, fake

    def run(self, *args, timeout=180):
        answer, self.stderr = self.profile.run_json(
            self.case, TOKEN, UID, *args, exe=HELPER, timeout=timeout,
            env={"BREVORA_FIRESTORE_BASE": self.fake.base,
                 # nothing answers there: the registration fails fast, as offline
                 "BREVORA_API_BASE": "http://127.0.0.1:9"})
        return answer

    def sign_in(self):
        self.case.assertTrue(self.run("signin")["ok"])

    def sync(self, *args):
        result = self.run("sync", *args)
        self.case.assertTrue(result["ok"], result)
        return result

    def execute(self, sql, params=()):
        connection = sqlite3.connect(str(self.profile.database))
        with connection:
            connection.execute(sql, params)
        connection.close()

    def add(self, trigger, replacement, updated_at, created_at=None):
        self.execute("INSERT INTO mappings (trigger, replacement_type, replacement_data, is_sensitive, created_at,"
                     " updated_at) VALUES (?, 0, ?, 0, ?, ?)",
                     (trigger, replacement.encode(), created_at or updated_at, updated_at))

    def add_sealed(self, trigger, sealed, updated_at):
        self.execute("INSERT INTO mappings (trigger, replacement_type, replacement_data, is_sensitive, created_at,"
                     " updated_at) VALUES (?, 0, ?, 1, ?, ?)", (trigger, sealed, updated_at, updated_at))

    def edit(self, trigger, replacement, updated_at):
        self.execute("UPDATE mappings SET replacement_data = ?, updated_at = ? WHERE trigger = ?",
                     (replacement.encode(), updated_at, trigger))

    def local(self):
        return {t: bytes(d or b"").decode(errors="replace")
                for t, d in self.profile.query("SELECT trigger, replacement_data FROM mappings")}


class SyncCase(BrevoraTestCase):
    def setUp(self):
        super().setUp()
        self.fake = FakeFirestore(tokens=(TOKEN,))
        self.fake.__enter__()
        self.addCleanup(self.fake.__exit__)
        self.device = Device(self, self.profile, self.fake)
        self.device.sign_in()

    def cloud(self):
        return {i: self.fake.fields(MAPPINGS + "/" + i)["replacement_plaintext"]["stringValue"]
                for i in self.fake.ids(MAPPINGS)}


class OneRun(SyncCase):
    def test_pushes_new_and_newer_pulls_newer_and_records_the_run(self):
        now = int(time.time())
        d = self.device
        d.add("new", "only here", now - 50)
        d.add("mine", "local newer", now - 10)
        d.add("theirs", "local older", now - 3 * 86400 * 30)
        d.add("same", "same", now - 100)
        self.fake.put(MAPPINGS + "/mine", cloud_fields("mine", "cloud older", now - 86400 * 30))
        self.fake.put(MAPPINGS + "/theirs", cloud_fields("theirs", "cloud newer", now - 86400 * 20))
        self.fake.put(MAPPINGS + "/same", cloud_fields("same", "same", now - 100))
        self.fake.put(MAPPINGS + "/other_device", cloud_fields("other_device", "from B", now - 5))
        result = d.sync()
        self.assertEqual(result["errors"], [])
        self.assertEqual(result["status"], "success")
        self.assertEqual((result["cloud_count"], result["local_count"]), (4, 4))
        self.assertEqual(result["pushed"], 2)
        self.assertEqual(self.cloud(), {"new": "only here", "mine": "local newer", "theirs": "cloud newer",
                                        "same": "same", "other_device": "from B"})
        # A cloud trigger this device has never seen is pulled, never deleted.
        self.assertEqual(d.local(), {"new": "only here", "mine": "local newer", "theirs": "cloud newer",
                                     "same": "same", "other_device": "from B"})
        settings = self.profile.settings()
        for key in STATISTICS:
            self.assertIn(key, settings)
        self.assertEqual(settings["sync_total_syncs"], "1")
        self.assertEqual(settings["sync_last_mappings_count"], "2")
        self.assertEqual(settings["sync_last_errors_count"], "0")
        metadata_id, = self.fake.ids(METADATA)
        record = self.fake.fields(METADATA + "/" + metadata_id)
        self.assertEqual(record["last_sync_status"], text("success"))
        self.assertEqual(record["total_syncs"], {"integerValue": "1"})
        self.assertEqual(record["last_sync_mappings_count"], {"integerValue": "2"})
        self.assertEqual(record["last_sync_at"], record["last_sync_attempt_at"])

        # A second run adds to the totals of both records.
        d.sync()
        self.assertEqual(self.profile.settings()["sync_total_syncs"], "2")
        record = self.fake.fields(METADATA + "/" + metadata_id)
        self.assertEqual(record["total_syncs"], {"integerValue": "2"})
        self.assertEqual(record["total_mappings_synced"], {"integerValue": "2"})

    def test_limits_skip_oversized_rows_with_a_security_line(self):
        now = int(time.time())
        d = self.device
        d.add("t" * 100, "ok", now)
        d.add("u" * 101, "too long trigger", now)
        d.add("big", "x" * 10000, now)
        d.add("bigger", "x" * 10001, now)
        d.add_sealed("sealed", bytes(range(256)) * 39 + bytes(16), now)  # 10,000 bytes
        d.add_sealed("sealed_big", bytes(10001), now)
        result = d.sync()
        self.assertEqual(sorted(self.fake.ids(MAPPINGS)), sorted(["t" * 100, "big", "sealed"]))
        self.assertEqual(result["pushed"], 3)
        self.assertIn("[SECURITY] Skipping mapping - trigger too long (101 chars)", d.stderr)
        self.assertIn("[SECURITY] Skipping mapping - replacement too long", d.stderr)
        self.assertIn("[SECURITY] Skipping mapping - encrypted replacement too large", d.stderr)
        sealed = self.fake.fields(MAPPINGS + "/sealed")
        self.assertEqual(sealed["replacement_encrypted"], text((bytes(range(256)) * 39 + bytes(16)).hex()))
        self.assertEqual(sealed["replacement_plaintext"], text(""))
        self.assertEqual(sealed["is_sensitive"], {"booleanValue": True})
        # Rows the cloud never received are not taken for deletions elsewhere.
        d.sync()
        self.assertEqual(len(d.local()), 6)

    def test_a_failing_listing_is_retried_then_recorded_as_an_error(self):
        self.device.add("kept", "x", int(time.time()))
        self.fake.fail_next(503, count=4, method="GET")
        result = self.device.sync()
        self.assertEqual(result["errors"], ["Sync error occurred"])
        self.assertEqual(result["status"], "error")
        self.assertEqual(self.device.stderr.count("[SYNC_ERROR] Retry attempt"), 3)
        for n, ms in ((1, 5), (2, 10), (3, 20)):
            self.assertIn("[SYNC_ERROR] Retry attempt %d failed, waiting %dms before retry" % (n, ms), self.device.stderr)
        settings = self.profile.settings()
        self.assertEqual(settings["last_sync_status"], "error")
        self.assertEqual(settings["sync_total_errors"], "1")
        self.assertNotIn("last_cloud_sync_at", settings)
        self.assertEqual(self.fake.ids(MAPPINGS), [])

    def test_a_failed_push_is_an_error_and_the_background_sync_shows_its_advice(self):
        self.device.add("one", "x", int(time.time()))
        self.fake.fail_next(500, count=1, method="PATCH")
        result = self.device.sync()
        self.assertEqual(result["status"], "error")
        self.assertEqual(len(result["errors"]), 1)
        self.assertIn("Failed to push 'one'", result["errors"][0])
        self.assertEqual(self.profile.settings()["last_sync_status"], "error")

        denied = {"error": {"code": 403, "message": "Missing or insufficient permissions.",
                            "status": "PERMISSION_DENIED"}}
        cases = [
            ("device refused", (403, 1, "PATCH", denied), "Device not registered",
             "This device may have been removed from your account. Please sign out and sign in again."),
            ("rate limited", (429, 1, "PATCH", None), "Sync rate limit reached",
             "Please wait a moment and try again. Sync will continue automatically."),
            ("listing down", (503, 4, "GET", None), "Sync error occurred",
             "Please try again later. If the problem persists, contact support."),
        ]
        for name, (status, count, method, body), title, advice in cases:
            with self.subTest(name):
                self.fake.fail_next(status, count=count, method=method, body=body)
                shown = self.device.run("background", timeout=240)
                self.assertEqual(shown["toasts"], [title + "\n\n" + advice])
                self.assertEqual(self.profile.settings()["last_sync_status"], "error")
        # A clean run afterwards shows nothing.
        self.assertEqual(self.device.run("background", timeout=240)["toasts"], [])

    def test_real_pacing_spaces_writes_a_second_apart(self):
        writes = 6
        now = int(time.time())
        for i in range(writes):
            self.device.add("p%d" % i, "x", now - i)
        start = time.time()
        self.device.sync("--real-pacing")
        patches = [r.time for r in self.fake.requests if r.method == "PATCH" and "/mappings/" in r.path]
        self.assertEqual(len(patches), writes)
        # The fake sees each write some time after the program paced it, and
        # on a busy machine that delay differs from write to write by tens of
        # milliseconds. It does not add up over a run, so the pace is measured
        # over the whole run; a single gap only has to show that no two writes
        # went out together.
        gaps = [b - a for a, b in zip(patches, patches[1:])]
        self.assertGreaterEqual(min(gaps), 0.5, gaps)
        self.assertGreaterEqual((patches[-1] - patches[0]) / len(gaps), 0.95, gaps)
        self.assertGreaterEqual(patches[0] - start, 0.5)

    def test_deletions_are_paced_a_tenth_of_a_second_apart(self):
        now = int(time.time())
        for i in range(4):
            self.device.add("d%d" % i, "x", now - 30 * 86400)
        self.device.sync()
        self.device.execute("DELETE FROM mappings WHERE trigger != 'd0'")
        result = self.device.sync("--real-pacing")
        self.assertEqual(result["cloud_deleted"], 3)
        self.assertEqual(self.fake.ids(MAPPINGS), ["d0"])
        deletes = [r.time for r in self.fake.requests if r.method == "DELETE"]
        self.assertEqual(len(deletes), 3)
        for a, b in zip(deletes, deletes[1:]):
            self.assertGreaterEqual(b - a, 0.095)

    def test_conflicts_are_logged_resolved_by_the_newer_copy_and_recorded(self):
        now = int(time.time())
        d = self.device
        d.add("mine_newer", "local newer", now - 10)
        d.add("theirs_newer", "local older", now - 100)
        d.add("plain", "plain", now - 50)
        self.fake.put(MAPPINGS + "/mine_newer", cloud_fields("mine_newer", "cloud older", now - 100))
        self.fake.put(MAPPINGS + "/theirs_newer", cloud_fields("theirs_newer", "cloud newer", now - 10))
        started = int(time.time())
        result = d.sync()
        finished = int(time.time())
        self.assertEqual(result["errors"], [])
        self.assertEqual(result["conflicts"], 2)
        self.assertEqual(result["status"], "conflict")
        self.assertEqual(result["pushed"], 2)  # the new trigger and the conflict the local copy won
        self.assertEqual(result["queued"], [])  # both were logged and taken off the queue
        self.assertEqual(self.cloud(), {"mine_newer": "local newer", "theirs_newer": "cloud newer", "plain": "plain"})
        # The newer cloud copy won the log; this run neither pulls nor pushes it.
        self.assertEqual(d.local()["theirs_newer"], "local older")
        log = {self.fake.fields(CONFLICT_LOG + "/" + i)["trigger"]["stringValue"]:
               self.fake.fields(CONFLICT_LOG + "/" + i) for i in self.fake.ids(CONFLICT_LOG)}
        self.assertEqual(sorted(log), ["mine_newer", "theirs_newer"])
        for trigger, winner in (("mine_newer", "local"), ("theirs_newer", "cloud")):
            entry = log[trigger]
            self.assertEqual(entry["resolution_method"], text("lww"))
            self.assertEqual(entry["winning_version"]["mapValue"]["fields"]["source"], text(winner))

        settings = self.profile.settings()
        self.assertTrue(started <= int(settings.pop("last_sync_attempt_at")) <= finished)
        self.assertEqual({k: settings.get(k) for k in STATISTICS if k != "last_sync_attempt_at"},
                         {"last_sync_status": "conflict", "last_cloud_sync_at": None, "sync_total_syncs": "0",
                          "sync_total_mappings": "2", "sync_total_conflicts": "2", "sync_total_errors": "0",
                          "sync_last_mappings_count": "2", "sync_last_conflicts_count": "2",
                          "sync_last_errors_count": "0"})
        metadata_id, = self.fake.ids(METADATA)
        record = self.fake.fields(METADATA + "/" + metadata_id)
        self.assertEqual(record["hardware_id"], text(metadata_id))
        self.assertEqual(record["last_sync_status"], text("conflict"))
        self.assertEqual(record["last_sync_at"], {"nullValue": None})
        self.assertEqual(record["total_syncs"], {"integerValue": "0"})
        self.assertEqual(record["total_conflicts_detected"], {"integerValue": "2"})
        self.assertEqual(record["last_sync_conflicts_count"], {"integerValue": "2"})
        self.assertEqual(record["total_mappings_synced"], {"integerValue": "2"})
        self.assertEqual(record["last_sync_errors"]["arrayValue"].get("values", []), [])
        self.assertEqual(record["updated_at"], record["last_sync_attempt_at"])


class LargeCollections(SyncCase):
    def setUp(self):
        super().setUp()
        self.fake.page_limit = 20  # the service's own page size, whatever is asked for
        self.cloud_written = int(time.time()) - 10 * 86400
        for i in range(250):
            self.fake.put("%s/k%03d" % (MAPPINGS, i), cloud_fields("k%03d" % i, "cloud %d" % i, self.cloud_written))

    def listing_gets(self):
        return [r for r in self.fake.requests if r.method == "GET" and r.path.endswith("/mappings")]

    def test_an_empty_device_is_restored_whole_and_pushes_nothing_back(self):
        result = self.device.sync()
        self.assertEqual(result["cloud_count"], 250)
        self.assertEqual(result["pushed"], 0)
        self.assertEqual(len(self.listing_gets()), 13)
        self.assertEqual(self.device.local(), {"k%03d" % i: "cloud %d" % i for i in range(250)})
        again = self.device.sync()
        self.assertEqual((again["pushed"], again["cloud_deleted"], again["local_deleted"]), (0, 0, 0))
        self.assertEqual(len(self.fake.ids(MAPPINGS)), 250)
        self.assertEqual([r for r in self.fake.requests if r.method == "PATCH" and "/mappings/" in r.path], [])

    def test_copies_on_later_pages_are_seen_so_older_local_rows_are_pulled_not_pushed(self):
        old = self.cloud_written - 20 * 86400
        for i in range(240, 250):  # all on the last page
            self.device.add("k%03d" % i, "local %d" % i, old)
        self.device.add("mine", "only here", int(time.time()))
        result = self.device.sync()
        self.assertEqual(result["errors"], [])
        self.assertEqual(result["pushed"], 1)
        written = [r.path.rsplit("/", 1)[-1] for r in self.fake.requests if r.method == "PATCH" and "/mappings/" in r.path]
        self.assertEqual(written, ["mine"])
        local = self.device.local()
        self.assertEqual(len(local), 251)
        for i in range(240, 250):
            self.assertEqual(local["k%03d" % i], "cloud %d" % i)


class RefusedIds(SyncCase):
    def test_a_trigger_the_cloud_refuses_is_reported_once_and_the_others_land(self):
        now = int(time.time())
        for trigger, replacement in (("__init__", "init"), ("omw", "on my way"), ("brb", "be right back")):
            self.device.add(trigger, replacement, now)
        result = self.device.sync("--runs", "2")
        first, second = result["runs"]
        self.assertEqual(first["pushed"], 2)
        self.assertEqual(self.cloud(), {"omw": "on my way", "brb": "be right back"})
        for run in (first, second):
            self.assertEqual([s["trigger"] for s in run["skipped"]], ["__init__"])
            self.assertIn("cannot be stored in the cloud", run["skipped"][0]["reason"])
        self.assertEqual(self.device.stderr.count("[SYNC] Skipped trigger '__init__'"), 2)
        self.assertEqual(len(first["toasts"]), 1)
        self.assertIn("'__init__'", first["toasts"][0])
        self.assertEqual(second["toasts"], [])  # told once
        self.assertNotIn("__init__", [r.path.rsplit("/", 1)[-1] for r in self.fake.requests])
        # The trigger the cloud never held stays on this device, run after run.
        self.device.sync()
        self.assertEqual(self.device.local(), {"__init__": "init", "omw": "on my way", "brb": "be right back"})


class TwoDevices(SyncCase):
    def setUp(self):
        super().setUp()
        profile_b = WineProfile()
        self.addCleanup(profile_b.close)
        self.a = self.device
        self.b = Device(self, profile_b, self.fake)
        self.b.sign_in()

    def test_add_and_delete_travel_and_nothing_is_lost(self):
        now = int(time.time())
        # Written long ago: a later edit on one side is not a conflict.
        self.a.add("from_a", "A wrote", now - 30 * 86400)
        self.b.add("from_b", "B wrote", now - 30 * 86400)
        self.a.sync()
        self.b.sync()
        self.a.sync()
        self.assertEqual(self.a.local(), {"from_a": "A wrote", "from_b": "B wrote"})
        self.assertEqual(self.b.local(), self.a.local())
        self.assertEqual(self.cloud(), self.a.local())

        # A deletion on A deletes the cloud copy and then B's row.
        self.a.execute("DELETE FROM mappings WHERE trigger = 'from_a'")
        self.a.sync()
        self.assertNotIn("from_a", self.cloud())
        self.b.sync()
        self.assertEqual(self.b.local(), {"from_b": "B wrote"})
        self.a.sync()
        self.assertEqual(self.a.local(), {"from_b": "B wrote"})

    def synced_pair(self):
        """`shared` written on A within the conflict window, synced to B."""
        self.a.add("shared", "first text", int(time.time()) - 100)
        self.a.add("a_only", "A", int(time.time()) - 100)
        self.a.sync()
        self.b.sync()
        self.assertEqual(self.b.local()["shared"], "first text")
        first_write = cloud_time(self.fake.fields(MAPPINGS + "/shared"))
        # The next write must be far enough from the first for the copies to
        # differ by the conflict rule's own gap.
        wait_for(lambda: time.time() >= first_write + 3, timeout=10)
        return first_write

    def test_an_edit_on_one_replaces_the_older_copy_on_the_other(self):
        first_write = self.synced_pair()
        self.a.edit("shared", "edited on A", int(time.time()))
        self.a.sync()
        self.assertEqual(self.cloud()["shared"], "edited on A")
        self.assertGreaterEqual(cloud_time(self.fake.fields(MAPPINGS + "/shared")) - first_write, 2)
        logged = self.fake.ids(CONFLICT_LOG)
        result = self.b.sync()
        self.assertEqual(result["conflicts"], 0)
        self.assertEqual(result["status"], "success")
        self.assertEqual(result["pushed"], 0)
        self.assertEqual(self.b.local(), {"shared": "edited on A", "a_only": "A"})
        self.assertEqual(self.fake.ids(CONFLICT_LOG), logged)  # B logged nothing
        self.a.sync()
        self.assertEqual(self.a.local(), self.b.local())

    def test_an_edit_on_both_since_the_last_sync_stays_a_conflict(self):
        self.synced_pair()
        b_synced_at = json.loads(self.b.profile.settings()["sync_synced_triggers"])[UID]["at"]
        wait_for(lambda: time.time() >= b_synced_at + 2, timeout=10)
        b_edit = int(time.time())
        self.b.edit("shared", "edited on B", b_edit)
        self.a.edit("shared", "edited on A", b_edit)
        wait_for(lambda: time.time() >= b_edit + 3, timeout=10)  # A's write comes well after B's edit
        self.a.sync()
        logged = len(self.fake.ids(CONFLICT_LOG))
        result = self.b.sync()
        self.assertEqual(result["conflicts"], 1)
        self.assertEqual(result["status"], "conflict")
        # Neither copy is lost: the newer one holds the cloud, B keeps its own
        # until the user decides, and the conflict is in the log.
        self.assertEqual(self.cloud()["shared"], "edited on A")
        self.assertEqual(self.b.local()["shared"], "edited on B")
        self.assertEqual(len(self.fake.ids(CONFLICT_LOG)), logged + 1)

    def test_a_device_starting_with_its_own_triggers_never_wipes_the_cloud(self):
        now = int(time.time())
        self.a.add("shared", "A", now - 100)
        self.a.sync()
        self.b.add("imported", "B", now - 100)  # an offline first start with an import
        self.b.sync()
        self.assertEqual(sorted(self.fake.ids(MAPPINGS)), ["imported", "shared"])
        self.assertEqual(self.b.local(), {"imported": "B", "shared": "A"})


class AnswersThatLoseNothing(SyncCase):
    """Cloud answers that cannot show what the cloud holds, and failed
    deletions: nothing is deleted on their account, and the run says so."""

    def synced_abc(self):
        self.written = int(time.time()) - 30 * 86400
        for trigger in "abc":
            self.device.add(trigger, "text " + trigger, self.written)
        first = self.device.sync()
        self.assertEqual(first["status"], "success", first)
        self.assertEqual(self.fake.ids(MAPPINGS), ["a", "b", "c"])

    def test_a_listing_that_is_no_list_or_holds_an_unreadable_document_deletes_nothing(self):
        self.synced_abc()
        everything = {"a": "text a", "b": "text b", "c": "text c"}
        unreadable = {"trigger": text("b"), "replacement_plaintext": {"stringValue": 5},
                      "updated_at": text(rfc3339(int(time.time())))}
        cases = [
            ("a list answer of []", lambda: self.fake.answer_next([], path="/mappings")),
            ("an object with no document list", lambda: self.fake.answer_next({"padding": "x" * 1_000_000},
                                                                              path="/mappings")),
            ("documents that are no list", lambda: self.fake.answer_next({"documents": {"a": 1}}, path="/mappings")),
            ("one unreadable document", lambda: self.fake.put(MAPPINGS + "/b", unreadable)),
        ]
        for name, answer in cases:
            with self.subTest(name):
                answer()
                result = self.device.sync()
                self.assertEqual(self.device.local(), everything)
                self.assertEqual(result["local_deleted"], 0)
                self.assertNotEqual(result["status"], "success")
                self.assertFalse(result.get("listing_complete", True))
                self.assertIn("nothing was deleted", " ".join(result["errors"]))
                self.assertNotEqual(self.profile.settings()["last_sync_status"], "success")
        # While the unreadable copy stays, run after run, the local one stays
        # and is not written over it (the cloud copy may be the newer one).
        again = self.device.sync()
        self.assertEqual(self.device.local(), everything)
        self.assertEqual(self.fake.fields(MAPPINGS + "/b"), unreadable)
        self.assertEqual(again["pushed"], 0)
        # A sound answer makes the next run clean again.
        self.fake.put(MAPPINGS + "/b", cloud_fields("b", "text b", self.written))
        clean = self.device.sync()
        self.assertEqual((clean["status"], clean["listing_complete"]), ("success", True))
        self.assertEqual(self.device.local(), everything)

    def test_a_failed_cloud_deletion_is_an_error_and_the_next_sync_deletes_it(self):
        self.synced_abc()
        self.device.execute("DELETE FROM mappings WHERE trigger = 'b'")
        self.fake.fail_next(500, method="DELETE", path="/mappings/b")
        failed = self.device.sync()
        self.assertNotEqual(failed["status"], "success")
        self.assertTrue(any("Failed to delete 'b'" in e and "500 Internal Server Error" in e for e in failed["errors"]),
                        failed["errors"])
        self.assertIn("b", self.fake.ids(MAPPINGS))
        self.assertEqual(self.device.local(), {"a": "text a", "c": "text c"})  # not pulled back
        retried = self.device.sync()
        self.assertEqual((retried["status"], retried["cloud_deleted"]), ("success", 1), retried)
        self.assertEqual(self.fake.ids(MAPPINGS), ["a", "c"])
        self.assertEqual(self.device.local(), {"a": "text a", "c": "text c"})

    def test_triggers_sharing_a_document_id_are_kept_and_reported(self):
        now = int(time.time())
        self.device.add("a/b", "slash", now - 100)
        self.device.add("a_SLASH_b", "spelled out", now - 100)
        self.device.add("plain", "p", now - 100)
        # Another device's trigger already holds the id this one would take.
        self.device.add("x_SLASH_y", "mine", now - 100)
        self.fake.put(MAPPINGS + "/x_SLASH_y", cloud_fields("x/y", "theirs", now - 200))
        result = self.device.sync("--runs", "3")
        self.assertEqual(self.device.local(), {"a/b": "slash", "a_SLASH_b": "spelled out", "plain": "p",
                                               "x_SLASH_y": "mine"})
        self.assertEqual(self.cloud(), {"plain": "p", "x_SLASH_y": "theirs"})
        for run in result["runs"]:
            self.assertEqual(sorted(s["trigger"] for s in run["skipped"]), ["a/b", "a_SLASH_b", "x_SLASH_y"])
        notice, = result["runs"][0]["toasts"]
        self.assertIn("3 triggers cannot be stored in the cloud", notice)
        self.assertEqual(result["runs"][1]["toasts"], [])  # told once
        self.assertIn("[SYNC] Skipped trigger 'a_SLASH_b': Trigger 'a_SLASH_b' shares its cloud document", self.device.stderr)


if __name__ == "__main__":
    main()
