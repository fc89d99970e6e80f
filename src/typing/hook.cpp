#include "hook.h"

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
  lock()->lookup = std::move(*fresh);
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
  if (auto watch = install_focus_change_watch(); !watch) write_stderr_line("[WARN] " + watch.error().full_message());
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
