// Cloud trigger documents, conflict detection, the conflict queue and log
// entries, applying cloud copies to a real database, and the error advice.
#include <gtest/gtest.h>

#include "auth_token.h"
#include "cloud_documents.h"
#include "cloud_pull.h"
#include "conflict_queue.h"
#include "database.h"
#include "sync_error_advice.h"
#include "clock.h"
#include "temp_dir.h"

using namespace brevora;
using nlohmann::json;

namespace {

// The constants pin the clock for the tests that pass the time in. The database tests further down
// use the real clock instead.
constexpr int64_t kNow = 1740837909;  // 2025-03-01 14:05:09 UTC
const CloudTime kNowTime{kNow, 0};

// Builds the local side of a plaintext mapping. A nullopt updated_at stands for a row that has no
// recorded time, which detection and applying treat as a case of its own.
StoredMapping plain_row(std::string trigger, std::string text, std::optional<int64_t> updated_at, uint8_t format = 0) {
  StoredMapping m;
  m.trigger = std::move(trigger);
  m.plaintext = std::move(text);
  m.updated_at = updated_at;
  m.replacement_type = format;
  return m;
}

// Local counterpart with encrypted bytes. The plaintext stays at its default, so a test that needs
// a sealed row can't match on text by accident.
StoredMapping sealed_row(std::string trigger, std::vector<uint8_t> bytes, std::optional<int64_t> updated_at,
                         uint8_t format = 0) {
  StoredMapping m;
  m.trigger = std::move(trigger);
  m.encrypted = std::move(bytes);
  m.is_sensitive = true;
  m.updated_at = updated_at;
  m.replacement_type = format;
  return m;
}

// Builds the cloud side. Leaving out text or time leaves the whole field out, while an empty
// string gives a field that is present but empty; the log and apply tests depend on that
// difference. The encrypted field is always written, and update_time stays unset, so a document
// built without a time has none at all.
FirestoreDocument cloud_doc(const std::string& trigger, std::optional<std::string> text, std::optional<CloudTime> time,
                            bool sensitive = false, uint8_t format = 0, std::string encrypted = "") {
  FirestoreDocument d;
  // The last part of the name is the escaped id, while the trigger field below holds the raw
  // trigger. For "a b/c" the slash is escaped in the name only.
  d.name = "projects/nolmark-works/databases/(default)/documents/users/u/apps/brevora/mappings/" +
           trigger_document_id(trigger);
  d.fields["trigger"] = FirestoreValue::string(trigger);
  if (text) d.fields["replacement_plaintext"] = FirestoreValue::string(*text);
  d.fields["replacement_encrypted"] = FirestoreValue::string(encrypted);
  d.fields["replacement_format"] = FirestoreValue::integer(int64_t{format});
  d.fields["is_sensitive"] = FirestoreValue::boolean_value(sensitive);
  if (time) d.fields["updated_at"] = FirestoreValue::string(format_rfc3339(*time));
  return d;
}

CloudTime at(int64_t seconds, uint32_t nanos = 0) { return CloudTime{seconds, nanos}; }

// ---- Document ids -------------------------------------------------------------

TEST(CloudDocuments, TriggerIdsAndNames) {
  // A slash separates path segments in the cloud, so an unescaped one would turn a single trigger
  // into a deeper path.
  EXPECT_EQ(trigger_document_id("a/b\\c"), "a_SLASH_b_BACKSLASH_c");
  EXPECT_EQ(trigger_from_document_name("x/y/mappings/a_SLASH_b"), "a/b");
  EXPECT_EQ(trigger_from_document_name("x/mappings/a_BACKSLASH_b"), "a_BACKSLASH_b");
  EXPECT_EQ(*trigger_document_path("u1", "a?b"), "users/u1/apps/brevora/mappings/a?b");

  // Ids that start and end with two underscores are reserved, and "____" is the shortest of them,
  // with nothing in between. A single dot, two dots and an empty id are refused as well. The
  // message must start with the trigger itself so the user knows which one to rename.
  for (const char* refused : {"__init__", "____", ".", "..", ""}) {
    auto path = trigger_document_path("u1", refused);
    ASSERT_FALSE(path.ok()) << refused;
    EXPECT_EQ(path.error().message().rfind(std::string("Trigger '") + refused + "' cannot be stored in the cloud: ", 0),
              0u)
        << path.error().message();
  }
  // The limit is inclusive: 1500 bytes pass and 1501 are refused.
  EXPECT_FALSE(trigger_document_path("u1", std::string(1501, 'x')).ok());
  EXPECT_TRUE(trigger_document_path("u1", std::string(1500, 'x')).ok());
  // Near misses of the reserved forms: three dots, single underscores, and double underscores at
  // only one end or not at the start. "a/b" passes because its slash is escaped before the id is
  // checked.
  for (const char* usable : {"...", "_init_", "__init", "a__b__", "50%", "#x", "ü", "a/b"})
    EXPECT_TRUE(trigger_document_path("u1", usable).ok()) << usable;
}

TEST(CloudDocuments, SkippedTriggersAreToldOnce) {
  // The notice remembers across calls which triggers it has told, so the order of the three calls
  // matters: the second is silent only because the first came before it.
  auto first = take_skipped_triggers_notice({{"__init__", "r"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "The trigger '__init__' cannot be stored in the cloud and is not synced. Rename it to sync it.");
  EXPECT_FALSE(take_skipped_triggers_notice({{"__init__", "r"}}));
  std::vector<SkippedTrigger> many;
  // Seven triggers go in, but "__init__" was told above, so six count. Five of them are named and
  // the last is folded into "1 more", which keeps the message short for long lists.
  for (const char* t : {"__init__", ".", "..", "__a__", "__b__", "__c__", "__d__"}) many.push_back({t, "r"});
  auto more = take_skipped_triggers_notice(many);
  ASSERT_TRUE(more);
  EXPECT_EQ(*more,
            "6 triggers cannot be stored in the cloud and are not synced: '.', '..', '__a__', '__b__', '__c__' and 1 "
            "more. Rename them to sync them.");
}

TEST(CloudDocuments, RecordOfAPushedTrigger) {
  // The row's own time of 5 is not used: the record carries the push time passed as the second
  // argument, with its 250000000 ns printed as .250. The text can be compared as a whole because
  // nlohmann::json sorts object keys by name.
  json plain = trigger_document_record(plain_row("omw", "on my way", 5, 1), at(kNow, 250000000));
  EXPECT_EQ(plain.dump(),
            R"({"is_sensitive":false,"replacement_encrypted":"","replacement_format":1,)"
            R"("replacement_plaintext":"on my way","trigger":"omw","updated_at":"2025-03-01T14:05:09.250+00:00"})");
  // Bytes become two lowercase hex digits each, so 0x01 keeps its leading zero and the result is
  // "ab01". The plaintext field is still sent, as an empty string.
  json sealed = trigger_document_record(sealed_row("pw", {0xAB, 0x01}, 5), at(kNow));
  EXPECT_EQ(sealed["replacement_encrypted"], "ab01");
  EXPECT_EQ(sealed["replacement_plaintext"], "");
}

// ---- Conflict detection ---------------------------------------------------------

TEST(ConflictDetection, Table) {
  // Each row pairs one local and one cloud copy around a boundary. Two sealed copies conflict only
  // when their formats differ and they lie less than 300 s apart: 299 s does, 300 s does not.
  // Differing bytes alone never count there. The pair that is 30 days old and 5 s apart still
  // conflicts, so age does not excuse sealed copies.
  const int64_t hour = 3600, day = 86400;
  // For plain texts that differ, the gap must reach 2 s: local at kNow - 2 against cloud at kNow -
  // 1 plus 0.9 s is 1.9 s and passes as the same moment. A row or document without a time gives no
  // conflict, since there is no gap to measure. A cloud time in the future still counts, and
  // triggers match by exact case.
  struct Case {
    const char* name;
    StoredMapping local;
    FirestoreDocument cloud;
    bool conflict;
  } cases[] = {
      {"both sensitive, same format, other bytes", sealed_row("t", {1}, kNow - 10),
       cloud_doc("t", "", at(kNow - 9), true, 0, "02"), false},
      {"both sensitive, formats differ, 299 s", sealed_row("t", {1}, kNow - 299, 0),
       cloud_doc("t", "", at(kNow), true, 1, "01"), true},
      {"both sensitive, formats differ, 300 s", sealed_row("t", {1}, kNow - 300, 0),
       cloud_doc("t", "", at(kNow), true, 1, "01"), false},
      {"both sensitive, formats differ, old", sealed_row("t", {1}, kNow - 30 * day, 0),
       cloud_doc("t", "", at(kNow - 30 * day + 5), true, 1, "01"), true},
      {"texts differ, 1.9 s", plain_row("t", "a", kNow - 2), cloud_doc("t", "b", at(kNow - 1, 900000000)), false},
      {"texts differ, 2 s", plain_row("t", "a", kNow - 2), cloud_doc("t", "b", at(kNow)), true},
      {"same text, formats differ", plain_row("t", "a", kNow - 10, 0), cloud_doc("t", "a", at(kNow), false, 1), true},
      {"same text and format", plain_row("t", "a", kNow - 100), cloud_doc("t", "a", at(kNow)), false},
      {"one sensitive", plain_row("t", "a", kNow - 5), cloud_doc("t", "", at(kNow), true, 0, "01"), true},
      {"local changed 8 days ago", plain_row("t", "a", kNow - 8 * day), cloud_doc("t", "b", at(kNow - hour)), false},
      {"local without time", plain_row("t", "a", std::nullopt), cloud_doc("t", "b", at(kNow)), false},
      {"cloud without any time", plain_row("t", "a", kNow - 10), cloud_doc("t", "b", std::nullopt), false},
      {"cloud in the future", plain_row("t", "a", kNow - 10), cloud_doc("t", "b", at(kNow + day)), true},
      {"other case", plain_row("T", "a", kNow - 10), cloud_doc("t", "b", at(kNow)), false},
  };
  for (const Case& c : cases) {
    // Each case runs alone with one row and one document, so the size is either 0 or 1 and no case
    // can hide another.
    auto found = detect_conflicts({c.local}, {c.cloud}, kNowTime);
    EXPECT_EQ(found.size(), c.conflict ? 1u : 0u) << c.name;
  }
}

// Covers documents whose fields are missing or have the wrong type, as another writer could have
// left them.
TEST(ConflictDetection, ReadsTheServiceTimeAndTriggerFromTheName) {
  FirestoreDocument by_name;
  by_name.name = "p/users/u/apps/brevora/mappings/a_SLASH_b";
  by_name.fields["replacement_plaintext"] = FirestoreValue::string("cloud");
  by_name.update_time = format_rfc3339(at(kNow));  // no updated_at field: the service's updateTime counts
  FirestoreDocument typed = cloud_doc("x", "b", at(kNow));
  // The trigger field holds a number. The document is passed over rather than falling back to its
  // name, or "x" would show up as a third conflict, its texts differing 60 s apart.
  typed.fields["trigger"] = FirestoreValue::integer(int64_t{1});
  FirestoreDocument odd_format = cloud_doc("f", "a", at(kNow));
  // Firestore sends integers as decimal strings, so a value can arrive that does not fit the
  // one-byte format. Here 300 is read as format 0, which differs from the local format 1 and so
  // makes a conflict although both texts are "a".
  odd_format.fields["replacement_format"] = FirestoreValue::integer(std::string("300"));

  auto found = detect_conflicts(
      {plain_row("a/b", "local", kNow - 60), plain_row("x", "a", kNow - 60), plain_row("f", "a", kNow - 60, 1)},
      {by_name, typed, odd_format}, kNowTime);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].trigger, "a/b");
  EXPECT_EQ(found[0].conflict_type, "mapping");
  EXPECT_EQ(found[0].cloud.updated_at, at(kNow));
  EXPECT_EQ(found[0].local.updated_at, at(kNow - 60));
  EXPECT_EQ(found[0].cloud.data["replacement_plaintext"], "cloud");
  EXPECT_EQ(found[1].trigger, "f");
  EXPECT_EQ(found[1].cloud.data["replacement_format"], 0);  // 300 is no format

  // Two documents of one trigger: the later one counts.
  auto later = detect_conflicts({plain_row("d", "a", kNow - 60)},
                                {cloud_doc("d", "b", at(kNow)), cloud_doc("d", "a", at(kNow))}, kNowTime);
  EXPECT_TRUE(later.empty());
}

// ---- The queue ------------------------------------------------------------------

SyncConflict conflict_of(const std::string& trigger, std::string cloud_text = "c") {
  // Only the trigger and the cloud text vary. The cloud text acts as a marker that shows which of
  // two conflicts for one trigger the queue kept.
  SyncConflict c;
  c.trigger = trigger;
  c.local.data = local_conflict_data(plain_row(trigger, "l", kNow));
  c.cloud.data = json{{"replacement_plaintext", std::move(cloud_text)}};
  return c;
}

TEST(ConflictQueueTest, OperationsAndBounds) {
  ConflictQueue q;
  EXPECT_FALSE(q.has_pending_conflicts());
  q.add_conflicts({conflict_of("a"), conflict_of("b")});
  q.add_conflicts({conflict_of("a", "newer")});  // same trigger again: replaced, not repeated
  EXPECT_EQ(q.pending_conflict_count(), 2u);

  // A later decision for a trigger overwrites the earlier one, so there is at most one per
  // trigger.
  q.record_decision("a", kUseCloud);
  q.record_decision("a", kKeepBoth);
  ASSERT_EQ(q.decisions().size(), 1u);
  EXPECT_EQ(q.decision_for("a"), kKeepBoth);
  EXPECT_EQ(q.decision_for("A"), std::nullopt);

  // Taking the conflicts empties the pending list but leaves the decisions, which must outlive it
  // until the sync has carried them out. The replaced "a" is still at the front with its new cloud
  // text.
  auto taken = q.take_conflicts();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].cloud.data["replacement_plaintext"], "newer");
  EXPECT_EQ(q.pending_conflict_count(), 0u);
  EXPECT_EQ(q.decisions().size(), 1u);

  q.add_conflicts({conflict_of("a"), conflict_of("b"), conflict_of("c")});  // "a" is decided: not queued again
  EXPECT_EQ(q.pending_conflict_count(), 2u);
  q.remove_conflicts({"b"});
  auto left = q.take_conflicts();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].trigger, "c");
  // Forgetting ends the block on "a", which would otherwise be kept out of the queue for as long
  // as the decision is held.
  q.forget_decision("a");
  EXPECT_EQ(q.decision_for("a"), std::nullopt);

  std::vector<SyncConflict> many;
  // The queue is empty here, so adding 20 more than the limit pushes out t0 to t19 and leaves t20
  // at the front.
  for (size_t i = 0; i < kMaxPendingConflicts + 20; ++i) many.push_back(conflict_of("t" + std::to_string(i)));
  q.add_conflicts(many);
  EXPECT_EQ(q.pending_conflict_count(), kMaxPendingConflicts);
  EXPECT_EQ(q.take_conflicts().front().trigger, "t20");  // the oldest went
  // Repeated syncs report the same conflicts again and again; the limit has to hold for each call,
  // not just for the first.
  for (int round = 0; round < 3; ++round) q.add_conflicts(many);
  EXPECT_EQ(q.pending_conflict_count(), kMaxPendingConflicts);
}

