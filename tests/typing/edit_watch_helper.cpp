// Watches the edit control of another program's window and writes every
// change of its text with the moment it was first seen (the end of the look
// that found it), so a test can tell how long a typed key took to reach the
// program:
//
//   edit_watch_helper WINDOW_CLASS OUTPUT_FILE
//
// Each line of OUTPUT_FILE is {"time": Unix seconds, "text": UTF-8 in hex};
// the first line is the text found at the start. Runs until it is ended.
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "text.h"
#include "win32.h"

namespace {

double unix_seconds_now() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  ULARGE_INTEGER ticks{};
  ticks.LowPart = now.dwLowDateTime;
  ticks.HighPart = now.dwHighDateTime;
  return static_cast<double>(ticks.QuadPart - 116444736000000000ULL) / 1e7;
}

// Asked of the edit itself: another process's control answers WM_GETTEXT.
std::optional<std::wstring> edit_text(HWND edit) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(edit, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 1000, &length)) return std::nullopt;
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(edit, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, 1000,
                           &copied))
    return std::nullopt;
  text.resize(copied);
  return text;
}

}  // namespace

int main() {
  const auto args = brevora::process_arguments();
  if (args.size() != 3) {
    brevora::write_stderr_line("usage: edit_watch_helper WINDOW_CLASS OUTPUT_FILE");
    return 2;
  }
  const std::wstring class_name = brevora::to_wide(args[1]);
  HWND edit = nullptr;
  for (int attempt = 0; attempt < 3000 && !edit; ++attempt) {
    if (HWND top = FindWindowW(class_name.c_str(), nullptr)) edit = FindWindowExW(top, nullptr, L"Edit", nullptr);
    if (!edit) Sleep(10);
  }
  if (!edit) {
    brevora::write_stderr_line("no edit control in a window of class " + args[1]);
    return 1;
  }
  FILE* out = _wfopen(brevora::to_wide(args[2]).c_str(), L"ab");
  if (!out) return 1;

  std::optional<std::wstring> last;
  for (;;) {
    std::optional<std::wstring> text = edit_text(edit);
    // The text may have come at any moment since the last look: the moment
    // the answer came is the latest it can have been, never too early.
    const double seen = unix_seconds_now();
    if (!text) {
      if (!IsWindow(edit)) return 0;
    } else if (text != last) {
      const std::string utf8 = brevora::to_utf8(*text);
      const std::string hex = brevora::to_hex(std::vector<uint8_t>(utf8.begin(), utf8.end()));
      std::fprintf(out, "{\"time\": %.6f, \"text\": \"%s\"}\n", seen, hex.c_str());
      std::fflush(out);
      last = std::move(text);
    }
    Sleep(1);
  }
}
