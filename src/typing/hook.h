// The typing engine's shared state and the low-level keyboard hook.
//
// One process-wide HookState behind one plain mutex: the hook handle, the
// text typed since the last reset, the engine's copy of the configuration,
// the trigger index, the pending match and the enabled flag. Every key takes
// its lock, so it is held only for moments: never across the database, the
// disk, the network or another thread's work (whoever needs the database
// copies the handle out first). Typed text and replacements are wiped,
// never just dropped, so they do not linger in freed memory.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "config.h"
#include "database.h"
#include "result.h"
#include "text.h"
#include "trigger_lookup.h"

namespace brevora {

inline constexpr size_t kTypedBufferCapacity = 256;

// The match that an accept key or a click on the overlay inserts; the
// replacement is plain text (a sensitive one once decrypted).
struct PendingMatch {
  SecretString trigger;
  SecretString replacement;
  // A sensitive row not decrypted yet: opening it reads the database, which
  // is done away from the keyboard hook's thread.
  std::optional<StoredMapping> sealed = std::nullopt;
};

// A control keys are typed into: the foreground window and the control in
// it with the keyboard focus.
struct TypingTarget {
  HWND foreground = nullptr;
  HWND focus = nullptr;
  bool operator==(const TypingTarget&) const = default;
};

struct HookState {
  std::optional<HHOOK> hook;
  std::string typed_buffer;  // ASCII only: the key table admits nothing else
  TypingTarget typed_into;   // where the last key the engine looked at went
  Config config;             // its `enabled` always equals `enabled` below
  TriggerLookup lookup;
  std::optional<PendingMatch> pending_match;
  bool enabled = true;
};

// When the trigger index is first read: at once, or later through
// reload_triggers (until then it is empty, and every key passes unexpanded,
// as it does before a hook exists).
enum class IndexLoad { Now, Later };

// Empty buffer of capacity 256, default configuration, the lookup built from
// `database` (or, with IndexLoad::Later, empty and tied to it), no hook, no
// pending match, enabled.
HookState init_hook_state(DatabaseHandle database, IndexLoad load = IndexLoad::Now);
// The same on the process-wide database.
HookState init_hook_state();

// Overwrites the buffer's whole storage with zeros and empties it; every
// reset of the typed text goes through this.
void wipe_typed_buffer(std::string& buffer);

class SharedHookState {
 public:
  using SyncRequest = std::function<void()>;

  // `request_sync` is what a change of the enabled flag asks for.
  SharedHookState(HookState state, SyncRequest request_sync);
  SharedHookState(const SharedHookState&) = delete;
  SharedHookState& operator=(const SharedHookState&) = delete;

  class Guard {
   public:
    Guard(std::unique_lock<std::mutex> lock, HookState& state) : lock_(std::move(lock)), state_(&state) {}
    HookState* operator->() const { return state_; }
    HookState& operator*() const { return *state_; }

   private:
    std::unique_lock<std::mutex> lock_;
    HookState* state_;
  };

  Guard lock();
  // For the main loop, which never waits for the typing engine.
  std::optional<Guard> try_lock();

  // ---- The switches ----
  //
  // The enabled flag and the `enabled` of the configuration copy are one
  // switch: they change only through set_enabled and toggle_enabled, which
  // keep them equal. A switch that is saved is stored first, with no lock
  // held that the keyboard hook takes (every key takes the state's lock, and
  // the database may wait seconds for another program), and changes in
  // memory under a short lock after. One change of the switches at a time.

  enum class SwitchSave {
    No,          // memory only: what is stored is already right, or is being replaced
    Required,    // stored first; left as it was when it cannot be stored
    BestEffort,  // stored first; changed in memory even when that failed
  };
  struct SwitchChange {
    bool was = false;
    bool now = false;
    Status saved;  // the failed save, if any
    bool changed() const { return was != now; }
  };

  // Sets the switch. With `loaded`, a configuration just read or reset,
  // that replaces the whole copy first (its other switch included).
  SwitchChange set_enabled(bool enabled, SwitchSave save = SwitchSave::No,
                           std::optional<Config> loaded = std::nullopt);
  // Flips the enabled flag once the flipped configuration is stored, and has
  // a sync requested on another thread (the session check behind it may wait
  // on the network, and this runs on the tray's thread). A save that fails
  // is reported and changes nothing. Returns the state the flag is in.
  bool toggle_enabled();
  // Flips the configuration's show_popup once that is stored; unchanged
  // (and the error given) when it cannot be.
  SwitchChange toggle_show_popup();

  void clear_typed_buffer();
  void clear_pending_match();
  // The focus is seen to have moved, maybe a while ago: the typed buffer and
  // the pending match go unless they belong to `now`, the control the keys
  // go into now (typed there since). Whether a pending match went.
  bool forget_text_typed_elsewhere(const TypingTarget& now);
  // Rebuilds the trigger index from the database; the pending match stays.
  void reload_triggers();

 private:
  // What is stored for `config`, through the lookup's database.
  Status store_config(const Config& config);
  SwitchChange change_enabled(bool enabled, SwitchSave save, std::optional<Config> loaded);

  std::mutex mutex_;
  std::mutex reload_mutex_;  // taken before mutex_, never while holding it
  // Held across the save of a switch; taken before mutex_, never by the hook.
  std::mutex switch_mutex_;
  HookState state_;
  SyncRequest request_sync_;
};

// The process-wide state, created on first use from the process-wide database.
// A change of its enabled flag asks for what set_enabled_sync_request names.
SharedHookState& get_hook_state();
// Has the process-wide state made with an empty index, for its owner to fill
// with reload_triggers away from the threads that must not wait for a large
// table. Only a call before the state's first use changes anything.
void defer_first_trigger_index();
// The sync a change of the process-wide enabled flag asks for; the program
// sets it at start-up to the background sync request. Unset, none is asked.
void set_enabled_sync_request(SharedHookState::SyncRequest request);

bool toggle_enabled();
void clear_typed_buffer();
void clear_pending_match();
void reload_triggers();

// The WH_KEYBOARD_LL procedure, installed on the keyboard hook's thread.
// Every event goes to the typing engine (key_handler.h) and is passed on,
// except keys held back while a replacement is typed, which the engine
// re-sends after it.
LRESULT CALLBACK keyboard_hook_proc(int code, WPARAM message, LPARAM data);

// ---- The keyboard hook's thread ----------------------------------------------------
//
// Windows calls a low-level hook on the thread that installed it, and only
// while that thread takes messages; every key on the desktop waits for the
// call, and a hook that answers too slowly is dropped. So the hook lives on
// a thread of its own that does nothing but take its messages: no tray
// command, window, network wait or long work elsewhere can stand between a
// key and CallNextHookEx. The overlay window belongs to the same thread;
// other threads change it only by posting (see overlay.h).

// Starts the thread, which creates the overlay window and installs the hook
// (the handle goes into HookState). Returns once both exist, or with the
// error that kept them from existing (the thread has then ended). A second
// call while the thread runs does nothing.
Status start_keyboard_hook_thread();
// Removes the hook, destroys the overlay window and ends the thread; the
// error of UnhookWindowsHookEx, if any. Nothing to do once stopped.
Status stop_keyboard_hook_thread();

}  // namespace brevora
