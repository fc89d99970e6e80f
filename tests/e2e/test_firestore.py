"""The cloud client against the fake Firestore: the exact requests, the
error texts, paging, the service's empty values and times, document ids,
the restore pulls on a real config.db, and the conflict step with the
user's decisions."""

import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_firestore import NAME_ROOT, ROOT, FakeFirestore  # noqa: E402
from harness import TEST_BIN, BrevoraTestCase, main  # noqa: E402

HELPER = TEST_BIN / "firestore_helper.exe"
TOKEN = "test-id-token"
UID = "user-1"
MAPPINGS = "users/%s/apps/brevora/mappings" % UID


def text(value):
    return {"stringValue": value}


def trigger_fields(trigger, replacement, updated_at=None, sensitive=False, encrypted="", fmt=0):
    fields = {"trigger": text(trigger), "replacement_plaintext": text("" if sensitive else replacement),
              "replacement_encrypted": text(encrypted), "replacement_format": {"integerValue": str(fmt)},
              "is_sensitive": {"booleanValue": sensitive}}
    if updated_at is not None:
        fields["updated_at"] = text(updated_at)
    return fields


def rfc3339(unix_seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(unix_seconds))


class FirestoreCase(BrevoraTestCase):
    def setUp(self):
        super().setUp()
        self.fake = FakeFirestore(tokens=(TOKEN,))
        self.fake.__enter__()
        self.addCleanup(self.fake.__exit__)

    def helper(self, *args, token=TOKEN, uid=UID, timeout=120):
        answer, self.stderr = self.profile.run_json(self, token, uid, *args, exe=HELPER, timeout=timeout,
                                                    env={"BREVORA_FIRESTORE_BASE": self.fake.base})
        return answer

    def insert_rows(self, rows):
        """(trigger, text, updated_at, created_at) rows, plain text, format 0."""
        self.helper("init", token="-", uid="-")
        import sqlite3
        connection = sqlite3.connect(str(self.profile.database))
        with connection:
            connection.executemany(
                "INSERT INTO mappings (trigger, replacement_type, replacement_data, is_sensitive, created_at, updated_at)"
                " VALUES (?, 0, ?, 0, ?, ?)", [(t, r.encode(), c, u) for t, r, u, c in rows])
        connection.close()

    def local(self):
        return {t: (bytes(d).decode(errors="replace"), s, c, u) for t, d, s, c, u in self.profile.query(
            "SELECT trigger, replacement_data, is_sensitive, created_at, updated_at FROM mappings")}


