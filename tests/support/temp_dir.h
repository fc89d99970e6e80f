// A fresh directory under the temporary folder, removed with its contents.
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>

// The process id and a counter shared by all instances make up the name, so neither programs
// running at once nor several objects in one program share a directory.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            (L"brevora_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(counter++));
    // Process ids are reused, so an earlier run may have left this name behind.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // A destructor must not throw, so a failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::wstring& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};
