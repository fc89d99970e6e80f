#include "hook.h"

#include <system_error>
#include <thread>

#include "cloud_sync.h"
#include "console.h"
#include "key_handler.h"
#include "toast.h"

namespace brevora {

void wipe_typed_buffer(std::string& buffer) { secure_clear(buffer); }

HookState init_hook_state(DatabaseHandle database) {
  HookState state;
  state.typed_buffer.reserve(kTypedBufferCapacity);
  state.config = default_config();
  state.lookup = TriggerLookup(std::move(database));
  state.enabled = true;
  return state;
}

HookState init_hook_state() { return init_hook_state(get_database()); }

SharedHookState::SharedHookState(HookState state, SyncRequest request_sync)
    : state_(std::move(state)), request_sync_(std::move(request_sync)) {}

SharedHookState::Guard SharedHookState::lock() { return Guard(std::unique_lock(mutex_), state_); }

std::optional<SharedHookState::Guard> SharedHookState::try_lock() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return Guard(std::move(lock), state_);
}

bool SharedHookState::toggle_enabled() {
  bool enabled;
  {
    Guard state = lock();
    enabled = !state->enabled;
    Config wanted = state->config;
    wanted.enabled = enabled;
    Status saved = [&]() -> Status {
      if (!state->lookup.database()) return save_config(wanted);
      auto db = state->lookup.database().lock();
      return save_config(*db, wanted);
    }();
    if (!saved) {
      // A switch that flips only in memory comes back on the next start: it
      // stays as stored, and the user is told.
      write_stderr_line("Warning: Failed to save config after toggling enabled state: " + saved.error().full_message());
      show_toast(std::string("Enabled was not saved (") + saved.error().full_message() + "); it stays " +
                     (state->enabled ? "on." : "off."),
                 true);
      return state->enabled;
    }
    state->enabled = enabled;
    state->config.enabled = enabled;
  }
  if (request_sync_) {
    try {
      std::thread(request_sync_).detach();
    } catch (const std::system_error&) {
      // Without a thread there is no sync this time; the next request makes one.
    }
  }
  return enabled;
}

void SharedHookState::clear_typed_buffer() {
  Guard state = lock();
  wipe_typed_buffer(state->typed_buffer);
}

void SharedHookState::clear_pending_match() {
  Guard state = lock();
  state->pending_match.reset();
}

void SharedHookState::reload_triggers() {
  Guard state = lock();
  rebuild_trigger_lookup(state->lookup);
}

SharedHookState& get_hook_state() {
  // Never destroyed: the hook and detached threads may still reach it while
  // the process exits.
  static SharedHookState* shared = new SharedHookState(init_hook_state(), request_background_sync);
  return *shared;
}

bool toggle_enabled() { return get_hook_state().toggle_enabled(); }
void clear_typed_buffer() { get_hook_state().clear_typed_buffer(); }
void clear_pending_match() { get_hook_state().clear_pending_match(); }
void reload_triggers() { get_hook_state().reload_triggers(); }

LRESULT CALLBACK keyboard_hook_proc(int code, WPARAM message, LPARAM data) {
  if (code != HC_ACTION) return CallNextHookEx(nullptr, code, message, data);
  const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
  // Keys typed while a replacement goes in are held back and re-sent after it.
  if (hold_key_during_send(message, *key)) return 1;
  if (message == WM_KEYDOWN || message == WM_SYSKEYDOWN) {
    handle_key_down(static_cast<uint16_t>(key->vkCode & 0xFFFF));
    if (take_current_key_held()) return 1;
  }
  return CallNextHookEx(nullptr, code, message, data);
}

}  // namespace brevora
