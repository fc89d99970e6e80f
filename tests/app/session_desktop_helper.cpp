// Holds a test profile's Wine desktop for the whole session:
//
//   session_desktop_helper READY_FILE
//
// Wine starts the desktop's process (explorer /desktop) for the first
// program that needs a window, waits up to 10 s for it, and ends it a
// moment after the desktop's last program has ended. On a loaded machine a
// program can thus find no desktop yet (its first window fails with error
// 1400) or one that is going away. Started before any program of the
// session, this helper makes the desktop once, writes READY_FILE when the
// shell stands, and then only waits; the session's end (wineserver -k)
// ends it with the rest. It exits with 5 when the desktop came up without
// its process, so that the caller can start the session again.
#include <windows.h>

#include <string>

#include "console.h"
#include "text.h"
#include "win32.h"

namespace {

constexpr DWORD kShellWaitMs = 300000;
// Only a new session can bring this desktop's shell up.
constexpr int kDesktopWithoutItsProcess = 5;

// Wine's answer for the desktop comes once the desktop's process has made
// the desktop window, or once Wine stopped waiting for that process. In the
// second case (a loaded machine, a process that failed to start) the window
// stands with no process of its own, and this session never gets its shell.
bool desktop_has_its_process() {
  DWORD owner = 0;
  GetWindowThreadProcessId(GetDesktopWindow(), &owner);
  return owner != 0 && owner != GetCurrentProcessId();
}

// The shell's taskbar window stands once the desktop's process has set itself up.
bool shell_ready() { return FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }

}  // namespace

int main() {
  const auto args = brevora::process_arguments();
  if (args.size() != 2) {
    brevora::write_stderr_line("usage: session_desktop_helper READY_FILE");
    return 2;
  }
  if (!desktop_has_its_process()) {
    brevora::write_stderr_line("the desktop came up without its process");
    return kDesktopWithoutItsProcess;
  }
  const DWORD started = GetTickCount();
  while (!shell_ready()) {
    if (GetTickCount() - started > kShellWaitMs) {
      brevora::write_stderr_line("the desktop's shell did not come up");
      return 3;
    }
    Sleep(50);
  }
  brevora::UniqueHandle ready(CreateFileW(brevora::to_wide(args[1]).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!ready) {
    brevora::write_stderr_line("cannot write " + args[1]);
    return 4;
  }
  ready.reset();
  for (;;) Sleep(INFINITE);
}