class Requests(FirestoreCase):
    def test_patch_get_delete_and_list_send_exactly_these_requests(self):
        patched = self.helper("patch", "users/{userId}/apps/brevora/sync_metadata/dev1",
                              json.dumps({"total_syncs": 3, "last_sync_at": None}))
        self.assertTrue(patched["ok"], patched)
        request, = self.fake.requests
        self.assertEqual(request.method, "PATCH")
        self.assertEqual(request.target, ROOT + "/users/user-1/apps/brevora/sync_metadata/dev1")
        self.assertEqual(request.body, b'{"fields":{"last_sync_at":{"nullValue":null},"total_syncs":{"integerValue":"3"}}}')
        self.assertEqual(request.header("Authorization"), "Bearer " + TOKEN)
        self.assertEqual(request.header("Content-Type"), "application/json")

        got = self.helper("get", "users/{userId}/apps/brevora/sync_metadata/dev1")
        self.assertTrue(got["ok"], got)
        self.assertEqual(got["document"]["plain"], {"last_sync_at": None, "total_syncs": 3})
        self.assertEqual(got["document"]["name"], NAME_ROOT + "/users/user-1/apps/brevora/sync_metadata/dev1")
        self.assertTrue(got["document"]["update_time"].endswith("Z"))

        missing = self.helper("get", "users/{userId}/apps/brevora/sync_metadata/none")
        self.assertEqual(missing["error"], "Document not found: users/{userId}/apps/brevora/sync_metadata/none")
        for _ in range(2):  # whether or not it exists
            self.assertTrue(self.helper("delete", "users/{userId}/apps/brevora/sync_metadata/dev1")["ok"])
        self.assertIsNone(self.fake.fields("users/user-1/apps/brevora/sync_metadata/dev1"))

        listed = self.helper("list", MAPPINGS)
        self.assertEqual(listed["count"], 0)
        methods = [(r.method, r.target, r.body) for r in self.fake.requests[-3:]]
        self.assertEqual(methods, [("DELETE", ROOT + "/users/user-1/apps/brevora/sync_metadata/dev1", b""),
                                   ("DELETE", ROOT + "/users/user-1/apps/brevora/sync_metadata/dev1", b""),
                                   ("GET", ROOT + "/" + MAPPINGS + "?pageSize=300", b"")])

    def test_refused_paths_send_nothing(self):
        self.assertEqual(self.helper("url", "users/{userId}/apps/brevora/../x")["error"],
                         "Invalid path: contains dangerous characters")
        self.assertEqual(self.helper("url", "users//apps")["error"], "Invalid path: contains dangerous characters")
        self.assertEqual(self.helper("url", "users/x/apps", uid="a/b")["error"],
                         "Invalid user ID: contains path separators")
        self.assertEqual(self.helper("patch", MAPPINGS + "/x", "[1]")["error"], "Top-level value must be an object")
        self.assertEqual(self.helper("get", "x/y", token="")["error"], "ID token cannot be empty")
        self.assertEqual(self.helper("get", "x/y", uid="")["error"], "User ID cannot be empty")
        self.assertEqual(self.fake.requests, [])

    def test_error_statuses_give_the_fixed_texts(self):
        denied = {"error": {"code": 403, "message": "Missing or insufficient permissions.", "status": "PERMISSION_DENIED"}}
        cases = [
            (403, denied, "PERMISSION_DENIED: Device not authorized. Please re-register device."),
            (403, "", "Firestore permission denied (status: 403)"),
            (429, None, "Firestore rate limit exceeded. Please try again later."),
            (500, None, "Firestore operation failed (status: 500 Internal Server Error)"),
            (503, None, "Firestore operation failed (status: 503 Service Unavailable)"),
            (404, None, "Firestore operation failed (status: 404 Not Found)"),
            (499, None, "Firestore operation failed (status: 499 <unknown status code>)"),
        ]
        for status, body, message in cases:
            with self.subTest(status=status, body=body):
                self.fake.fail_next(status, body=body)
                self.assertEqual(self.helper("patch", MAPPINGS + "/x", "{}")["error"], message)
        wrong = self.helper("list", MAPPINGS, token="expired-token")
        self.assertEqual(wrong["error"], "Firestore operation failed (status: 401 Unauthorized)")
        self.fake.fail_next(500)
        self.assertEqual(self.helper("list", MAPPINGS)["error"],
                         "Firestore operation failed (status: 500 Internal Server Error)")

    def test_unreachable_service_is_a_send_failure(self):
        self.fake.server.stop()
        failed = self.helper("get", MAPPINGS + "/x")
        self.assertEqual(failed["error"], "Failed to send GET request")
        self.assertGreater(len(failed["full"]), len(failed["error"]))


