// The backup record (its printed form, its size limit, reading it back from a
// cloud document), the entries made of local triggers, and which old backups
// a new one removes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_stderr.h"
#include "cloud_backup.h"
#include "database.h"
#include "firestore_value.h"
#include "temp_dir.h"
#include "win32.h"

using namespace brevora;
using nlohmann::json;

namespace {

// The record most tests start from. The id carries the Unix seconds of the timestamp: 1740837909
// is 2025-03-01 14:05:09 UTC.
CloudBackup sample_backup() {
  CloudBackup b;
  b.id = "backup_1740837909";
  b.timestamp = "2025-03-01T14:05:09.120+00:00";
  b.app_version = "1.0.72";
  b.device_hardware_id = "4c4c4544-0042";
  b.device_name = "DESK-1";
  b.note = std::nullopt;
  // One plain and one sensitive, encrypted entry, in the order trigger, replacement, format,
  // is_sensitive, is_encrypted. The tests below rely on "sig" being first.
  b.data.mappings = {{"sig", "Best regards", 0, false, false}, {"pin", "a1b2", 2, true, true}};
  b.mapping_count = b.data.mappings.size();
  b.data.settings = {true, false, true};
  return b;
}

// Parsed from the printed text rather than built by hand, so the reader tests start from what the
// program really prints.
json sample_json() { return json::parse(print_cloud_backup(sample_backup()).value()); }

// The record as it comes back from a cloud document: typed fields and back.
json through_firestore(const json& plain) {
  auto fields = json_to_firestore_fields(plain);
  // EXPECT and not ASSERT: a failed ASSERT returns without a value, which only a void function
  // allows.
  EXPECT_TRUE(fields.ok());
  auto back = firestore_fields_to_json(fields.value());
  EXPECT_TRUE(back.ok());
  return back.value();
}

void expect_same(const CloudBackup& a, const CloudBackup& b) {
  // Compares the records through their JSON, so a mismatch shows both in full.
  EXPECT_EQ(cloud_backup_json(a).dump(), cloud_backup_json(b).dump());
}

FirestoreDocument document(const std::string& id, const json& plain) {
  // The id becomes the last segment of the document's full name. Callers give the same id to the
  // record inside.
  FirestoreDocument d;
  d.name = "projects/nolmark-works/databases/(default)/documents/users/u/apps/brevora/backups/" + id;
  d.fields = json_to_firestore_fields(plain).value();
  return d;
}

json backup_at(const std::string& id, const std::string& timestamp, const std::string& device = "dev-a") {
  // Only the id, time and device differ from the sample, so a listing test fails for what it
  // changed and not for some other member.
  json b = sample_json();
  b["id"] = id;
  b["timestamp"] = timestamp;
  b["device_hardware_id"] = device;
  return b;
}

// Keeps the order of the list, so comparing ids also checks sorting.
std::vector<std::string> ids_of(const std::vector<ListedBackup>& backups) {
  std::vector<std::string> ids;
  for (const ListedBackup& b : backups) ids.push_back(b.document_id);
  return ids;
}

// ---- The printed record ------------------------------------------------------------

TEST(CloudBackupRecord, PrintsMembersInOrderIndentedTwoSpaces) {
  const std::string text = print_cloud_backup(sample_backup()).value();
  // rfind with position 0 can match only at the very start, so this is a "starts with" test.
  EXPECT_EQ(text.rfind("{\n  \"id\": \"backup_1740837909\",\n  \"timestamp\": ", 0), 0u) << text;
  const char* order[] = {"\"id\"",
                         "\"timestamp\"",
                         "\"app_version\"",
                         "\"device_hardware_id\"",
                         "\"device_name\"",
                         "\"mapping_count\"",
                         "\"note\": null",
                         "\"backup_schema_version\": 1",
                         "\"data\"",
                         "\"mappings\"",
                         "\"trigger\": \"sig\"",
                         "\"replacement\"",
                         "\"replacement_format\": 0",
                         "\"is_sensitive\": false",
                         "\"is_encrypted\": false",
                         "\"settings\"",
                         "\"enabled\": true",
                         "\"show_popup\": false",
                         "\"cloud_sync_enabled\": true"};
  size_t at = 0;
  for (const char* member : order) {
    size_t found = text.find(member, at);
    ASSERT_NE(found, std::string::npos) << member << " out of order in\n" << text;
    // The next search begins at this match, so a member printed too early is not found again and
    // the ASSERT fails. Names that occur in both mappings are met in the first one, which is why
    // the flags are expected to be false.
    at = found;
  }
  // The nesting adds two spaces a level: 4 before "mappings", 6 before the brace of an entry, 8
  // before its members.
  EXPECT_NE(text.find("\n    \"mappings\": [\n      {\n        \"trigger\": \"sig\""), std::string::npos) << text;
}

TEST(CloudBackupRecord, InvalidTextCannotBePrinted) {
  CloudBackup b = sample_backup();
  // The bytes 0xff and 0xfe never occur in UTF-8, and JSON text must be valid UTF-8. The failure
  // has to come back as an error result, not as an exception.
  b.data.mappings[0].trigger = "\xff\xfe";
  auto printed = print_cloud_backup(b);
  ASSERT_FALSE(printed.ok());
  EXPECT_EQ(printed.error().message(), "Failed to serialize backup");
}

TEST(CloudBackupRecord, SizeLimitCountsThePrintedBytes) {
  // The limit is a decimal million and is itself allowed; 1,000,001 is the first size refused.
  EXPECT_TRUE(check_backup_size(1'000'000).ok());
  auto over = check_backup_size(1'000'001);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "Backup too large (1000001 bytes). Firestore limit is 1MB. Consider reducing number of mappings.");