// ---- Conflict log entries ---------------------------------------------------------

TEST(ConflictLog, EntryOfAnAutomaticResolution) {
  LocalDevice device{"HW-1", std::string("DESK")};
  // The space and the slash in the trigger show how it is spelled inside the log id. Local and
  // cloud get the same time on purpose, to reach the tie.
  StoredMapping local = plain_row("a b/c", "local text", kNow - 3600);
  FirestoreDocument cloud = cloud_doc("a b/c", "cloud text", at(kNow - 3600));
  cloud.fields["device_hardware_id"] = FirestoreValue::string("HW-2");

  // The log time carries half a second that must survive in both stamps. The expiry is 30 days
  // later, from March 1 to March 31 at the same time of day.
  json entry = conflict_log_entry(local, cloud, ConflictResolution::LastWriteWins, at(kNow, 500000000), device);
  EXPECT_EQ(entry["resolution_method"], "lww");
  EXPECT_EQ(entry["auto_resolved"], true);
  EXPECT_TRUE(entry["sync_session_id"].is_null());
  EXPECT_EQ(entry["occurred_at"], "2025-03-01T14:05:09.500+00:00");
  EXPECT_EQ(entry["expires_at"], "2025-03-31T14:05:09.500+00:00");
  EXPECT_EQ(entry["winning_version"]["source"], "cloud");  // equal times: the cloud wins
  EXPECT_EQ(entry["winning_version"]["device_hardware_id"], "HW-2");
  // The cloud document names only a hardware id, so the device name is null instead of being
  // filled in from the local device.
  EXPECT_TRUE(entry["winning_version"]["device_name"].is_null());
  EXPECT_EQ(entry["losing_version"]["source"], "local");
  EXPECT_EQ(entry["losing_version"]["device_name"], "DESK");
  EXPECT_EQ(entry["losing_version"]["preview"], "local text");
  std::string id = entry["conflict_id"];
  // The stamp in the id is 13:05:09, the time of the two copies, not 14:05:09 when the entry was
  // made. The trigger follows with its space turned into an underscore and its slash escaped, then
  // 16 more characters.
  EXPECT_EQ(id.rfind("conf_20250301_130509_a_b_SLASH_c_", 0), 0u) << id;
  EXPECT_EQ(id.size(), std::string("conf_20250301_130509_a_b_SLASH_c_").size() + 16);

  // The same two copies always give the same id; another copy another one.
  EXPECT_EQ(conflict_log_id(local, cloud, ConflictResolution::LastWriteWins), id);
  StoredMapping edited = local;
  // Changing either the row or the way the conflict was resolved must change the id, or one entry
  // would take the place of another.
  edited.updated_at = kNow - 10;
  EXPECT_NE(conflict_log_id(edited, cloud, ConflictResolution::LastWriteWins), id);
  EXPECT_NE(conflict_log_id(local, cloud, ConflictResolution::UserCloud), id);
}

