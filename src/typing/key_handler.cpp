#include "key_handler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "console.h"
#include "installed.h"
#include "logging.h"
#include "mappings.h"
#include "overlay.h"
#include "rtf_parser.h"
#include "sensitive_mask.h"
#include "toast_queue.h"
#include "win32.h"

namespace brevora {

namespace {

// Erasing moves the kept bytes to the front over the dropped ones; what
// stays behind the new end is a copy of kept text.
void trim_typed_buffer(std::string& buffer) {
  if (buffer.size() > kTypedBufferLimit) buffer.erase(0, buffer.size() - kTypedBufferKeep);
}

void remove_last_character(std::string& buffer) {
  if (buffer.empty()) return;
  buffer.back() = '\0';
  buffer.pop_back();
}

int32_t to_screen_coordinate(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(rounded);
}

// Takes the pending match out; whether there was one.
bool drop_pending_match(HookState& state) {
  const bool had = state.pending_match.has_value();
  state.pending_match.reset();
  return had;
}

bool is_key_message(WPARAM message) {
  return message == WM_KEYDOWN || message == WM_KEYUP || message == WM_SYSKEYDOWN || message == WM_SYSKEYUP;
}

// Follows a modifier key's down and up events (left, right and either).
void note_modifier(KeyboardModifiers& seen_down, DWORD vk, bool down) {
  switch (vk) {
    case VK_SHIFT:
    case VK_LSHIFT:
    case VK_RSHIFT:
      seen_down.shift = down;
      break;
    case VK_CONTROL:
    case VK_LCONTROL:
    case VK_RCONTROL:
      seen_down.control = down;
      break;
    case VK_MENU:
    case VK_LMENU:
    case VK_RMENU:
      seen_down.alt = down;
      break;
    case VK_LWIN:
      seen_down.left_win = down;
      break;
    case VK_RWIN:
      seen_down.right_win = down;
      break;
    default:
      break;
  }
}

// The event as the record that re-sends it.
INPUT record_of(WPARAM message, const KBDLLHOOKSTRUCT& key) {
  const bool up = message == WM_KEYUP || message == WM_SYSKEYUP;
  return key_input(static_cast<WORD>(key.vkCode), static_cast<WORD>(key.scanCode),
                   ((key.flags & LLKHF_EXTENDED) ? KEYEVENTF_EXTENDEDKEY : 0) | (up ? KEYEVENTF_KEYUP : 0));
}

struct FoundMatch {
  std::string trigger;
  SecretString replacement;  // a short text moved from leaves a copy behind: this one wipes it
  bool is_sensitive = false;
  std::optional<StoredMapping> sealed;  // a sensitive row, to be opened first
};

// The decrypted replacement of a sensitive row, or nothing (said on the
// error stream): the trigger then stays as typed.
std::optional<SecretString> open_sealed(const DatabaseHandle& database, const StoredMapping& mapping) {
  if (!database) {
    write_stderr_line("Failed to decrypt sensitive mapping: no database");
    return std::nullopt;
  }
  auto db = database.lock();
  Result<std::string> text = get_replacement_text(*db, mapping);
  if (!text) {
    write_stderr_line("Failed to decrypt sensitive mapping: " + text.error().full_message());
    return std::nullopt;
  }
  SecretString opened(std::move(*text));
  secure_clear(*text);
  return opened;
}

void report_caret_send_failure(const Error& error) {
  static std::once_flag reported;
  std::call_once(reported, [&] {
    write_stderr_line("[password_detection] Failed to send caret request: " + error.full_message());
  });
}

}  // namespace

std::string focus_moved_message(std::string_view trigger) {
  return "The replacement for '" + std::string(trigger) + "' was stopped because the focus moved.";
}

std::optional<char> vk_to_char(uint16_t vk, bool shift) {
  if (vk >= 0x41 && vk <= 0x5A) return static_cast<char>(shift ? vk : vk + 32);
  if (vk >= 0x30 && vk <= 0x39) return static_cast<char>(vk);
  if (vk >= 0x60 && vk <= 0x69) return static_cast<char>('0' + (vk - 0x60));
  switch (vk) {
    case 0x6A:
      return '*';
    case 0x6B:
      return '+';
    case 0x6D:
      return '-';
    case 0x6E:
      return '.';
    case 0x6F:
      return '/';
    case 0x09:
      return '\t';
    case 0x0D:
      return '\n';
    case 0x20:
      return ' ';
    case 0xBA:
      return shift ? ':' : ';';
    case 0xBB:
      return shift ? '+' : '=';
    case 0xBC:
      return shift ? '<' : ',';
    case 0xBD:
      return shift ? '_' : '-';
    case 0xBE:
      return shift ? '>' : '.';
    case 0xBF:
      return shift ? '?' : '/';
    case 0xDB:
      return shift ? '{' : '[';
    case 0xDC:
      return shift ? '|' : '\\';
    case 0xDD:
      return shift ? '}' : ']';
    case 0xDE:
      return shift ? '"' : '\'';
    default:
      return std::nullopt;
  }
}

bool looks_up_after(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

TypingEngine::TypingEngine(SharedHookState& shared, TypingInput& input, PasswordDetection* detection, Options options)
    : shared_(shared), input_(input), detection_(detection), options_(options) {}

TypingEngine::~TypingEngine() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (sender_.joinable()) sender_.join();
}

// ---- One keyboard event --------------------------------------------------------------

bool TypingEngine::busy_locked() const {
  return typing_ || !queue_.empty() || replacement_in_flight_ > 0 || replay_in_flight_ > 0 || !returned_.empty() ||
         !held_.empty();
}

TypingEngine::Verdict TypingEngine::on_key_event(WPARAM message, const KBDLLHOOKSTRUCT& key) {
  if (!is_key_message(message)) return Verdict::Pass;
  const bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
  KeyboardModifiers seen_down;
  {
    std::lock_guard lock(mutex_);
    // In the order the system delivers them, whoever sent them.
    note_modifier(seen_down_, key.vkCode, down);
    seen_down = seen_down_;
    const bool injected = (key.flags & LLKHF_INJECTED) != 0;
    if (injected && replacement_in_flight_ > 0) {
      // Our own replacement: counted and passed on, nothing more.
      last_progress_ = std::chrono::steady_clock::now();
      if (--replacement_in_flight_ <= unseen_) changed_.notify_all();
      return Verdict::Pass;
    }
    if (key.vkCode == VK_ESCAPE && escape_stops_send(down)) return Verdict::Swallow;
    const bool replayed = injected && replay_in_flight_ > 0;
    if (replayed) {
      last_progress_ = std::chrono::steady_clock::now();
      if (--replay_in_flight_ == 0) changed_.notify_all();
      // A key re-sent in its place, but a re-sent accept key has queued
      // another replacement since: it waits behind that one, in order.
      if (typing_ || !queue_.empty()) {
        returned_.push_back(record_of(message, key));
        return Verdict::Swallow;
      }
    } else if (busy_locked()) {
      held_.push_back(record_of(message, key));
      ++stats_.held_keys;
      changed_.notify_all();
      return Verdict::Swallow;
    }
  }
  if (!down) return Verdict::Pass;
  // An accept key is held as the first key after its replacement.
  const bool accepted = handle_key_down(static_cast<uint16_t>(key.vkCode & 0xFFFF), seen_down, record_of(message, key));
  return accepted ? Verdict::Swallow : Verdict::Pass;
}

// ---- Key-down decisions --------------------------------------------------------------

struct TypingEngine::Outcome {
  bool hide = false;
  std::optional<FoundMatch> accept;
  std::optional<FoundMatch> preview;
  std::optional<StoredMapping> open;  // a sensitive match to decrypt, then preview
};

bool TypingEngine::in_password_field(const FocusFacts& facts) {
  if (facts.foreground_is_password) return true;
  if (!facts.has_thread_info) return false;
  if (facts.control_is_password) return true;
  if (!detection_) return false;
  return ask_is_password_field(*detection_, FocusContext{facts.caret, facts.focus});
}

TypingEngine::Outcome TypingEngine::decide(uint16_t vk, const KeyboardModifiers& modifiers, const FocusFacts& facts) {
  Outcome outcome;
  const bool password = in_password_field(facts);
  auto state = shared_.lock();
  if (!state->enabled) return outcome;

  // A trigger is matched only from keys typed into one control: the first
  // key into another starts afresh, whatever the focus events said or when.
  if (const TypingTarget into{facts.foreground, facts.focus}; into != state->typed_into) {
    state->typed_into = into;
    wipe_typed_buffer(state->typed_buffer);
    outcome.hide = drop_pending_match(*state);
  }

  if (password) {
    wipe_typed_buffer(state->typed_buffer);
    outcome.hide |= drop_pending_match(*state);
    return outcome;
  }
  if (modifiers.chord()) {
    wipe_typed_buffer(state->typed_buffer);
    outcome.hide |= drop_pending_match(*state);
    return outcome;
  }
  if (vk == VK_BACK) {
    outcome.hide |= drop_pending_match(*state);
    remove_last_character(state->typed_buffer);
    return outcome;
  }
  if (vk == VK_ESCAPE) {
    outcome.hide |= drop_pending_match(*state);
    return outcome;
  }

  const std::optional<char> c = vk_to_char(vk, modifiers.shift);
  if (c == '\t' || c == '\n' || c == ' ') {
    std::optional<PendingMatch> pending = std::move(state->pending_match);
    state->pending_match.reset();
    const bool accepted = pending && std::string_view(state->typed_buffer).ends_with(pending->trigger.str());
    wipe_typed_buffer(state->typed_buffer);
    if (accepted)
      outcome.accept =
          FoundMatch{std::move(pending->trigger.str()), std::move(pending->replacement), false, std::move(pending->sealed)};
    return outcome;
  }
  if (!c) return outcome;

  outcome.hide |= drop_pending_match(*state);
  state->typed_buffer.push_back(*c);
  trim_typed_buffer(state->typed_buffer);
  if (!looks_up_after(*c)) return outcome;

  // A view into the index: what outlives the lock is copied out here.
  const TriggerMatch mapping = state->lookup.find(state->typed_buffer);
  if (!mapping) return outcome;
  const std::string_view trigger = mapping->trigger;
  if (mapping->is_sensitive) {
    // Pending at once, so the accept key finds it; opened by the sender,
    // since the database may wait for the disk or another program.
    state->pending_match = PendingMatch{SecretString(std::string(trigger)), SecretString(), mapping.to_mapping()};
    outcome.open = mapping.to_mapping();
    return outcome;
  }
  if (!mapping->plaintext) return outcome;
  const std::string_view replacement = *mapping->plaintext;
  state->pending_match =
      PendingMatch{SecretString(std::string(trigger)), SecretString(std::string(replacement)), std::nullopt};
  outcome.preview = FoundMatch{std::string(trigger), SecretString(std::string(replacement)), false, std::nullopt};
  return outcome;
}

bool TypingEngine::handle_key_down(uint16_t vk, const KeyboardModifiers& seen_down, const INPUT& as_record) {
  {
    // A disabled engine asks the system nothing.
    auto state = shared_.lock();
    if (!state->enabled) return false;
  }
  // Asked once for the whole key, and only here.
  const KeyboardModifiers modifiers = input_.modifiers(seen_down);
  const FocusFacts facts = input_.focus_facts();
  Outcome outcome = decide(vk, modifiers, facts);
  if (outcome.accept) {
    input_.hide_preview();
    enqueue(SendJob{std::move(outcome.accept->trigger), std::move(outcome.accept->replacement), {},
                    TypingTarget{facts.foreground, facts.focus}, std::move(outcome.accept->sealed)},
            as_record);
    return true;
  }
  if (outcome.hide) input_.hide_preview();
  if (outcome.open) queue_opening(Opening{std::move(*outcome.open), facts});
  if (outcome.preview) {
    preview(outcome.preview->trigger, outcome.preview->replacement.str(), outcome.preview->is_sensitive, facts);
    outcome.preview->replacement.clear();
  }
  return false;
}

// ---- Preview -------------------------------------------------------------------------

std::optional<POINT> TypingEngine::usable_point(POINT point, size_t trigger_length, HWND foreground) {
  if (input_.caret_at_client_origin(trigger_length, foreground, point)) return std::nullopt;
  return cache_caret_position(foreground, point.x, point.y);
}

std::optional<POINT> TypingEngine::find_caret_point(size_t trigger_length, const FocusFacts& facts) {
  const HWND foreground = facts.foreground;
  auto automation_point = [&](ScreenPointF point) {
    return usable_point(POINT{to_screen_coordinate(point.x), to_screen_coordinate(point.y)}, trigger_length,
                        foreground);
  };
  if (detection_) {
    if (auto fresh = detection_->caret_cache().fresh(detection_->now(), kAutomationCaretFresh)) {
      if (auto point = automation_point(*fresh)) return point;
    } else {
      detection_->ensure_started();
      auto answer = detection_->ask_caret(kCaretAnswerWait);
      if (!answer) {
        report_caret_send_failure(answer.error());
      } else if (*answer && **answer) {
        if (auto point = automation_point(***answer)) return point;
      }
    }
  }
  // The foreground thread's caret, read with the key's focus facts.
  if (auto caret = input_.caret_on_screen(facts))
    if (auto point = usable_point(*caret, trigger_length, foreground)) return point;
  if (auto point = cached_caret_position(foreground, std::chrono::seconds(3))) return point;
  return input_.cursor_position();
}

void TypingEngine::preview(std::string_view trigger, const std::string& replacement, bool is_sensitive,
                           const FocusFacts& facts) {
  const std::optional<POINT> caret = find_caret_point(trigger.size(), facts);
  if (!caret) return;
  bool show_popup;
  {
    auto state = shared_.lock();
    show_popup = state->config.show_popup;
  }
  if (!show_popup) return;
  // What will be typed, not the stored form (an RTF document's source).
  std::string typed = text_to_type(replacement);
  std::string text = is_sensitive ? mask_sensitive_replacement(typed) : typed;
  input_.show_preview(trigger, text, replacement, *caret);
  secure_clear(text);
  secure_clear(typed);
}

// ---- The sender ----------------------------------------------------------------------

void TypingEngine::insert(std::string trigger, std::string replacement, std::function<void()> after_send) {
  // A click on the overlay leaves the focus where it was.
  const FocusFacts facts = input_.focus_facts();
  SecretString text(std::move(replacement));
  secure_clear(replacement);
  enqueue(SendJob{std::move(trigger), std::move(text), std::move(after_send), TypingTarget{facts.foreground, facts.focus},
                  std::nullopt},
          std::nullopt);
}

void TypingEngine::dismiss_pending_match() { shared_.clear_pending_match(); }

bool TypingEngine::escape_stops_send(bool down) {
  if (!down) return std::exchange(swallow_escape_up_, false);
  // The key repeats while it is held: the press that stopped the send goes
  // to no application, however long it lasts.
  if (swallow_escape_up_) return true;
  if (!typing_ && queue_.empty()) return false;
  if (typing_) stop_ = StopCause::Escape;
  // Those waiting their turn go too: Escape stops the typing, not one text.
  for (SendJob& job : queue_) {
    secure_clear(job.trigger);
    job.replacement.clear();
    ++stats_.stopped;
  }
  queue_.clear();
  swallow_escape_up_ = true;
  changed_.notify_all();
  return true;
}

void TypingEngine::queue_opening(Opening opening) {
  std::unique_lock lock(mutex_);
  openings_.push_back(std::move(opening));
  changed_.notify_all();
  start_sender(lock);
}

void TypingEngine::open_and_preview(Opening& opening) {
  const DatabaseHandle database = shared_.lock()->lookup.database();
  std::optional<SecretString> text = open_sealed(database, opening.mapping);
  bool still_pending = false;
  {
    auto state = shared_.lock();
    auto& pending = state->pending_match;
    still_pending = pending && pending->sealed && pending->trigger.str() == opening.mapping.trigger;
    if (still_pending && text) {
      pending->replacement = SecretString(text->str());
      pending->sealed.reset();
    } else if (still_pending) {
      pending.reset();  // no match after all: the trigger stays as typed
    }
  }
  if (still_pending && text) preview(opening.mapping.trigger, text->str(), true, opening.facts);
}

void TypingEngine::enqueue(SendJob job, std::optional<INPUT> accept_key) {
  std::unique_lock lock(mutex_);
  if (accept_key) {
    // The accept key reaches the application right after the replacement,
    // before anything typed since.
    returned_.push_front(*accept_key);
  }
  queue_.push_back(std::move(job));
  ++stats_.sends;
  changed_.notify_all();
  start_sender(lock);
}

void TypingEngine::start_sender(std::unique_lock<std::mutex>& lock) {
  if (sender_.joinable()) return;
  try {
    sender_ = std::thread([this] { run_sender(false); });
  } catch (const std::system_error&) {
    // No thread: typed here, inside the callback, as a last resort.
    lock.unlock();
    run_sender(true);
  }
}

void TypingEngine::run_sender(bool until_done) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      // Re-sent keys still on their way were typed after the accept key
      // that queued this job: while it waits in the queue they are held
      // behind it, and an Escape among them finds it still to stop.
      if (replay_in_flight_ > 0) {
        wait_until_seen(lock);
        continue;
      }
      SendJob job = std::move(queue_.front());
      queue_.pop_front();
      type_job(job, lock);
      continue;
    }
    if (!returned_.empty() || !held_.empty()) {
      replay_held(lock);
      continue;
    }
    if (replacement_in_flight_ > 0 || replay_in_flight_ > 0) {
      wait_until_seen(lock);
      continue;
    }
    if (!openings_.empty()) {
      Opening opening = std::move(openings_.front());
      openings_.pop_front();
      opening_ = true;
      lock.unlock();
      open_and_preview(opening);
      lock.lock();
      opening_ = false;
      continue;
    }
    if (stopping_ || until_done) return;
    changed_.wait(lock, [&] {
      return stopping_ || !queue_.empty() || !returned_.empty() || !held_.empty() || replacement_in_flight_ > 0 ||
             replay_in_flight_ > 0 || !openings_.empty();
    });
  }
}

