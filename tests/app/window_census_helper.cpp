// Lists the top-level windows of the session, for a test that waits in vain
// to say what the programs were doing:
//
//   window_census_helper [PROCESS_ID]
//
// One line per window (of that process only, given its id): the window,
// its process and thread, class, title, whether it is shown or message-only,
// and whether its thread answered a message within a second. A window whose
// thread does not answer holds up every program that sends to it, as a
// broadcast does.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console.h"
#include "text.h"
#include "win32.h"

namespace {

struct Found {
  HWND window;
  bool message_only;
};

BOOL CALLBACK collect(HWND window, LPARAM into) {
  reinterpret_cast<std::vector<Found>*>(into)->push_back({window, false});
  return TRUE;
}

std::string describe(const Found& found, DWORD only_process) {
  DWORD process = 0;
  const DWORD thread = GetWindowThreadProcessId(found.window, &process);
  if (only_process && process != only_process) return {};
  wchar_t class_name[256] = L"";
  GetClassNameW(found.window, class_name, 256);
  wchar_t title[256] = L"";
  // Read from the server, never by a message that a busy thread would hold.
  InternalGetWindowText(found.window, title, 256);
  DWORD_PTR ignored = 0;
  const bool answers = SendMessageTimeoutW(found.window, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &ignored) != 0;
  char line[1024];
  std::snprintf(line, sizeof line, "window %p process %lu thread %lu class \"%s\" title \"%s\"%s%s %s",
                static_cast<void*>(found.window), process, thread, brevora::to_utf8(class_name).c_str(),
                brevora::to_utf8(title).c_str(), IsWindowVisible(found.window) ? " shown" : "",
                found.message_only ? " message-only" : "", answers ? "answers" : "DOES NOT ANSWER");
  return line;
}

}  // namespace

int main() {
  const auto args = brevora::process_arguments();
  const DWORD only_process = args.size() > 1 ? std::stoul(args[1]) : 0;
  std::vector<Found> windows;
  EnumWindows(collect, reinterpret_cast<LPARAM>(&windows));
  for (HWND child = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); child;
       child = FindWindowExW(HWND_MESSAGE, child, nullptr, nullptr))
    windows.push_back({child, true});
  for (const Found& found : windows) {
    const std::string line = describe(found, only_process);
    if (!line.empty()) brevora::write_stdout_line(line);
  }
  return 0;
}