// Exercises the sparse end of the entry: no device name, no times on either side, and a cloud text
// that is first empty and then missing.
TEST(ConflictLog, VersionsOfUserDecisionsAndPreviews) {
  LocalDevice device{"", std::nullopt};
  StoredMapping sealed = sealed_row("k", {1, 2}, std::nullopt);
  FirestoreDocument cloud = cloud_doc("k", "", std::nullopt, false, 7);

  json keep = conflict_log_entry(sealed, cloud, ConflictResolution::UserKeepBoth, kNowTime, device);
  EXPECT_EQ(keep["resolution_method"], "user_keep_both");
  EXPECT_EQ(keep["auto_resolved"], false);
  EXPECT_EQ(keep["winning_version"]["source"], "local (both kept)");
  EXPECT_EQ(keep["winning_version"]["preview"], "[encrypted]");
  // When both are kept, the winning local version also carries the replacement and format of the
  // cloud copy. The 7 shows that they come from the cloud, as the local row has format 0.
  EXPECT_EQ(keep["winning_version"]["preserved_data"], json({{"replacement", ""}, {"replacement_format", 7}}));
  EXPECT_EQ(keep["losing_version"]["source"], "cloud (logged)");
  EXPECT_EQ(keep["losing_version"]["preview"], "[encrypted]");  // present but empty
  EXPECT_TRUE(keep["losing_version"]["preserved_data"].is_null());
  // Neither side has a time: both count as a year ago.
  EXPECT_EQ(keep["losing_version"]["updated_at"], format_rfc3339(at(kNow - 365 * 86400)));

  // With the field gone there is nothing to preview, so the preview is null. An empty field above
  // gave "[encrypted]" instead.
  cloud.fields.erase("replacement_plaintext");
  json use_cloud = conflict_log_entry(sealed, cloud, ConflictResolution::UserCloud, kNowTime, device);
  EXPECT_EQ(use_cloud["winning_version"]["source"], "cloud");
  EXPECT_TRUE(use_cloud["winning_version"]["preview"].is_null());
  EXPECT_EQ(resolution_method(resolution_for_choice(0)), "user_local");
  // 9 is none of the known choices and falls to the cloud, so an unexpected stored value still
  // gives a valid resolution.
  EXPECT_EQ(resolution_method(resolution_for_choice(9)), "user_cloud");
}