void TypingEngine::type_job(SendJob& job, std::unique_lock<std::mutex>& lock) {
  // Re-sent keys are told apart from the replacement's own events only by
  // coming first: run_sender starts a job only once none is on its way.
  typing_ = true;
  stop_ = StopCause::None;
  unseen_ = 0;
  passes_lost_ = false;
  taken_shown_ = TakenShown::NotYet;
  lock.unlock();
  if (job.sealed) {
    // Accepted before it was opened: opened now; the trigger stays when it
    // cannot be, and the accept key follows it as usual.
    const DatabaseHandle database = shared_.lock()->lookup.database();
    std::optional<SecretString> text = open_sealed(database, *job.sealed);
    if (!text) {
      secure_clear(job.trigger);
      lock.lock();
      typing_ = false;
      changed_.notify_all();
      return;
    }
    job.replacement = std::move(*text);
  }
  auto counted_send = [this](std::span<INPUT> inputs) -> UINT {
    {
      // Counted before the call: the hook may see the events before the
      // system call returns.
      std::lock_guard guard(mutex_);
      replacement_in_flight_ += static_cast<int64_t>(inputs.size());
    }
    const UINT sent = input_.send_input(inputs);
    std::lock_guard guard(mutex_);
    if (sent < inputs.size())
      replacement_in_flight_ =
          std::max<int64_t>(0, replacement_in_flight_ - static_cast<int64_t>(inputs.size() - sent));
    last_progress_ = std::chrono::steady_clock::now();
    return sent;
  };
  const SendOutcome outcome = send_replacement(
      counted_send, job.trigger, std::move(job.replacement.str()),
      [this](std::chrono::milliseconds duration) { input_.wait(duration); },
      [this, &job] { return may_go_on(job.target); });
  if (outcome == SendOutcome::Stopped) {
    bool focus_moved;
    {
      std::lock_guard guard(mutex_);
      focus_moved = stop_ == StopCause::FocusMoved;
      ++stats_.stopped;
    }
    if (focus_moved) show_toast(focus_moved_message(job.trigger), false);
  }
  secure_clear(job.trigger);
  // Keys re-sent after the replacement count as new typing.
  shared_.clear_typed_buffer();
  if (job.after_send) job.after_send();
  lock.lock();
  typing_ = false;
  stop_ = StopCause::None;
  last_progress_ = std::chrono::steady_clock::now();
  changed_.notify_all();
}

