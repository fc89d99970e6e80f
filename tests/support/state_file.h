// How the helper windows report their state to a test: a whole file put in
// place with one rename, so a test never reads half a report.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "text.h"

inline std::string hex_of(const std::string& text) {
  return brevora::to_hex(std::vector<uint8_t>(text.begin(), text.end()));
}

inline void replace_state_file(const std::wstring& path, const std::string& contents) {
  const std::wstring temporary = path + L".tmp";
  HANDLE file =
      CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr);
  CloseHandle(file);
  MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}
