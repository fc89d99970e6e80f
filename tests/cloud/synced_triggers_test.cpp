// The record of this device's last clean sync, and how it tells another
// device's edit (a plain pull) from a change made on both sides (a conflict);
// how long the record lives; triggers that share one cloud document id.
#include <gtest/gtest.h>

#include "cloud_documents.h"
#include "cloud_sync.h"
#include "database.h"
#include "mappings.h"
#include "session.h"
#include "settings.h"
#include "temp_dir.h"
#include "wiring.h"

using namespace brevora;

namespace {

// Checks how the record of a past sync narrows a list of conflicts, when that record is kept or
// dropped, and which triggers are reported for sharing a document id. The comparison tests build
// rows and documents by hand, run detect_conflicts, and hand its result with the same rows and
// documents to drop_conflicts_unchanged_here. The record tests work on a database in a temporary
// directory, writing the setting as raw text and reading it through the program's own functions.
// The clock is passed to the comparison as an argument, so times are offsets in seconds from this
// one instant.
constexpr int64_t kNow = 1765800000;        // the clock of the comparison
constexpr int64_t kSyncedAt = kNow - 3600;  // this device's last clean sync began an hour ago

StoredMapping row(const std::string& trigger, const std::string& text, std::optional<int64_t> updated_at) {
  StoredMapping m;
  m.trigger = trigger;
  m.plaintext = text;
  m.updated_at = updated_at;
  return m;
}

// A cloud copy; `field_time` is its own `updated_at`, `service_time` the
// service's updateTime (used by the comparison only when the field is absent).
FirestoreDocument document(const std::string& trigger, const std::string& text, std::optional<int64_t> field_time,
                           std::optional<std::string> service_time = std::nullopt) {
  FirestoreDocument d;
  // The trigger is appended as it stands, so a slash in it would add a path segment. Tests with
  // such triggers overwrite the name with the escaped id.
  d.name = "projects/nolmark-works/databases/(default)/documents/users/u1/apps/brevora/mappings/" + trigger;
  d.fields["trigger"] = FirestoreValue::string(trigger);
  d.fields["replacement_plaintext"] = FirestoreValue::string(text);
  d.fields["replacement_encrypted"] = FirestoreValue::string("");
  d.fields["replacement_format"] = FirestoreValue::integer(int64_t{0});
  d.fields["is_sensitive"] = FirestoreValue::boolean_value(false);
  // With no time given the field is left out altogether, not written as a null, which is what lets
  // update_time come into play.
  if (field_time) d.fields["updated_at"] = FirestoreValue::string(format_rfc3339(CloudTime::from_unix(*field_time)));
  d.update_time = service_time;
  return d;
}

// A held id is not added to ids by itself: a trigger that was synced but left in conflict must be
// listed in both arguments.
SyncedTriggers synced(std::initializer_list<const char*> ids, std::initializer_list<const char*> held = {}) {
  SyncedTriggers s;
  s.at = kSyncedAt;
  for (const char* id : ids) s.ids.insert(id);
  for (const char* id : held) s.held.insert(id);
  return s;
}

// One local and one cloud copy of the trigger "t" with different texts. An empty optional means
// that this time, or the whole record, does not exist.
struct Case {
  const char* name;
  std::optional<int64_t> local_time;
  std::optional<int64_t> cloud_field_time;
  std::optional<std::string> cloud_service_time;
  std::optional<SyncedTriggers> record;
  bool stays_conflict;
};

TEST(SyncedTriggers, AnotherDevicesEditIsAPullAndABothSidedChangeStaysAConflict) {
  // A conflict is dropped only if the record lists the trigger, does not hold it, and the local
  // time is not after the sync began: kSyncedAt itself still counts as unchanged, kSyncedAt + 1
  // does not. The cloud copy's own field must also be the later one. In the last row the service
  // time equals kNow - 60 (kNow is 12:00:00Z that day), so it differs from the first row only in
  // where the time comes from, and that alone keeps the conflict.
  const Case cases[] = {
      {"edited only on the other device", kNow - 7200, kNow - 60, std::nullopt, synced({"t"}), false},
      {"this copy last changed exactly when the sync began", kSyncedAt, kNow - 60, std::nullopt, synced({"t"}), false},
      {"edited here after the sync began, and elsewhere", kSyncedAt + 1, kNow - 60, std::nullopt, synced({"t"}), true},
      {"edited here after the last sync, elsewhere before it", kNow - 600, kNow - 5000, std::nullopt, synced({"t"}),
       true},
      {"this copy is the newer one", kNow - 7200, kNow - 9000, std::nullopt, synced({"t"}), true},
      {"not among the triggers of the last sync", kNow - 7200, kNow - 60, std::nullopt, synced({"other"}), true},
      {"left in conflict by the last sync", kNow - 7200, kNow - 60, std::nullopt, synced({"t"}, {"t"}), true},
      {"no record of a clean sync", kNow - 7200, kNow - 60, std::nullopt, std::nullopt, true},
      {"cloud copy dated only by the service", kNow - 7200, std::nullopt, "2025-12-15T11:59:00Z", synced({"t"}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StoredMapping> local{row("t", "old text", c.local_time)};
    std::vector<FirestoreDocument> cloud{document("t", "new text", c.cloud_field_time, c.cloud_service_time)};
    auto detected = detect_conflicts(local, cloud, CloudTime::from_unix(kNow));
    // Without this check, a pair that was never detected would leave the list empty and pass the
    // cases that expect a dropped conflict for the wrong reason.
    ASSERT_EQ(detected.size(), 1u) << "the pair must be a conflict by the comparison itself";
    auto kept = drop_conflicts_unchanged_here(detected, local, cloud, c.record);
    EXPECT_EQ(kept.size(), c.stays_conflict ? 1u : 0u);
  }
}

// The sync began 3600 s before kNow. "a" last changed here 7200 s before kNow, so its conflict
// goes; "b" changed 60 s before kNow, after the sync, so it stays. "c" is as old as "a" but is
// held.
TEST(SyncedTriggers, OnlyTheMatchingConflictsLeaveAndTheOrderStays) {
  std::vector<StoredMapping> local{row("a", "a here", kNow - 7200), row("b", "b here", kNow - 60),
                                   row("c", "c here", kNow - 7200)};
  std::vector<FirestoreDocument> cloud{document("a", "a there", kNow - 30), document("b", "b there", kNow - 30),
                                       document("c", "c there", kNow - 30)};
  auto detected = detect_conflicts(local, cloud, CloudTime::from_unix(kNow));
  ASSERT_EQ(detected.size(), 3u);
  auto kept = drop_conflicts_unchanged_here(detected, local, cloud, synced({"a", "b", "c"}, {"c"}));
  // Stops the test on a wrong size, because the lines below index both elements.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].trigger, "b");  // changed here too
  EXPECT_EQ(kept[1].trigger, "c");  // still held from the last sync
}

// Each test gets a new fixture object, and so its own directory and database; a record stored by
// one test is not seen by another.
class SyncedTriggersRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sign-out's reset reaches the record through the program's wiring.
    wire_subsystems();
    auto opened = open_database(dir_ / L"config.db", {"brevora.exe"});
    // An assertion that fails here leaves SetUp before the result is dereferenced.
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    db_ = *opened;
  }
  // Replaces the whole setting with the given text, bypassing the program's writer, so that
  // malformed records can be stored too. A failed assertion ends only this helper, not the test
  // that called it.
  void store(const std::string& text) {
    ASSERT_TRUE(set_setting(db_.lock().connection(), kSyncedTriggersSetting, text));
  }
  std::optional<SyncedTriggers> read(const std::string& user) {
    return read_synced_triggers(db_.lock().connection(), user);
  }

  // Declared before the handle: members are destroyed in reverse order, so the handle is gone
  // before the directory object.
  TempDir dir_;
  DatabaseHandle db_;
};

TEST_F(SyncedTriggersRecord, IsReadPerAccountAndAnUnreadableRecordIsNone) {
  // Nothing has been stored yet, and a missing setting reads as no record.
  EXPECT_FALSE(read("u1").has_value());
  store(R"({"u1": {"at": 100, "ids": ["a", "b"], "held": ["b"]}, "u2": {"at": 200, "ids": ["z"]}})");
  auto mine = read("u1");
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->at, 100);
  EXPECT_EQ(mine->ids, (std::unordered_set<std::string>{"a", "b"}));
  EXPECT_EQ(mine->held, (std::unordered_set<std::string>{"b"}));
  auto older = read("u2");  // written before conflicts were recorded: nothing held
  ASSERT_TRUE(older.has_value());
  EXPECT_TRUE(older->held.empty());
  EXPECT_FALSE(read("u3").has_value());
  // In turn: text that is not JSON, an entry without its time, an id that is not a string, and a
  // top level that is not an object. Each reads as no record, so a damaged setting cannot pass for
  // a clean sync.
  for (const char* broken : {"not json", R"({"u1": {"ids": ["a"]}})", R"({"u1": {"at": 1, "ids": [5]}})", "[]"}) {
    store(broken);
    EXPECT_FALSE(read("u1").has_value()) << broken;
  }
}

