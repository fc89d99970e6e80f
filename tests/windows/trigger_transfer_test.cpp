// Export and import of triggers against a real database in a temporary
// folder. The native file dialogs give fixed paths and the Import Triggers
// window answers through the window's own button logic; toasts, reloads,
// sync requests and menu rebuilds are recorded.
#include "trigger_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "auth_token.h"
#include "capture_stderr.h"
#include "mappings.h"
#include "settings.h"
#include "temp_dir.h"
#include "text.h"
#include "window_registry.h"

namespace brevora {
namespace {

// The defaulted comparison covers both message and level, so comparing whole vectors of these
// checks the number, order, wording and severity of the toasts in one step.
struct Toast {
  std::string message;
  ToastLevel level;
  bool operator==(const Toast&) const = default;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Toast. Without it a failed comparison would print raw bytes instead of the message.
void PrintTo(const Toast& t, std::ostream* os) { *os << "{" << t.message << ", " << int(t.level) << "}"; }

// Binary mode keeps line ends as they are on disk, which the exact comparison of an export needs.
// A file that cannot be opened reads as an empty string, not as a failure.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Binary mode again, so "\n" and bytes that are not valid UTF-8 reach the disk unchanged. An
// existing file is truncated, and the stream closes on return, before a command opens the file.
void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Goes through the wide form because path.string() on Windows converts to the ANSI code page,
// which would not match the UTF-8 text of the toasts.
std::string utf8(const std::filesystem::path& path) { return to_utf8(path.wstring()); }

// Runs the real commands over a real database, with the user-facing services replaced by lambdas
// that record into the members below. A test sets chosen_ and, for an import, answer_, runs the
// command, then compares the recorded toasts, counters and stored rows.
class TriggerTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_ / L"config.db", {"brevora.exe"});
    // A fatal failure in SetUp keeps the test body from running, so no test works with a database
    // that did not open.
    ASSERT_TRUE(opened) << opened.error().full_message();
    database_ = *opened;
    services_.database = database_;
    // Reads chosen_ when the dialog is asked for, not when this is set up, so a test may change it
    // between commands. An empty chosen_ stands for a cancelled dialog.
    services_.choose_export_path = [this](const FileDialogOptions& options) {
      dialogs_.push_back(options);
      return chosen_;
    };
    // Both dialogs record into the same list, so after an export followed by an import the
    // import's options are at dialogs_.back().
    services_.choose_import_path = services_.choose_export_path;
    // The state is copied into seen_ before the answer changes it, so tests see what the window
    // was opened with. The mutex is held throughout, so an answer works on the state directly and
    // must not lock it again.
    services_.run_import_window = [this](const std::shared_ptr<SharedImportDialogState>& shared) {
      std::lock_guard lock(shared->mutex);
      seen_ = shared->state;
      open_during_dialog_ = {is_window_open(WindowKind::ImportDialog),
                             is_window_open(WindowKind::ConfigOperationInProgress)};
      // With no answer set the state stays as it was opened, just as when the user closes the
      // window without pressing a button.
      if (answer_) answer_(shared->state);
    };
    // Only success or the error is passed on; the loaded configuration itself is dropped here.
    services_.load_config = [this]() -> Status {
      auto loaded = load_config(database_, dir_ / L"config.json", dir_ / L"config.db");
      if (!loaded) return std::move(loaded).error();
      return success();
    };
    services_.reload_triggers = [this] { ++reloads_; };
    services_.request_sync = [this] { ++syncs_; };
    services_.toast = [this](std::string message, ToastLevel level) { toasts_.push_back({std::move(message), level}); };
    services_.rebuild_menu = [this] { ++rebuilds_; };
  }

  // Checked after every test, so each way out of a command, whether success, refusal, cancel or
  // error, has to give back the window registrations it took.
  void TearDown() override {
    EXPECT_FALSE(is_window_open(WindowKind::ConfigOperationInProgress));
    EXPECT_FALSE(is_window_open(WindowKind::ImportDialog));
  }

  // Sensitive triggers can be sealed and opened only while a sign-in is stored, so tests that use
  // them call this before add().
  void sign_in() {
    AuthToken token;
    token.id_token = "id";
    token.email = "e@x.y";
    token.uid = "uid-1";
    token.expires_at = 4102444800;
    token.hardware_id = "hw";
    token.created_at = 1;
    auto db = database_.lock();
    ASSERT_TRUE(store_auth_token(*db, token));
  }

