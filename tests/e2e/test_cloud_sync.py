"""The two-way sync on real config.db files against the fake Firestore:
end states on both sides, statistics, the device's sync record, retries,
the pacing of writes and deletions, and two devices sharing one cloud."""

import json
import sqlite3
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_firestore import ROOT, FakeFirestore  # noqa: E402
from harness import TEST_BIN, BrevoraTestCase, WineProfile, main  # noqa: E402

HELPER = TEST_BIN / "sync_helper.exe"
TOKEN = "test-id-token"
UID = "user-1"
MAPPINGS = "users/%s/apps/brevora/mappings" % UID
METADATA = "users/%s/apps/brevora/sync_metadata" % UID
STATISTICS = ("last_sync_attempt_at", "last_sync_status", "last_cloud_sync_at", "sync_total_syncs",
              "sync_total_mappings", "sync_total_conflicts", "sync_total_errors", "sync_last_mappings_count",
              "sync_last_conflicts_count", "sync_last_errors_count")


def text(value):
    return {"stringValue": value}


def rfc3339(unix_seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(unix_seconds))


def cloud_fields(trigger, replacement, updated_at):
    return {"trigger": text(trigger), "replacement_plaintext": text(replacement),
            "replacement_encrypted": text(""), "replacement_format": {"integerValue": "0"},
            "is_sensitive": {"booleanValue": False}, "updated_at": text(rfc3339(updated_at))}


class Device:
    def __init__(self, case, profile, fake):
        self.case, self.profile, self.fake = case, profile, fake

    def run(self, *args, timeout=180):
        result = self.profile.run(TOKEN, UID, *args, exe=HELPER, timeout=timeout,
                                  env={"BREVORA_FIRESTORE_BASE": self.fake.base,
                                       # nothing answers there: the registration fails fast, as offline
                                       "BREVORA_API_BASE": "http://127.0.0.1:9"})
        self.stderr = result.stderr.decode(errors="replace")
        self.case.assertEqual(result.returncode, 0, self.stderr)
        lines = [line for line in result.stdout.decode("utf-8").splitlines() if line.startswith("{")]
        self.case.assertTrue(lines, result.stdout)
        return json.loads(lines[-1])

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

    def local(self):
        return {t: bytes(d).decode() for t, d in self.profile.query("SELECT trigger, replacement_data FROM mappings")}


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
        result = d.sync()
        self.assertEqual(sorted(self.fake.ids(MAPPINGS)), sorted(["t" * 100, "big"]))
        self.assertEqual(result["pushed"], 2)
        self.assertIn("[SECURITY] Skipping mapping - trigger too long (101 chars)", d.stderr)
        self.assertIn("[SECURITY] Skipping mapping - replacement too long", d.stderr)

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
        self.fake.fail_next(503, count=8, method="GET")
        shown = self.device.run("background", timeout=240)
        self.assertTrue(shown["toast"], shown)
        title, advice = shown["toast"].split("\n\n", 1)
        self.assertTrue(title and advice, shown)

    def test_real_pacing_spaces_writes_a_second_apart(self):
        now = int(time.time())
        for i in range(3):
            self.device.add("p%d" % i, "x", now - i)
        start = time.time()
        self.device.sync("--real-pacing")
        patches = [r.time for r in self.fake.requests if r.method == "PATCH" and "/mappings/" in r.path]
        self.assertEqual(len(patches), 3)
        for a, b in zip(patches, patches[1:]):
            self.assertGreaterEqual(b - a, 0.95)
        self.assertGreaterEqual(patches[0] - start, 0.5)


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

    def test_a_device_starting_with_its_own_triggers_never_wipes_the_cloud(self):
        now = int(time.time())
        self.a.add("shared", "A", now - 100)
        self.a.sync()
        self.b.add("imported", "B", now - 100)  # an offline first start with an import
        self.b.sync()
        self.assertEqual(sorted(self.fake.ids(MAPPINGS)), ["imported", "shared"])
        self.assertEqual(self.b.local(), {"imported": "B", "shared": "A"})


if __name__ == "__main__":
    main()
