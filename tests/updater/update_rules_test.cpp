// The updater's pure rules: the decision among the service's flags, the due
// test, the skip list, the check address, safe installer names and the
// quoting of what goes into the PowerShell and cmd.exe command lines.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "clock.h"
#include "database.h"
#include "settings.h"
#include "temp_dir.h"
#include "text.h"
#include "win32.h"
#include "client.h"
#include "dialog.h"
#include "downloader.h"
#include "mod.h"
#include "verification.h"

using namespace brevora;
using Kind = UpdateCheckResult::Kind;

namespace {

// Fills the required text members and leaves the optional ones unset. The default version appears
// again in the expected text of the forced update row.
UpdateInfo offered(const std::string& version = "1.0.80") {
  UpdateInfo u;
  u.version = version;
  u.download_url = "https://dl/x.exe";
  u.sha256_checksum = "00";
  u.signature_type = "authenticode";
  u.release_date = "2025-06-01";
  u.changelog = "c";
  return u;
}

// The defaults describe an answer with no flag raised but with an update attached, so a row names
// just what differs. The rows use designated initializers, which must follow the order of these
// members; moving a member can stop the table from compiling.
struct Flags {
  bool blocked = false, rollback = false, force = false, maintenance = false, available = false, update = true;
  std::optional<std::string> user_message{}, maintenance_message{};
};

// The update is attached independently of update_available, so a row can offer one without the
// other. The 7 hours are there to be found again in the result.
UpdateCheckData answer(const Flags& f) {
  UpdateCheckData d;
  d.current_version_blocked = f.blocked;
  d.force_rollback = f.rollback;
  d.force_update = f.force;
  d.maintenance_mode = f.maintenance;
  d.update_available = f.available;
  d.next_check_in_hours = 7;
  d.current_version = "1.0.72";
  d.latest_version = "1.0.80";
  if (f.update) d.update = offered();
  d.user_message = f.user_message;
  d.maintenance_message = f.maintenance_message;
  return d;
}

auto never_skipped = [](const std::string&) { return false; };
auto always_skipped = [](const std::string&) { return true; };

}  // namespace

// Rows with two flags raised fix the order: blocked before force, rollback before force, force
// before maintenance, maintenance before available. With force and maintenance both set, the
// result is ForceUpdate and its text names 1.0.80. A blocked or available answer without an update
// ends as NoUpdate.
TEST(UpdateDecision, FirstApplicableRowWins) {
  const struct {
    const char* row;
    Flags flags;
    bool skipped;
    Kind kind;
    // nullopt means the result must carry no text. A user text replaces the built-in one for a
    // blocked version and is shown for an available one, but maintenance listens to
    // maintenance_message alone.
    std::optional<std::string> message;
    // Maintenance and skipped rows expect no update in the result even though the answer carried
    // one.
    bool has_update;
  } rows[] = {
      {"blocked",
       {.blocked = true, .force = true},
       false,
       Kind::Blocked,
       "Your version (1.0.72) has a critical security vulnerability and cannot be used. Please update immediately.",
       true},
      {"blocked with user text", {.blocked = true, .user_message = "U"}, false, Kind::Blocked, "U", true},
      {"blocked without update", {.blocked = true, .update = false}, false, Kind::NoUpdate, std::nullopt, false},
      {"rollback",
       {.rollback = true, .force = true},
       false,
       Kind::ForceRollback,
       "A critical issue has been detected. Please rollback to a safe version.",
       true},
      {"forced beats maintenance",
       {.force = true, .maintenance = true},
       false,
       Kind::ForceUpdate,
       "Version 1.0.80 is required to continue using Brevora.",
       true},
      {"maintenance ignores user text",
       {.maintenance = true, .available = true, .user_message = "U"},
       false,
       Kind::Maintenance,
       "Update service is temporarily unavailable. Please try again later.",
       false},
      {"maintenance text", {.maintenance = true, .maintenance_message = "M"}, false, Kind::Maintenance, "M", false},
      {"skipped", {.available = true}, true, Kind::NoUpdate, std::nullopt, false},
      {"available", {.available = true}, false, Kind::UpdateAvailable, std::nullopt, true},
      {"available with text", {.available = true, .user_message = "U"}, false, Kind::UpdateAvailable, "U", true},
      {"available without update", {.available = true, .update = false}, false, Kind::NoUpdate, std::nullopt, false},
      {"nothing", {}, false, Kind::NoUpdate, std::nullopt, false},
  };
  for (const auto& r : rows) {
    // The two lambdas have different types, so both branches are converted to the same
    // std::function type; without that the conditional expression would not compile.
    const UpdateCheckResult result =
        decide_update_result(answer(r.flags), r.skipped ? std::function<bool(const std::string&)>(always_skipped)
                                                        : std::function<bool(const std::string&)>(never_skipped));
    EXPECT_EQ(result.kind, r.kind) << r.row;
    EXPECT_EQ(result.message, r.message) << r.row;
    EXPECT_EQ(result.update.has_value(), r.has_update) << r.row;
    // The service's interval is checked for the two kinds that offer nothing to install. For the
    // other kinds the table makes no statement about next_check_hours.
    if (r.kind == Kind::NoUpdate || r.kind == Kind::Maintenance) {
      EXPECT_EQ(result.next_check_hours, 7u) << r.row;
    }
  }
}

