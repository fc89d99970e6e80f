/*
 * Wraps Windows calls so that the rest of the program gets UTF-8 strings, paths, optionals and
 * Error values. The error helpers all build on windows_error_message, which turns a code into
 * text. Each wrapper copies what Windows returned and frees the system's buffer itself, so callers
 * own plain C++ values and have nothing to release.
 */
#include "win32.h"

#include <shellapi.h>
#include <shlobj.h>

#include <vector>

#include "text.h"

namespace brevora {

std::string windows_error_message(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  // System messages end in a full stop and a line break, which would split the text from the code
  // added below. Code 5 ends as "... (os error 5)".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.pop_back();
  std::string message = text.empty() ? "Windows error" : to_utf8(text);
  return message + " (os error " + std::to_string(code) + ")";
}

Error last_error(std::string context) {
  // Call this straight after the failing function, because later Windows calls can overwrite the
  // thread's last error.
  return Error(std::move(context), Error(windows_error_message(GetLastError())));
}

Error hresult_error(std::string context, HRESULT hr) {
  // The cast keeps the bits, so 0x80070005 is shown as os error 2147942405.
  return Error(std::move(context), Error(windows_error_message(static_cast<DWORD>(hr))));
}

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::optional<std::filesystem::path> result;
  if (SUCCEEDED(hr) && raw) result = std::filesystem::path(raw);
  // The buffer must be freed whether or not the call succeeded, and CoTaskMemFree accepts null.
  CoTaskMemFree(raw);
  return result;
}

std::filesystem::path temp_folder() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD length = GetTempPathW(static_cast<DWORD>(std::size(buffer)), buffer);
  // Zero means failure; a length above the buffer size is the size that would have been needed,
  // with no path written. Both fall back to the current folder.
  if (length == 0 || length > std::size(buffer)) return std::filesystem::path(L".");
  return std::filesystem::path(std::wstring(buffer, length));
}

std::vector<std::string> process_arguments() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 0; argv && i < count; ++i) arguments.push_back(to_utf8(argv[i]));
  if (argv) LocalFree(argv);
  return arguments;
}

std::optional<std::string> get_env(std::string_view name) {
  std::wstring wide_name = to_wide(name);
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  // This size includes the terminator, while the second call returns the length without it. The
  // value "abc" gives 4 and then 3, so the string is cut to 3 below.
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  value.resize(length);
  return to_utf8(value);
}

void set_env(std::string_view name, std::string_view value) {
  SetEnvironmentVariableW(to_wide(name).c_str(), to_wide(value).c_str());
}

Result<std::wstring> read_registry_string(HKEY root, const wchar_t* subkey, const wchar_t* value) {
  UniqueRegKey key;
  LSTATUS status = RegOpenKeyExW(root, subkey, 0, KEY_READ, key.put());
  if (status != ERROR_SUCCESS) return Error(windows_error_message(status));
  DWORD type = 0;
  DWORD size = 0;
  status = RegQueryValueExW(key.get(), value, nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return Error(windows_error_message(status));
  if (type != REG_SZ && type != REG_EXPAND_SZ) return Error(windows_error_message(ERROR_INVALID_DATA));
  // The registry reports bytes, not characters, and stored text may lack its terminator. "abc"
  // with one takes 8 bytes: the buffer gets 5 elements, text takes 4 and the trailing null is
  // dropped. Variables in a REG_EXPAND_SZ value are not expanded.
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
  status = RegQueryValueExW(key.get(), value, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
  if (status != ERROR_SUCCESS) return Error(windows_error_message(status));
  std::wstring text(buffer.data(), size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

}  // namespace brevora