// ---- Applying cloud copies to a database -----------------------------------------

class ApplyTest : public ::testing::Test {
 protected:
  // Each test gets its own database file. The manager's user_id and the uid of the stored token
  // have to agree, because applying compares them before it writes.
  void SetUp() override {
    auto opened = open_database(dir_ / L"config.db", {"brevora.exe"});
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    manager_.emplace(CloudSyncManager::without_reload(*opened));
    manager_->user_id = "u";
    sign_in_as("u");
  }
  // Replaces the stored account without touching the manager, which is how a test makes the two
  // disagree. An ASSERT in a helper only leaves the helper, so a failure is recorded but the
  // calling test goes on.
  void sign_in_as(const std::string& uid) {
    AuthToken token;
    token.id_token = "id-" + uid;
    token.uid = uid;
    token.expires_at = unix_now() + 3600;
    auto lock = manager_->database.lock();
    ASSERT_TRUE(store_auth_token(lock.connection(), token).ok());
  }
  std::vector<StoredMapping> rows() {
    auto lock = manager_->database.lock();
    return list_mappings(lock.connection()).value_or({});
  }
  // The UPDATE after the insert forces the exact times the test asks for, including NULL, whatever
  // the insert stored. The creation time of 100 is a marker by which a later check can tell an
  // updated row from a newly made one.
  void insert(const StoredMapping& m) {
    auto lock = manager_->database.lock();
    ASSERT_TRUE(insert_mapping(lock.connection(), m).ok());
    auto set = lock->prepare("UPDATE mappings SET updated_at = ?, created_at = 100 WHERE trigger = ?");
    ASSERT_TRUE(set.ok());
    if (m.updated_at)
      (void)set->bind_int64(1, *m.updated_at);
    else
      (void)set->bind_null(1);
    (void)set->bind_text(2, m.trigger);
    ASSERT_TRUE(set->run().ok());
  }
  // The pointer leads into rows_, which the next call replaces, so a result must be used before
  // row() is called again. It is null for an unknown trigger, which is why tests assert it before
  // reading optional data through it.
  const StoredMapping* row(const std::string& trigger) {
    rows_ = rows();
    for (const auto& r : rows_)
      if (r.trigger == trigger) return &r;
    return nullptr;
  }

