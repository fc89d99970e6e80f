// A temporary folder of the test program's own for its whole run. Files the
// code writes under fixed names in the user's temporary folder (the deep-link
// hand-over) then cannot meet those of another test program that ctest runs
// at the same time. The code finds the folder through GetTempPathW, which
// reads TMP and TEMP from the process environment; programs the test starts
// inherit them.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

class OwnTempFolder : public ::testing::Environment {
 public:
  explicit OwnTempFolder(std::wstring name) : name_(std::move(name)) {}

  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / (name_ + L"_" + std::to_wstring(GetCurrentProcessId()));
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    std::filesystem::create_directories(folder_);
    for (const wchar_t* variable : {L"TMP", L"TEMP"}) SetEnvironmentVariableW(variable, folder_.c_str());
    ASSERT_EQ(std::filesystem::temp_directory_path() / L"", folder_ / L"");
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::wstring name_;
  std::filesystem::path folder_;
};

// At namespace scope in a test file: the folder is in place before its first test.
#define USE_OWN_TEMP_FOLDER(name)                                         \
  [[maybe_unused]] static ::testing::Environment* const own_temp_folder = \
      ::testing::AddGlobalTestEnvironment(new OwnTempFolder(L##name))