  // Removes only the token. Sensitive rows stored earlier remain in the table but can no longer be
  // opened, which is how a failing export is set up.
  void sign_out() {
    auto db = database_.lock();
    ASSERT_TRUE(delete_auth_token(*db));
  }

  // Stores the triggers with the given creation times (newest lists first).
  void add(const std::vector<Mapping>& mappings, int64_t first_created_at = 1000) {
    auto db = database_.lock();
    // The import sets its own creation times, so they are overwritten below with rising values to
    // make the order certain. Adding omw and then addr from 1000 gives omw 1000 and addr 1001, and
    // addr is listed first.
    auto imported = import_mapping(*db, mappings);
    ASSERT_TRUE(imported) << imported.error().full_message();
    int64_t created = first_created_at;
    for (const Mapping& mapping : mappings) {
      auto stmt = db->prepare("UPDATE mappings SET created_at = ? WHERE trigger = ?");
      ASSERT_TRUE(stmt);
      ASSERT_TRUE(stmt->bind_int64(1, created++));
      ASSERT_TRUE(stmt->bind_text(2, mapping.trigger));
      ASSERT_TRUE(stmt->run());
    }
  }

  // Every stored trigger in clear, sorted by trigger.
  std::vector<Mapping> stored() {
    auto db = database_.lock();
    auto rows = list_mappings(*db);
    // A non-fatal check, because googletest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(rows);
    std::vector<Mapping> out;
    for (const StoredMapping& row : *rows) {
      auto text = get_replacement_text(*db, row);
      // A replacement that cannot be opened becomes a marker text, so it shows up as a difference
      // in the comparison instead of ending the listing.
      out.push_back({row.trigger, text ? *text : "<sealed>", row.is_sensitive});
    }
    // Sorting makes the result independent of creation times, so expected lists in the tests must
    // be written in trigger order: addr, new, omw.
    std::sort(out.begin(), out.end(), [](const Mapping& a, const Mapping& b) { return a.trigger < b.trigger; });
    return out;
  }

  int64_t created_at(std::string_view trigger) {
    auto db = database_.lock();
    auto stmt = db->prepare("SELECT created_at FROM mappings WHERE trigger = ?");
    EXPECT_TRUE(stmt->bind_text(1, trigger));
    // An error and a missing row both become false here, so either one fails the test.
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->column_int64(0);
  }

  // The window answers as a click on its buttons would.
  void answer(uint8_t mode, std::optional<uint8_t> duplicates = std::nullopt) {
    // Captures by value because the lambda outlives this call. It stays in force for later imports
    // in the same test until it is replaced, and without a duplicates choice the window's own
    // default stands.
    answer_ = [mode, duplicates](ImportDialogState& state) {
      state.mode = mode;
      if (duplicates) state.duplicates = *duplicates;
      press_import(state);
    };
  }

  // Writes the same import.json each time, which is why the success toasts name that path. It also
  // replaces chosen_, and it returns the command's own result, which is true only if the program
  // should exit.
  bool import_file(std::string_view content) {
    const auto path = dir_ / L"import.json";
    write_bytes(path, content);
    chosen_ = path;
    return run_import_command(services_);
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the database
  // handles here and in services_ must be released before the folder, since Windows does not
  // delete files that are open.
  TempDir dir_;
  DatabaseHandle database_;
  TransferServices services_;
  std::optional<std::filesystem::path> chosen_;
  std::vector<FileDialogOptions> dialogs_;
  std::function<void(ImportDialogState&)> answer_;
  // Stays empty until the import window is run, so an empty value proves that a command stopped
  // before it.
  std::optional<ImportDialogState> seen_;
  // First whether the import window was registered while it ran, then whether the operation as a
  // whole was.
  std::pair<bool, bool> open_during_dialog_{false, false};
  std::vector<Toast> toasts_;
  int reloads_ = 0, syncs_ = 0, rebuilds_ = 0;
};

// ---- Export ------------------------------------------------------------------------

TEST(ExportFileName, IsTheLocalTimeWithTwoDigitFields) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* expected;
  };
  const Case cases[] = {
      {2026, 1, 29, 14, 3, 7, "brevora_triggers_2026-01-29_14-03-07.json"},
      {2024, 12, 5, 0, 0, 0, "brevora_triggers_2024-12-05_00-00-00.json"},
      {1999, 9, 30, 23, 59, 59, "brevora_triggers_1999-09-30_23-59-59.json"},
  };
  for (const Case& c : cases) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so January 2026 is stored as 126 and 0.
    // The expected names show that both are turned back and that single digits are padded.
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    EXPECT_EQ(export_file_name(tm), c.expected);
  }
}