// Blanks around a list entry are dropped, so " 1.0.80 " matches, but a blank in the version asked
// about is kept and prevents the match. Entries are compared whole: 1.0.8 does not cover 1.0.80,
// and an empty list covers nothing.
TEST(UpdateDecision, SkipListEntriesAreTrimmedVersionIsNot) {
  EXPECT_TRUE(is_version_listed(" 1.0.80 ,1.0.75", "1.0.80"));
  EXPECT_TRUE(is_version_listed("1.0.75, 1.0.80", "1.0.80"));
  EXPECT_FALSE(is_version_listed("1.0.80", "1.0.80 "));
  EXPECT_FALSE(is_version_listed("1.0.8", "1.0.80"));
  EXPECT_FALSE(is_version_listed("", "1.0.80"));
  EXPECT_FALSE(is_version_listed("1.0.80", "1.0.80-beta")) << "case and text exact";
}

TEST(UpdateSchedule, DueTest) {
  // The current time is passed in as a fixed number, so the limits can be tested to the second
  // without a clock.
  const int64_t now = 1'700'000'000;
  const struct {
    // Both values are given as stored text, with nullopt for a setting that does not exist. A
    // stamp that cannot be read counts as never checked, while hours that cannot be read count as
    // 24.
    std::optional<std::string> last, hours;
    bool due;
    const char* why;
  } cases[] = {
      {std::nullopt, "24", true, "never checked"},
      {std::to_string(now), "0", true, "interval 0"},
      {std::to_string(now - 3599), "1", false, "3599 s"},
      {std::to_string(now - 3600), "1", true, "3600 s"},
      {std::to_string(now - 3600), "+1", true, "leading plus"},
      {std::to_string(now + 3600), "24", false, "in the future"},
      {std::to_string(now + 3600), "0", true, "in the future, interval 0"},
      {"-5", "24", true, "negative stamp"},
      {"", "24", true, "empty stamp"},
      {std::to_string(now) + " ", "24", true, "trailing blank"},
      {std::to_string(now - 23 * 3600), "abc", false, "letters give 24"},
      {std::to_string(now - 23 * 3600), "-1", false, "negative gives 24"},
      {std::to_string(now - 23 * 3600), " 1", false, "leading blank gives 24"},
      {std::to_string(now - 24 * 3600), std::nullopt, true, "missing gives 24"},
  };
  // The check is due once the elapsed seconds reach hours times 3600: with "1", 3599 is too early
  // and 3600 is enough. A stamp one hour ahead gives -3600 and is not due unless the interval is
  // 0. The 23-hour rows tell a fallback to 24 from a reading of 1, since 82800 seconds is less
  // than 86400 but more than 3600.
  for (const auto& c : cases) EXPECT_EQ(update_check_due_at(c.last, c.hours, now), c.due) << c.why;
  // 4294967295 is the largest 32-bit value and is taken as it is. One more does not wrap to 0 but
  // falls back to 24.
  EXPECT_EQ(parse_update_check_hours("4294967295"), 4294967295u);
  EXPECT_EQ(parse_update_check_hours("4294967296"), 24u);
}

