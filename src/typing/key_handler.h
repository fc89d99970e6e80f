// The typing engine's reaction to keyboard events, and the order of keys
// while a replacement is being typed.
//
// For every key-down the hook hands over, in this order: nothing while the
// engine is disabled; in a password field the typed text is wiped and
// nothing else happens; Ctrl, Alt or Win empty the buffer; Backspace edits
// it; Escape drops the pending match; Tab, Enter or Space insert a pending
// match the buffer still ends with; other keys become characters through a
// fixed US layout and, after letters and digits, the buffer is looked up and
// a match is previewed in the overlay near the caret. A sensitive match is
// pending at once but decrypted by the sender thread, which may wait for the
// database; the hook never does.
//
// Replacements are typed by one sender thread, one at a time, in the order
// they were asked for. The keys the user types meanwhile would otherwise be
// delivered between the injected events and end up inside the replacement,
// so they are held back and re-sent, in the order they were typed, once the
// replacement has gone through. The accept key itself is the first of them,
// so it reaches the application right after the replacement.
//
// A replacement goes only where its trigger was typed: it remembers the
// foreground window and the focused control of the key that accepted it,
// and before the Backspaces, before the text and between its pieces the
// sender makes sure both are still the same and neither is a password
// field. When they are not, nothing more is typed, the held keys are re-sent
// (to where the user now types) and a toast says why. Escape typed during a
// send stops it the same way; the Escape itself reaches no application.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "hook.h"
#include "password_detection.h"
#include "text.h"
#include "typing_input.h"

namespace brevora {

inline constexpr size_t kTypedBufferLimit = 200;
inline constexpr size_t kTypedBufferKeep = 150;

// Held keys are re-sent at the latest this long after the hook last saw
// one of the injected events come back (or they were handed to the
// system), even when some of them never come back.
inline constexpr auto kHeldKeysGiveUp = std::chrono::milliseconds(1000);
// How long the sender waits for the program to show that it has taken what
// it was sent: the first time in a send, and once it has shown it.
inline constexpr auto kInputTakenLimit = std::chrono::milliseconds(1000);
inline constexpr auto kInputTakenSlowLimit = std::chrono::milliseconds(10000);

// The character a key gives on a US layout (Shift matters for letters and
// the OEM keys only; Caps Lock never), or nothing.
std::optional<char> vk_to_char(uint16_t virtual_key, bool shift);
// Whether a key-down that adds `c` to the buffer looks the buffer up: after
// a letter or a digit it does, after punctuation never.
bool looks_up_after(char c);

struct KeyOrderStats {
  uint64_t held_keys = 0;  // user key events held back during sends, in total
  uint64_t sends = 0;      // replacements typed
  uint64_t give_ups = 0;   // times held keys were re-sent without all injected events seen
  uint64_t stopped = 0;    // sends stopped by Escape or a focus that moved
  // Sends whose own events stopped coming back to the hook, so that the
  // rest of them went without waiting for the hook to pass them on.
  uint64_t passes_given_up = 0;
};

// The toast for a send that the focus moved away from.
std::string focus_moved_message(std::string_view trigger);

class TypingEngine {
 public:
  struct Options {
    std::chrono::milliseconds give_up = kHeldKeysGiveUp;
  };

  // `detection` may be null (no password or caret questions). The engine
  // starts its sender thread on the first replacement.
  TypingEngine(SharedHookState& shared, TypingInput& input, PasswordDetection* detection, Options options);
  TypingEngine(SharedHookState& shared, TypingInput& input, PasswordDetection* detection)
      : TypingEngine(shared, input, detection, Options{}) {}
  // Waits for the sender thread to finish what is queued.
  ~TypingEngine();
  TypingEngine(const TypingEngine&) = delete;
  TypingEngine& operator=(const TypingEngine&) = delete;

  enum class Verdict { Pass, Swallow };
  // Every keyboard event the hook sees. Swallow: the event is held back
  // (it is re-sent later) and must not reach the application now.
  Verdict on_key_event(WPARAM message, const KBDLLHOOKSTRUCT& key);

  // Queues a replacement as an accept would, without an accept key: the
  // overlay click. It is meant for the control that has the focus now. The
  // typed buffer is wiped once it is typed.
  void insert(std::string trigger, std::string replacement, std::function<void()> after_send = {});
  // The overlay's close box: the pending match is dropped.
  void dismiss_pending_match();

