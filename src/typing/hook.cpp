#include "hook.h"

#include <atomic>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "console.h"
#include "installed.h"
#include "key_handler.h"
#include "logging.h"
#include "overlay.h"
#include "password_detection.h"
#include "toast_queue.h"
#include "win32.h"

namespace brevora {

void wipe_typed_buffer(std::string& buffer) { secure_clear(buffer); }

HookState init_hook_state(DatabaseHandle database, IndexLoad load) {
  HookState state;
  state.typed_buffer.reserve(kTypedBufferCapacity);
  state.config = default_config();
  state.lookup = load == IndexLoad::Now ? TriggerLookup(std::move(database))
                                        : TriggerLookup::empty_of(std::move(database));
  state.enabled = true;
  return state;
}

namespace {

std::atomic<IndexLoad> g_first_index_load{IndexLoad::Now};

}  // namespace

HookState init_hook_state() { return init_hook_state(get_database(), g_first_index_load.load()); }

void defer_first_trigger_index() { g_first_index_load.store(IndexLoad::Later); }

SharedHookState::SharedHookState(HookState state, SyncRequest request_sync)
    : state_(std::move(state)), request_sync_(std::move(request_sync)) {}

SharedHookState::Guard SharedHookState::lock() { return Guard(std::unique_lock(mutex_), state_); }

std::optional<SharedHookState::Guard> SharedHookState::try_lock() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return Guard(std::move(lock), state_);
}

Status SharedHookState::store_config(const Config& config) {
  const DatabaseHandle database = lock()->lookup.database();
  if (!database) return save_config(config);
  auto db = database.lock();
  return save_config(*db, config);
}

SharedHookState::SwitchChange SharedHookState::change_enabled(bool enabled, SwitchSave save,
                                                              std::optional<Config> loaded) {
  Config wanted = loaded ? std::move(*loaded) : lock()->config;
  wanted.enabled = enabled;
  // The engine reads its triggers from the index: a copy of every trigger in
  // its configuration would only take memory, and be copied at each switch.
  if (loaded) {
    for (Mapping& mapping : wanted.mappings) secure_clear(mapping.replacement);
    wanted.mappings.clear();
    wanted.mappings.shrink_to_fit();
  }
  SwitchChange change;
  if (save != SwitchSave::No) change.saved = store_config(wanted);
  Guard state = lock();
  change.was = state->enabled;
  change.now = state->enabled;
  if (!change.saved && save == SwitchSave::Required) return change;
  // Only this switch (or the whole copy, when one was loaded): the other one
  // may have been read before it last changed.
  if (loaded)
    state->config = std::move(wanted);
  else
    state->config.enabled = enabled;
  state->enabled = enabled;
  change.now = enabled;
  return change;
}

SharedHookState::SwitchChange SharedHookState::set_enabled(bool enabled, SwitchSave save,
                                                           std::optional<Config> loaded) {
  std::lock_guard switching(switch_mutex_);
  return change_enabled(enabled, save, std::move(loaded));
}

bool SharedHookState::toggle_enabled() {
  SwitchChange change;
  {
    std::lock_guard switching(switch_mutex_);
    const bool enabled = lock()->enabled;
    change = change_enabled(!enabled, SwitchSave::Required, std::nullopt);
  }
  if (!change.saved) {
    // A switch that flips only in memory comes back on the next start: it
    // stays as stored, and the user is told.
    write_stderr_line("Warning: Failed to save config after toggling enabled state: " +
                      change.saved.error().full_message());
    show_toast(std::string("Enabled was not saved (") + change.saved.error().full_message() + "); it stays " +
                   (change.now ? "on." : "off."),
               true);
    return change.now;
  }
  if (request_sync_) {
    try {
      std::thread(request_sync_).detach();
    } catch (const std::system_error&) {
      // Without a thread there is no sync this time; the next request makes one.
    }
  }
  return change.now;
}

SharedHookState::SwitchChange SharedHookState::toggle_show_popup() {
  std::lock_guard switching(switch_mutex_);
  Config wanted = lock()->config;
  wanted.show_popup = !wanted.show_popup;
  SwitchChange change;
  change.saved = store_config(wanted);
  Guard state = lock();
  change.was = state->config.show_popup;
  if (change.saved) state->config.show_popup = wanted.show_popup;
  change.now = state->config.show_popup;
  return change;
}

void SharedHookState::clear_typed_buffer() {
  Guard state = lock();
  wipe_typed_buffer(state->typed_buffer);
}

void SharedHookState::clear_pending_match() {
  Guard state = lock();
  state->pending_match.reset();
}

bool SharedHookState::forget_text_typed_elsewhere(const TypingTarget& now) {
  Guard state = lock();
  if (state->typed_into == now) return false;
  wipe_typed_buffer(state->typed_buffer);
  return std::exchange(state->pending_match, std::nullopt).has_value();
}