TEST_F(TriggerTransfer, ExportWritesThePrettyListNewestFirstWithSensitiveInClear) {
  sign_in();
  // Given oldest first, so the export must list them the other way round: pw, sig, omw.
  add({{"omw", "On my way!", false}, {"sig", "Best,\n\"Ann\"\t\\ — café 🎉", false}, {"pw", "hunter2", true}});
  const auto path = dir_ / L"out.json";
  chosen_ = path;
  EXPECT_FALSE(run_export_command(services_));

  const std::string expected =
      "[\n"
      "  {\n"
      "    \"trigger\": \"pw\",\n"
      "    \"replacement\": \"hunter2\",\n"
      "    \"is_sensitive\": true\n"
      "  },\n"
      "  {\n"
      "    \"trigger\": \"sig\",\n"
      "    \"replacement\": \"Best,\\n\\\"Ann\\\"\\t\\\\ — café 🎉\",\n"
      "    \"is_sensitive\": false\n"
      "  },\n"
      "  {\n"
      "    \"trigger\": \"omw\",\n"
      "    \"replacement\": \"On my way!\",\n"
      "    \"is_sensitive\": false\n"
      "  }\n"
      "]";
  EXPECT_EQ(read_bytes(path), expected);
  // The only file written beside the database copy that loading the
  // configuration makes is the chosen one.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::wstring name = entry.path().filename().wstring();
    EXPECT_TRUE(name == L"out.json" || name.starts_with(L"config.")) << utf8(entry.path());
  }

  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].title, "Export Triggers");
  EXPECT_EQ(dialogs_[0].filter_name, "JSON files");
  EXPECT_EQ(dialogs_[0].extension, "json");
  EXPECT_TRUE(dialogs_[0].proposed_name.starts_with("brevora_triggers_")) << dialogs_[0].proposed_name;
  EXPECT_TRUE(dialogs_[0].proposed_name.ends_with(".json"));
  // The time of the export is not known here, so the length stands in for it: 17 characters of
  // prefix, 19 of date and time and 5 of extension make 41.
  EXPECT_EQ(dialogs_[0].proposed_name.size(), std::string("brevora_triggers_2026-01-29_14-03-07.json").size());

  const std::vector<Toast> expected_toasts = {
      {"Sensitive triggers will be exported in plaintext. Keep the exported file secure.", ToastLevel::Info},
      {"Triggers exported to: " + utf8(path), ToastLevel::Info}};
  EXPECT_EQ(toasts_, expected_toasts);
  EXPECT_EQ(rebuilds_, 1);
}

TEST_F(TriggerTransfer, ExportOfAnEmptyTableIsAnEmptyList) {
  const auto path = dir_ / L"empty.json";
  chosen_ = path;
  run_export_command(services_);
  EXPECT_EQ(read_bytes(path), "[]");
  // The plaintext notice is missing because no sensitive trigger is in the list.
  EXPECT_EQ(toasts_, (std::vector<Toast>{{"Triggers exported to: " + utf8(path), ToastLevel::Info}}));
}

TEST_F(TriggerTransfer, ExportThatCannotDecryptWritesNothingAndLeavesAnOldFileAlone) {
  sign_in();
  add({{"pw", "hunter2", true}, {"omw", "On my way!", false}});
  sign_out();
  // The reason is taken from the same call the export depends on, so the test does not repeat its
  // wording. The inner block releases the database lock before the command runs.
  std::string reason;
  {
    auto db = database_.lock();
    auto rows = list_mappings(*db);
    for (const auto& row : *rows)
      if (row.is_sensitive) reason = get_replacement_text(*db, row).error().message();
  }
  ASSERT_FALSE(reason.empty());
  const auto path = dir_ / L"old.json";
  write_bytes(path, "previous export");
  chosen_ = path;
  CaptureStderr err;
  run_export_command(services_);

  // The old content survives only if all replacements are opened before the chosen file is
  // touched.
  EXPECT_EQ(read_bytes(path), "previous export");
  ASSERT_EQ(toasts_.size(), 2u);
  EXPECT_EQ(toasts_[1], (Toast{"Failed to export triggers: " + reason, ToastLevel::Error}));
  EXPECT_NE(err.text().find("Failed to export triggers: " + reason + "\n"), std::string::npos) << err.text();
  EXPECT_EQ(rebuilds_, 1);
}

