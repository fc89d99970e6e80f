// Types replacements into the edit window of edit_window_helper with the real
// send_replacement, while a low-level keyboard hook of this process watches
// every event (as the program's own hook does) and checks that the typing
// engine's state is free whenever the hook runs. Prints one JSON line with
// the edit control's text afterwards.
//
//   replacement_helper <scenario> <initial text> <trigger> <replacement as UTF-8 hex>
//
// Scenarios: "main" (sent from the hook's own thread), "in_hook" (sent from
// inside the hook callback of a key-down, as an accept key does) and
// "thread" (sent from another thread while this one pumps, as an overlay
// click does).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "console.h"
#include "hook.h"
#include "rtf_parser.h"
#include "text.h"
#include "typing_services.h"
#include "win32.h"

namespace brevora {
namespace {

constexpr wchar_t kMarker = 0xE000;  // private use: typed after the replacement, so its arrival proves the rest arrived

std::atomic<int> g_key_downs{0};
std::atomic<int> g_injected{0};
std::atomic<int> g_backspaces{0};
// Counts hook calls that found the engine's state locked. A replacement sent while holding the
// lock would show up here.
std::atomic<int> g_state_busy{0};
// Hook calls currently in progress. A value above zero on entry means that this call arrived
// inside another one, which is counted in g_nested.
std::atomic<int> g_depth{0};
std::atomic<int> g_nested{0};
std::string g_trigger;
std::string g_replacement;
// A plain bool is enough: run sets it on the main thread, and a low-level hook is called on the
// thread that installed it, which is the same one.
bool g_send_on_f24 = false;

// Takes the pending match and wipes the typed buffer under the lock, but sends after the lock is
// released. The sent keys pass through the hook again, and watching_hook would find the state busy
// if the lock were still held.
void accept_pending_match() {
  std::optional<PendingMatch> match;
  {
    auto state = get_hook_state().lock();
    match = std::move(state->pending_match);
    wipe_typed_buffer(state->typed_buffer);
  }
  if (match) send_replacement(match->trigger.str(), std::move(match->replacement.str()));
}

// Observes key-downs and then passes them to the program's own hook procedure, whose result is
// returned unchanged. Other events go straight through, so the counters hold key-downs alone.
LRESULT CALLBACK watching_hook(int code, WPARAM message, LPARAM data) {
  if (code == HC_ACTION && (message == WM_KEYDOWN || message == WM_SYSKEYDOWN)) {
    if (g_depth.fetch_add(1) > 0) ++g_nested;
    const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
    ++g_key_downs;
    if (key->flags & LLKHF_INJECTED) ++g_injected;
    if (key->vkCode == VK_BACK) ++g_backspaces;
    // The guard from try_lock is a temporary that is gone by the end of this condition, so the
    // state is free again before the steps below lock it.
    if (!get_hook_state().try_lock()) ++g_state_busy;
    if (key->vkCode == VK_F24 && g_send_on_f24) {
      // Cleared before sending, so that keys arriving during the send cannot start it a second
      // time.
      g_send_on_f24 = false;
      accept_pending_match();
    }
    LRESULT result = keyboard_hook_proc(code, message, data);
    --g_depth;
    return result;
  }
  return keyboard_hook_proc(code, message, data);
}

void pump_messages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// Waits for a condition while pumping messages. The pumping is essential: Windows calls a
// low-level hook on the installing thread while that thread retrieves messages, so a plain sleep
// would hold up the very keys being waited for.
template <typename Predicate>
bool pump_until(Predicate done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pump_messages();
    // Sleeps until a message arrives, but at most 5 ms, because the condition may change without
    // any message.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
  return true;
}

std::wstring edit_text(HWND edit) {
  DWORD_PTR length = 0;
  SendMessageTimeoutW(edit, WM_GETTEXTLENGTH, 0, 0, SMTO_BLOCK, 10000, &length);
  // One more than the length for the terminating null that WM_GETTEXT writes; the copied count
  // leaves it out, so the resize below trims it.
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(edit, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_BLOCK, 10000, &copied);
  text.resize(copied);
  return text;
}

void send_key(WORD virtual_key) {
  INPUT inputs[2] = {};
  // Key down and key up go out in one SendInput call, which keeps other input from coming between
  // them.
  inputs[0].type = inputs[1].type = INPUT_KEYBOARD;
  inputs[0].ki.wVk = inputs[1].ki.wVk = virtual_key;
  inputs[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, inputs, sizeof(INPUT));
}

void send_marker() {
  INPUT inputs[2] = {};
  inputs[0].type = inputs[1].type = INPUT_KEYBOARD;
  // With KEYEVENTF_UNICODE the character travels in wScan and wVk must be 0, which the zeroed
  // array provides.
  inputs[0].ki.wScan = inputs[1].ki.wScan = kMarker;
  inputs[0].ki.dwFlags = KEYEVENTF_UNICODE;
  inputs[1].ki.dwFlags = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
  SendInput(2, inputs, sizeof(INPUT));
}

int fail(const std::string& why) {
  write_stdout_line(nlohmann::json{{"error", why}}.dump());
  return 1;
}

int run(const std::vector<std::string>& args) {
  install_typing_services();
  // Five because the program name comes first, followed by the four parameters.
  if (args.size() != 5) return fail("usage: replacement_helper <scenario> <initial text> <trigger> <replacement hex>");
  const std::string scenario = args[1];
  const std::string initial = args[2];
  g_trigger = args[3];
  // Hexadecimal carries line breaks, quotes and non-ASCII text through the command line unaltered.
  const auto replacement_bytes = from_hex(args[4]);
  if (!replacement_bytes) return fail("replacement is not hexadecimal");
  g_replacement.assign(replacement_bytes->begin(), replacement_bytes->end());

  HWND host = nullptr;
  if (!pump_until([&] { return (host = FindWindowW(L"BrevoraTestEditHost", nullptr)) != nullptr; },
                  std::chrono::seconds(60)))
    return fail("no edit window");
  HWND edit = FindWindowExW(host, nullptr, L"Edit", nullptr);
  if (!edit) return fail("no edit control");
  // SendInput types into whatever has the keyboard focus, so nothing may be sent before the edit
  // window is in front.
  if (!pump_until([&] { return GetForegroundWindow() == host; }, std::chrono::seconds(60)))
    return fail("edit window not in the foreground");

  HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, watching_hook, GetModuleHandleW(nullptr), 0);
  if (!hook) return fail("SetWindowsHookExW failed: " + windows_error_message(GetLastError()));