  // A record printed at exactly the limit is accepted; one byte more is not.
  CloudBackup b = sample_backup();
  b.data.mappings[0].replacement.clear();
  // Measures everything but the first replacement. Each 'x' needs no escaping and adds exactly one
  // byte, so 1,000,000 - base of them bring the printed record to the limit.
  const size_t base = print_cloud_backup(b).value().size();
  b.data.mappings[0].replacement.assign(1'000'000 - base, 'x');
  const std::string exact = print_cloud_backup(b).value();
  ASSERT_EQ(exact.size(), 1'000'000u);
  EXPECT_TRUE(check_backup_size(exact.size()).ok());
  b.data.mappings[0].replacement += 'x';
  auto too_large = check_backup_size(print_cloud_backup(b).value().size());
  ASSERT_FALSE(too_large.ok());
  EXPECT_NE(too_large.error().message().find("(1000001 bytes)"), std::string::npos);
}

// ---- Reading a record back ------------------------------------------------------------

TEST(CloudBackupReader, ReadsWhatWasWrittenThroughTheCloudForm) {
  auto read = read_cloud_backup(through_firestore(sample_json()));
  ASSERT_TRUE(read.ok()) << read.error().full_message();
  // The typed cloud form must lose nothing: numbers, flags and the null note have to come back as
  // they went in.
  expect_same(*read, sample_backup());
}

