// Sign-out's reset on a database of its own: exactly the account's tables
// and the listed settings are cleared, a failing step undoes the whole
// reset, the dated copy taken before it holds the triggers, and when that
// copy cannot be made nothing changes: not the database, not typing, not
// the conflict queue with the user's decisions.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "conflict_queue.h"
#include "database.h"
#include "hook.h"
#include "session.h"
#include "settings.h"
#include "support/temp_dir.h"
#include "wiring.h"

using namespace brevora;

namespace {

// Takes a snapshot of the whole settings table. The map compares by key and value, so one
// EXPECT_EQ against another snapshot notices a changed, a missing and an extra setting alike.
std::map<std::string, std::string> all_settings(Connection& db) {
  std::map<std::string, std::string> settings;
  auto statement = db.prepare("SELECT key, value FROM settings");
  EXPECT_TRUE(statement);
  // The condition only asks whether the prepare worked and does not change inside the loop; the
  // break ends it, either on a failed step (no result) or after the last row (a result holding
  // false).
  while (statement) {
    auto row = statement->step();
    if (!row || !*row) break;
    settings[statement->column_text(0)] = statement->column_text(1);
  }
  return settings;
}

// The table name is joined into the SQL because SQLite cannot bind a table name as a parameter;
// the callers pass fixed names. Failure gives -1, which no real count can be, so a check for 0,
// for 2 or for more than 0 fails instead of passing by accident.
int64_t count_rows(Connection& db, const std::string& table) {
  auto statement = db.prepare("SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(statement);
  if (!statement) return -1;
  auto row = statement->step();
  if (!row || !*row) return -1;
  return statement->column_int64(0);
}

// Gives each test a freshly seeded database in its own folder. Members are destroyed in reverse
// order, so handle_ is released before the dir_ that holds its file; keep dir_ declared first.
class SignOutReset : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset clears the sync record, the sync's totals, the updater's
    // record and the conflict queue through the program's wiring.
    wire_subsystems();
    path_ = dir_ / L"config.db";
    auto handle = open_database(path_, {"brevora.exe"});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use handle_
    // without checking that it is set.
    ASSERT_TRUE(handle) << handle.error().full_message();
    handle_ = std::move(*handle);
    // This guard lives until SetUp returns, so a test body takes its own lock afterwards.
    auto db = handle_->lock();
    // The later counts rest on these rows: two mappings, one PIN row and one sign-in. The CAST
    // stores the replacement as a blob, where a plain literal would be stored as text.
    for (const char* sql :
         {"INSERT INTO mappings (trigger, replacement_type, replacement_data, is_sensitive, created_at, updated_at) "
          "VALUES ('omw', 0, CAST('on my way' AS BLOB), 0, 1, 1), ('brb', 0, CAST('be right back' AS BLOB), 0, 1, 1)",
          "INSERT INTO pin_auth (pin_hash, salt) VALUES (x'01', x'02')",
          "INSERT INTO auth_tokens (id_token, email, uid, expires_at, hardware_id) VALUES ('t', 'e', 'u', 1, 'h')"})
      ASSERT_TRUE(db->execute(sql)) << sql;
    // Every key the reset writes, and some it must leave alone.
    const std::map<std::string, std::string> before = {{"sync_queue", "[{\"trigger\":\"omw\"}]"},
                                                       {"last_cloud_sync_at", "1700000000"},
                                                       {"last_cloud_backup_at", "1700000001"},
                                                       {"sync_total_syncs", "12"},
                                                       {"sync_total_conflicts", "3"},
                                                       {"sync_last_error", "offline"},
                                                       {"available_update_info", "{}"},
                                                       {"skipped_update_versions", "[\"1.0.80\"]"},
                                                       {"last_update_check_timestamp", "17"},
                                                       {"enabled", "true"},
                                                       {"show_popup", "false"},
                                                       {"sample_triggers_initialized", "true"},
                                                       {"last_sync_attempt_at", "1700000002"},
                                                       {"last_sync_status", "success"},
                                                       {"sync_total_mappings", "40"},
                                                       {"sync_total_errors", "2"},
                                                       {"next_update_check_hours", "6"},
                                                       {"first_run_notification_shown", "true"},
                                                       {"menu_rebuild_needed", "false"},
                                                       {"version", "2"}};
    for (const auto& [key, value] : before) ASSERT_TRUE(set_setting(*db, key, value));
  }

  TempDir dir_;
  std::filesystem::path path_;
  std::optional<DatabaseHandle> handle_;
};