TEST_F(TriggerTransfer, ExportToAPlaceThatCannotBeWrittenSaysSo) {
  add({{"omw", "On my way!", false}});
  chosen_ = dir_ / L"no such folder" / L"out.json";
  run_export_command(services_);
  EXPECT_EQ(toasts_,
            (std::vector<Toast>{{"Failed to export triggers: Failed to write export file", ToastLevel::Error}}));
  // The export does not create missing folders on the way to the chosen path.
  EXPECT_FALSE(std::filesystem::exists(dir_ / L"no such folder"));
}

TEST_F(TriggerTransfer, ExportCancelledOrWithoutConfigurationWritesNothing) {
  add({{"omw", "On my way!", false}});
  run_export_command(services_);  // no path chosen
  EXPECT_TRUE(toasts_.empty());
  EXPECT_EQ(rebuilds_, 1);

  // With a path chosen this time, only the configuration can stop the export. It is loaded before
  // the dialog opens, so the user is not asked for a path that would go unused.
  services_.load_config = [] { return Status(Error("Failed to read JSON config")); };
  chosen_ = dir_ / L"out.json";
  run_export_command(services_);
  EXPECT_EQ(toasts_, (std::vector<Toast>{{"Failed to load current config", ToastLevel::Error}}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / L"out.json"));
  EXPECT_EQ(dialogs_.size(), 1u);  // the second export never asked for a path
  EXPECT_EQ(rebuilds_, 2);
}

TEST_F(TriggerTransfer, EitherCommandRefusesWhileAnotherRuns) {
  // Takes the registration a running command would hold. It must be given back before the test
  // ends, or TearDown would find it still open.
  const std::optional<uint32_t> running = register_window(WindowKind::ConfigOperationInProgress);
  ASSERT_TRUE(running);
  chosen_ = dir_ / L"out.json";
  run_export_command(services_);
  run_import_command(services_);
  unregister_window(*running);

  const Toast busy{"Export or import is already in progress. Please close that dialog first.", ToastLevel::Info};
  EXPECT_EQ(toasts_, (std::vector<Toast>{busy, busy}));
  EXPECT_TRUE(dialogs_.empty());
  // A refused command returns before any of its work, so it does not rebuild the menu either,
  // unlike a cancelled or failed one.
  EXPECT_EQ(rebuilds_, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / L"out.json"));
}

// ---- Reading import files ------------------------------------------------------------

