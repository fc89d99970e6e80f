// Start-up steps that stand on their own: the .env rules, the update
// hand-over files and the description of a failed run.
#include "startup.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"
#include "text.h"
#include "win32.h"

namespace brevora {
namespace {

// Checks start-up steps by what they leave behind: variables taken from an env file, installers
// and the update flag gone from a folder, and the text made from a chain of errors. The file tests
// work in a TempDir of their own, filled by write_file, which writes in binary mode so that bytes
// such as \r\n arrive unchanged; age_file then backdates files where age decides. Environment
// variables and the current folder belong to the whole process, so tests that change them must not
// leave them changed for the next one.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Sets the last-write time to the given age before the current system time and leaves creation and
// access times alone. A failed ASSERT returns from this helper only: the test is marked failed,
// but its body goes on.
void age_file(const std::filesystem::path& path, std::chrono::seconds age) {
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME now_time;
  GetSystemTimeAsFileTime(&now_time);
  ULARGE_INTEGER ticks{{now_time.dwLowDateTime, now_time.dwHighDateTime}};
  // FILETIME counts units of 100 nanoseconds, so a second is 10,000,000 ticks and 23 hours, or
  // 82,800 seconds, are 828,000,000,000. Both halves are joined to 64 bits first, so that the
  // subtraction can borrow from the high one.
  ticks.QuadPart -= static_cast<uint64_t>(age.count()) * 10'000'000ULL;
  FILETIME then{ticks.LowPart, ticks.HighPart};
  SetFileTime(file, nullptr, nullptr, &then);
  CloseHandle(file);
}

TEST(EnvFile, ServiceBaseOverridesAreRecognisedByName) {
  EXPECT_TRUE(is_service_base_override("BREVORA_API_BASE"));
  EXPECT_TRUE(is_service_base_override("BREVORA_UPDATE_BASE"));
  EXPECT_TRUE(is_service_base_override("BREVORA_SECURE_TOKEN_BASE"));
  // Matched in any case, as Windows treats environment names.
  EXPECT_TRUE(is_service_base_override("brevora_firestore_base"));
  EXPECT_FALSE(is_service_base_override("FIREBASE_API_KEY"));
  // The near misses: this name lacks the _BASE ending, the next has nothing between prefix and
  // ending, and the last does not begin with the prefix.
  EXPECT_FALSE(is_service_base_override("BREVORA_KEY_DERIVATION_TEXT"));
  EXPECT_FALSE(is_service_base_override("BREVORA_BASE"));
  EXPECT_FALSE(is_service_base_override("MY_BREVORA_API_BASE"));
}

TEST(EnvFile, LoadsNewVariablesButNeverServiceBasesOrSetOnes) {
  TempDir dir;
  const auto file = dir / L".env";
  write_file(file,
             "BREVORA_TEST_FROM_FILE=from file\n"
             "BREVORA_TEST_ALREADY_SET=from file\n"
             "BREVORA_API_BASE=http://127.0.0.1:1/elsewhere\n");
  set_env("BREVORA_TEST_ALREADY_SET", "from the environment");
  unset_env("BREVORA_TEST_FROM_FILE");
  // The test process may have been started with an override of its own. It is put aside so that a
  // value found after the load could only have come from the file.
  const auto saved_base = get_env("BREVORA_API_BASE");
  unset_env("BREVORA_API_BASE");

  // One of three lines counts: the second variable is already set, and the third names a service
  // base.
  EXPECT_EQ(load_env_file_entries(file), 1u);
  EXPECT_EQ(get_env("BREVORA_TEST_FROM_FILE"), "from file");
  EXPECT_EQ(get_env("BREVORA_TEST_ALREADY_SET"), "from the environment");
  EXPECT_FALSE(get_env("BREVORA_API_BASE"));

  EXPECT_EQ(load_env_file_entries(dir / L"missing.env"), 0u);
  if (saved_base) set_env("BREVORA_API_BASE", *saved_base);
  unset_env("BREVORA_TEST_FROM_FILE");
  unset_env("BREVORA_TEST_ALREADY_SET");
}

TEST(EnvFile, IsLookedForBesideTheExecutableOnly) {
  // A .env in the current folder must not count.
  TempDir dir;
  write_file(dir / L".env", "BREVORA_TEST_FROM_CWD=yes\n");
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  SetCurrentDirectoryW(dir.path().c_str());
  unset_env("BREVORA_TEST_FROM_CWD");
  load_env_from_executable_folder();
  // Goes back before the check and before dir is destroyed, because Windows does not remove a
  // folder that is a process's current directory.
  SetCurrentDirectoryW(previous);
  EXPECT_FALSE(get_env("BREVORA_TEST_FROM_CWD"));
}

TEST(LeftoverInstallers, OnlyDayOldUpdateInstallersAreDeleted) {
  TempDir dir;
  const auto old_installer = dir / L"brevora_update_1.0.80.exe";
  const auto young_installer = dir / L"brevora_update_1.0.81.exe";
  const auto old_other_name = dir / L"setup_update.exe";
  const auto old_other_kind = dir / L"brevora_update_notes.txt";
  const auto just_a_day = dir / L"brevora_update_edge.exe";
  for (const auto& path : {old_installer, young_installer, old_other_name, old_other_kind, just_a_day})
    write_file(path, "x");
  age_file(old_installer, std::chrono::hours(48));
  age_file(young_installer, std::chrono::hours(23));
  age_file(old_other_name, std::chrono::hours(48));
  age_file(old_other_kind, std::chrono::hours(48));
  // 86,405 seconds, just past a day, sits close to the limit on the deleted side; the 23-hour file
  // is on the kept side.
  age_file(just_a_day, std::chrono::seconds(86'400 + 5));

  remove_orphaned_installers(dir.path(), std::chrono::system_clock::now());
  EXPECT_FALSE(std::filesystem::exists(old_installer));
  EXPECT_FALSE(std::filesystem::exists(just_a_day));
  EXPECT_TRUE(std::filesystem::exists(young_installer));
  // Both survivors are 48 hours old, so age alone would remove them: one lacks the brevora_update_
  // start, the other the .exe ending.
  EXPECT_TRUE(std::filesystem::exists(old_other_name));
  EXPECT_TRUE(std::filesystem::exists(old_other_kind));

  // Passes by returning: an exception over the missing folder would fail the test.
  remove_orphaned_installers(dir / L"no such folder", std::chrono::system_clock::now());
}

TEST(UpdateAnnouncement, TheFlagIsDeletedWhetherOrNotItReads) {
  TempDir dir;
  const auto flag = dir / L"update_applied.flag";
  write_file(flag, "  1.0.80\r\n");
  announce_applied_update(dir.path());
  EXPECT_FALSE(std::filesystem::exists(flag));

  // The bytes 0xFF and 0xFE never occur in UTF-8, so no version can be read; a flag left in place
  // would be found again at the next start.
  write_file(flag, "\xff\xfe not text");
  announce_applied_update(dir.path());
  EXPECT_FALSE(std::filesystem::exists(flag));

  announce_applied_update(dir.path());  // nothing there: nothing happens
}

TEST(ErrorDescription, OutermostMessageThenTheCauses) {
  EXPECT_EQ(describe_error(Error("Failed to load config")), "Failed to load config");
  // The second argument of Error is its cause. The heading appears only when there is one, and
  // each cause takes its own line, indented by four spaces, from the outermost inwards.
  EXPECT_EQ(describe_error(Error("Failed to install keyboard hook", Error("Access is denied. (error 5)"))),
            "Failed to install keyboard hook\n\nCaused by:\n    Access is denied. (error 5)");
  EXPECT_EQ(describe_error(Error("a", Error("b", Error("c")))), "a\n\nCaused by:\n    b\n    c");
}

TEST(ProductName, IsTheTooltip) { EXPECT_EQ(product_name(), "Brevora"); }

}  // namespace
}  // namespace brevora