TEST_F(SignOutReset, ClearsTheAccountAndExactlyTheListedSettings) {
  auto db = handle_->lock();
  // The expectation starts from what the table really holds, including anything besides the seeded
  // keys, and only the listed keys are then replaced. So sync_total_syncs must go from 12 to 0
  // while sync_total_mappings must still be 40. A cleared setting is expected as a row with an
  // empty value: a deleted row would be absent from the map and fail the comparison.
  std::map<std::string, std::string> expected = all_settings(*db);
  const std::map<std::string, std::string> written = {
      {"sync_queue", "[]"},          {"last_cloud_sync_at", ""},      {"last_cloud_backup_at", ""},
      {"sync_total_syncs", "0"},     {"sync_total_conflicts", "0"},   {"sync_last_error", ""},
      {"available_update_info", ""}, {"skipped_update_versions", ""}, {"last_update_check_timestamp", ""},
      {"enabled", "false"},          {"show_popup", "true"}};
  for (const auto& [key, value] : written) expected[key] = value;

  ASSERT_TRUE(reset_account_data(*db));

  EXPECT_EQ(all_settings(*db), expected);
  for (const char* table : {"mappings", "auth_tokens", "pin_auth"}) EXPECT_EQ(count_rows(*db, table), 0) << table;
}

TEST_F(SignOutReset, AFailingStepUndoesTheWholeReset) {
  auto db = handle_->lock();
  const auto settings_before = all_settings(*db);
  // With the table gone, the step that clears the PIN has nothing to run on and fails, while the
  // mappings, the sign-in and the settings can still be counted afterwards.
  ASSERT_TRUE(db->execute("DROP TABLE pin_auth"));

  Status reset = reset_account_data(*db);

  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(), "Failed to clear PIN auth");
  // The steps before the failing one are undone: the user who is told the
  // sign-out failed still has the triggers and the sign-in.
  EXPECT_EQ(count_rows(*db, "mappings"), 2);
  EXPECT_EQ(count_rows(*db, "auth_tokens"), 1);
  EXPECT_EQ(all_settings(*db), settings_before);
}

// Some of the settings are kept by the cloud sync and the updater, which
// clear them on the reset's behalf: a refused write is still named for its
// setting, and still undoes the whole reset.
TEST_F(SignOutReset, ARefusedSettingIsNamedInTheFailure) {
  const struct {
    const char* key;
    const char* message;
  } cases[] = {
      {kSyncQueueSetting, "Failed to clear sync queue"},
      {kLastCloudSyncSetting, "Failed to clear last sync time"},
      {kLastCloudBackupSetting, "Failed to clear last backup time"},
      {kSyncTotalSyncsSetting, "Failed to reset sync count"},
      {kSyncTotalConflictsSetting, "Failed to reset conflict count"},
      {kSyncLastErrorSetting, "Failed to clear sync error"},
      {kAvailableUpdateSetting, "Failed to clear update info"},
      {kSkippedVersionsSetting, "Failed to clear skipped versions"},
      {kLastUpdateCheckSetting, "Failed to clear update check timestamp"},
      {kEnabledSetting, "Failed to reset enabled state"},
      {kShowPopupSetting, "Failed to reset show_popup state"},
  };
  auto db = handle_->lock();
  // One snapshot serves every case, because each refused reset must leave the database as it found
  // it for the next round.
  const auto settings_before = all_settings(*db);
  for (const auto& c : cases) {
    // The WHEN clause refuses a single key, so the other settings are written normally. The
    // trigger fires on INSERT, including one that would replace an existing row, but not on a
    // plain UPDATE. ABORT takes back only the refused statement and leaves an open transaction
    // open, so undoing the earlier steps is left to the reset. Being TEMP, the trigger exists only
    // on this connection, the one the reset is given.
    const std::string refuse = std::string("CREATE TEMP TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = '") +
                               c.key + "' BEGIN SELECT RAISE(ABORT, 'refused'); END";
    ASSERT_TRUE(db->execute(refuse)) << c.key;

    Status reset = reset_account_data(*db);

    ASSERT_FALSE(reset) << c.key;
    EXPECT_EQ(reset.error().message(), c.message);
    EXPECT_EQ(count_rows(*db, "mappings"), 2) << c.key;
    EXPECT_EQ(all_settings(*db), settings_before) << c.key;
    // The next case creates a trigger of the same name, which would fail while this one exists.
    ASSERT_TRUE(db->execute("DROP TRIGGER refuse"));
  }
}

// Six old copies and the new one make seven, so two must go for five to remain. Copy 0 is the
// oldest by both name and file time, and is the one checked by name.
TEST_F(SignOutReset, CopyBeforeTheResetKeepsTheTriggersAndFiveCopies) {
  // Older copies of earlier starts, with older file times.
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  for (int i = 0; i < 6; ++i) {
    const auto old_copy = dir_ / (L"config.backup.2020010" + std::to_wstring(i) + L"_000000.db");
    ASSERT_TRUE(open_database(old_copy, {}));  // a real copy: junk would not count as one
    // The time is set after the database handle, a temporary in the line above, is gone, so
    // creating the file cannot overwrite it. Copy 0 is dated 48 hours back and copy 5 five minutes
    // later, all well before the new copy.
    std::filesystem::last_write_time(old_copy, old_time + std::chrono::minutes(i));
  }
  auto db = handle_->lock();

  auto copy = back_up_database_before_sign_out(*db, path_);
  ASSERT_TRUE(copy) << copy.error().full_message();
  ASSERT_TRUE(reset_account_data(*db));

  size_t copies = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    if (entry.path().filename().wstring().rfind(L"config.backup.", 0) == 0) ++copies;
  EXPECT_EQ(copies, 5u);
  ASSERT_TRUE(std::filesystem::exists(*copy));
  EXPECT_FALSE(std::filesystem::exists(dir_ / L"config.backup.20200100_000000.db")) << "the oldest copy stays";

  auto saved = open_database(*copy, {"brevora.exe"});
  ASSERT_TRUE(saved) << saved.error().full_message();
  auto saved_db = saved->lock();
  EXPECT_EQ(count_rows(*saved_db, "mappings"), 2);
  // The live database has 0 here after the reset; 12 shows that the copy kept the earlier value.
  EXPECT_EQ(get_setting(*saved_db, "sync_total_syncs")->value_or(""), "12");
}