bool TypingEngine::may_go_on(const TypingTarget& target) {
  {
    std::unique_lock lock(mutex_);
    // Where the keys sent so far went is settled once the hook has passed
    // them on...
    wait_until_passed_on(lock);
    if (stop_ != StopCause::None) return false;
  }
  // ...and the program has taken them: a click it has not come to yet
  // moves its focus only then, and the keys sent behind the click would
  // follow it. Asked of the window in front, which paints the least and
  // shares the thread of its focus.
  const HWND taker = target.foreground ? target.foreground : target.focus;
  if (taken_shown_ != TakenShown::Never) {
    // Once the program has shown it, a slow answer is a slow program, and
    // it is sent no more until it has caught up; one that never shows it
    // (it does not paint) goes at the hook's pace for the rest of the send.
    const auto limit = taken_shown_ == TakenShown::Yes ? kInputTakenSlowLimit : kInputTakenLimit;
    // A slow program is waited for up to seconds: an Escape meanwhile
    // stops the send at once.
    auto stopped = [this] {
      std::lock_guard lock(mutex_);
      return stop_ != StopCause::None;
    };
    const bool taken = input_.wait_until_input_taken(taker, limit, stopped);
    if (stopped()) return false;
    if (taken) {
      taken_shown_ = TakenShown::Yes;
    } else {
      taken_shown_ = TakenShown::Never;
      log_debug("[WARN] The window typed into does not show when it has taken its input; the rest of the "
                "replacement goes at the keyboard hook's pace");
    }
  }
  const FocusFacts now = input_.focus_facts();
  const bool same = now.foreground == target.foreground && now.focus == target.focus && !in_password_field(now);
  std::lock_guard lock(mutex_);
  if (stop_ != StopCause::None) return false;
  if (same) return true;
  stop_ = StopCause::FocusMoved;
  return false;
}

