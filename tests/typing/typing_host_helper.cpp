// The typing engine on its own, as the program runs it: the triggers in the
// profile's config.db, the overlay window, the low-level keyboard hook on
// this thread and its message loop. Until told to stop (the process is
// ended) it keeps writing a state file for the test to read.
//
// Arguments:
//   --state FILE          where to write {"held", "sends", "overlay_visible",
//                         "overlay_rect", "preview", "buffer"} (texts in hex)
//   --trigger T HEX       a plain trigger (replacement as UTF-8 in hex)
//   --sensitive T HEX     a sensitive trigger, sealed for the user of --signed-in
//   --signed-in UID       stores a sign-in record for that user first
//   --no-popup            the preview is switched off
// Prints "READY" once the hook is installed.
#include <windows.h>

#include <string>
#include <vector>

#include "auth_token.h"
#include "config.h"
#include "console.h"
#include "database.h"
#include "hook.h"
#include "key_handler.h"
#include "mappings.h"
#include "overlay.h"
#include "runtime.h"
#include "state_file.h"
#include "text.h"
#include "typing_services.h"
#include "win32.h"

namespace {

using namespace brevora;

std::wstring g_state_path;

std::string from_hex_text(const std::string& hex) {
  auto bytes = from_hex(hex);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

void write_state() {
  const KeyOrderStats stats = key_order_stats();
  std::string buffer;
  if (auto state = get_hook_state().try_lock()) buffer = (*state)->typed_buffer;
  bool visible = false;
  RECT rect{};
  if (std::optional<HWND> window = overlay_window()) {
    visible = IsWindowVisible(*window) != FALSE;
    GetWindowRect(*window, &rect);
  }
  const std::string json = "{\"held\": " + std::to_string(stats.held_keys) +
                           ", \"sends\": " + std::to_string(stats.sends) +
                           ", \"overlay_visible\": " + (visible ? "true" : "false") + ", \"overlay_rect\": [" +
                           std::to_string(rect.left) + ", " + std::to_string(rect.top) + ", " +
                           std::to_string(rect.right) + ", " + std::to_string(rect.bottom) + "], \"preview\": \"" +
                           hex_of(overlay_preview_text()) + "\", \"buffer\": \"" + hex_of(buffer) + "\"}\n";
  replace_state_file(g_state_path, json);
}

void CALLBACK on_state_timer(HWND, UINT, UINT_PTR, DWORD) { write_state(); }

int fail(const std::string& message) {
  write_stderr_line("Error: " + message);
  return 1;
}

}  // namespace

int main() {
  install_typing_services();
  const std::vector<std::string> arguments = process_arguments();
  std::vector<Mapping> plain;
  std::vector<Mapping> sensitive;
  std::string uid;
  bool popup = true;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--state" && i + 1 < arguments.size()) {
      g_state_path = to_wide(arguments[++i]);
    } else if ((a == "--trigger" || a == "--sensitive") && i + 2 < arguments.size()) {
      Mapping mapping{arguments[i + 1], from_hex_text(arguments[i + 2]), a == "--sensitive"};
      (a == "--sensitive" ? sensitive : plain).push_back(std::move(mapping));
      i += 2;
    } else if (a == "--signed-in" && i + 1 < arguments.size()) {
      uid = arguments[++i];
    } else if (a == "--no-popup") {
      popup = false;
    } else {
      return fail("unknown argument " + a);
    }
  }

  serve_messages_while_waiting();
  {
    auto db = get_database().lock();
    if (!uid.empty()) {
      AuthToken token;
      token.id_token = "test-id-token";
      token.refresh_token = "test-refresh-token";
      token.email = "typist@example.com";
      token.uid = uid;
      token.expires_at = 4102444800;  // 2100
      token.created_at = 1700000000;
      if (auto stored = store_auth_token(*db, token); !stored) return fail(stored.error().full_message());
    }
    std::vector<Mapping> all = plain;
    all.insert(all.end(), sensitive.begin(), sensitive.end());
    if (auto imported = import_mapping_skip_existing(*db, all); !imported) return fail(imported.error().full_message());
  }
  {
    auto state = get_hook_state().lock();
    state->config.show_popup = popup;
    rebuild_trigger_lookup(state->lookup);
  }
  if (auto overlay = create_overlay_window(GetModuleHandleW(nullptr)); !overlay)
    return fail(overlay.error().full_message());
  HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook_proc, nullptr, 0);
  if (!hook) return fail("Failed to install keyboard hook");
  get_hook_state().lock()->hook = hook;
  if (!g_state_path.empty()) {
    write_state();
    SetTimer(nullptr, 0, 100, on_state_timer);
  }
  write_stdout_line("READY");

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  UnhookWindowsHookEx(hook);
  return 0;
}