  // Declared before the manager so that it is destroyed after it: the directory outlives the
  // database inside it.
  TempDir dir_;
  std::optional<CloudSyncManager> manager_;
  std::vector<StoredMapping> rows_;
};

TEST_F(ApplyTest, RestoreModeTakesEveryUsableDocument) {
  // Hides the fixed constant of the same name. apply_cloud_changes is given no time, so the
  // documents are dated from the real clock.
  const int64_t kNow = unix_now();
  // Encrypted text has to be whole hex bytes. Three digits and non-hex letters are both dropped,
  // while "0aFF" shows that upper and lower case may mix.
  FirestoreDocument odd_hex = cloud_doc("odd", "", at(kNow), true, 0, "abc");
  FirestoreDocument bad_hex = cloud_doc("bad", "", at(kNow), true, 0, "zz");
  FirestoreDocument sealed = cloud_doc("pw", "", at(kNow), true, 0, "0aFF");
  FirestoreDocument empty = cloud_doc("empty", "", std::nullopt);
  // Marked as not sensitive and with an empty text, yet it has encrypted bytes. Restoring it would
  // put an empty replacement in place of the sealed one, so it is skipped; "empty" differs only in
  // having no bytes and is kept.
  FirestoreDocument plain_but_sealed = cloud_doc("mixed", "", at(kNow), false, 0, "0a");
  FirestoreDocument big_format = cloud_doc("fmt", "x", at(kNow));
  big_format.fields["replacement_format"] = FirestoreValue::integer(std::string("-1"));
  FirestoreDocument nameless;
  nameless.name = "p/mappings/a_SLASH_b";
  nameless.fields["replacement_plaintext"] = FirestoreValue::string("slash");
  std::vector<FirestoreDocument> cloud = {odd_hex,
                                          bad_hex,
                                          sealed,
                                          empty,
                                          plain_but_sealed,
                                          big_format,
                                          nameless,
                                          cloud_doc("twice", "1", at(kNow)),
                                          cloud_doc("twice", "2", at(kNow)),
                                          cloud_doc("", "a row nobody could type", at(kNow))};

  // Of the ten documents, five create rows, one updates a row made in the same run, and four are
  // dropped: odd, bad, mixed and the one with an empty trigger.
  auto counts = apply_cloud_changes(*manager_, cloud, {}, {}, true);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->new_count, 5u);    // pw, empty, fmt, a/b, twice
  EXPECT_EQ(counts->other_count, 1u);  // the second "twice"
  EXPECT_EQ(rows().size(), 5u);
  ASSERT_TRUE(row("pw"));
  EXPECT_EQ(*row("pw")->encrypted, (std::vector<uint8_t>{0x0a, 0xff}));
  EXPECT_EQ(row("pw")->updated_at, kNow);
  ASSERT_TRUE(row("empty"));  // an empty replacement is restored too
  EXPECT_EQ(row("empty")->plaintext, "");
  EXPECT_EQ(row("fmt")->replacement_type, 0);
  EXPECT_EQ(row("a/b")->plaintext, "slash");
  EXPECT_EQ(row("twice")->plaintext, "2");
  EXPECT_FALSE(row("mixed"));
  EXPECT_FALSE(row(""));
}