TEST(UpdateSettings, StoredStampAndSkipListOfADatabase) {
  TempDir dir;
  auto opened = open_database(dir / L"config.db", {"brevora.exe"});
  ASSERT_TRUE(opened) << opened.error().full_message();
  const DatabaseHandle& database = *opened;
  // The lock lives in the lambda and is released on return, before the updater functions get the
  // same handle. A failed ASSERT_TRUE in here leaves the lambda but not the test.
  auto store = [&](const char* key, const std::string& value) {
    auto db = database.lock();
    ASSERT_TRUE(set_setting(*db, key, value));
  };
  // A failed read and a missing setting both give an empty string, so either shows up as a
  // difference in the comparison below.
  auto stored_skip_list = [&] {
    auto db = database.lock();
    auto value = get_setting(*db, "skipped_update_versions");
    return value && *value ? **value : std::string();
  };

  store("next_update_check_hours", "24");
  store("last_update_check_timestamp", std::to_string(unix_now()));
  EXPECT_FALSE(is_update_check_due(database)) << "just checked";
  // The stamp lies exactly at the limit of 24 hours. If the clock moves on before the check, the
  // stamp gets older, so the result stays the same.
  store("last_update_check_timestamp", std::to_string(unix_now() - 24 * 3600));
  EXPECT_TRUE(is_update_check_due(database)) << "a day ago";

  // Starts from an empty list, which must not leave a comma in front of the first entry. Skipping
  // 1.0.80 twice stores it once, and entries are joined by a comma without a blank.
  store("skipped_update_versions", "");
  for (const char* version : {"1.0.80", "1.0.80", "1.0.81"}) skip_update_version(database, version);
  EXPECT_EQ(stored_skip_list(), "1.0.80,1.0.81");
}

TEST(UpdateCheckAddress, ParametersAndEncoding) {
  auto client = make_update_client();
  ASSERT_TRUE(client);
  // Without a hardware id the parameter is left out altogether, not sent empty. The expected
  // addresses contain 1.0.72 and must follow the version that the client sends.
  EXPECT_EQ(update_check_url(*client, "http://127.0.0.1:9/api/v1", std::nullopt),
            "http://127.0.0.1:9/api/v1/updates/brevora/check?platform=windows&currentVersion=1.0.72&channel=stable");
  // Letters, digits and the marks - . _ ~ pass unencoded.
  EXPECT_EQ(update_check_url(*client, "B", std::string("ab-12.x_~")),
            "B/updates/brevora/check?platform=windows&currentVersion=1.0.72&channel=stable&hardwareId=ab-12.x_~");
  // A blank becomes %20, not a plus sign, and the braces become %7B and %7D. Cutting at the
  // parameter name keeps the rest of the address out of the comparison.
  const std::string encoded = update_check_url(*client, "B", std::string("{a b}"));
  EXPECT_EQ(encoded.substr(encoded.find("&hardwareId=")), "&hardwareId=%7Ba%20b%7D");
}