void SharedHookState::reload_triggers() {
  // Read and indexed outside the hook state's lock: every key waits for that
  // lock, and a large table takes long to index. One reload at a time, so an
  // older reading never replaces a newer one.
  std::lock_guard reloading(reload_mutex_);
  DatabaseHandle database = lock()->lookup.database();
  if (!database) return;
  auto fresh = TriggerLookup::load(std::move(database));
  if (!fresh) {
    write_stderr_line(fresh.error().full_message());
    return;
  }
  // The old index is freed after the lock is let go: with many triggers that
  // takes a while too.
  TriggerLookup old = std::exchange(lock()->lookup, std::move(*fresh));
}

namespace {

Installed<SharedHookState::SyncRequest> g_enabled_sync_request;

void request_sync_for_enabled_change() {
  if (auto request = g_enabled_sync_request.get()) request();
}

}  // namespace

void set_enabled_sync_request(SharedHookState::SyncRequest request) {
  g_enabled_sync_request.install(std::move(request));
}

SharedHookState& get_hook_state() {
  // Never destroyed: the hook and detached threads may still reach it while
  // the process exits.
  static SharedHookState* shared = new SharedHookState(init_hook_state(), request_sync_for_enabled_change);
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
  TypingEngine* engine = typing_engine();
  if (engine && engine->on_key_event(message, *key) == TypingEngine::Verdict::Swallow) return 1;
  return CallNextHookEx(nullptr, code, message, data);
}

// ---- The keyboard hook's thread ----------------------------------------------------

namespace {

// Posted to the hook's thread: remove the hook and end.
constexpr UINT kStopHookThreadMessage = WM_APP + 0x0B1;

// The focus went to another control: what was typed before belongs to the
// old one, so no trigger can be matched across the two. Called here, on the
// hook's thread, where the keys are seen, so it is never late for the next one.
void forget_typed_text() {
  SharedHookState& shared = get_hook_state();
  shared.clear_typed_buffer();
  shared.clear_pending_match();
  hide_overlay();
}

struct HookThread {
  std::mutex mutex;  // one start or stop at a time
  std::thread thread;
  DWORD thread_id = 0;
  Status stopped;  // what the thread's last act reported
};

HookThread& hook_thread() {
  // Never destroyed: the thread may still run while the process exits.
  static HookThread* thread = new HookThread();
  return *thread;
}

Status install_keyboard_hook() {
  HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook_proc, nullptr, 0);
  if (!hook) return last_error("Failed to install keyboard hook");
  get_hook_state().lock()->hook = hook;
  return success();
}

Status remove_keyboard_hook() {
  std::optional<HHOOK> hook = std::exchange(get_hook_state().lock()->hook, std::nullopt);
  if (hook && !UnhookWindowsHookEx(*hook)) return last_error("Failed to uninstall keyboard hook");
  return success();
}

// Takes this thread's messages (the hook's calls and the overlay's) until
// told to stop. A WM_QUIT meant for the main loop ends nothing here.
void pump_until_stopped() {
  MSG message;
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == -1) return;
    if (got == 0) continue;
    if (message.hwnd == nullptr && message.message == kStopHookThreadMessage) return;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void run_hook_thread(std::promise<Status> started) {
  HookThread& self = hook_thread();
  MSG message;
  // The queue must exist before the stop request can be posted to it.
  PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  self.thread_id = GetCurrentThreadId();

  if (auto overlay = create_overlay_window(GetModuleHandleW(nullptr)); !overlay) {
    started.set_value(std::move(overlay));
    return;
  }
  log_debug("[STARTUP] Overlay window created");
  if (auto hook = install_keyboard_hook(); !hook) {
    destroy_overlay_window();
    started.set_value(std::move(hook));
    return;
  }
  log_debug("[STARTUP] Keyboard hook installed");
  // An out-of-context WinEvent hook is called on the thread that set it,
  // through its messages: this one, beside the keyboard hook.
  if (auto watch = install_focus_change_watch(forget_typed_text); !watch)
    write_stderr_line("[WARN] " + watch.error().full_message());
  started.set_value(success());

  pump_until_stopped();
  remove_focus_change_watch();
  self.stopped = remove_keyboard_hook();
  destroy_overlay_window();
}

}  // namespace

Status start_keyboard_hook_thread() {
  HookThread& self = hook_thread();
  std::lock_guard lock(self.mutex);
  if (self.thread.joinable()) return success();
  std::promise<Status> started;
  std::future<Status> ready = started.get_future();
  try {
    self.thread = std::thread(run_hook_thread, std::move(started));
  } catch (const std::system_error& e) {
    return Error(std::string("Failed to start the keyboard hook thread: ") + e.what());
  }
  Status status = ready.get();
  if (!status) self.thread.join();
  return status;
}

Status stop_keyboard_hook_thread() {
  HookThread& self = hook_thread();
  std::lock_guard lock(self.mutex);
  if (!self.thread.joinable()) return success();
  // Posting fails only while the thread's queue is full; it drains fast.
  bool posted = false;
  for (int attempt = 0; attempt < 100 && !posted; ++attempt) {
    posted = PostThreadMessageW(self.thread_id, kStopHookThreadMessage, 0, 0) != FALSE;
    if (!posted) Sleep(10);
  }
  if (!posted) return last_error("Failed to stop the keyboard hook thread");
  self.thread.join();
  return std::exchange(self.stopped, success());
}

}  // namespace brevora