TEST(CloudBackupReader, OptionalMembersAndTheArrayForm) {
  // Absent optional members are not errors: the two texts become unset and the schema version
  // becomes 1. Members the reader does not know are passed over.
  json plain = sample_json();
  plain.erase("device_name");
  plain.erase("note");
  plain.erase("backup_schema_version");
  plain["unknown_member"] = "ignored";
  auto read = read_cloud_backup(plain);
  ASSERT_TRUE(read.ok()) << read.error().full_message();
  EXPECT_EQ(read->device_name, std::nullopt);
  EXPECT_EQ(read->note, std::nullopt);
  EXPECT_EQ(read->backup_schema_version, 1u);

  const json full = sample_json();
  json settings = json::array({false, true, true});
  json mapping = json::array({"k", "v", 7, false, false});
  // The array form goes by position alone, in the order the record is printed: the null is
  // device_name, the first 1 is mapping_count, the 1 after the note is the schema version, and the
  // last element is data as [mappings, settings].
  json array_form = json::array({full["id"], full["timestamp"], full["app_version"], full["device_hardware_id"],
                                 nullptr, 1, "my note", 1, json::array({json::array({mapping}), settings})});
  auto from_array = read_cloud_backup(array_form);
  ASSERT_TRUE(from_array.ok()) << from_array.error().full_message();
  EXPECT_EQ(from_array->note, std::optional<std::string>("my note"));
  // Must hold before the entry is indexed, or a short list would be read past its end.
  ASSERT_EQ(from_array->data.mappings.size(), 1u);
  EXPECT_EQ(from_array->data.mappings[0].replacement_format, 7);
  EXPECT_FALSE(from_array->data.settings.enabled);
}

TEST(CloudBackupReader, ErrorsNameTheMemberOrTheRecord) {
  struct Case {
    const char* what;
    void (*change)(json&);
    const char* error;
  };
  // Each row damages one place and expects the exact message. 256 is the first value that does not
  // fit in a byte. A null schema version is refused, although an absent one is accepted and read
  // as 1.
  const Case cases[] = {
      {"no timestamp", [](json& j) { j.erase("timestamp"); }, "missing field `timestamp`"},
      {"no data", [](json& j) { j.erase("data"); }, "missing field `data`"},
      {"not a record", [](json& j) { j = "text"; }, "invalid type: string \"text\", expected struct CloudBackup"},
      {"short array",
       [](json& j) {
         // Two numbers where nine elements are due. The length is reported, not that the first
         // element is no text, so the count is checked before the elements.
         j = json::array({1, 2});
       },
       "invalid length 2, expected struct CloudBackup with 9 elements"},
      {"data a number", [](json& j) { j["data"] = 5; }, "invalid type: integer `5`, expected struct CloudBackupData"},
      {"settings text", [](json& j) { j["data"]["settings"] = "on"; },
       "invalid type: string \"on\", expected struct BackupSettings"},
      {"settings short", [](json& j) { j["data"]["settings"] = json::array(); },
       "invalid length 0, expected struct BackupSettings with 3 elements"},
      {"mapping a boolean", [](json& j) { j["data"]["mappings"][0] = true; },
       "invalid type: boolean `true`, expected struct BackupMapping"},
      {"mapping member missing", [](json& j) { j["data"]["mappings"][1].erase("is_encrypted"); },
       "missing field `is_encrypted`"},
      {"settings member missing", [](json& j) { j["data"]["settings"].erase("show_popup"); },
       "missing field `show_popup`"},
      {"negative count", [](json& j) { j["mapping_count"] = -1; }, "invalid value: integer `-1`, expected u64"},
      {"fractional count", [](json& j) { j["mapping_count"] = 1.5; },
       "invalid type: floating point `1.5`, expected u64"},
      {"format over a byte", [](json& j) { j["data"]["mappings"][0]["replacement_format"] = 256; },
       "invalid value: integer `256`, expected u8"},
      {"note a number", [](json& j) { j["note"] = 5; }, "invalid type: integer `5`, expected a string"},
      {"null schema version", [](json& j) { j["backup_schema_version"] = nullptr; },
       "invalid type: null, expected u32"},
      {"flag as text", [](json& j) { j["data"]["settings"]["enabled"] = "true"; },
       "invalid type: string \"true\", expected a boolean"},
  };
  for (const Case& c : cases) {
    // A fresh sample for each row, so the damage of one row does not reach the next.
    json plain = sample_json();
    c.change(plain);
    auto read = read_cloud_backup(plain);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.error().message(), c.error) << c.what;
  }
}