// Characters outside the allowed set become one underscore per byte, so the two bytes of ü give
// two. Dots stay, but both kinds of slash go, which turns "..\..\Windows" into part of a single
// file name.
TEST(InstallerName, OnlySafeCharactersOneComponent) {
  EXPECT_EQ(installer_file_name("1.0.73"), "Brevora-1.0.73-setup.exe");
  EXPECT_EQ(installer_file_name("1.0.73+build-2_rc"), "Brevora-1.0.73+build-2_rc-setup.exe");
  EXPECT_EQ(installer_file_name("..\\..\\Windows\\evil"), "Brevora-.._.._Windows_evil-setup.exe");
  EXPECT_EQ(installer_file_name("a/b:c*?\"<>|%!&^ d"), "Brevora-a_b_c___________d-setup.exe");
  EXPECT_EQ(installer_file_name("ü"), "Brevora-__-setup.exe");
  // A version of 200 characters is cut to 64, which bounds the length of the file name.
  EXPECT_EQ(file_name_safe_version(std::string(200, '1')).size(), 64u);

  // Appending an empty name gives both folders a trailing separator, so the comparison does not
  // depend on whether temp_folder() ends with one. The time in front of the name keeps installers
  // fetched at different seconds apart.
  const auto path = installer_target_path(installer_file_name("../x"), 1700000000);
  EXPECT_EQ(path.parent_path() / L"", temp_folder() / L"");
  EXPECT_EQ(to_utf8(path.filename().wstring()), "brevora_update_1700000000_Brevora-.._x-setup.exe");
  // A negative time is written as 0, which keeps a minus sign out of the name.
  EXPECT_EQ(to_utf8(installer_target_path("n.exe", -4).filename().wstring()), "brevora_update_0_n.exe");
}