void TypingEngine::wait_until_passed_on(std::unique_lock<std::mutex>& lock) {
  auto passed_on = [&] { return passes_lost_ || replacement_in_flight_ <= unseen_ || stop_ != StopCause::None; };
  while (!passed_on()) {
    const auto progress = last_progress_;
    if (changed_.wait_until(lock, progress + options_.give_up, passed_on)) return;
    if (last_progress_ != progress) continue;
    // Lost on the way, and what is lost once is lost again (a hook before
    // ours that drops injected input, ours removed by the system): the rest
    // of this send does not wait for the hook, or every piece would hold
    // every key for the give-up time. The keys held meanwhile give up on
    // them once it has ended.
    unseen_ = replacement_in_flight_;
    passes_lost_ = true;
    ++stats_.passes_given_up;
  }
}

void TypingEngine::wait_until_seen(std::unique_lock<std::mutex>& lock) {
  auto all_seen = [&] { return replacement_in_flight_ == 0 && replay_in_flight_ == 0; };
  // A long replacement takes the hook a while to see; only events that
  // stop coming back count as lost.
  while (!all_seen()) {
    const auto progress = last_progress_;
    if (changed_.wait_until(lock, progress + options_.give_up, all_seen)) return;
    if (last_progress_ != progress) continue;
    // Some injected events never came back through the hook; the keys held
    // meanwhile must not wait for them any longer.
    replacement_in_flight_ = 0;
    replay_in_flight_ = 0;
    ++stats_.give_ups;
  }
}

