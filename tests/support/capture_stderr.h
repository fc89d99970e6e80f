// Collects what the code under test writes to the standard error stream, by
// pointing the process's error handle at a temporary file for a while.
#pragma once

#include <windows.h>

#include <string>

class CaptureStderr {
 public:
  CaptureStderr() : previous_(GetStdHandle(STD_ERROR_HANDLE)) {
    wchar_t folder[MAX_PATH];
    wchar_t name[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    GetTempFileNameW(folder, L"err", 0, name);
    file_ = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    SetStdHandle(STD_ERROR_HANDLE, file_);
  }
  CaptureStderr(const CaptureStderr&) = delete;
  CaptureStderr& operator=(const CaptureStderr&) = delete;
  ~CaptureStderr() {
    SetStdHandle(STD_ERROR_HANDLE, previous_);
    CloseHandle(file_);
  }

  // Everything written so far.
  std::string text() const {
    LARGE_INTEGER zero{};
    LARGE_INTEGER end{};
    SetFilePointerEx(file_, zero, &end, FILE_END);
    std::string content(static_cast<size_t>(end.QuadPart), '\0');
    SetFilePointerEx(file_, zero, nullptr, FILE_BEGIN);
    DWORD read = 0;
    if (!content.empty()) ReadFile(file_, content.data(), static_cast<DWORD>(content.size()), &read, nullptr);
    content.resize(read);
    SetFilePointerEx(file_, zero, nullptr, FILE_END);
    return content;
  }

 private:
  HANDLE previous_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};