TEST(ImportText, TakesAListOrALegacyConfigsMappings) {
  struct Case {
    const char* text;
    std::vector<Mapping> expected;
  };
  // A missing is_sensitive means false, an entry may also be a plain pair of trigger and
  // replacement, and white space around the list is accepted. From an old config only the mappings
  // are taken.
  const Case cases[] = {
      {R"([{"trigger":"a","replacement":"A"},{"trigger":"b","replacement":"B","is_sensitive":true}])",
       {{"a", "A", false}, {"b", "B", true}}},
      {"  [ [\"a\", \"A\"] ]\r\n", {{"a", "A", false}}},
      {R"({"version":1,"mappings":[{"trigger":"a","replacement":"A"}],"enabled":false,"show_popup":false})",
       {{"a", "A", false}}},
      {R"({"mappings":[]})", {}},
      {"[]", {}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_import_text(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().full_message();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ImportText, AnythingElseIsOneParseError) {
  const char* texts[] = {
      R"([{"trigger":"a","replacement":"A"}] trailing)",  // read again as a config, which fails
      R"({"version":2})",
      R"([{"trigger":"a","replacement":"A","is_sensitive":1}])",
      "42",
      "",
      "not json",
  };
  for (const char* text : texts) {
    auto parsed = parse_import_text(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), "Failed to parse import JSON: expected array of mappings or config object");
  }
  // The reader's complaint about the list comes along for the log.
  auto parsed = parse_import_text(R"([{"trigger":"a","replacement":"A"}] trailing)");
  // message() is the short text shown to the user, while full_message() also carries the
  // underlying cause.
  EXPECT_NE(parsed.error().full_message().find("trailing characters"), std::string::npos)
      << parsed.error().full_message();
}

TEST(ImportFile, UnreadableOrNotUtf8IsAReadError) {
  TempDir dir;
  // The byte E9 opens a three-byte sequence in UTF-8 but is followed by a quote here, so the file
  // is not valid UTF-8. The loop also tries a missing file and a folder.
  write_bytes(dir / L"latin1.json", "[{\"trigger\":\"caf\xE9\",\"replacement\":\"x\"}]");
  for (const auto& path : {dir / L"missing.json", dir / L"latin1.json", dir.path()}) {
    auto read = read_import_file(path);
    ASSERT_FALSE(read) << utf8(path);
    EXPECT_EQ(read.error().message(), "Failed to read import file");
  }
}

// ---- Importing -----------------------------------------------------------------------

TEST_F(TriggerTransfer, ExportedFileImportsBackWithClearAll) {
  sign_in();
  // Written in trigger order so that it can be compared directly with stored(), which sorts.
  const std::vector<Mapping> original = {
      {"omw", "On my way!", false}, {"pw", "hunter2", true}, {"sig", "Best,\n\"Ann\" 🎉", false}};
  add(original);
  chosen_ = dir_ / L"round.json";
  run_export_command(services_);
  const std::string exported = read_bytes(dir_ / L"round.json");

  {
    // Emptying the table and adding one other trigger separates the two counts the window shows: 3
    // to import against 1 existing. It also shows that clear all removes a trigger the file does
    // not contain.
    auto db = database_.lock();
    ASSERT_TRUE(db->execute("DELETE FROM mappings"));
  }
  add({{"old", "gone after the import", false}});
  toasts_.clear();
  answer(kImportClearAll);
  EXPECT_FALSE(import_file(exported));

  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->to_import, 3u);
  EXPECT_EQ(seen_->existing, 1u);
  EXPECT_EQ(seen_->result, kImportDialogOpen);
  EXPECT_EQ(open_during_dialog_, std::make_pair(true, true));
  EXPECT_EQ(stored(), original);
  EXPECT_EQ(toasts_,
            (std::vector<Toast>{{"Imported 3 trigger(s) from: " + utf8(dir_ / L"import.json"), ToastLevel::Info}}));
  EXPECT_EQ(reloads_, 1);
  EXPECT_EQ(syncs_, 1);
  EXPECT_EQ(dialogs_.back().title, "Import Triggers");
  EXPECT_EQ(dialogs_.back().extension, "json");
  EXPECT_TRUE(dialogs_.back().proposed_name.empty());
}

// The file and database work runs on a thread of its own while the
// command's thread is free; what the user sees comes from the command's
// thread, and a second command meanwhile is refused.
TEST_F(TriggerTransfer, WorkRunsOffTheCommandsThreadWhichMeanwhileRefusesAnother) {
  const std::thread::id command_thread = std::this_thread::get_id();
  std::vector<std::thread::id> work_threads, reload_threads, toast_threads;
  // The worker runs the body while this thread tries a second command. That command must be
  // refused before it reaches run_work, or this lambda would call itself again. Each piece of work
  // therefore adds one busy toast, two for each command.
  services_.run_work = [&](const std::function<void()>& body) {
    std::thread worker([&] {
      work_threads.push_back(std::this_thread::get_id());
      body();
    });
    run_import_command(services_);  // a click that comes meanwhile
    worker.join();
  };
  services_.reload_triggers = [&] {
    reload_threads.push_back(std::this_thread::get_id());
    ++reloads_;
  };
  services_.toast = [&](std::string message, ToastLevel level) {
    toast_threads.push_back(std::this_thread::get_id());
    toasts_.push_back({std::move(message), level});
  };
  const Toast busy{"Export or import is already in progress. Please close that dialog first.", ToastLevel::Info};
  const auto all_off_the_command_thread = [&](const std::vector<std::thread::id>& threads) {
    return std::none_of(threads.begin(), threads.end(), [&](std::thread::id t) { return t == command_thread; });
  };

  answer(kImportClearAll);
  EXPECT_FALSE(import_file(R"([{"trigger": "omw", "replacement": "On my way!"}])"));
  EXPECT_EQ(stored(), (std::vector<Mapping>{{"omw", "On my way!", false}}));
  EXPECT_EQ(work_threads.size(), 2u);  // reading the file; storing and reloading
  EXPECT_TRUE(all_off_the_command_thread(work_threads));
  // The reload belongs to the second piece of work, on the same thread that stored the triggers.
  EXPECT_EQ(reload_threads, std::vector<std::thread::id>{work_threads.back()});
  EXPECT_EQ(syncs_, 1);
  EXPECT_EQ(toasts_,
            (std::vector<Toast>{
                busy, busy, {"Imported 1 trigger(s) from: " + utf8(dir_ / L"import.json"), ToastLevel::Info}}));

  work_threads.clear();
  toasts_.clear();
  chosen_ = dir_ / L"out.json";
  EXPECT_FALSE(run_export_command(services_));
  EXPECT_EQ(work_threads.size(), 2u);  // the listing and the configuration; the file
  EXPECT_TRUE(all_off_the_command_thread(work_threads));
  EXPECT_EQ(toasts_, (std::vector<Toast>{busy, busy, {"Triggers exported to: " + utf8(*chosen_), ToastLevel::Info}}));
  EXPECT_NE(read_bytes(*chosen_).find("On my way!"), std::string::npos);
  // toast_threads is not cleared between the import and the export, so this covers the toasts of
  // both.
  EXPECT_EQ(std::set<std::thread::id>(toast_threads.begin(), toast_threads.end()),
            std::set<std::thread::id>{command_thread});
  EXPECT_EQ(reloads_, 1);
}

TEST_F(TriggerTransfer, ClearAllThatFailsPartWayKeepsEveryPreviousTrigger) {
  const std::vector<Mapping> before = {{"addr", "123 Main Street", false}, {"omw", "On my way!", false}};
  add(before);
  struct Case {
    const char* file;
    std::string reason;
  };
  const Case cases[] = {
      // Nobody is signed in, so the sensitive one cannot be sealed.
      {R"([{"trigger":"new","replacement":"N"},{"trigger":"pw","replacement":"p","is_sensitive":true}])",
       "Cannot import sensitive mapping 'pw': User not authenticated"},
      // The same trigger twice.
      {R"([{"trigger":"dup","replacement":"1"},{"trigger":"dup","replacement":"2"}])", "Failed to insert mapping"},
  };
  for (const Case& c : cases) {
    toasts_.clear();
    answer(kImportClearAll);
    CaptureStderr err;
    import_file(c.file);
    // Clearing and inserting stand or fall together: although the first entry of each file could
    // be stored alone, the failure of the second brings back the old rows.
    EXPECT_EQ(stored(), before) << c.file;
    EXPECT_EQ(toasts_, (std::vector<Toast>{{"Failed to import triggers: " + c.reason, ToastLevel::Error}}));
    EXPECT_NE(err.text().find("Failed to import mappings: " + c.reason + "\n"), std::string::npos) << err.text();
  }
  EXPECT_EQ(reloads_, 0);
  EXPECT_EQ(syncs_, 0);
}

TEST_F(TriggerTransfer, IntoExistingSkipKeepsWhatIsThereAndAddsTheRest) {
  add({{"omw", "On my way!", false}, {"addr", "123 Main Street", false}});
  answer(kImportIntoExisting, kDuplicatesSkip);
  import_file(R"([{"trigger":"omw","replacement":"changed"},{"trigger":"new","replacement":"N"}])");
  EXPECT_EQ(stored(), (std::vector<Mapping>{
                          {"addr", "123 Main Street", false}, {"new", "N", false}, {"omw", "On my way!", false}}));
  EXPECT_EQ(seen_->existing, 2u);
  EXPECT_EQ(reloads_, 1);

  // Every trigger already there: nothing changes, yet the count read is told.
  toasts_.clear();
  // The answer set above still applies, so this import skips duplicates too. The toast says 2
  // because it counts the entries to import, not the rows written.
  import_file(R"([{"trigger":"omw","replacement":"x"},{"trigger":"addr","replacement":"y"}])");
  EXPECT_EQ(stored().size(), 3u);
  EXPECT_EQ(stored()[2], (Mapping{"omw", "On my way!", false}));
  EXPECT_EQ(toasts_,
            (std::vector<Toast>{{"Imported 2 trigger(s) from: " + utf8(dir_ / L"import.json"), ToastLevel::Info}}));
}

TEST_F(TriggerTransfer, IntoExistingReplaceStoresTheImportedVersionAnew) {
  add({{"omw", "On my way!", false}, {"addr", "123 Main Street", false}}, 1000);
  answer(kImportIntoExisting, kDuplicatesReplace);
  import_file(R"([{"trigger":"omw","replacement":"Coming!"},{"trigger":"new","replacement":"N"}])");
  EXPECT_EQ(stored(),
            (std::vector<Mapping>{{"addr", "123 Main Street", false}, {"new", "N", false}, {"omw", "Coming!", false}}));
  // add() gave omw 1000 and addr 1001. The replaced row gets a fresh creation time, far above
  // both, while addr keeps its own because the file does not name it.
  EXPECT_GT(created_at("omw"), 1001);  // deleted and inserted again
  EXPECT_EQ(created_at("addr"), 1001);
}

TEST_F(TriggerTransfer, IntoExistingLeavesOutOnlyWhatCannotBeStored) {
  add({{"pw", "old plain version", false}, {"omw", "On my way!", false}});
  // Nobody is signed in: the sensitive triggers cannot be sealed. The one
  // that would replace "pw" must not cost the user the old "pw".
  answer(kImportIntoExisting, kDuplicatesReplace);
  // Unlike clear all, a failing entry here does not undo the others: only "new" is stored. The
  // toast still counts all 3 entries.
  import_file(R"([{"trigger":"pw","replacement":"p","is_sensitive":true},)"
              R"({"trigger":"card","replacement":"c","is_sensitive":true},)"
              R"({"trigger":"new","replacement":"N"}])");
  EXPECT_EQ(stored(), (std::vector<Mapping>{
                          {"new", "N", false}, {"omw", "On my way!", false}, {"pw", "old plain version", false}}));
  EXPECT_EQ(toasts_,
            (std::vector<Toast>{{"Imported 3 trigger(s) from: " + utf8(dir_ / L"import.json"), ToastLevel::Info}}));
}

TEST_F(TriggerTransfer, NoAnswerOrCancelImportsNothing) {
  add({{"omw", "On my way!", false}});
  const std::function<void(ImportDialogState&)> answers[] = {
      [](ImportDialogState& state) { press_cancel(state); }, [](ImportDialogState&) {},  // closed by its frame
  };
  for (const auto& a : answers) {
    answer_ = a;
    import_file(R"([{"trigger":"new","replacement":"N"}])");
  }
  EXPECT_EQ(stored(), (std::vector<Mapping>{{"omw", "On my way!", false}}));
  EXPECT_TRUE(toasts_.empty());
  EXPECT_EQ(reloads_, 0);
  EXPECT_EQ(rebuilds_, 2);
}

TEST_F(TriggerTransfer, FilesWithoutTriggersNeverReachTheDialog) {
  struct Case {
    const char* file;
    Toast toast;
    const char* stderr_line;
  };
  const Case cases[] = {
      {"[]", {"No triggers found in file", ToastLevel::Error}, nullptr},
      {R"({"mappings":[],"enabled":false})", {"No triggers found in file", ToastLevel::Error}, nullptr},
      {R"([{"trigger":"a","replacement":"A"}] x)",
       {"Failed to read triggers file: Failed to parse import JSON: expected array of mappings or config object",
        ToastLevel::Error},
       "Failed to import triggers: Failed to parse import JSON: expected array of mappings or config object\n"},
  };
  for (const Case& c : cases) {
    toasts_.clear();
    CaptureStderr err;
    // An answer that would import is set on purpose, so reaching the window would leave traces
    // both in seen_ and in the table.
    answer(kImportClearAll);
    import_file(c.file);
    EXPECT_EQ(toasts_, std::vector<Toast>{c.toast}) << c.file;
    if (c.stderr_line) {
      EXPECT_NE(err.text().find(c.stderr_line), std::string::npos) << err.text();
    }
  }
  EXPECT_FALSE(seen_);
  EXPECT_EQ(rebuilds_, 3);

  // Cancelled in the open dialog: nothing at all.
  toasts_.clear();
  chosen_.reset();
  run_import_command(services_);
  EXPECT_TRUE(toasts_.empty());
  EXPECT_EQ(rebuilds_, 4);
}

TEST(ImportLimits, EntriesThatCanNeverWorkAreRefusedAtTheEdges) {
  struct Case {
    Mapping mapping;
    const char* refusal;  // nullptr: accepted
  };
  std::string two_byte;
  // Sixty two-byte characters take 120 bytes but count as 60, so this trigger is accepted: the
  // limits count characters, not bytes.
  for (int i = 0; i < 60; ++i) two_byte += "\xC3\xA9";
  const Case cases[] = {
      {{"", "x", false}, "trigger cannot be empty"},
      {{std::string(100, 't'), "x", false}, nullptr},
      {{std::string(101, 't'), "x", false}, "trigger too long: 101 chars (max: 100)"},
      {{two_byte, "x", false}, nullptr},
      {{"long", std::string(10'000, 'r'), false}, nullptr},
      {{"longer", std::string(10'001, 'r'), true}, "replacement too long: 10001 chars (max: 10000)"},
      {{"bs", "a\bb", false}, nullptr},
  };
  for (const Case& c : cases) {
    Status checked = check_mapping_limits(c.mapping);
    if (c.refusal) {
      ASSERT_FALSE(checked) << c.mapping.trigger;
      EXPECT_EQ(checked.error().message(), c.refusal);
    } else {
      EXPECT_TRUE(checked) << checked.error().message();
    }
  }
  // The second argument replaces the default limit for the replacement, here 1000 instead of
  // 10000.
  EXPECT_EQ(check_mapping_limits({"t", std::string(1001, 'r'), false}, 1000).error().message(),
            "replacement too long: 1001 chars (max: 1000)");
}

TEST_F(TriggerTransfer, RefusedEntriesAreNamedAndTheRestImported) {
  answer(kImportClearAll);
  add({{"old", "replaced by the import", false}});
  // One two-byte character and 120 letters make 121 characters in 122 bytes, and the refusal
  // reports 121.
  const std::string long_trigger = "\xC3\xA9" + std::string(120, 'x');
  const std::string file = R"([{"trigger":"","replacement":"a"},{"trigger":"omw","replacement":"On my way!"},)"
                           R"({"trigger":")" +
                           long_trigger +
                           R"(","replacement":"b"},)"
                           R"({"trigger":"big","replacement":")" +
                           std::string(20'000, 'z') + R"("}])";
  CaptureStderr err;
  import_file(file);
  EXPECT_EQ(stored(), (std::vector<Mapping>{{"omw", "On my way!", false}}));
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->to_import, 1u) << "the window counts what will be imported";
  // The numbers are positions in the file counted from 1, so the accepted omw is the missing #2. A
  // long trigger is cut to 20 characters, here the é and 19 letters, followed by an ellipsis.
  const std::string refused = "Left out 3 entries that can never work: #1 (trigger cannot be empty); #3 '\xC3\xA9" +
                              std::string(19, 'x') +
                              "\xE2\x80\xA6' (trigger too long: 121 chars (max: 100)); #4 'big' (replacement too "
                              "long: 20000 chars (max: 10000))";
  EXPECT_EQ(
      toasts_,
      (std::vector<Toast>{{"Imported 1 trigger(s) from: " + to_utf8((dir_ / L"import.json").wstring()) + ". " + refused,
                           ToastLevel::Info}}));
  EXPECT_NE(err.text().find("Import: " + refused), std::string::npos) << err.text();
}

TEST_F(TriggerTransfer, LegacyConfigImportTakesOnlyItsTriggers) {
  answer(kImportClearAll);
  import_file(R"({"version":1,"mappings":[{"trigger":"omw","replacement":"On my way!"}],)"
              R"("enabled":false,"show_popup":false})");
  EXPECT_EQ(stored(), (std::vector<Mapping>{{"omw", "On my way!", false}}));
  auto db = database_.lock();
  // A setting that was never stored passes as well; only a stored "false" would mean that the
  // file's own switch had been taken over.
  EXPECT_NE(get_setting(*db, "enabled").value_or(std::nullopt), std::optional<std::string>("false"));
}

}  // namespace
}  // namespace brevora