  KeyOrderStats stats();
  // Nothing queued, being typed or opened, held or in flight.
  bool idle();

 private:
  struct SendJob {
    std::string trigger;
    SecretString replacement;  // wiped wherever it moves from
    std::function<void()> after_send;
    TypingTarget target;  // the control it is meant for
    std::optional<StoredMapping> sealed;  // a sensitive row accepted before it was opened
  };
  // A sensitive match to decrypt and preview, with the facts of its key.
  struct Opening {
    StoredMapping mapping;
    FocusFacts facts;
  };
  struct Outcome;
  enum class StopCause { None, Escape, FocusMoved };

  bool busy_locked() const;
  // Whether the key accepted a match; `as_record` re-sends it after the
  // replacement then.
  bool handle_key_down(uint16_t virtual_key, const KeyboardModifiers& seen_down, const INPUT& as_record);
  Outcome decide(uint16_t virtual_key, const KeyboardModifiers& modifiers, const FocusFacts& facts);
  bool in_password_field(const FocusFacts& facts);
  void preview(std::string_view trigger, const std::string& replacement, bool is_sensitive, const FocusFacts& facts);
  std::optional<POINT> find_caret_point(size_t trigger_length, const FocusFacts& facts);
  std::optional<POINT> usable_point(POINT point, size_t trigger_length, HWND foreground);
  void enqueue(SendJob job, std::optional<INPUT> accept_key);
  void queue_opening(Opening opening);
  void open_and_preview(Opening& opening);
  void start_sender(std::unique_lock<std::mutex>& lock);

  // Until stopped; `until_done` (no thread could be started): until
  // nothing is left to do.
  void run_sender(bool until_done);
  void type_job(SendJob& job, std::unique_lock<std::mutex>& lock);
  // The sender's gate: whether the job may go on into `target`.
  bool may_go_on(const TypingTarget& target);
  // A user's Escape while a send is on (or queued) stops it; whether the
  // event is to be swallowed (its key-up too).
  bool escape_stops_send(bool down);
  void replay_held(std::unique_lock<std::mutex>& lock);
  // Until the hook has seen everything sent, or nothing more of it for the
  // give-up time.
  void wait_until_seen(std::unique_lock<std::mutex>& lock);
  // Until the hook has passed on the replacement sent so far, but for what
  // already failed once to come back in this send.
  void wait_until_passed_on(std::unique_lock<std::mutex>& lock);

  SharedHookState& shared_;
  TypingInput& input_;
  PasswordDetection* detection_;
  Options options_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SendJob> queue_;
  // Sensitive matches to open; keys are not held for them.
  std::deque<Opening> openings_;
  bool opening_ = false;
  bool typing_ = false;                // the sender is typing a replacement
  int64_t replacement_in_flight_ = 0;  // its injected events the hook has not seen yet
  int64_t unseen_ = 0;                 // of those, how many the sender no longer waits for
  bool passes_lost_ = false;           // in this send, its events stopped coming back
  StopCause stop_ = StopCause::None;   // why the send being typed is to stop
  bool swallow_escape_up_ = false;     // the Escape that stopped a send is still down
  // The sender's own: whether the program has shown, in this send, when it
  // has taken its input.
  enum class TakenShown { NotYet, Yes, Never };
  TakenShown taken_shown_ = TakenShown::NotYet;
  int64_t replay_in_flight_ = 0;       // re-sent held keys the hook has not seen yet
  std::deque<INPUT> returned_;         // re-sent keys held again behind a new replacement
  std::deque<INPUT> held_;             // keys the user typed during a send
  // The last input handed to the system, or the last of it the hook saw.
  std::chrono::steady_clock::time_point last_progress_;
  bool stopping_ = false;
  KeyboardModifiers seen_down_;  // modifier keys the hook has seen go down and not up
  KeyOrderStats stats_;
  std::thread sender_;
};

// The program's engine, made from the process-wide hook state, the system's
// input and password detection by whoever composes the program, and
// installed before the keyboard hook starts, with the overlay's click
// actions. It is never destroyed: the hook may still run while the process
// exits. Until one is installed the hook passes every key on and nothing is
// inserted.
void install_typing_engine(TypingEngine& engine);
TypingEngine* typing_engine();
KeyOrderStats key_order_stats();

}  // namespace brevora