// An announced size is itself the limit. A size of 0 is treated like a missing one and gets the
// fixed ceiling, with max_is_announced telling the two cases apart.
TEST(DownloadLimits, TheUpdatesOwnSizeOrAFixedCeiling) {
  const DownloadLimits announced = download_limits(uint64_t{60'000});
  EXPECT_EQ(announced.max_bytes, 60'000u);
  EXPECT_TRUE(announced.max_is_announced);
  for (const std::optional<uint64_t>& none : {std::optional<uint64_t>(), std::optional<uint64_t>(0)}) {
    const DownloadLimits ceiling = download_limits(none);
    EXPECT_EQ(ceiling.max_bytes, kMaxInstallerBytes);
    EXPECT_FALSE(ceiling.max_is_announced);
  }
  bool asked = false;
  // The assignment is also the return value, so one call shows both that the caller's function was
  // reached and that its answer came back.
  const DownloadLimits cancellable = download_limits(std::nullopt, [&] { return asked = true; });
  ASSERT_TRUE(cancellable.cancelled);
  EXPECT_TRUE(cancellable.cancelled());
  EXPECT_TRUE(asked);
}

TEST(DownloadWrite, AFailedWriteNamesItsRealCause) {
  TempDir dir;
  const std::filesystem::path file = dir / L"installer.exe";
  // Creates the empty file for the read-only case. The handle shares nothing, so it has to be
  // closed before the loop can open the file again.
  UniqueHandle created(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(created);
  created.reset();
  struct Case {
    const char* what;
    std::filesystem::path target;
    DWORD access;
    DWORD cause;
  };
  // Z:\dev\full is the host's device that is always full: every write to
  // it fails as a write to a full disk does.
  const Case cases[] = {
      {"read-only", file, GENERIC_READ, ERROR_ACCESS_DENIED},
      {"full", L"Z:\\dev\\full", GENERIC_WRITE, ERROR_DISK_FULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The target is opened without being created. In the read-only case the open succeeds and the
    // write is what fails, because the handle lacks write access.
    UniqueHandle target(
        CreateFileW(c.target.c_str(), c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(target) << windows_error_message(GetLastError());
    // The function returns an error or nothing, so a true value here means that the write failed.
    auto failed = write_download_bytes(target.get(), std::string(64 * 1024, 'x'), c.target);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, UpdateError::Kind::Io);
    // The expected text is built from the cause in the table, so a general message or the code of
    // some other call would not match.
    EXPECT_EQ(failed->display_text(), "I/O error: Failed to write to file: " + windows_error_message(c.cause));
  }
}

// A quote inside the literal is doubled, and a typographic one is doubled as itself, not turned
// into a plain quote. Dollar signs, backticks and double quotes stay unchanged, since PowerShell
// expands nothing between single quotes. The text with the typographic quote is split before b
// because b would otherwise be read as another digit of the hex escape.
TEST(CommandQuoting, PowerShellLiteral) {
  EXPECT_EQ(powershell_single_quoted(R"(C:\Temp\a.exe)"), R"('C:\Temp\a.exe')");
  EXPECT_EQ(powershell_single_quoted("C:\\O'Brien\\a.exe"), "'C:\\O''Brien\\a.exe'");
  // Typographic quotes end a PowerShell literal too.
  EXPECT_EQ(powershell_single_quoted("a\xE2\x80\x99"
                                     "b"),
            "'a\xE2\x80\x99\xE2\x80\x99"
            "b'");
  EXPECT_EQ(powershell_single_quoted("$(calc) `x`; \"q\""), "'$(calc) `x`; \"q\"'");
}

TEST(CommandQuoting, CmdStartLine) {
  const std::filesystem::path cmd = L"C:\\windows\\system32\\cmd.exe";
  // The path contains a blank and so needs its quotes. The empty pair before it is the window
  // title: start takes its first quoted argument as the title, and without the pair the
  // installer's path would be used up as one.
  auto line = installer_command_line(cmd, L"C:\\users\\a b\\Temp\\brevora_update_1_Brevora-1.0.73-setup.exe");
  ASSERT_TRUE(line);
  EXPECT_EQ(to_utf8(*line),
            "C:\\windows\\system32\\cmd.exe /c start \"\" \"C:\\users\\a "
            "b\\Temp\\brevora_update_1_Brevora-1.0.73-setup.exe\"");
  // & and ^ are literal inside the quotes; % and ! would still expand.
  EXPECT_TRUE(installer_command_line(cmd, L"C:\\R&D ^x\\a.exe"));
  // A path with a percent sign, an exclamation mark or a double quote is refused instead of
  // escaped, and so is an empty path.
  for (const wchar_t* bad : {L"C:\\%PATH%\\a.exe", L"C:\\x!y!\\a.exe", L"C:\\a\"&calc&\".exe", L""})
    EXPECT_FALSE(installer_command_line(cmd, bad)) << to_utf8(bad);
}

TEST(VerificationRules, SignatureTypesFailClosed) {
  UpdateInfo update = offered();
  const std::filesystem::path nowhere = temp_folder() / L"brevora_no_such_installer.exe";
  // The expected kind is the same for other signature schemes, for a name that differs just in its
  // capital A, and for an empty type.
  for (const char* type : {"none", "gpg", "apple-codesign", "Authenticode", ""}) {
    update.signature_type = type;
    auto checked = verify_signature(nowhere, update);
    ASSERT_FALSE(checked) << type;
    EXPECT_EQ(checked.error().kind, UpdateError::Kind::SignatureInvalid) << type;
  }
}

TEST(VerificationRules, ChecksumCaseButNoTrim) {
  const std::filesystem::path file = temp_folder() / L"brevora_checksum_test.bin";
  {
    // Binary mode writes exactly the three bytes whose SHA-256 is given below.
    FILE* f = _wfopen(file.c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    fwrite("abc", 1, 3, f);
    fclose(f);
  }
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  auto computed = compute_file_checksum(file);
  ASSERT_TRUE(computed);
  EXPECT_EQ(*computed, digest);
  UpdateInfo update = offered();
  // Hex digits match in either case, so an upper-case checksum is accepted.
  update.sha256_checksum = to_upper_ascii(digest);
  EXPECT_TRUE(verify_checksum(file, update));
  // One blank at the end is enough for a mismatch. The error shows the expected value as it was
  // given, which is why the text below has a blank before its comma.
  update.sha256_checksum = digest + " ";
  auto mismatch = verify_checksum(file, update);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display_text(), "Checksum mismatch: expected " + digest + " , got " + digest);
  // Removing the file turns the same path into the missing-file case, so this step has to stay
  // last.
  DeleteFileW(file.c_str());
  auto missing = compute_file_checksum(file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, UpdateError::Kind::Io);
  // rfind with position 0 tests the beginning of the text. What follows the colon is left open.
  EXPECT_EQ(missing.error().display_text().rfind("I/O error: Failed to open file for checksum: ", 0), 0u);
}

// A megabyte is 1,000,000 bytes here: 12,345,678 shows as 12.3, and a total of 0 is left out. The
// box height is 124 for 120 but does not go below 90. A date is cut to 10 bytes, or to 9 when the
// tenth byte would be the first half of a character.
TEST(DialogRules, TextsAndHeights) {
  EXPECT_EQ(download_status_text(0, 0), "Downloading... 0.0 MB");
  EXPECT_EQ(download_status_text(1'536'000, 12'345'678), "Downloading... 1.5 MB / 12.3 MB");
  EXPECT_EQ(error_box_extra_height(120), 124);
  EXPECT_EQ(error_box_extra_height(10), 90);
  EXPECT_EQ(error_box_extra_height(0), 90);
  EXPECT_EQ(shown_release_date("2025-06-01T10:00:00Z"), "2025-06-01");
  EXPECT_EQ(shown_release_date("2025-6-1"), "2025-6-1");
  EXPECT_EQ(shown_release_date("2025-06-0\xC3\xA9xx"), "2025-06-0") << "a character is not cut in two";
  // The std::string on the right makes this a comparison of text, whatever string type the title
  // function returns.
  EXPECT_EQ(update_dialog_title(Kind::NoUpdate), std::string("No Update Available"));
  EXPECT_EQ(update_dialog_title(Kind::Blocked), std::string("Security Update Required"));
}

TEST(DialogState, ProgressEventsAndFirstDownloadOnly) {
  UpdateCheckResult result;
  result.kind = Kind::UpdateAvailable;
  result.update = offered();
  UpdateDialogState state(result);
  EXPECT_TRUE(state.update);
  // Sets the bar to a value that the next event must leave alone; only the status text may change
  // while the total is 0.
  state.progress = 0.5f;
  state.handle_event({DownloadEvent::Kind::Progress, 0, 0});
  EXPECT_EQ(state.status_text, "Downloading... 0.0 MB");
  EXPECT_FLOAT_EQ(state.progress, 0.5f) << "an unknown total leaves the bar";
  state.handle_event({DownloadEvent::Kind::Progress, 1'536'000, 12'345'678});
  // 1,536,000 of 12,345,678 bytes is about 0.1244.
  EXPECT_NEAR(state.progress, 0.1244f, 0.001f);
  // Set by hand, since no download runs in this test. The Failed event must clear it and put its
  // text into error_text.
  state.downloading = true;
  DownloadEvent failed{DownloadEvent::Kind::Failed};
  failed.text = "Download failed: x";
  state.handle_event(failed);
  EXPECT_FALSE(state.downloading);
  EXPECT_EQ(state.error_text, "Download failed: x");

  // The sending end is gone once a download was started: "Update" closes.
  state.events_tx.reset();
  // With the sending end gone, a second call starts no further download. It sets the action to
  // Proceed and leaves installer_started false.
  state.start_update_download();
  EXPECT_EQ(state.action, DialogAction::Proceed);
  EXPECT_FALSE(state.installer_started);

  UpdateCheckResult maintenance;
  maintenance.kind = Kind::Maintenance;
  maintenance.update = offered();
  EXPECT_FALSE(UpdateDialogState(maintenance).update) << "nothing to download for maintenance";
}