TEST_F(SyncedTriggersRecord, LivesOnlyAsLongAsTheAccountsSessionOnThisDevice) {
  const char* mine = R"({"u1": {"at": 100, "ids": ["a", "b"]}})";
  struct Case {
    const char* name;
    const char* stored;
    const char* user;
    bool record_kept;
  };
  // The user is the account now signing in, while the stored text names the account or accounts of
  // earlier runs. Only a record holding that one account survives.
  const Case cases[] = {
      {"the same account again", mine, "u1", true},
      {"another account signed in", mine, "u2", false},
      // Which account used the table last cannot be told: neither record holds.
      {"records of two accounts", R"({"u1": {"at": 100, "ids": ["a"]}, "u2": {"at": 200, "ids": ["z"]}})", "u1", false},
      {"an unreadable record", "not json", "u1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.stored);
    // This read also changes the database: when the record does not fit the user, it is removed as
    // well as left out of the answer. With u1 stored and u2 signing in, u1's own entry is gone
    // afterwards.
    auto state = read_local_sync_state(db_, c.user);
    ASSERT_TRUE(state.ok()) << state.error().full_message();
    EXPECT_EQ(state->synced.has_value(), c.record_kept);
    // Dropped for good: a later run of the first account starts afresh too.
    EXPECT_EQ(read("u1").has_value(), c.record_kept);
  }

  store(mine);
  ASSERT_TRUE(clear_synced_triggers(db_.lock().connection()));
  EXPECT_FALSE(read("u1").has_value());

  // Sign-out's reset clears it as well, before the table it describes.
  store(mine);
  ASSERT_TRUE(reset_account_data(db_.lock().connection()));
  EXPECT_FALSE(read("u1").has_value());
}

constexpr const char* kMappingsRoot =
    "projects/nolmark-works/databases/(default)/documents/users/u1/apps/brevora/mappings/";

StoredMapping local(const std::string& trigger) { return row(trigger, "text of " + trigger, kNow - 60); }

// A document id writes "/" as "_SLASH_" and "\" as "_BACKSLASH_", so "a/b" and "a_SLASH_b" both
// end up as "a_SLASH_b". The names come back in the order of the local rows.
TEST(DocumentIdCollisions, TriggersSharingAnIdAreAllNamedAndOthersAreNot) {
  std::vector<StoredMapping> rows{local("a/b"),  local("a_SLASH_b"),     local("plain"),  local("x_SLASH_y"),
                                  local("c\\d"), local("c_BACKSLASH_d"), local("own/doc")};
  std::vector<FirestoreDocument> cloud{document("plain", "p", kNow), document("own/doc", "o", kNow)};
  // Another device's trigger under the id a local one would be written to.
  FirestoreDocument theirs = document("x/y", "theirs", kNow);
  theirs.name = kMappingsRoot + std::string("x_SLASH_y");
  cloud.push_back(theirs);
  // The same trigger on both sides under its escaped id is the ordinary synced state, so "own/doc"
  // must not be named.
  cloud[1].name = kMappingsRoot + std::string("own_SLASH_doc");
  std::vector<std::string> named;
  for (const SkippedTrigger& s : find_document_id_collisions(rows, cloud)) {
    named.push_back(s.trigger);
    EXPECT_NE(s.reason.find("neither is synced"), std::string::npos) << s.reason;
  }
  EXPECT_EQ(named, (std::vector<std::string>{"a/b", "a_SLASH_b", "x_SLASH_y", "c\\d", "c_BACKSLASH_d"}));
  // Two rows with an equal trigger give one id but are not two different triggers, so there is
  // nothing to report.
  EXPECT_TRUE(find_document_id_collisions({local("a/b"), local("a/b")}, {}).empty()) << "one trigger twice";
}

}  // namespace
