// Plays the shell's part in a restart of the notification area, from
// outside a running brevora.exe:
//
//   shell_restart_helper forget     removes the program's icon, as a shell
//                                   that went away takes every icon with it
//   shell_restart_helper announce   broadcasts "TaskbarCreated", as a shell
//                                   that has just started does
//
// Exit code 0 when the step was taken, 1 when no tray window is running, 3
// when the shell or the broadcast refused.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "command_dispatch.h"
#include "console.h"
#include "tray.h"

namespace {

int forget() {
  HWND window = FindWindowW(brevora::kTrayWindowClass, nullptr);
  if (!window) return 1;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = brevora::kTrayIconId;
  return Shell_NotifyIconW(NIM_DELETE, &data) ? 0 : 3;
}

int announce() {
  const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  if (message == 0) return 3;
  // Posted, as a shell does: a window that is busy answers when it can.
  return PostMessageW(HWND_BROADCAST, message, 0, 0) ? 0 : 3;
}

}  // namespace

int main() {
  return command_dispatch::dispatch(brevora::process_arguments(),
                                    {
                                        {"forget", 0, 0, [](const auto&) { return forget(); }},
                                        {"announce", 0, 0, [](const auto&) { return announce(); }},
                                    },
                                    "usage: shell_restart_helper forget | announce");
}