class ServiceBehaviour(FirestoreCase):
    def test_listing_follows_every_page(self):
        for i in range(650):
            self.fake.put("%s/t%04d" % (MAPPINGS, i), trigger_fields("t%04d" % i, "x"))
        self.fake.page_limit = 250  # the service may answer fewer than asked for
        listed = self.helper("list", MAPPINGS)
        self.assertEqual(listed["count"], 650)
        self.assertEqual([d["id"] for d in listed["documents"]], ["t%04d" % i for i in range(650)])
        targets = [r.target for r in self.fake.requests]
        self.assertEqual(len(targets), 3)
        self.assertTrue(all("pageSize=300" in t for t in targets))
        self.assertNotIn("pageToken", targets[0])
        self.assertIn("pageToken=", targets[1])

    def test_a_listing_says_when_it_cannot_show_the_whole_collection(self):
        self.fake.put(MAPPINGS + "/good", trigger_fields("good", "x"))
        self.fake.put(MAPPINGS + "/bad", {"trigger": text("bad"), "replacement_plaintext": {"stringValue": 5}})
        listed = self.helper("list", MAPPINGS)
        self.assertEqual([d["id"] for d in listed["documents"]], ["good"])
        self.assertEqual((listed["unreadable"], listed["well_formed"]), (["bad"], True))
        # answer, documents read, well formed, unreadable ids
        cases = [
            ("an empty collection", {}, 0, True, []),
            ("the last page", {"documents": [{"name": NAME_ROOT + "/" + MAPPINGS + "/x", "fields": {}}]}, 1, True, []),
            ("a list", [], 0, False, []),
            ("documents that are no list", {"documents": {"name": "x"}}, 0, False, []),
            ("an object of something else", {"padding": "x" * 100000}, 0, False, []),
            ("a number", "5", 0, False, []),
            ("an element without a name", {"documents": [{"fields": {}}, 7]}, 0, True, ["", ""]),
        ]
        for name, answer, count, well_formed, unreadable in cases:
            with self.subTest(name):
                self.fake.answer_next(answer, path="/mappings")
                listed = self.helper("list", MAPPINGS)
                self.assertEqual((listed["count"], listed["well_formed"], listed["unreadable"]),
                                 (count, well_formed, unreadable))

    def test_empty_values_integer_doubles_and_nan_read_back(self):
        self.fake.put(MAPPINGS + "/empty_map", {"m": {"mapValue": {}}, "a": {"arrayValue": {}}})
        self.fake.put(MAPPINGS + "/no_fields", {})
        self.fake.put(MAPPINGS + "/doubles", {"one": {"doubleValue": 1}, "nan": {"doubleValue": "NaN"},
                                             "inf": {"doubleValue": "-Infinity"}})
        self.fake.put(MAPPINGS + "/nested", {"m": {"mapValue": {"fields": {"e": {"mapValue": {"fields": {}}},
                                                                          "l": {"arrayValue": {"values": []}}}}}})
        listed = self.helper("list", MAPPINGS)
        self.assertEqual(listed["count"], 4, listed)
        docs = {d["id"]: d for d in listed["documents"]}
        self.assertEqual(docs["empty_map"]["plain"], {"m": {}, "a": []})
        self.assertEqual(docs["no_fields"]["plain"], {})
        self.assertEqual(docs["doubles"]["plain"], {"one": 1.0, "nan": None, "inf": None})
        self.assertEqual(docs["doubles"]["wire"]["nan"], {"doubleValue": "NaN"})
        self.assertEqual(docs["nested"]["plain"], {"m": {"e": {}, "l": []}})
        got = self.helper("get", MAPPINGS + "/no_fields")
        self.assertTrue(got["ok"], got)

    def test_document_ids_reach_their_own_document(self):
        triggers = ["a?b", "50%", "#x", "a/b", "ü", "...", "a%2Fb", "sp ace", "x&y=z", "__init__", "..", "."]
        result = self.helper("roundtrip", *triggers)
        by_trigger = {r["trigger"]: r for r in result["results"]}
        for trigger in triggers[:9]:
            with self.subTest(trigger=trigger):
                entry = by_trigger[trigger]
                self.assertNotIn("error", entry)
                self.assertEqual(entry["read_trigger"], trigger)
                self.assertEqual(entry["read_text"], "text of " + trigger)
                doc_id = trigger.replace("/", "_SLASH_")
                self.assertEqual(self.fake.fields(MAPPINGS + "/" + doc_id)["trigger"], text(trigger))
        for trigger in ["__init__", "..", "."]:
            self.assertIn("cannot be stored in the cloud: invalid document id", by_trigger[trigger]["skipped"])
        self.assertEqual(len(self.fake.ids(MAPPINGS)), 9)
        # The refused ids never went out.
        self.assertEqual(len(self.fake.requests), 18)

    def test_push_skips_a_refused_trigger_and_writes_the_others(self):
        now = int(time.time())
        self.insert_rows([("__init__", "init", now, now), ("omw", "on my way", now, now), ("brb", "be right back", now, now)])
        pushed = self.helper("push")
        self.assertEqual(sorted(pushed["pushed"]), ["brb", "omw"])
        self.assertEqual([s["trigger"] for s in pushed["skipped"]], ["__init__"])
        self.assertIn("[SYNC] Skipped trigger '__init__': Trigger '__init__' cannot be stored in the cloud", self.stderr)
        self.assertFalse(pushed["told_again"])
        self.assertEqual(self.fake.ids(MAPPINGS), ["brb", "omw"])
        fields = self.fake.fields(MAPPINGS + "/omw")
        self.assertEqual(fields["replacement_plaintext"], text("on my way"))
        self.assertEqual(fields["replacement_format"], {"integerValue": "0"})
        self.assertTrue(fields["updated_at"]["stringValue"].endswith("+00:00"))
        self.assertNotIn("__init__", [r.path.rsplit("/", 1)[-1] for r in self.fake.requests])