void TypingEngine::replay_held(std::unique_lock<std::mutex>& lock) {
  // What was sent before goes through first: a re-sent accept key may queue
  // a replacement that the rest must wait for.
  if (replacement_in_flight_ > 0 || replay_in_flight_ > 0) wait_until_seen(lock);
  if (!queue_.empty()) return;
  std::vector<INPUT> batch(returned_.begin(), returned_.end());
  batch.insert(batch.end(), held_.begin(), held_.end());
  returned_.clear();
  held_.clear();
  if (batch.empty()) return;
  replay_in_flight_ += static_cast<int64_t>(batch.size());
  lock.unlock();
  const UINT sent = input_.send_input(batch);
  lock.lock();
  if (sent < batch.size())
    replay_in_flight_ = std::max<int64_t>(0, replay_in_flight_ - static_cast<int64_t>(batch.size() - sent));
  last_progress_ = std::chrono::steady_clock::now();
  changed_.notify_all();
}

KeyOrderStats TypingEngine::stats() {
  std::lock_guard lock(mutex_);
  return stats_;
}

bool TypingEngine::idle() {
  std::lock_guard lock(mutex_);
  return !busy_locked() && openings_.empty() && !opening_;
}

namespace {
Installed<TypingEngine*> g_engine;
}  // namespace

void install_typing_engine(TypingEngine& engine) {
  g_engine.install(&engine);
  install_overlay_actions(OverlayActions{
      [&engine](std::string trigger, std::string replacement) {
        engine.insert(std::move(trigger), std::move(replacement));
      },
      [&engine] { engine.dismiss_pending_match(); }});
}

TypingEngine* typing_engine() { return g_engine.get(); }

KeyOrderStats key_order_stats() {
  TypingEngine* engine = typing_engine();
  return engine ? engine->stats() : KeyOrderStats{};
}

}  // namespace brevora
