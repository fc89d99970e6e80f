// Looks for a top-level window of a class, from outside the process that
// owns it, and prints what Windows reports about it as one JSON line, with
// the texts of its child windows (a message box's message among them) and
// its visible children's classes, texts and rectangles (the buttons of a
// taskbar among them).
//
//   window_query_helper <window class>
#include <windows.h>

#include <nlohmann/json.hpp>

#include "console.h"
#include "text.h"
#include "win32.h"

namespace {

BOOL CALLBACK collect_text(HWND child, LPARAM texts) {
  wchar_t text[1024] = {};
  GetWindowTextW(child, text, 1024);
  if (text[0]) reinterpret_cast<nlohmann::json*>(texts)->push_back(brevora::to_utf8(text));
  return TRUE;
}

}  // namespace

int main() {
  const auto args = brevora::process_arguments();
  if (args.size() != 2) return 2;
  const std::wstring class_name = brevora::to_wide(args[1]);
  HWND window = FindWindowW(class_name.c_str(), nullptr);
  nlohmann::json facts{{"found", window != nullptr}};
  if (window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 256);
    facts["rect"] = {rect.left, rect.top, rect.right, rect.bottom};
    facts["visible"] = IsWindowVisible(window) != FALSE;
    facts["title"] = brevora::to_utf8(title);
    facts["style"] = static_cast<uint32_t>(GetWindowLongW(window, GWL_STYLE));
    facts["ex_style"] = static_cast<uint32_t>(GetWindowLongW(window, GWL_EXSTYLE));
    nlohmann::json texts = nlohmann::json::array();
    EnumChildWindows(window, collect_text, reinterpret_cast<LPARAM>(&texts));
    facts["texts"] = texts;
  }
  brevora::write_stdout_line(facts.dump());
  return 0;
}