TEST_F(SignOutReset, CopyIntoAMissingFolderFails) {
  auto db = handle_->lock();
  // No folder where the copy should go.
  auto copy = back_up_database_before_sign_out(*db, dir_ / L"missing\\config.db");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().message(), "Failed to back up the database before sign-out");
  EXPECT_EQ(count_rows(*db, "mappings"), 2);
}

// The whole local part of sign-out, with the process-wide typing engine and
// conflict queue in the state a signed-in user leaves them.
class SignOutOrder : public SignOutReset {
 protected:
  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so the database is seeded through this
    // explicit call.
    SignOutReset::SetUp();
    {
      auto state = get_hook_state().lock();
      state->enabled = true;
      state->config.enabled = true;
    }
    // The queue is shared by the whole process, so anything an earlier test left would upset the
    // count of one pending conflict. The conflict and the decision use different triggers, so each
    // can be checked separately.
    clear_conflict_queue();
    SyncConflict conflict;
    conflict.trigger = "omw";
    add_conflicts({conflict});
    record_decision("brb", kUseCloud);
  }
  void TearDown() override { clear_conflict_queue(); }

  // The guard is a temporary that is released once the flag has been read, so calling this leaves
  // nothing locked.
  static bool typing_on() { return get_hook_state().lock()->enabled; }
};

TEST_F(SignOutOrder, WithoutTheCopyNothingChanges) {
  // The guard ends with this statement. reset_for_sign_out is given the handle, not a locked
  // connection, so the test holds no lock across the call.
  const auto settings_before = all_settings(*handle_->lock());

  Status reset = reset_for_sign_out(*handle_, dir_ / L"missing\\config.db");

  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(), "Failed to back up the database before sign-out");
  EXPECT_TRUE(typing_on());
  EXPECT_EQ(pending_conflict_count(), 1u);
  EXPECT_EQ(decision_for("brb"), std::optional<uint8_t>(kUseCloud));
  auto db = handle_->lock();
  EXPECT_EQ(all_settings(*db), settings_before);
  // Being above zero also rules out the -1 that count_rows returns on failure.
  for (const char* table : {"mappings", "auth_tokens", "pin_auth"}) EXPECT_GT(count_rows(*db, table), 0) << table;
}

// Here the path is good, so the copy succeeds and the database reset is what fails, as the PIN
// message shows. Typing and the decisions must therefore be dropped only once the database reset
// has gone through.
TEST_F(SignOutOrder, AFailedResetKeepsTypingAndTheDecisions) {
  ASSERT_TRUE(handle_->lock()->execute("DROP TABLE pin_auth"));

  Status reset = reset_for_sign_out(*handle_, path_);

  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(), "Failed to clear PIN auth");
  EXPECT_TRUE(typing_on());
  EXPECT_EQ(pending_conflict_count(), 1u);
  EXPECT_EQ(decision_for("brb"), std::optional<uint8_t>(kUseCloud));
  EXPECT_EQ(count_rows(*handle_->lock(), "mappings"), 2);
}

TEST_F(SignOutOrder, TheCopyComesFirstThenEverythingGoes) {
  ASSERT_TRUE(reset_for_sign_out(*handle_, path_));

  EXPECT_FALSE(typing_on());
  EXPECT_EQ(pending_conflict_count(), 0u);
  EXPECT_FALSE(decision_for("brb"));
  EXPECT_EQ(count_rows(*handle_->lock(), "mappings"), 0);
  // The copy was taken before the reset: it holds what the reset cleared.
  std::optional<std::filesystem::path> copy;
  // The folder is new for this test and signs out once, so the name ending picks out that one
  // copy.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    if (entry.path().filename().wstring().find(L".sign-out.db") != std::wstring::npos) copy = entry.path();
  ASSERT_TRUE(copy);
  auto saved = open_database(*copy, {"brevora.exe"});
  ASSERT_TRUE(saved) << saved.error().full_message();
  auto saved_db = saved->lock();
  EXPECT_EQ(count_rows(*saved_db, "mappings"), 2);
  EXPECT_EQ(count_rows(*saved_db, "auth_tokens"), 1);
  // The reset writes "false" to this setting, so "true" can only come from before it.
  EXPECT_EQ(get_setting(*saved_db, "enabled")->value_or(""), "true");
}

}  // namespace