TEST_F(ApplyTest, NothingIsWrittenOnceTheTableIsAnotherAccounts) {
  const int64_t kNow = unix_now();
  const std::vector<FirestoreDocument> cloud = {cloud_doc("a", "text a", at(kNow))};
  // Stands for an account switch and for a sign-out in the middle of a sync. The manager still
  // belongs to "u" in both rounds.
  for (const char* now_signed_in : {"other", ""}) {
    SCOPED_TRACE(now_signed_in);
    if (*now_signed_in) {
      sign_in_as(now_signed_in);
    } else {
      // The lock ends with this branch, so it is free again before rows() locks the database.
      auto lock = manager_->database.lock();
      ASSERT_TRUE(delete_auth_token(lock.connection()).ok());
    }
    // Both modes have to refuse, since either could put one account's mappings into the table of
    // another.
    for (bool restore_mode : {true, false}) {
      auto counts = apply_cloud_changes(*manager_, cloud, {}, {}, restore_mode);
      ASSERT_FALSE(counts.ok());
      EXPECT_EQ(counts.error().message(), "The signed-in account changed during the sync");
    }
    EXPECT_TRUE(rows().empty());
  }
}

TEST_F(ApplyTest, SyncModeTakesOnlyStrictlyNewerDifferentCopies) {
  const int64_t kNow = unix_now();
  insert(plain_row("newer", "old text", kNow - 100));
  insert(plain_row("older", "local text", kNow - 100));
  insert(plain_row("same", "same", kNow - 100));
  insert(plain_row("timeless", "local", std::nullopt));
  insert(plain_row("conflict", "local", kNow - 100));
  // The snapshot is read back from the database, so the comparison runs on rows as they are
  // stored.
  std::vector<StoredMapping> local = rows();
  // One document per rule: "newer" is ahead by one second and a nanosecond, "older" is behind by
  // one second, and "same" is newer but has the same text. "timeless" is 100 days old and still
  // wins, because a local row without a time counts as older than any dated copy.
  std::vector<FirestoreDocument> cloud = {cloud_doc("newer", "new text", at(kNow - 99, 1)),
                                          cloud_doc("older", "cloud text", at(kNow - 101)),
                                          cloud_doc("same", "same", at(kNow)),
                                          cloud_doc("timeless", "cloud", at(kNow - 100 * 86400)),
                                          cloud_doc("conflict", "cloud", at(kNow)),
                                          cloud_doc("cloud only", "x", at(kNow))};

  // Naming "conflict" in the list holds its row back although the cloud copy is newer: that choice
  // belongs to the user.
  auto counts = apply_cloud_changes(*manager_, cloud, local, {conflict_of("conflict")}, false);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->new_count, 0u);
  EXPECT_EQ(counts->other_count, 5u);  // newer, older, same, timeless, cloud only
  // Only "newer" and "timeless" are written. The other three are counted without touching a row,
  // and "cloud only" is not created outside restore mode.
  EXPECT_EQ(counts->written, 2u);
  EXPECT_EQ(row("newer")->plaintext, "new text");
  // The stored time is in whole seconds; the extra nanosecond is dropped.
  EXPECT_EQ(row("newer")->updated_at, kNow - 99);
  EXPECT_EQ(row("older")->plaintext, "local text");
  EXPECT_EQ(row("timeless")->plaintext, "cloud");
  EXPECT_EQ(row("conflict")->plaintext, "local");
  EXPECT_FALSE(row("cloud only"));
  // Taken only after the last row() call, because row() locks the database itself.
  auto lock = manager_->database.lock();
  auto created = lock->prepare("SELECT created_at FROM mappings WHERE trigger = 'newer'");
  ASSERT_TRUE(created.ok() && *created->step());
  EXPECT_EQ(created->column_int64(0), 100);  // the row keeps its creation time
}

