// Waits for a message box with the given title, from outside the process
// that shows it, prints its texts as one JSON line and presses its OK button.
//
//   message_box_helper <title> <seconds to wait>
#include <windows.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console.h"
#include "text.h"
#include "win32.h"

namespace {

BOOL CALLBACK collect_text(HWND child, LPARAM data) {
  wchar_t text[4096] = {};
  GetWindowTextW(child, text, 4096);
  if (text[0]) reinterpret_cast<std::vector<std::string>*>(data)->push_back(brevora::to_utf8(text));
  return TRUE;
}

}  // namespace

int main() {
  const auto args = brevora::process_arguments();
  if (args.size() != 3) return 2;
  const std::wstring title = brevora::to_wide(args[1]);
  const DWORD wait_ms = static_cast<DWORD>(std::stoul(args[2]) * 1000);
  const DWORD started = GetTickCount();
  // The box shows once it has set its texts; found before that, on a loaded
  // machine, it can have its caption and buttons and not yet its message.
  HWND box = nullptr;
  while (!((box = FindWindowW(L"#32770", title.c_str())) && IsWindowVisible(box)) &&
         GetTickCount() - started < wait_ms)
    Sleep(100);
  nlohmann::json facts{{"found", box != nullptr}};
  if (box) {
    std::vector<std::string> texts;
    EnumChildWindows(box, collect_text, reinterpret_cast<LPARAM>(&texts));
    facts["texts"] = texts;
    facts["visible"] = IsWindowVisible(box) != FALSE;
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  }
  brevora::write_stdout_line(facts.dump());
  return 0;
}