  const std::wstring initial_wide = to_wide(initial);
  SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(initial_wide.c_str()));
  // Puts the caret at the end of the text, where the backspaces will delete. Positions count
  // UTF-16 units, hence the size of the wide string.
  SendMessageW(edit, EM_SETSEL, initial_wide.size(), initial_wide.size());

  const auto started = std::chrono::steady_clock::now();
  if (scenario == "main") {
    send_replacement(g_trigger, g_replacement);
  } else if (scenario == "in_hook") {
    {
      auto state = get_hook_state().lock();
      // Prepares what accept_pending_match takes out later. The block ends the lock before F24 is
      // sent, as the hook needs the state itself.
      state->pending_match = PendingMatch{SecretString(g_trigger), SecretString(g_replacement)};
    }
    g_send_on_f24 = true;
    send_key(VK_F24);
    // The flag drops before the send, but the hook runs on this same thread, so the loop sees it
    // after the hook has returned and the replacement is sent.
    if (!pump_until([] { return !g_send_on_f24; }, std::chrono::seconds(60))) return fail("F24 never reached the hook");
  } else if (scenario == "thread") {
    std::atomic<bool> done{false};
    std::thread sender([&] {
      send_replacement(g_trigger, g_replacement);
      done = true;
    });
    // The sender's keys are passed to the hook on this thread, so it has to pump until the sender
    // is done; joining at once would block the hook.
    const bool finished = pump_until([&] { return done.load(); }, std::chrono::seconds(300));
    if (!finished) return fail("sender thread did not finish");
    sender.join();
  } else {
    return fail("unknown scenario " + scenario);
  }

  // Taken before the marker goes out, so send_ms covers the sending and not the time the edit
  // control needs to catch up.
  const auto sent = std::chrono::steady_clock::now();
  send_marker();
  std::wstring text;
  const bool arrived = pump_until(
      [&] {
        text = edit_text(edit);
        // Input keeps its order, so a marker at the end means that the keys sent before it have
        // been handled.
        return !text.empty() && text.back() == kMarker;
      },
      std::chrono::seconds(300));
  UnhookWindowsHookEx(hook);
  if (!arrived) return fail("marker never arrived; text so far: " + to_utf8(text));
  // Drops the marker, so that the reported text is what the replacement alone produced.
  text.pop_back();

  // The key-down counts also include the marker and, in the "in_hook" scenario, F24, since both
  // pass through the hook.
  write_stdout_line(nlohmann::json{{"text", to_utf8(text)},
                                   {"key_downs", g_key_downs.load()},
                                   {"injected", g_injected.load()},
                                   {"backspaces", g_backspaces.load()},
                                   {"state_busy", g_state_busy.load()},
                                   {"nested", g_nested.load()},
                                   {"send_ms", std::chrono::duration<double, std::milli>(sent - started).count()}}
                        .dump());
  return 0;
}

}  // namespace
}  // namespace brevora

int main() { return brevora::run(brevora::process_arguments()); }