// ---- Error advice -----------------------------------------------------------------

TEST(SyncErrorAdvice, Classifier) {
  // The texts are chosen to match more than one rule, so the table fixes their order. "Connection
  // failed: invalid token" is a network error although it speaks of a token, and an unregistered
  // device gets its own title ahead of the general permission one. Text that matches nothing is
  // retryable.
  struct Case {
    const char* text;
    const char* title;
    SyncErrorCategory category;
    bool retryable;
  } cases[] = {
      {"Request timeout after 15 s", "Unable to connect to sync service", SyncErrorCategory::Network, true},
      {"Connection failed: invalid token", "Unable to connect to sync service", SyncErrorCategory::Network, true},
      {"Refresh token is invalid or revoked. User must re-authenticate.", "Authentication expired",
       SyncErrorCategory::Authentication, false},
      {"Firestore operation failed (status: 401 Unauthorized)", "Authentication expired",
       SyncErrorCategory::Authentication, false},
      {"Firestore rate limit exceeded. Please try again later.", "Sync rate limit reached",
       SyncErrorCategory::RateLimit, true},
      {"PERMISSION_DENIED: Device not authorized. Please re-register device.", "Device not registered",
       SyncErrorCategory::Permission, false},
      {"Firestore permission denied (status: 403)", "Permission denied", SyncErrorCategory::Permission, false},
      {"Trigger '__init__' cannot be stored in the cloud: invalid document id (ids of the form __name__ are reserved)",
       "Data validation error", SyncErrorCategory::Validation, false},
      {"Backup too large (2000000 bytes)", "Data validation error", SyncErrorCategory::Validation, false},
      {"Invalid path: contains dangerous characters", "Data validation error", SyncErrorCategory::Validation, false},
      {"Failed to fetch remote mappings", "Sync error occurred", SyncErrorCategory::Other, true},
  };
  for (const Case& c : cases) {
    SyncErrorInfo info = classify_sync_error(Error(c.text));
    EXPECT_EQ(info.title, c.title) << c.text;
    EXPECT_EQ(info.category, c.category) << c.text;
    EXPECT_EQ(info.retryable, c.retryable) << c.text;
    // The short form used for retry decisions must agree with the full classification for each
    // text.
    EXPECT_EQ(is_retryable_sync_error(Error(c.text)), c.retryable) << c.text;
  }
  // Only the outermost text counts.
  Error wrapped = Error("Request timeout").wrap("Failed to fetch remote mappings");
  EXPECT_EQ(classify_sync_error(wrapped).title, "Sync error occurred");
  EXPECT_EQ(classify_sync_error(Error("x")).advice,
            "Please try again later. If the problem persists, contact support.");
  EXPECT_EQ(classify_sync_error(Error("forbidden")).advice,
            "Please check your account permissions or contact support.");
}

}  // namespace