class Pulls(FirestoreCase):
    needs_display = True  # the restore toast is a window

    def test_empty_device_is_restored_and_the_engine_reloaded(self):
        times = ["2026-01-02T03:04:05Z", "2026-01-02T03:04:06.5+00:00", "2026-01-02T05:04:07+02:00"]
        for i, stamp in enumerate(times):
            self.fake.put("%s/t%d" % (MAPPINGS, i), trigger_fields("t%d" % i, "text %d" % i, stamp))
        self.fake.put(MAPPINGS + "/pw", trigger_fields("pw", "", "2026-01-02T03:04:05Z", sensitive=True, encrypted="00ff10"))
        self.helper("init", token="-", uid="-")
        started = int(time.time())
        pulled = self.helper("pull")
        self.assertEqual(pulled["new"], 4, pulled)
        self.assertEqual(pulled["toast"], "4 triggers restored from Nolmark cloud")
        self.assertEqual(pulled["engine_before"], 0)
        self.assertEqual(sorted(pulled["engine_triggers"]), ["pw", "t0", "t1", "t2"])
        rows = self.local()
        self.assertEqual(rows["t1"][0], "text 1")
        self.assertEqual(rows["t0"][3], 1767323045)
        self.assertEqual(rows["t1"][3], 1767323046)
        self.assertEqual(rows["t2"][3], 1767323047)
        self.assertGreaterEqual(rows["t0"][2], started - 5)
        sealed = self.profile.query("SELECT replacement_data, is_sensitive FROM mappings WHERE trigger = 'pw'")
        self.assertEqual(sealed, [(b"\x00\xff\x10", 1)])

    def test_a_large_collection_is_restored_whole(self):
        for i in range(250):
            self.fake.put("%s/k%03d" % (MAPPINGS, i), trigger_fields("k%03d" % i, "v%d" % i, "2026-01-02T03:04:05Z"))
        self.fake.page_limit = 20  # as without a page size
        self.helper("init", token="-", uid="-")
        pulled = self.helper("pull")
        self.assertEqual(pulled["new"], 250, pulled)
        self.assertEqual(len(self.local()), 250)
        self.assertEqual(pulled["toast"], "250 triggers restored from Nolmark cloud")
        self.assertEqual(len([r for r in self.fake.requests if r.method == "GET"]), 13)

    def test_newer_cloud_copies_replace_local_rows_and_cloud_only_triggers_join_them(self):
        now = int(time.time())
        old = now - 8 * 86400  # outside the conflict window: the newer cloud copy simply wins
        self.insert_rows([("edited", "local text", old, 100), ("kept", "local kept", now - 10, 100)])
        self.fake.put(MAPPINGS + "/edited", trigger_fields("edited", "cloud text", rfc3339(old + 60)))
        self.fake.put(MAPPINGS + "/kept", trigger_fields("kept", "cloud older", rfc3339(now - 30 * 86400)))
        self.fake.put(MAPPINGS + "/extra", trigger_fields("extra", "only in the cloud", rfc3339(now - 60)))

        # The pull (the sign-in's and the editor's are one) keeps the local
        # rows that are newer and adds what only the cloud holds (this device
        # never synced it, so it was not deleted here); a second one finds
        # nothing left to write.
        for run, writes in (("first", 2), ("again", 0)):
            with self.subTest(run):
                pulled = self.helper("pull")
                new = 1 if writes else 0
                self.assertEqual((pulled["new"], pulled["written"]), (new, writes), pulled)
                self.assertEqual(pulled["toast"], "1 trigger restored from Nolmark cloud" if new else None)
                rows = self.local()
                self.assertEqual(rows["edited"][0], "cloud text")
                self.assertEqual(rows["edited"][2], 100)  # keeps its creation time
                self.assertEqual(rows["edited"][3], old + 60)
                self.assertEqual(rows["kept"][0], "local kept")  # an older cloud copy never replaces a newer row
                self.assertEqual(rows["extra"][0], "only in the cloud")
                if writes:
                    self.assertIn("extra", pulled["engine_triggers"])

    def test_documents_that_cannot_become_a_trigger_write_no_row_and_leave_the_local_one(self):
        now = int(time.time())
        self.insert_rows([("b", "local b", now - 8 * 86400, 100)])
        newer = rfc3339(now - 60)
        unusable = {
            "blank": trigger_fields("", "a trigger nobody can type", newer),
            "b": {**trigger_fields("b", "cloud b", newer), "trigger": {"integerValue": "7"}},
            "c": {k: v for k, v in trigger_fields("c", "cloud c", newer).items() if k != "replacement_plaintext"},
        }
        for doc_id, fields in unusable.items():
            self.fake.put(MAPPINGS + "/" + doc_id, fields)
        self.fake.put(MAPPINGS + "/d", trigger_fields("d", "cloud d", newer))
        pulled = self.helper("pull")
        self.assertEqual((pulled["new"], pulled["written"]), (1, 1), pulled)
        self.assertEqual({t: row[0] for t, row in self.local().items()}, {"b": "local b", "d": "cloud d"})

    def test_pull_failures(self):
        self.fake.fail_next(500)
        failed = self.helper("pull")
        self.assertEqual(failed["error"], "Failed to fetch remote mappings")
        self.assertIn("500 Internal Server Error", failed["full"])


