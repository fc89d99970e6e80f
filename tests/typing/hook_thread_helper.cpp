// Starts and stops the keyboard hook's thread as the program does, on a
// thread that never takes a message itself, and prints what it found as one
// JSON line. Needs a display: the overlay window is a real window.
#include <windows.h>

#include <nlohmann/json.hpp>

#include "console.h"
#include "hook.h"
#include "overlay.h"
#include "typing_services.h"

namespace {

using namespace brevora;

// Polls for about five seconds, 500 sleeps of 10 ms, because the hook and the overlay work on
// another thread. The closing call also counts a change made during the last sleep.
template <typename Predicate>
bool eventually(Predicate predicate) {
  for (int i = 0; i < 500 && !predicate(); ++i) Sleep(10);
  return predicate();
}

// Press and release go in one SendInput call, so no other input can fall between them.
void type_key(WORD virtual_key) {
  INPUT keys[2] = {};
  for (INPUT& key : keys) {
    key.type = INPUT_KEYBOARD;
    key.ki.wVk = virtual_key;
  }
  keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, keys, sizeof(INPUT));
}

std::optional<HHOOK> installed_hook() { return get_hook_state().lock()->hook; }

}  // namespace

int main() {
  install_typing_services();
  nlohmann::json report;
  const Status started = start_keyboard_hook_thread();
  report["started"] = started ? "ok" : started.error().full_message();
  const std::optional<HHOOK> hook = installed_hook();
  const std::optional<HWND> overlay = overlay_window();
  report["hook"] = hook.has_value();
  report["overlay"] = overlay.has_value();
  // The later steps need both handles. The exit code stays 0 because the outcome is told by the
  // report's fields.
  if (!hook || !overlay) {
    write_stdout_line(report.dump());
    return 0;
  }
  report["overlay_on_another_thread"] = GetWindowThreadProcessId(*overlay, nullptr) != GetCurrentThreadId();

  // Starting again must succeed and leave the same hook and window in place, not merely some hook
  // and window.
  const Status again = start_keyboard_hook_thread();
  report["second_start_changes_nothing"] = again && installed_hook() == hook && overlay_window() == overlay;

  // The check below compares the whole buffer with "q", so an earlier key would spoil it.
  clear_typed_buffer();
  type_key('Q');
  report["key_seen"] = eventually([] { return get_hook_state().lock()->typed_buffer == "q"; });

  show_overlay("qq", "preview", "replacement", 400, 300);
  report["shown"] = eventually([&] { return IsWindowVisible(*overlay) != FALSE; });
  hide_overlay();
  report["hidden"] = eventually([&] { return IsWindowVisible(*overlay) == FALSE; });

  const Status stopped = stop_keyboard_hook_thread();
  report["stopped"] = stopped ? "ok" : stopped.error().full_message();
  report["hook_after_stop"] = installed_hook().has_value();
  // Asks about the old handle too: forgetting the window without destroying it would still show
  // here as true.
  report["overlay_after_stop"] = overlay_window().has_value() || IsWindow(*overlay) != FALSE;
  report["second_stop"] = static_cast<bool>(stop_keyboard_hook_thread());

  // A stop must leave nothing behind that prevents a new start.
  const Status restarted = start_keyboard_hook_thread();
  report["restarted"] = restarted && installed_hook().has_value();
  report["restart_stopped"] = static_cast<bool>(stop_keyboard_hook_thread());
  write_stdout_line(report.dump());
  return 0;
}
