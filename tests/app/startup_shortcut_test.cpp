// The Startup-folder shortcut, against a Startup folder of the test's own.
#include "startup_shortcut.h"

#include <windows.h>
#include <shlguid.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "temp_dir.h"
#include "text.h"
#include "win32.h"

namespace brevora {
namespace {

// Exercises creating, detecting and removing the Startup shortcut with APPDATA pointed at a
// temporary folder, so that the code under test works there and not in the user's own profile. The
// fixture swaps the variable before a test body runs and puts the saved value back afterwards.
// Where the content of the shortcut matters, read_shortcut loads the file through the shell's own
// COM objects and returns the two stored paths in this struct.
struct ShortcutContent {
  std::wstring target;
  std::wstring working_directory;
};

ShortcutContent read_shortcut(const std::filesystem::path& file) {
  // Declared first so that it is destroyed last: link and persist go before it, and COM interfaces
  // must be released while the apartment is still open.
  ComApartment apartment(COINIT_APARTMENTTHREADED);
  ComPtr<IShellLinkW> link;
  EXPECT_TRUE(
      SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void())));
  ComPtr<IPersistFile> persist;
  EXPECT_TRUE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, persist.put_void())));
  EXPECT_TRUE(SUCCEEDED(persist->Load(file.c_str(), STGM_READ)));
  wchar_t target[MAX_PATH] = {};
  wchar_t directory[MAX_PATH] = {};
  // SLGP_RAWPATH gives the path as stored, without expanding environment variables. The buffers
  // start zeroed, so a call that writes nothing yields an empty string and the caller's comparison
  // fails.
  link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH);
  link->GetWorkingDirectory(directory, MAX_PATH);
  return {target, directory};
}

class StartupShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_appdata_ = get_env("APPDATA");
    set_env("APPDATA", to_utf8(appdata_.path().wstring()));
  }
  void TearDown() override {
    // Runs even when an ASSERT has ended the test body early, so a failed test does not leave its
    // folder behind for the next one.
    if (saved_appdata_) set_env("APPDATA", *saved_appdata_);
  }
  std::filesystem::path startup_folder() const {
    return appdata_.path() / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" / L"Startup";
  }
  std::filesystem::path shortcut() const { return startup_folder() / L"Brevora.lnk"; }

  // New for each test, since gtest builds a fresh fixture object every time; a test may therefore
  // count on the Startup folder being absent at first.
  TempDir appdata_;
  std::optional<std::string> saved_appdata_;
};

TEST_F(StartupShortcut, FolderComesFromAppData) {
  auto folder = startup_shortcut_path();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, startup_folder());
}

TEST_F(StartupShortcut, AddCreatesTheMissingFolderAndPointsAtTheExecutable) {
  ASSERT_FALSE(std::filesystem::exists(startup_folder()));
  EXPECT_FALSE(is_startup_enabled());

  auto created = create_startup_shortcut();
  ASSERT_TRUE(created) << created.error().full_message();
  EXPECT_TRUE(is_startup_enabled());

  auto exe = executable_path();
  ASSERT_TRUE(exe);
  auto content = read_shortcut(shortcut());
  // Compared without regard to case, because Windows paths are case-blind.
  EXPECT_EQ(_wcsicmp(content.target.c_str(), exe->c_str()), 0) << to_utf8(content.target);
  EXPECT_EQ(_wcsicmp(content.working_directory.c_str(), exe->parent_path().c_str()), 0)
      << to_utf8(content.working_directory);

  // Running it again replaces the file.
  ASSERT_TRUE(create_startup_shortcut());
  EXPECT_TRUE(is_startup_enabled());
}

TEST_F(StartupShortcut, ForwardSlashesAndVerbatimPrefixAreNormalised) {
  TempDir program_folder;
  const std::wstring folder = program_folder.path().wstring();
  const std::filesystem::path exe = program_folder / L"my app.exe";
  { std::ofstream(exe) << "x"; }

  std::wstring slashed = exe.wstring();
  std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
  // Added after the slashes are turned, so that the prefix keeps its backslashes and only the path
  // behind it has forward ones.
  slashed = L"\\\\?\\" + slashed;
  ASSERT_TRUE(create_startup_shortcut_for(slashed));
  auto content = read_shortcut(shortcut());
  EXPECT_EQ(content.target.find(L'/'), std::wstring::npos) << to_utf8(content.target);
  // rfind from position 0 can match only at the very start, so it answers 0 exactly when the
  // prefix is still there.
  EXPECT_NE(content.target.rfind(L"\\\\?\\", 0), 0u) << to_utf8(content.target);
  EXPECT_EQ(_wcsicmp(content.target.c_str(), exe.c_str()), 0) << to_utf8(content.target);
  EXPECT_EQ(_wcsicmp(content.working_directory.c_str(), folder.c_str()), 0) << to_utf8(content.working_directory);
}

TEST_F(StartupShortcut, ShellPathTextDropsPrefixAndTurnsSlashes) {
  EXPECT_EQ(shell_path_text(L"\\\\?\\C:\\Apps\\b.exe"), L"C:\\Apps\\b.exe");
  EXPECT_EQ(shell_path_text(L"C:/Apps/sub/b.exe"), L"C:\\Apps\\sub\\b.exe");
  // 0xD800 is half of a surrogate pair standing alone, so the text is not valid UTF-16; the answer
  // is nullopt, not a damaged path.
  EXPECT_EQ(shell_path_text(std::wstring(L"C:\\bad\xD800.exe")), std::nullopt);
}

TEST_F(StartupShortcut, RemoveDeletesTheShortcutAndSucceedsWithoutOne) {
  ASSERT_TRUE(create_startup_shortcut());
  ASSERT_TRUE(remove_startup_shortcut());
  EXPECT_FALSE(std::filesystem::exists(shortcut()));
  EXPECT_FALSE(is_startup_enabled());
  EXPECT_TRUE(remove_startup_shortcut());
}

TEST_F(StartupShortcut, WithoutAppDataBothSwitchesFailAndTheOptionReadsOff) {
  unset_env("APPDATA");
  EXPECT_FALSE(is_startup_enabled());
  auto added = run_add_startup_switch();
  ASSERT_FALSE(added);
  // The switch's own message comes first and the cause after a colon, whereas is_startup_enabled
  // has only a bool to answer with and reads as off.
  EXPECT_EQ(added.error().full_message(),
            "Failed to add Brevora to startup: Failed to get APPDATA environment variable");
  auto removed = run_remove_startup_switch();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().full_message(),
            "Failed to remove Brevora from startup: Failed to get APPDATA environment variable");
}

}  // namespace
}  // namespace brevora
