/*
 * Runs the SQLite store against real files in temporary folders: schema creation and upgrade,
 * default settings, backup, rollback, lock contention and closing. Tests open a file with
 * open_database and take handle.lock() to reach the connection for direct SQL. Older databases are
 * planted with run_script before open_database sees the file. The setting and columns helpers take
 * the lock themselves, so tests call them while holding none of their own. Inner braces end a lock
 * or a transaction before the checks that follow.
 */
#include "database.h"

#include <gtest/gtest.h>

#include "settings.h"
#include "temp_dir.h"
#include "text.h"
#include "win32.h"

namespace brevora {
namespace {

// A failed query and a missing key both come back as nullopt, so comparing the result with an
// expected string fails in either case.
std::optional<std::string> setting(const DatabaseHandle& handle, const char* key) {
  auto db = handle.lock();
  auto value = get_setting(*db, key);
  return value ? *value : std::nullopt;
}

// Names come back in table order, which the migration test relies on for its positions. The table
// name is pasted into the SQL, so pass literals only. A failed prepare gives an empty list.
std::vector<std::string> columns(const DatabaseHandle& handle, const char* table) {
  auto db = handle.lock();
  auto stmt = db->prepare(std::string("SELECT name FROM pragma_table_info('") + table + "')");
  std::vector<std::string> names;
  while (stmt && stmt->step().value_or(false)) names.push_back(stmt->column_text(0));
  return names;
}

// Goes around open_database, so no schema, migration or default setting is applied. sqlite3_open
// creates a missing file and expects its path in UTF-8.
Status run_script(const std::filesystem::path& path, const char* sql) {
  sqlite3* raw = nullptr;
  sqlite3_open(to_utf8(path.wstring()).c_str(), &raw);
  Connection connection(raw);
  return connection.execute(sql);
}

TEST(OpenDatabase, CreatesSchemaAndDefaults) {
  TempDir dir;
  auto handle = open_database(dir / L"nested\\config.db", {"brevora.exe"});
  ASSERT_TRUE(handle) << handle.error().full_message();
  EXPECT_EQ(setting(*handle, "enabled"), "true");
  EXPECT_EQ(setting(*handle, "show_popup"), "true");
  EXPECT_EQ(setting(*handle, "version"), "2");
  EXPECT_EQ(setting(*handle, "export_reminder_shown"), "false");
  auto db = handle->lock();
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");
  // SQLite keeps foreign key enforcement per connection, not in the file, so it has to be read
  // through the handle's own connection.
  auto fk = db->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk && *fk->step());
  EXPECT_EQ(fk->column_int64(0), 1);
}

TEST(OpenDatabase, MigratesOldColumnsAndKeepsValues) {
  TempDir dir;
  auto path = dir / L"config.db";
  // The old layout: mappings has six columns, so an appended one lands at index 6, and auth_tokens
  // has eight, so three more make 11.
  ASSERT_TRUE(run_script(path,
                         "CREATE TABLE mappings (id INTEGER PRIMARY KEY, trigger TEXT NOT NULL UNIQUE, "
                         "replacement_data BLOB NOT NULL, is_sensitive INTEGER DEFAULT 0, created_at INTEGER, "
                         "updated_at INTEGER);"
                         "CREATE TABLE auth_tokens (id INTEGER PRIMARY KEY AUTOINCREMENT, id_token TEXT NOT NULL, "
                         "email TEXT NOT NULL, uid TEXT NOT NULL, expires_at INTEGER NOT NULL, "
                         "hardware_id TEXT NOT NULL, created_at INTEGER NOT NULL DEFAULT 0, "
                         "updated_at INTEGER NOT NULL DEFAULT 0);"
                         "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER);"
                         "INSERT INTO mappings (trigger, replacement_data) VALUES ('omw', x'6f6e');"
                         "INSERT INTO auth_tokens (id_token, email, uid, expires_at, hardware_id) "
                         "VALUES ('aa', 'e', 'u', 9, 'h');"
                         "INSERT INTO settings VALUES ('enabled', 'false', 1), ('show_popup', 'no', 1), "
                         "('version', '1', 1);"));
  auto handle = open_database(path, {"brevora.exe"});
  ASSERT_TRUE(handle) << handle.error().full_message();
  EXPECT_EQ(columns(*handle, "mappings").at(6), "replacement_type");
  auto tokens = columns(*handle, "auth_tokens");
  ASSERT_EQ(tokens.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(tokens.end() - 3, tokens.end()),
            (std::vector<std::string>{"refresh_token", "last_validation_at", "last_refresh_at"}));

  auto db = handle->lock();
  // The old row gets type 0 and keeps its two bytes; hex() writes them in upper case, so x'6f6e'
  // reads back as 6F6E.
  auto row = db->prepare("SELECT replacement_type, hex(replacement_data) FROM mappings");
  ASSERT_TRUE(row && *row->step());
  EXPECT_EQ(row->column_int64(0), 0);
  EXPECT_EQ(row->column_text(1), "6F6E");
  auto token = db->prepare(
      "SELECT id_token, refresh_token, last_validation_at IS NULL, last_refresh_at IS NULL "
      "FROM auth_tokens");
  ASSERT_TRUE(token && *token->step());
  EXPECT_EQ(token->column_text(0), "aa");
  EXPECT_EQ(token->column_text(1), "");
  EXPECT_EQ(token->column_int64(2), 1);
  EXPECT_EQ(token->column_int64(3), 1);
  // Defaults fill in missing keys only. A new database has show_popup "true" and version "2", but
  // here the stored "no" and "1" must survive.
  auto existing = get_setting(*db, "show_popup");
  EXPECT_EQ(existing->value(), "no");
  EXPECT_EQ(get_setting(*db, "enabled")->value(), "false");
  EXPECT_EQ(get_setting(*db, "version")->value(), "1");
}

// Whether any trigger is sensitive is asked before the editor shows a row:
// an index of the sensitive rows answers without reading the table, on a
// new database and on one an older version left.
TEST(OpenDatabase, IndexesTheSensitiveRows) {
  TempDir dir;
  auto path = dir / L"config.db";
  ASSERT_TRUE(run_script(path,
                         "CREATE TABLE mappings (id INTEGER PRIMARY KEY, trigger TEXT NOT NULL UNIQUE, "
                         "replacement_data BLOB NOT NULL, is_sensitive INTEGER DEFAULT 0, created_at INTEGER, "
                         "updated_at INTEGER);"));
  for (const auto& file : {path, dir / L"new.db"}) {
    auto handle = open_database(file, {"brevora.exe"});
    ASSERT_TRUE(handle) << handle.error().full_message();
    auto db = handle->lock();
    // Column 3 of EXPLAIN QUERY PLAN is the readable step. The word COVERING in it proves that the
    // index alone answers the query.
    auto plan = db->prepare("EXPLAIN QUERY PLAN SELECT EXISTS (SELECT 1 FROM mappings WHERE is_sensitive = 1)");
    ASSERT_TRUE(plan);
    std::string steps;
    while (plan->step().value_or(false)) steps += plan->column_text(3) + "\n";
    EXPECT_NE(steps.find("USING COVERING INDEX mappings_sensitive"), std::string::npos) << steps;
  }
}

// Opening resets the reminder to "false" unless an argument is exactly "--triggers-editor". Each
// case stores "true" first: the plain start and the near misses in case or suffix turn it to
// "false", while the exact flag leaves "true".
TEST(OpenDatabase, ExportReminderResetDependsOnArguments) {
  struct Case {
    std::vector<std::string> arguments;
    const char* expected;
  } cases[] = {
      {{"brevora.exe"}, "false"},
      {{"brevora.exe", "--triggers-editor"}, "true"},
      {{"brevora.exe", "--TRIGGERS-EDITOR"}, "false"},
      {{"brevora.exe", "--triggers-editor=1"}, "false"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / L"config.db";
    // Creates the file with its default rows; without them the UPDATE would match nothing and the
    // "false" cases would prove nothing.
    ASSERT_TRUE(open_database(path, {"brevora.exe"}));
    ASSERT_TRUE(run_script(path, "UPDATE settings SET value = 'true' WHERE key = 'export_reminder_shown'"));
    auto handle = open_database(path, c.arguments);
    ASSERT_TRUE(handle);
    EXPECT_EQ(setting(*handle, "export_reminder_shown"), c.expected) << c.arguments.back();
  }
}

TEST(OpenDatabase, UnopenableFileNamesTheStep) {
  TempDir dir;
  // A directory under the database's name makes the open fail. message() gives just the outermost
  // step, without the cause that full_message() appends.
  std::filesystem::create_directories(dir / L"config.db");
  auto handle = open_database(dir / L"config.db", {});
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message(), "Failed to open database");
}

TEST(Connection, BackupIncludesCommittedWalPages) {
  TempDir dir;
  auto handle = open_database(dir / L"config.db", {});
  ASSERT_TRUE(handle);
  {
    auto db = handle->lock();
    // In WAL mode a committed row may still be only in the -wal file, so a plain copy of config.db
    // could miss it. The backup has to go through the connection.
    ASSERT_TRUE(set_setting(*db, "only_in_wal", "yes"));
    ASSERT_TRUE(db->backup_to(dir / L"copy.db"));
  }
  auto copy = open_database(dir / L"copy.db", {});
  ASSERT_TRUE(copy);
  EXPECT_EQ(setting(*copy, "only_in_wal"), "yes");
}

TEST(Transaction, RollsBackWhenNotCommitted) {
  TempDir dir;
  auto handle = open_database(dir / L"config.db", {});
  ASSERT_TRUE(handle);
  auto db = handle->lock();
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(set_setting(*db, "temporary", "1"));
  }
  // The closing brace destroyed tx without a commit, which undoes the write. The outer has_value()
  // is false for a missing row, while the query itself succeeded.
  EXPECT_FALSE(get_setting(*db, "temporary")->has_value());
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(set_setting(*db, "kept", "1"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(get_setting(*db, "kept")->value(), "1");
}

TEST(Connection, SecondConnectionWaitsThenReportsBusy) {
  TempDir dir;
  auto first = open_database(dir / L"config.db", {});
  ASSERT_TRUE(first);
  auto second = open_database(dir / L"config.db", {});
  ASSERT_TRUE(second);
  auto db1 = first->lock();
  // Nothing is written through db1, so begin itself must take the write lock; a deferred BEGIN
  // would leave db2 free to write. Each handle has its own connection, so both can be locked here
  // at once.
  auto tx = Transaction::begin(*db1);
  ASSERT_TRUE(tx);
  auto db2 = second->lock();
  sqlite3_busy_timeout(db2->raw(), 100);  // the real 5000 ms would only slow the test
  auto blocked = set_setting(*db2, "x", "1");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().full_message().find("locked"), std::string::npos) << blocked.error().full_message();
}

TEST(Connection, CloseLeavesTheFileWholeAndLaterUseFailsCleanly) {
  TempDir dir;
  auto handle = open_database(dir / L"config.db", {});
  ASSERT_TRUE(handle);
  {
    auto db = handle->lock();
    ASSERT_TRUE(set_setting(*db, "written_last", "yes"));
    // After this the connection object lives on, and its calls must report an error, or 0 for
    // changes(), instead of reaching SQLite with a dead handle.
    ASSERT_TRUE(db->close());
    EXPECT_FALSE(db->is_open());
    auto after = set_setting(*db, "too_late", "no");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().full_message(), "Failed to set setting: Database is closed");
    EXPECT_FALSE(db->execute("SELECT 1"));
    EXPECT_FALSE(db->backup_to(dir / L"copy.db"));
    EXPECT_EQ(db->changes(), 0);
    EXPECT_TRUE(db->close()) << "closing twice is harmless";
  }
  // The first handle still exists here, so the missing log is the work of close() and not of the
  // handle's destructor.
  EXPECT_FALSE(std::filesystem::exists(dir / L"config.db-wal")) << "the log was moved into the file";
  auto reopened = open_database(dir / L"config.db", {});
  ASSERT_TRUE(reopened);
  EXPECT_EQ(setting(*reopened, "written_last"), "yes");
}

TEST(Connection, LockedErrorsAreToldApart) {
  // The lock is named in the nested cause, not in the outer message, so the check has to look past
  // the first level.
  EXPECT_TRUE(is_database_locked_error(Error("Failed to insert enabled setting", Error("database is locked"))));
  EXPECT_FALSE(is_database_locked_error(Error("Failed to set journal mode", Error("file is not a database"))));
}

// Uses the current user's real roaming profile, not a TempDir, and expects the config folder to
// exist once the paths have been asked for.
TEST(ProjectDirs, ConfigDirIsUnderRoamingAppData) {
  auto dirs = get_project_dirs();
  ASSERT_TRUE(dirs);
  auto expected = known_folder(FOLDERID_RoamingAppData);
  ASSERT_TRUE(expected);
  EXPECT_EQ(dirs->config_dir, *expected / L"Nolmark" / L"Brevora" / L"config");
  auto path = get_database_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dirs->config_dir / L"config.db");
  EXPECT_TRUE(std::filesystem::is_directory(dirs->config_dir));
}

}  // namespace
}  // namespace brevora