class Conflicts(FirestoreCase):
    def setup_conflict(self, cloud_text="cloud text"):
        now = int(time.time())
        self.insert_rows([("t", "local text", now - 60, 100), ("calm", "same", now - 60, 100)])
        self.fake.put(MAPPINGS + "/t", trigger_fields("t", cloud_text, rfc3339(now - 30)))
        self.fake.put(MAPPINGS + "/calm", trigger_fields("calm", "same", rfc3339(now - 30)))

    def log_writes(self):
        return [r for r in self.fake.requests if r.method == "PATCH" and "/conflict_log/" in r.path]

    def test_a_conflict_is_logged_once(self):
        self.setup_conflict()
        first = self.helper("conflicts", "--runs", "3")
        self.assertEqual([r["detected"] for r in first["runs"]], [1, 1, 1])
        self.assertEqual(first["runs"][0]["handled"], ["t"])
        self.assertEqual(first["runs"][0]["local_won"], [])
        self.assertEqual([r["queued"] for r in first["runs"]], [0, 0, 0])
        self.assertEqual(len(self.log_writes()), 1)
        # A later start of the program finds the entry instead of writing another.
        self.helper("conflicts")
        self.assertEqual(len(self.log_writes()), 1)
        logs = self.fake.ids("users/%s/apps/brevora/conflict_log" % UID)
        self.assertEqual(len(logs), 1)
        entry = self.fake.fields("users/%s/apps/brevora/conflict_log/%s" % (UID, logs[0]))
        self.assertEqual(entry["resolution_method"], text("lww"))
        self.assertEqual(entry["auto_resolved"], {"booleanValue": True})
        self.assertEqual(entry["winning_version"]["mapValue"]["fields"]["source"], text("cloud"))
        self.assertEqual(entry["sync_session_id"], {"nullValue": None})
        self.assertTrue(logs[0].startswith("conf_"))
        self.assertEqual(self.local()["t"][0], "local text")  # logging alone changes neither copy

    def test_use_cloud_is_applied(self):
        self.setup_conflict()
        step = self.helper("conflicts", "t=1", "--runs", "2")["runs"]
        self.assertEqual(step[0]["decisions_applied"], 1, step)
        self.assertEqual(step[0]["decisions_left"], 0)
        self.assertEqual(step[0]["queued"], 0)  # decided: not queued again
        self.assertEqual(step[1]["detected"], 0)
        self.assertEqual(self.local()["t"][0], "cloud text")
        logs = self.fake.ids("users/%s/apps/brevora/conflict_log" % UID)
        methods = [self.fake.fields("users/%s/apps/brevora/conflict_log/%s" % (UID, i))["resolution_method"]
                   for i in logs]
        self.assertEqual(methods, [text("user_cloud")])

    def test_use_local_is_applied(self):
        self.setup_conflict()
        step = self.helper("conflicts", "t=0", "--runs", "2")["runs"]
        self.assertEqual(step[0]["decisions_applied"], 1, step)
        self.assertEqual(step[1]["detected"], 0)
        self.assertEqual(self.fake.fields(MAPPINGS + "/t")["replacement_plaintext"], text("local text"))
        self.assertEqual(self.local()["t"][0], "local text")

    def test_keep_both_keeps_the_cloud_copy_under_a_trigger_of_its_own(self):
        self.setup_conflict()
        step = self.helper("conflicts", "t=2", "--runs", "2")["runs"]
        self.assertEqual(step[0]["decisions_applied"], 1, step)
        self.assertEqual(step[1]["detected"], 0)
        rows = self.local()
        self.assertEqual(rows["t"][0], "local text")
        self.assertEqual(rows["t_cloud"][0], "cloud text")
        self.assertEqual(self.fake.fields(MAPPINGS + "/t")["replacement_plaintext"], text("local text"))
        self.assertEqual(self.fake.fields(MAPPINGS + "/t_cloud")["replacement_plaintext"], text("cloud text"))
        entry_id, = self.fake.ids("users/%s/apps/brevora/conflict_log" % UID)
        entry = self.fake.fields("users/%s/apps/brevora/conflict_log/%s" % (UID, entry_id))
        winner = entry["winning_version"]["mapValue"]["fields"]
        self.assertEqual(winner["source"], text("local (both kept)"))
        self.assertEqual(winner["preserved_data"]["mapValue"]["fields"]["replacement"], text("cloud text"))

    def test_a_decision_outlives_the_conflict_window(self):
        now = int(time.time())
        self.insert_rows([("t", "local text", now - 9 * 86400, 100)])
        self.fake.put(MAPPINGS + "/t", trigger_fields("t", "cloud text", rfc3339(now - 10 * 86400)))
        step = self.helper("conflicts", "t=1", "gone=0")["runs"][0]
        self.assertEqual((step["detected"], step["decisions_applied"], step["decisions_left"]), (0, 1, 0), step)
        self.assertEqual(self.local()["t"][0], "cloud text")

    def test_keep_both_does_not_take_a_trigger_in_use(self):
        self.setup_conflict()
        now = int(time.time())
        self.insert_rows([("t_cloud", "something else", now - 5000, 100)])
        step = self.helper("conflicts", "t=2")["runs"][0]
        self.assertEqual(step["decisions_applied"], 1, step)
        rows = self.local()
        self.assertEqual(rows["t_cloud"][0], "something else")
        self.assertEqual(rows["t_cloud2"][0], "cloud text")

    def test_a_failed_log_leaves_the_conflict_queued(self):
        self.setup_conflict()
        self.fake.fail_next(429, count=10, method="PATCH")
        step = self.helper("conflicts")["runs"][0]
        self.assertEqual(step["errors"], ["Failed to resolve conflict for 't': Firestore rate limit exceeded. "
                                          "Please try again later."])
        self.assertEqual(step["queued"], 1)


if __name__ == "__main__":
    main()
