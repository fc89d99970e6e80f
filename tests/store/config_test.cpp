// The JSON bodies (reader messages and positions, writer layout) and the
// configuration load/save with legacy migration and dated backups.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>

#include "auth_token.h"
#include "config.h"
#include "database.h"
#include "mappings.h"
#include "settings.h"
#include "temp_dir.h"
#include "text.h"

namespace brevora {
namespace {

// ---- Reader ------------------------------------------------------------------

struct ReadCase {
  // The complete body handed to the reader; positions in the expected text count from its start.
  const char* json;
  const char* error;  // nullptr: reads without error
};

// Expected texts and positions as users have seen them from earlier versions.
const ReadCase kListCases[] = {
    {R"([{"trigger":"a","replacement":"b","is_sensitive":1}])",
     "invalid type: integer `1`, expected a boolean at line 1 column 50"},
    {R"([{"trigger":"a","replacement":"b","is_sensitive":"yes"}])",
     "invalid type: string \"yes\", expected a boolean at line 1 column 54"},
    {R"([{"replacement":"b"}])", "missing field `trigger` at line 1 column 20"},
    {R"([{"trigger":"a"}])", "missing field `replacement` at line 1 column 16"},
    {R"([{"trigger":"a","replacement":"b","trigger":"c"}])", "duplicate field `trigger` at line 1 column 43"},
    {R"([["a"]])", "invalid length 1, expected struct Mapping with 3 elements at line 1 column 6"},
    {R"([[]])", "invalid length 0, expected struct Mapping with 3 elements at line 1 column 3"},
    {R"([1])", "invalid type: integer `1`, expected struct Mapping at line 1 column 2"},
    {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
    {R"("x")", "invalid type: string \"x\", expected a sequence at line 1 column 3"},
    {R"([{"trigger":"a","replacement":null}])", "invalid type: null, expected a string at line 1 column 34"},
    {"[{\"trigger\":\"\xC3\xA9\xC3\xA9\",\"replacement\":5}]",
     "invalid type: integer `5`, expected a string at line 1 column 34"},
    {"[] x", "trailing characters at line 1 column 4"},
    {"[{\"trigger\":\"a\",\"replacement\":\"b\"}]\n]", "trailing characters at line 2 column 1"},
    {"[\n  {\n    \"trigger\": \"a\",\n    \"replacement\": \"b\",\n    \"is_sensitive\": 1\n  }\n]",
     "invalid type: integer `1`, expected a boolean at line 5 column 21"},
    {"[\n  {\n    \"replacement\": \"b\"\n  }\n]", "missing field `trigger` at line 4 column 3"},
    {"", "EOF while parsing a value at line 1 column 0"},
    {R"([{"trigger":"a","replacement":"b"},])", "trailing comma at line 1 column 36"},
    {R"([{"trigger":"a","replacement":"b",}])", "trailing comma at line 1 column 35"},
    {"[{\"trigger\":\"a\\tb\",\"replacement\":\"b\"", "EOF while parsing an object at line 1 column 36"},
    {"[{\"trigger\":\"a\tb\",\"replacement\":\"b\"}]",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
    {R"([{"trigger":"a\q","replacement":"b"}])", "invalid escape at line 1 column 16"},
    {R"([{"trigger":"a","replacement":"b"} {"trigger":"c"}])", "expected `,` or `]` at line 1 column 36"},
    {R"([{"trigger":"a" "replacement":"b"}])", "expected `,` or `}` at line 1 column 17"},
    {R"([{"trigger":"a","replacement":"b","x":tru}])", "expected ident at line 1 column 42"},
    {R"([{"trigger":"a","replacement":"b"}])", nullptr},
    {"[{\"trigger\":\"a\",\"replacement\":\"b\"}]\n  \n", nullptr},
};

// Only mappings is required. In the array form an empty body therefore complains about length 1,
// not 0: version, the first element, falls back to its default and mappings is the first one that
// cannot. The value 4294967296 is one above the largest 32-bit unsigned number.
const ReadCase kConfigCases[] = {
    {R"({})", "missing field `mappings` at line 1 column 2"},
    {R"([])", "invalid length 1, expected struct Config with 4 elements at line 1 column 2"},
    {R"({"version":-1,"mappings":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
    {R"({"version":4294967296,"mappings":[]})",
     "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
    {R"({"version":1.5,"mappings":[]})", "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
    {R"(1)", "invalid type: integer `1`, expected struct Config at line 1 column 1"},
    {R"({"mappings":[],"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 30"},
    {R"({"mappings":[],"mappings":[]})", "duplicate field `mappings` at line 1 column 25"},
    {R"({"mappings":[{"trigger":"a"}]})", "missing field `replacement` at line 1 column 28"},
    {R"({"mappings":[]} x)", "trailing characters at line 1 column 17"},
    {R"({"mappings":[]})", nullptr},
};

// Columns count bytes, not characters. In the case with two accented letters the 5 is the 34th
// byte but only the 32nd character. A wrongly typed string is reported at its closing quote, a
// missing field at the closing brace, and a line break starts the columns again.
TEST(JsonReader, MappingListMessagesAndPositions) {
  for (const auto& c : kListCases) {
    auto result = parse_mapping_list(c.json);
    if (c.error) {
      // This must stop the test, because the next line reads error(), which a successful result
      // does not have.
      ASSERT_FALSE(result) << c.json;
      EXPECT_EQ(result.error().full_message(), c.error) << c.json;
    } else {
      // The streamed text is evaluated only when the check fails, so error() is not touched on a
      // successful result.
      EXPECT_TRUE(result) << c.json << ": " << result.error().full_message();
    }
  }
}

// Errors inside a mapping keep positions in the whole body: the missing replacement is reported at
// column 28, the brace that closes the inner record.
TEST(JsonReader, ConfigMessagesAndPositions) {
  for (const auto& c : kConfigCases) {
    auto result = parse_config(c.json);
    if (c.error) {
      ASSERT_FALSE(result) << c.json;
      EXPECT_EQ(result.error().full_message(), c.error) << c.json;
    } else {
      EXPECT_TRUE(result) << c.json << ": " << result.error().full_message();
    }
  }
}

TEST(JsonReader, RecordsAndDefaults) {
  auto list =
      parse_mapping_list(R"([{"trigger":"a","category":{"x":[1,{"y":null}]},"replacement":"b","is_sensitive":true},)"
                         R"( {"replacement":"d","trigger":"c"}, ["e","f"], ["g","h",true]])");
  ASSERT_TRUE(list) << list.error().full_message();
  // Unknown keys are skipped with their nested values, and keys may come in any order. A record
  // may also be an array read by position, where an absent third element means not sensitive.
  const std::vector<Mapping> expected = {{"a", "b", true}, {"c", "d", false}, {"e", "f", false}, {"g", "h", true}};
  EXPECT_EQ(*list, expected);
  EXPECT_TRUE(parse_mapping_list(" [ ] ").value().empty());

  auto only_mappings = parse_config(R"({"mappings":[]})");
  ASSERT_TRUE(only_mappings);
  // With only mappings given, version reads as 2 and both switches as on.
  EXPECT_EQ(*only_mappings, (Config{2, {}, true, true}));
  auto full = parse_config(
      R"({"version":1,"mappings":[{"trigger":"a","replacement":"b"}],"enabled":false,"show_popup":false,"theme":"x"})");
  ASSERT_TRUE(full);
  // The version is kept as read, not raised to the current one, and the unknown theme key is
  // ignored.
  EXPECT_EQ(*full, (Config{1, {{"a", "b", false}}, false, false}));
  // In the array form, elements left off at the end take their defaults.
  EXPECT_EQ(parse_config("[5,[]]").value(), (Config{5, {}, true, true}));
}

TEST(JsonReader, EscapesReadBackExactly) {
  auto list = parse_mapping_list(R"([{"trigger":"q\"b\\t\tn\n\u00e9\ud83d\ude00\/","replacement":""}])");
  ASSERT_TRUE(list) << list.error().full_message();
  EXPECT_EQ((*list)[0].trigger, "q\"b\\t\tn\n\xC3\xA9\xF0\x9F\x98\x80/");
}

// ---- Writer ------------------------------------------------------------------

TEST(JsonWriter, PrettyLayoutIsByteExact) {
  const std::vector<Mapping> mappings = {
      {"q\"b\\t\tn\n/\x01\x1f\x7f\b\f\r", "\xC3\xA9\xF0\x9F\x98\x80 {\\rtf1} \xE2\x80\xA8", true},
      {"x", "", false},
  };
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"trigger\": \"q\\\"b\\\\t\\tn\\n/\\u0001\\u001f\x7f\\b\\f\\r\",\n"
      "    \"replacement\": \"\xC3\xA9\xF0\x9F\x98\x80 {\\\\rtf1} \xE2\x80\xA8\",\n"
      "    \"is_sensitive\": true\n"
      "  },\n"
      "  {\n"
      "    \"trigger\": \"x\",\n"
      "    \"replacement\": \"\",\n"
      "    \"is_sensitive\": false\n"
      "  }\n"
      "]";
  EXPECT_EQ(write_mappings_json(mappings), expected);
  // Reading the written text back must give the same records, so the escaping loses nothing.
  EXPECT_EQ(parse_mapping_list(expected).value(), mappings);
  // An empty list stays on one line, without the inner line break of a filled one.
  EXPECT_EQ(write_mappings_json({}), "[]");
  EXPECT_EQ(write_mappings_json({{"a", "b", false}}),
            "[\n  {\n    \"trigger\": \"a\",\n    \"replacement\": \"b\",\n    \"is_sensitive\": false\n  }\n]");
}

TEST(JsonWriter, ConfigBodyAndInvalidUtf8) {
  EXPECT_EQ(write_config_json(Config{2, {{"a", "b", true}}, false, true}),
            "{\n  \"version\": 2,\n  \"mappings\": [\n    {\n      \"trigger\": \"a\",\n      \"replacement\": \"b\",\n"
            "      \"is_sensitive\": true\n    }\n  ],\n  \"enabled\": false,\n  \"show_popup\": true\n}");
  EXPECT_EQ(write_config_json(Config{3, {}, true, true}),
            "{\n  \"version\": 3,\n  \"mappings\": [],\n  \"enabled\": true,\n  \"show_popup\": true\n}");
  // A byte that is not valid UTF-8 is written as U+FFFD, so the output stays valid JSON text.
  EXPECT_EQ(
      write_mappings_json({{"a\xFF", "b", false}}),
      "[\n  {\n    \"trigger\": \"a\xEF\xBF\xBD\",\n    \"replacement\": \"b\",\n    \"is_sensitive\": false\n  }\n]");
}

// ---- Configuration -------------------------------------------------------------

class Configuration : public ::testing::Test {
 protected:
  // The database lies in the same directory where the tests put the legacy file and look for
  // backups, and each test starts with a new one.
  void SetUp() override {
    auto opened = open_database(db_path(), {});
    ASSERT_TRUE(opened) << opened.error().full_message();
    handle_ = *opened;
  }

  std::filesystem::path db_path() const { return dir_ / L"config.db"; }
  std::filesystem::path json_path() const { return dir_ / L"config.json"; }

  // The temporary stream closes at the end of the statement, so the text is on disk before load()
  // runs. Binary mode keeps line breaks unchanged.
  void write_json(const std::string& text) { std::ofstream(json_path(), std::ios::binary) << text; }

  // Passes the test's own paths, so a load stays inside the temporary directory.
  Result<Config> load() { return load_config(handle_, json_path(), db_path()); }

  // Locks the handle itself, so the tests end their own lock scope before they call it. The marker
  // text tells an absent key from an empty value.
  std::string setting(const char* key) {
    auto db = handle_.lock();
    return get_setting(*db, key).value().value_or("<absent>");
  }

  // The match is at the start of the name only. The prefix "config.backup." therefore does not
  // catch config.json.backup, the renamed legacy file.
  std::set<std::string> files_starting_with(const std::string& prefix) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::string name = to_utf8(entry.path().filename().wstring());
      if (name.rfind(prefix, 0) == 0) names.insert(name);
    }
    return names;
  }

  // Declared before the handle so that it is destroyed after it.
  TempDir dir_;
  DatabaseHandle handle_;
};

TEST_F(Configuration, DefaultsAndSave) {
  const Config defaults = default_config();
  EXPECT_EQ(defaults.version, 2u);
  EXPECT_TRUE(defaults.enabled);
  EXPECT_TRUE(defaults.show_popup);
  ASSERT_EQ(defaults.mappings.size(), 3u);
  EXPECT_EQ(defaults.mappings[0].trigger, "brev");
  EXPECT_EQ(defaults.mappings[1], (Mapping{"omw", "On my way!", false}));
  EXPECT_EQ(defaults.mappings[2], (Mapping{"addr", "123 Main Street, Anytown, USA", false}));

  {
    auto db = handle_.lock();
    // The mapping in this Config is there to show that it is not written.
    ASSERT_TRUE(save_config(*db, Config{7, {{"x", "y", false}}, false, true}));
    EXPECT_TRUE(list_mappings(*db).value().empty()) << "save writes the switches only";
  }
  EXPECT_EQ(setting("enabled"), "false");
  EXPECT_EQ(setting("show_popup"), "true");
  EXPECT_EQ(setting("version"), "7");
}

TEST_F(Configuration, OrdinaryLoadReadsSwitchesAndTriggers) {
  {
    auto db = handle_.lock();
    ASSERT_TRUE(set_setting(*db, "enabled", "false"));
    ASSERT_TRUE(set_setting(*db, "show_popup", "yes"));
    // X'6f6c64' is the text "old". The sensitive row holds bytes that are never shown, only
    // masked. X'ff' is not valid UTF-8, which makes the third row unreadable.
    ASSERT_TRUE(
        db->execute("INSERT INTO mappings (trigger, replacement_data, is_sensitive, created_at) VALUES "
                    "('old', X'6f6c64', 0, 1), ('secret', X'0102', 1, 3), ('broken', X'ff', 0, 2)"));
  }
  auto config = load();
  ASSERT_TRUE(config) << config.error().full_message();
  EXPECT_EQ(config->version, 2u);
  EXPECT_FALSE(config->enabled);
  EXPECT_TRUE(config->show_popup) << "any text but \"false\" reads as on";
  // The newest comes first: secret was created at 3, old at 1.
  const std::vector<Mapping> expected = {{"secret", "***SENSITIVE***", true}, {"old", "old", false}};
  EXPECT_EQ(config->mappings, expected) << "the unreadable row is left out, never blanked";

  {
    auto db = handle_.lock();
    // An absent row is a case of its own and must read as on, like unknown text does.
    ASSERT_TRUE(db->execute("DELETE FROM settings WHERE key IN ('enabled', 'show_popup')"));
  }
  auto missing = load();
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->enabled);
  EXPECT_TRUE(missing->show_popup);
}

TEST_F(Configuration, OrdinaryLoadTakesAConsistentBackup) {
  {
    auto db = handle_.lock();
    // A live trigger is needed here, because a start with an empty database takes no backup.
    ASSERT_TRUE(
        insert_mapping(*db, StoredMapping{{}, {}, "fresh", {}, std::string("row in the log"), false, 0, false, {}}));
  }
  ASSERT_TRUE(load());
  auto backups = files_starting_with("config.backup.");
  ASSERT_EQ(backups.size(), 1u);
  const std::string name = *backups.begin();
  // The name carries date and time in fixed-width digits, so its length is constant.
  ASSERT_EQ(name.size(), std::string("config.backup.20240131_235959.db").size()) << name;
  EXPECT_EQ(name.substr(name.size() - 3), ".db");

  // The copy holds the row although it may still live in the write-ahead log.
  auto copy = open_database(dir_ / to_wide(name), {});
  ASSERT_TRUE(copy) << copy.error().full_message();
  auto db = copy->lock();
  auto rows = list_mappings(*db);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].plaintext, "row in the log");
}

// A real backup: a database holding `triggers`, written `age` ago.
void plant_backup(const std::filesystem::path& path, const std::vector<std::string>& triggers, std::chrono::hours age) {
  {
    auto opened = open_database(path, {});
    ASSERT_TRUE(opened) << opened.error().full_message();
    auto db = opened->lock();
    for (const std::string& trigger : triggers) ASSERT_TRUE(import_mapping(*db, {{trigger, "text", false}}));
  }
  // Set only after the block above has closed the database, since closing can still write to the
  // file and would renew its time.
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

// Pads the day to two digits, so day 5 gives config.backup.20200105_000000.db. The date in the
// name is independent of the file's write time, which the tests set separately.
std::filesystem::path dated(const TempDir& dir, int day) {
  return dir / to_wide("config.backup.202001" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "_000000.db");
}

// Gives the live database a trigger, without which a load neither takes a backup nor rotates the
// old ones.
void add_live_trigger(const DatabaseHandle& handle) {
  auto db = handle.lock();
  ASSERT_TRUE(import_mapping(*db, {{"live", "in config.db", false}}));
}

TEST_F(Configuration, RotationKeepsTheFiveNewestBackups) {
  add_live_trigger(handle_);
  // A higher day is a newer file: day 1 is 216 hours old, day 7 is 72.
  for (int i = 1; i <= 7; ++i) plant_backup(dated(dir_, i), {"omw"}, std::chrono::hours(24 * (10 - i)));
  // Shares the prefix but is no backup by its full name, so rotation must neither count nor delete
  // it.
  std::ofstream(dir_ / L"config.backup.notes.txt") << "not a backup";
  ASSERT_TRUE(load());
  auto backups = files_starting_with("config.backup.");
  backups.erase("config.backup.notes.txt");
  ASSERT_EQ(backups.size(), 5u);
  // The load adds one backup to the seven. The five that stay are that one and days 7, 6, 5 and 4.
  for (int kept : {7, 6, 5, 4}) EXPECT_TRUE(backups.count(to_utf8(dated(dir_, kept).filename().wstring()))) << kept;
  EXPECT_TRUE(std::filesystem::exists(dir_ / L"config.backup.notes.txt"));
}

TEST_F(Configuration, WhatIsNoBackupIsRemovedAndNeverCounts) {
  add_live_trigger(handle_);
  // The ages run from 239 hours for day 1 down to 235 for day 5, so day 1 is the first to go.
  for (int i = 1; i <= 5; ++i) plant_backup(dated(dir_, i), {"omw"}, std::chrono::hours(240 - i));
  // Newer than every good one: empty, not a database, cut short, and a
  // database without the trigger table.
  const auto now = std::filesystem::file_time_type::clock::now();
  std::ofstream(dated(dir_, 20));
  std::ofstream(dated(dir_, 21)) << std::string(8192, 'x');
  {
    plant_backup(dated(dir_, 22), {"omw", "sig"}, std::chrono::hours(0));
    const auto size = std::filesystem::file_size(dated(dir_, 22));
    // Keeps the start of a real database but loses its second half, so a look at the file header
    // alone would not find the damage.
    std::filesystem::resize_file(dated(dir_, 22), size / 2);
  }
  {
    sqlite3* raw = nullptr;
    // Opened through SQLite directly, because open_database would create the mappings table that
    // this file has to lack.
    sqlite3_open(to_utf8(dated(dir_, 23).wstring()).c_str(), &raw);
    Connection other(raw);
    ASSERT_TRUE(other.execute("CREATE TABLE unrelated (x)"));
  }
  for (int i = 20; i <= 23; ++i) {
    // Stamped after all writing is done. If these four counted as backups, they would take four of
    // the five places and push good ones out.
    std::filesystem::last_write_time(dated(dir_, i), now);
    EXPECT_EQ(inspect_database_backup(dated(dir_, i)), BackupContent::Broken) << i;
  }
  EXPECT_EQ(inspect_database_backup(dated(dir_, 5)), BackupContent::Triggers);

  ASSERT_TRUE(load());
  auto backups = files_starting_with("config.backup.");
  EXPECT_EQ(backups.size(), 5u);
  for (int i = 20; i <= 23; ++i) EXPECT_FALSE(std::filesystem::exists(dated(dir_, i))) << i;
  // Of the five good backups and the new one, only day 1 is dropped. The broken files are deleted
  // in addition to that.
  for (int kept : {5, 4, 3, 2}) EXPECT_TRUE(std::filesystem::exists(dated(dir_, kept))) << kept;
}

// The notice is kept outside the fixture, so the first call drops one that an earlier test may
// have left.
TEST_F(Configuration, AnEmptyDatabaseRotatesNothingAndNamesTheBackupWithTriggers) {
  (void)take_backup_notice();
  for (int i = 1; i <= 5; ++i) plant_backup(dated(dir_, i), {"omw"}, std::chrono::hours(240 - i));
  plant_backup(dated(dir_, 9), {}, std::chrono::hours(1));  // a copy of an empty database, newer
  // Six starts are more than the five backups kept. If each start saved a copy of the empty
  // database, the copies would push out every backup that still has triggers.
  for (int start = 0; start < 6; ++start) ASSERT_TRUE(load());
  EXPECT_EQ(files_starting_with("config.backup.").size(), 6u) << "no copy was taken and none removed";
  auto notice = take_backup_notice();
  ASSERT_TRUE(notice);
  // The notice must name day 5, the newest backup with triggers, and not the newer but empty day
  // 9.
  EXPECT_NE(notice->find(to_utf8(dated(dir_, 5).filename().wstring())), std::string::npos) << *notice;
  EXPECT_FALSE(take_backup_notice()) << "told once per notice";

  add_live_trigger(handle_);
  ASSERT_TRUE(load());
  // The new copy makes seven files, and rotation brings them back to five.
  EXPECT_EQ(files_starting_with("config.backup.").size(), 5u) << "rotation resumes once triggers exist";
  EXPECT_FALSE(take_backup_notice());
}

TEST_F(Configuration, RotationNeverTakesTheNewestBackupWithTriggers) {
  plant_backup(dated(dir_, 1), {"omw"}, std::chrono::hours(100));
  // These six are 88 to 83 hours old and hold no triggers, so all are newer than day 1.
  for (int i = 2; i <= 7; ++i) plant_backup(dated(dir_, i), {}, std::chrono::hours(90 - i));
  // Called directly, so no new backup joins the seven files.
  rotate_database_backups(dir_.path());
  EXPECT_TRUE(std::filesystem::exists(dated(dir_, 1)));
  EXPECT_FALSE(std::filesystem::exists(dated(dir_, 2)));
  // The five newest are days 7 to 3. Day 1 is kept beyond that number as the only one with
  // triggers, so just day 2 goes.
  EXPECT_EQ(files_starting_with("config.backup.").size(), 6u);
  EXPECT_EQ(newest_backup_with_triggers(dir_.path()), dated(dir_, 1));
}

TEST(StartFailure, TheBoxGivesTheReasonThePathAndTheBackup) {
  const std::filesystem::path db = L"C:\\users\\u\\config\\config.db";
  // The nested errors appear in one line, joined by a colon from the outer to the inner one. The
  // database is shown with its full path, the backup by file name only.
  const std::string damaged =
      database_start_failure_text(Error("Failed to set journal mode", Error("file is not a database")), db,
                                  std::filesystem::path(L"C:\\users\\u\\config\\config.backup.20260105_120000.db"));
  EXPECT_EQ(damaged,
            "Brevora cannot start: its database could not be opened.\n\n"
            "Reason: Failed to set journal mode: file is not a database\n"
            "Database: C:\\users\\u\\config\\config.db\n"
            "Latest good backup: config.backup.20260105_120000.db (same folder)\n");
  // A locked database gets an extra hint about another program. Without a backup to name, the
  // whole backup line is left out.
  const std::string locked = database_start_failure_text(
      Error("Failed to insert enabled setting", Error("database is locked")), db, std::nullopt);
  EXPECT_NE(locked.find("Another program holds the database"), std::string::npos) << locked;
  EXPECT_EQ(locked.find("backup"), std::string::npos) << locked;
}

TEST_F(Configuration, LegacyFileMigratesOnce) {
  // The file says version 1, yet both the loaded Config and the stored setting are 2 afterwards:
  // the switches are taken over, the version is not.
  write_json(R"({"version":1,"mappings":[{"trigger":"hi","replacement":"hello"},)"
             R"({"trigger":"sig","replacement":"Best,\nMe"}],"enabled":false,"show_popup":false})");
  auto config = load();
  ASSERT_TRUE(config) << config.error().full_message();
  EXPECT_EQ(config->version, 2u);
  EXPECT_FALSE(config->enabled);
  EXPECT_EQ(config->mappings.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(json_path()));
  // The migrated file is renamed, not deleted, so its contents can still be recovered.
  EXPECT_TRUE(std::filesystem::exists(dir_ / L"config.json.backup"));
  EXPECT_EQ(setting("enabled"), "false");
  EXPECT_EQ(setting("show_popup"), "false");
  EXPECT_EQ(setting("version"), "2");
  {
    auto db = handle_.lock();
    EXPECT_EQ(list_mappings(*db).value().size(), 2u);
  }
  EXPECT_TRUE(files_starting_with("config.backup.").empty()) << "the migrating start takes no backup";

  // With config.json gone the second load does not migrate again. It finds the migrated triggers
  // in the database and so takes a backup.
  auto next = load();
  ASSERT_TRUE(next);
  EXPECT_EQ(files_starting_with("config.backup.").size(), 1u) << "the next start takes the ordinary path";
}

TEST_F(Configuration, MigrationIsAllOrNothingAndSkipsExistingTriggers) {
  {
    auto db = handle_.lock();
    // The same trigger is in the file with another text, and the database's own text has to win.
    ASSERT_TRUE(insert_mapping(*db, StoredMapping{{}, {}, "hi", {}, std::string("kept"), false, 0, false, {}}));
  }
  // A sensitive trigger while nobody is signed in fails the whole migration.
  const std::string body = R"({"mappings":[{"trigger":"hi","replacement":"hello"},{"trigger":"new","replacement":"n"},)"
                           R"({"trigger":"pw","replacement":"p","is_sensitive":true}],"enabled":false})";
  write_json(body);
  auto config = load();
  ASSERT_TRUE(config) << "start-up goes on with what the database holds";
  // The file's enabled value of false must not show, nor its trigger "new". Both are valid on
  // their own but are dropped along with the sensitive one that failed.
  EXPECT_TRUE(config->enabled);
  EXPECT_EQ(config->mappings, (std::vector<Mapping>{{"hi", "kept", false}}));
  // The file stays in place, so a later start can try the migration again.
  EXPECT_TRUE(std::filesystem::exists(json_path()));
  EXPECT_EQ(setting("enabled"), "true");

  // Signed in, the same file migrates; the existing trigger keeps its text.
  {
    auto db = handle_.lock();
    AuthToken token{"id", "", "e@x.y", "uid-1", 4102444800, "hw", {}, {}, 1};
    // Storing a sign-in is the only change between the two loads, so it alone must let the
    // sensitive trigger through.
    ASSERT_TRUE(store_auth_token(*db, token));
  }
  auto migrated = load();
  ASSERT_TRUE(migrated) << migrated.error().full_message();
  EXPECT_FALSE(std::filesystem::exists(json_path()));
  auto db = handle_.lock();
  auto rows = list_mappings(*db).value();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    // Reads each text through get_replacement_text, which also opens the sensitive one; a loaded
    // Config would show only its mask.
    auto text = get_replacement_text(*db, row);
    ASSERT_TRUE(text) << row.trigger;
    EXPECT_EQ(*text, row.trigger == "hi" ? "kept" : row.trigger == "new" ? "n" : "p");
  }
  // Calls get_setting directly because the lock is still held here, and setting() would lock the
  // handle again.
  EXPECT_EQ(get_setting(*db, "enabled").value(), "false");
}

TEST_F(Configuration, CorruptFileIsMovedAsideAndDefaultsApply) {
  {
    auto db = handle_.lock();
    // Both switches start as off, so the values read below can only come from the defaults being
    // written.
    ASSERT_TRUE(set_setting(*db, "enabled", "false"));
    ASSERT_TRUE(set_setting(*db, "show_popup", "false"));
  }
  write_json("{ not json");
  auto config = load();
  ASSERT_TRUE(config) << config.error().full_message();
  // The result is the complete default Config, sample mappings included.
  EXPECT_EQ(*config, default_config());
  EXPECT_EQ(setting("enabled"), "true");
  EXPECT_EQ(setting("show_popup"), "true");
  EXPECT_FALSE(std::filesystem::exists(json_path())) << "moved, so the next start keeps the switches";
  auto quarantined = files_starting_with("config.CORRUPTED.");
  ASSERT_EQ(quarantined.size(), 1u);
  const std::string name = *quarantined.begin();
  EXPECT_EQ(name.size(), std::string("config.CORRUPTED.20240131_235959.json").size()) << name;
  std::ifstream moved(dir_ / to_wide(name), std::ios::binary);
  // The moved file must hold the same bytes, so the user can still repair it by hand.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "{ not json");
}

}  // namespace
}  // namespace brevora
