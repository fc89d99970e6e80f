// Password-field detection and the automation caret, answered by UI
// Automation on a worker thread of its own ("password-detection"), in its
// own single-threaded COM apartment. Automation calls can be slow, so the
// key-down handler asks through a channel and waits a few milliseconds at
// most; late answers still land in the caches, which spare most key-downs
// the question altogether.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "result.h"
#include "uia_interfaces.h"
#include "win32.h"

namespace brevora {

using DetectionClock = std::chrono::steady_clock;

inline constexpr auto kPasswordAnswerWait = std::chrono::milliseconds(10);
inline constexpr auto kCaretAnswerWait = std::chrono::milliseconds(20);
inline constexpr auto kPasswordAnswerFresh = std::chrono::seconds(2);
inline constexpr auto kAutomationCaretFresh = std::chrono::milliseconds(120);

struct ScreenPointF {
  double x = 0;
  double y = 0;
};

// The controls a password question is about: the foreground thread's caret
// window (the cache key) and its focused window. An answer is reused only
// while both are still the same, so moving from a user-name field to a
// password field inside one window is seen at the next key.
struct FocusContext {
  HWND caret = nullptr;
  HWND focus = nullptr;
};

// ---- Focus changes -------------------------------------------------------------------
//
// Browsers, Electron, WPF and UWP forms keep the user name and the password
// in one window, so neither window handle changes when Tab moves between
// them. Every focus change the system reports therefore ends every answer
// learnt about the focused control.

// Watches EVENT_OBJECT_FOCUS (out of context) for the whole desktop. The
// events are delivered through the message queue of the calling thread, so
// it must be the thread that owns the keyboard hook, and it must pump.
// `on_moved`, when given, is called on that thread whenever the focus goes
// to another object than the one it was last seen on (an object that is
// told again that it has the focus is no move), and whenever another window
// comes to the foreground.
using FocusMoved = void (*)();
Status install_focus_change_watch(FocusMoved on_moved = nullptr);
void remove_focus_change_watch();
// How many focus changes have been seen so far.
uint64_t focus_change_count();
// What the watch does for each change; also for changes learnt otherwise.
void note_focus_change();

// A single-use answer slot: one side sends at most once, the other waits
// with a deadline. When the sending side is dropped unsent (the worker has
// gone) the waiter wakes at once.
template <typename T>
class OneShot {
 public:
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool abandoned = false;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
      if (!slot_) return;
      std::lock_guard lock(slot_->mutex);
      if (!slot_->value) slot_->abandoned = true;
      slot_->ready.notify_all();
    }
    // Nobody may be waiting any more; the answer is then simply dropped.
    void send(T value) {
      std::lock_guard lock(slot_->mutex);
      slot_->value = std::move(value);
      slot_->ready.notify_all();
    }

   private:
    std::shared_ptr<Slot> slot_;
  };

  OneShot() : slot_(std::make_shared<Slot>()) {}
  Sender sender() const { return Sender(slot_); }
  // The answer if it came before `deadline`; nothing on time-out or when the
  // sender was dropped without answering.
  std::optional<T> wait_until(DetectionClock::time_point deadline) {
    std::unique_lock lock(slot_->mutex);
    slot_->ready.wait_until(lock, deadline, [&] { return slot_->value.has_value() || slot_->abandoned; });
    return std::move(slot_->value);
  }

 private:
  std::shared_ptr<Slot> slot_;
};

// When an answer was learnt: the focus changes seen by then, and the
// focused-element changes that UI Automation had seen by then.
struct AnswerStamp {
  uint64_t focus_changes = 0;
  uint64_t element_changes = 0;
  bool operator==(const AnswerStamp&) const = default;
};

struct CheckPassword {
  FocusContext context;
  OneShot<bool>::Sender reply;
  AnswerStamp asked;
};
struct CaretPosition {
  OneShot<std::optional<ScreenPointF>>::Sender reply;
};
struct Shutdown {};
using PasswordDetectionRequest = std::variant<CheckPassword, CaretPosition, Shutdown>;

// Unbounded, many senders, one receiver. Once the receiver has closed it,
// sends fail and requests still queued are dropped (their askers wake).
class RequestChannel {
 public:
  Status send(PasswordDetectionRequest request);
  // Blocks; nothing once closed.
  std::optional<PasswordDetectionRequest> receive();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PasswordDetectionRequest> queue_;
  bool closed_ = false;
};