// ---- Entries of local triggers ---------------------------------------------------------

StoredMapping plain_row(std::string trigger, std::optional<std::string> text, uint8_t format = 0) {
  // With no text given, the row stands for a plain trigger that has no stored replacement, which
  // is still backed up.
  StoredMapping m;
  m.trigger = std::move(trigger);
  m.plaintext = std::move(text);
  m.replacement_type = format;
  return m;
}

StoredMapping sealed_row(std::string trigger, std::optional<std::vector<uint8_t>> bytes) {
  // With no bytes given, the row stands for a sensitive trigger that was never encrypted, which
  // must be left out rather than uploaded.
  StoredMapping m;
  m.trigger = std::move(trigger);
  m.encrypted = std::move(bytes);
  m.is_sensitive = true;
  return m;
}

TEST(CloudBackupEntries, LimitsLeaveTriggersOutWithOneLineEach) {
  StoredMapping unreadable = plain_row("broken", std::nullopt);
  unreadable.unreadable = true;
  unreadable.raw_data = {0xff};
  // Each limit is tried at its last accepted size and one above: 100 and 101 bytes of trigger,
  // 5000 and 5001 encrypted bytes, 10,000 and 10,001 characters of text. Good and bad rows are
  // mixed to show that a skipped row does not stop those after it.
  const std::vector<StoredMapping> rows = {
      plain_row(std::string(100, 't'), "at the trigger limit", 3),
      plain_row(std::string(101, 'u'), "one byte too long"),
      sealed_row("sealed_ok", std::vector<uint8_t>(5000, 0xab)),
      sealed_row("sealed_big", std::vector<uint8_t>(5001, 0xab)),
      sealed_row("sealed_none", std::nullopt),
      plain_row("text_ok", std::string(10'000, 'x')),
      plain_row("text_big", std::string(10'001, 'x')),
      plain_row("empty", std::nullopt),
      unreadable,
      sealed_row("hex", std::vector<uint8_t>{0x00, 0x0f, 0xa0, 0xff}),
  };
  // Has to exist before the call below, whose skip messages go to stderr.
  CaptureStderr captured;
  const std::vector<BackupMapping> entries = backup_mappings(rows);
  std::vector<std::string> triggers;
  for (const BackupMapping& e : entries) triggers.push_back(e.trigger);
  EXPECT_EQ(triggers, (std::vector<std::string>{std::string(100, 't'), "sealed_ok", "text_ok", "empty", "hex"}));
  // One line for each left-out row, in row order. The sealed_none and broken lines name the
  // trigger, the three about size do not.
  EXPECT_EQ(captured.text(),
            "[SECURITY] Skipping mapping - trigger too long\n"
            "[SECURITY] Skipping mapping - encrypted replacement too large\n"
            "[SECURITY] Skipping sensitive mapping 'sealed_none' - not encrypted\n"
            "[SECURITY] Skipping mapping - replacement too long\n"
            "[BACKUP] Skipping mapping 'broken' - its stored replacement cannot be read\n");
  // Guards the indexing below. The entries are the accepted rows only: 0 is the long trigger, 1
  // sealed_ok, 2 text_ok, 3 empty and 4 hex.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].replacement, "at the trigger limit");
  EXPECT_EQ(entries[0].replacement_format, 3);
  EXPECT_FALSE(entries[0].is_sensitive || entries[0].is_encrypted);
  // Encrypted bytes are stored as hexadecimal, two digits a byte, so 5000 bytes become 10,000
  // characters, as long as the longest plain text accepted.
  EXPECT_EQ(entries[1].replacement.size(), 10'000u);
  EXPECT_TRUE(entries[1].is_sensitive && entries[1].is_encrypted);
  EXPECT_EQ(entries[3].replacement, "");
  // Lower case, and small bytes keep their leading zero: 0x00 gives "00" and 0x0f gives "0f".
  EXPECT_EQ(entries[4].replacement, "000fa0ff");
}

TEST(CloudBackupEntries, SwitchesAreOnWhenUnsetOrExactlyTrue) {
  // Anything stored other than the exact text "true" means off, even "TRUE", "1" and the empty
  // text. Only a missing value falls back to on.
  const std::pair<std::optional<std::string>, bool> cases[] = {{std::nullopt, true}, {"true", true}, {"false", false},
                                                               {"TRUE", false},      {"", false},    {"1", false}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(backup_switch(value), expected) << value.value_or("<unset>");
}

TEST(CloudBackupEntries, DeviceNameFromTheEnvironment) {
  // The environment belongs to the whole process, so the old values are kept and put back at the
  // end. The checks between are EXPECTs, which let a failing test still reach that step.
  const auto computer = get_env("COMPUTERNAME");
  const auto host = get_env("HOSTNAME");
  set_env("COMPUTERNAME", "DESK-1");
  set_env("HOSTNAME", "host-1");
  // COMPUTERNAME wins while both are set; HOSTNAME counts only once it is gone.
  EXPECT_EQ(backup_device_name(), std::optional<std::string>("DESK-1"));
  unset_env("COMPUTERNAME");
  EXPECT_EQ(backup_device_name(), std::optional<std::string>("host-1"));
  unset_env("HOSTNAME");
  EXPECT_EQ(backup_device_name(), std::nullopt);
  // Both are unset by now, so one that was missing at the start is already as it was.
  if (computer) set_env("COMPUTERNAME", *computer);
  if (host) set_env("HOSTNAME", *host);
}

TEST(CloudBackupEntries, DocumentPathEscapesSeparators) {
  EXPECT_EQ(backup_document_path("u", "backup_17"), "users/u/apps/brevora/backups/backup_17");
  // A slash in the id would split the path into further segments and name another document, so
  // both kinds of slash are spelled out as words.
  EXPECT_EQ(backup_document_path("u", "a/b\\c"), "users/u/apps/brevora/backups/a_SLASH_b_BACKSLASH_c");
}

// ---- Listing and pruning -----------------------------------------------------------------

TEST(CloudBackupPruning, OldestGoSoThatTheNewOneMakesTheRetentionCount) {
  struct Case {
    size_t listed;
    std::vector<std::string> pruned;  // oldest first
  };
  // With a retention of 5, four old backups may stay beside the new one. Of 7 listed, 7 - 4 = 3
  // go, starting with the oldest; of 4 listed, none.
  const Case cases[] = {
      {0, {}},
      {4, {}},
      {5, {"b0"}},
      {7, {"b0", "b1", "b2"}},
  };
  for (const Case& c : cases) {
    std::vector<FirestoreDocument> docs;
    // Listed in name order, not time order; two devices alike.
    for (size_t i = c.listed; i-- > 0;) {
      // The loop tests before it counts down, so i runs from listed - 1 to 0 and no document is
      // made when nothing is listed.
      std::string id = "b" + std::to_string(i);
      // b0 is the oldest and each higher number is a minute later. The devices alternate, yet the
      // expected counts ignore that: the retention covers the backups of all devices together.
      docs.push_back(document(id, backup_at(id, format_rfc3339(CloudTime{1'700'000'000 + int64_t(i) * 60, 5000}),
                                            i % 2 ? "dev-a" : "dev-b")));
    }
    BackupListing listing = read_backup_listing(docs);
    EXPECT_TRUE(listing.unreadable.empty());
    EXPECT_EQ(ids_of(backups_to_prune(listing.backups, 5)), c.pruned) << c.listed << " listed";
  }
}

TEST(CloudBackupPruning, EqualTimesKeepTheListingOrderAndOffsetsAreHonoured) {
  // 23:30 at -01:00 is 00:30 UTC, half an hour after "first". "+00:00" and "Z" write the same
  // instant, so "first" and "second" tie.
  std::vector<FirestoreDocument> docs = {
      document("first", backup_at("first", "2025-01-01T00:00:00+00:00")),
      document("second", backup_at("second", "2025-01-01T00:00:00Z")),
      // Later than "first" in UTC although its clock text reads earlier.
      document("offset", backup_at("offset", "2024-12-31T23:30:00-01:00")),
      document("newest", backup_at("newest", "2025-02-01T00:00:00.5+00:00")),
  };
  BackupListing listing = read_backup_listing(docs);
  // Newest first, and the tie keeps the order in which the documents were listed, so the sort must
  // be stable.
  EXPECT_EQ(ids_of(listing.backups), (std::vector<std::string>{"newest", "offset", "first", "second"}));
  // A retention of 3 keeps the two newest beside the new one. The rest is taken from the end of
  // the list, so of the tied pair "second" goes before "first".
  EXPECT_EQ(ids_of(backups_to_prune(listing.backups, 3)), (std::vector<std::string>{"second", "first"}));
}

TEST(CloudBackupPruning, UnreadableDocumentsAreSetAsideNotFatal) {
  // Three ways to fail, one at each stage: a record whose time is not a time, a record that lacks
  // a member, and a document whose typed fields cannot be turned into JSON at all.
  json bad_time = backup_at("bad_time", "yesterday");
  json no_data = backup_at("no_data", "2025-01-01T00:00:00+00:00");
  no_data.erase("data");
  FirestoreDocument bad_integer = document("bad_integer", backup_at("bad_integer", "2025-01-01T00:00:00+00:00"));
  // Firestore sends integers as decimal text, so a value such as "12abc" can be held in a field
  // and fails only when it is converted.
  bad_integer.fields["mapping_count"] = FirestoreValue::integer(std::string("12abc"));
  std::vector<FirestoreDocument> docs = {
      document("good", backup_at("good", "2025-01-01T00:00:00+00:00")),
      document("bad_time", bad_time),
      document("no_data", no_data),
      bad_integer,
  };
  BackupListing listing = read_backup_listing(docs);
  // One bad document must not hide the good ones, or a single damaged backup would stop pruning
  // for good.
  EXPECT_EQ(ids_of(listing.backups), (std::vector<std::string>{"good"}));
  ASSERT_EQ(listing.unreadable.size(), 3u);
  // Set aside in listing order, each with its id and its own reason.
  EXPECT_EQ(listing.unreadable[0].document_id, "bad_time");
  EXPECT_EQ(listing.unreadable[0].reason.message(), "Invalid backup timestamp");
  EXPECT_EQ(listing.unreadable[1].reason.message(), "Failed to deserialize document");
  // message() is the outermost text alone; full_message() adds the cause after a colon, here the
  // member that is missing.
  EXPECT_EQ(listing.unreadable[1].reason.full_message(), "Failed to deserialize document: missing field `data`");
  EXPECT_EQ(listing.unreadable[2].reason.message(), "Invalid integer value");
}

TEST(CloudBackupCreate, NeedsAClientAndAUser) {
  // Declared first and so destroyed last, after the manager and the database: Windows does not
  // normally delete a file that is still open.
  TempDir dir;
  auto database = open_database(dir / L"config.db", {});
  ASSERT_TRUE(database.ok()) << database.error().full_message();
  CloudSyncManager manager = CloudSyncManager::without_reload(database.value());
  auto made = create_cloud_backup(manager);
  ASSERT_FALSE(made.ok());
  // The client is asked for first, so this is the error before anything is set up.
  EXPECT_EQ(made.error().message(), "Firestore client not initialized");
  ASSERT_TRUE(initialize_firestore(manager, "token", "user").ok());
  // Setting up Firestore gave the manager both a client and a user. Taking the user away again
  // leaves the client in place, so the call gets past the first check and reaches the second.
  manager.user_id.reset();
  made = create_cloud_backup(manager);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "User ID not set");
}

}  // namespace