// Answers per caret window. An answer counts only while no focus change has
// been seen since it was asked for, whatever its age.
class PasswordFieldCache {
 public:
  struct Entry {
    DetectionClock::time_point answered_at;
    bool is_password = false;
    HWND focus = nullptr;
    AnswerStamp stamp;
  };
  // What a question asked now is stamped with.
  AnswerStamp current_stamp() const;
  void store(const FocusContext& context, DetectionClock::time_point now, bool is_password, AnswerStamp stamp);
  void store(const FocusContext& context, DetectionClock::time_point now, bool is_password);
  // The answer for `context` no older than `max_age` (any age without one).
  std::optional<bool> lookup(const FocusContext& context, DetectionClock::time_point now,
                             std::optional<DetectionClock::duration> max_age) const;
  // UI Automation saw the focused element change: every answer is void.
  // The new stamp.
  AnswerStamp note_element_change();
  void clear();
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  uint64_t element_changes_ = 0;
  std::unordered_map<HWND, Entry> entries_;
};

class AutomationCaretCache {
 public:
  void store(DetectionClock::time_point now, ScreenPointF point);
  void clear_answer_time();
  std::optional<ScreenPointF> fresh(DetectionClock::time_point now, DetectionClock::duration max_age) const;

 private:
  mutable std::mutex mutex_;
  std::optional<DetectionClock::time_point> answered_at_;
  ScreenPointF point_;
};

// Makes the automation object inside the worker's apartment. The program
// creates CUIAutomation; tests give an object of their own that answers as
// a slow or missing automation service would.
using AutomationFactory = std::function<Result<ComPtr<uia::IUIAutomation>>()>;
using DetectionNow = std::function<DetectionClock::time_point()>;

// Answers from the automation object; run only on the worker thread.
bool element_is_password(uia::IUIAutomationElement& element);
bool focused_element_is_password(uia::IUIAutomation& automation);
std::optional<ScreenPointF> element_caret_point(uia::IUIAutomationElement& element);
std::optional<ScreenPointF> focused_caret_point(uia::IUIAutomation& automation);

class PasswordDetection {
 public:
  explicit PasswordDetection(AutomationFactory factory, DetectionNow now = DetectionClock::now);
  PasswordDetection(const PasswordDetection&) = delete;
  PasswordDetection& operator=(const PasswordDetection&) = delete;

  // Starts the worker once; later calls return at once. A thread that
  // cannot be started ends the process.
  void ensure_started();
  bool started() const;

  // Sends a question and waits for its answer up to `wait` after the send.
  // The error is the failed send (the worker has gone); an empty answer is a
  // time-out.
  Result<std::optional<bool>> ask_password(const FocusContext& context, DetectionClock::duration wait);
  Result<std::optional<std::optional<ScreenPointF>>> ask_caret(DetectionClock::duration wait);

  // Tells a started worker to stop, and empties both caches. Nobody waits
  // for the thread to end.
  void shutdown();

  PasswordFieldCache& field_cache() { return field_cache_; }
  AutomationCaretCache& caret_cache() { return caret_cache_; }
  DetectionClock::time_point now() const { return now_(); }

 private:
  void run_worker(std::shared_ptr<RequestChannel> channel);
  // The focused element now, after noting whether it is another one than
  // at the last question; null when there is none.
  ComPtr<uia::IUIAutomationElement> focused_element(uia::IUIAutomation& automation, HRESULT& result);
  void answer(uia::IUIAutomation& automation, CheckPassword& check);
  void answer(uia::IUIAutomation& automation, CaretPosition& caret);

  // Worker only: the element of the last question.
  ComPtr<uia::IUIAutomationElement> last_element_;

  AutomationFactory factory_;
  DetectionNow now_;
  std::once_flag start_once_;
  mutable std::mutex channel_mutex_;
  std::shared_ptr<RequestChannel> channel_;
  PasswordFieldCache field_cache_;
  AutomationCaretCache caret_cache_;
};

// The process-wide detector, built on CUIAutomation.
PasswordDetection& password_detection();
void ensure_password_detection();
void shutdown_password_detection();

// The password question as the key-down handler puts it: a fresh cached
// answer decides; otherwise the worker is asked and awaited up to 10 ms; on
// time-out a cached answer of any age decides; without one, and when the
// worker cannot be reached, the field is not a password field.
bool ask_is_password_field(PasswordDetection& detection, const FocusContext& context);

}  // namespace brevora
