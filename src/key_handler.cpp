#include "key_handler.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <system_error>
#include <thread>
#include <functional>
#include <utility>
#include <cmath>
#include <cwctype>
#include <limits>
#include <mutex>
#include <vector>

#include "console.h"
#include "mappings.h"
#include "overlay.h"
#include "sensitive_mask.h"
#include "win32.h"

namespace brevora {

namespace {

bool key_down(int virtual_key) { return (GetKeyState(virtual_key) & 0x8000) != 0; }

bool is_ascii_punctuation(char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

void trim_typed_buffer(std::string& buffer) {
  if (buffer.size() > kTypedBufferLimit) buffer.erase(0, buffer.size() - kTypedBufferKeep);
}

bool has_password_style(HWND window) { return (GetWindowLongW(window, GWL_STYLE) & ES_PASSWORD) != 0; }

// ES_PASSWORD is a style bit of edit controls only; on other classes the
// same bit means something else (an owner-drawn list box, a button's text
// side), so a focused control counts only when it is some kind of edit.
bool is_password_edit(HWND window) {
  if (!window || !has_password_style(window)) return false;
  wchar_t name[64] = {};
  const int length = GetClassNameW(window, name, 64);
  if (length <= 0) return false;
  std::wstring lower(name, static_cast<size_t>(length));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return std::towlower(c); });
  return lower.find(L"edit") != std::wstring::npos;
}

int32_t to_screen_coordinate(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(rounded);
}

std::optional<POINT> usable_automation_point(ScreenPointF point, size_t trigger_length, HWND foreground) {
  const int32_t x = to_screen_coordinate(point.x);
  const int32_t y = to_screen_coordinate(point.y);
  if (is_caret_at_client_origin(trigger_length, foreground, x, y)) return std::nullopt;
  return cache_caret_position(foreground, x, y);
}

std::optional<POINT> thread_caret_point(DWORD thread, size_t trigger_length, HWND foreground) {
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  if (!GetGUIThreadInfo(thread, &info) || !info.hwndCaret) return std::nullopt;
  POINT point{info.rcCaret.left, info.rcCaret.top};
  if (!ClientToScreen(info.hwndCaret, &point)) return std::nullopt;
  if (is_caret_at_client_origin(trigger_length, foreground, point.x, point.y)) return std::nullopt;
  return cache_caret_position(foreground, point.x, point.y);
}

void report_once(std::once_flag& flag, const std::string& line) {
  std::call_once(flag, [&] { write_stderr_line(line); });
}

// Takes the pending match out; whether there was one.
bool drop_pending_match(HookState& state) {
  const bool had = state.pending_match.has_value();
  state.pending_match.reset();
  return had;
}

struct FoundMatch {
  std::string trigger;
  std::string replacement;
  bool is_sensitive = false;
};

// The replacement of the matched row, decrypted when sensitive; nothing when
// it cannot be had (the key has no match then).
std::optional<FoundMatch> read_match(const HookState& state, const StoredMapping& mapping) {
  if (!mapping.is_sensitive) {
    if (!mapping.plaintext) return std::nullopt;
    return FoundMatch{mapping.trigger, *mapping.plaintext, false};
  }
  if (!state.lookup.database()) {
    write_stderr_line("Failed to decrypt sensitive mapping: no database");
    return std::nullopt;
  }
  auto db = state.lookup.database().lock();
  Result<std::string> text = get_replacement_text(*db, mapping);
  if (!text) {
    write_stderr_line("Failed to decrypt sensitive mapping: " + text.error().full_message());
    return std::nullopt;
  }
  return FoundMatch{mapping.trigger, std::move(*text), true};
}

// The program types on a thread of its own so the hook callback returns at
// once: a callback that runs past the system's hook time-out lets the key
// through (it then lands inside the replacement) and may get the hook
// removed. Tests with a recorder type right here.
void insert_replacement(SharedHookState& shared, const KeyDownServices& services, std::string trigger,
                        std::string replacement, uint16_t accept_key) {
  if (services.sender) {
    send_replacement(services.sender, trigger, std::move(replacement));
    secure_clear(trigger);
    shared.clear_typed_buffer();
    return;
  }
  insert_replacement_in_order(std::move(trigger), std::move(replacement), accept_key,
                              [&shared] { shared.clear_typed_buffer(); });
}

}  // namespace

std::optional<char> vk_to_char(uint16_t vk) {
  const bool shift = key_down(VK_SHIFT);
  if (vk >= 0x41 && vk <= 0x5A) return static_cast<char>(shift ? vk : vk + 32);
  if (vk >= 0x30 && vk <= 0x39) return static_cast<char>(vk);
  if (vk >= 0x60 && vk <= 0x69) return static_cast<char>('0' + (vk - 0x60));
  switch (vk) {
    case 0x6A: return '*';
    case 0x6B: return '+';
    case 0x6D: return '-';
    case 0x6E: return '.';
    case 0x6F: return '/';
    case 0x09: return '\t';
    case 0x0D: return '\n';
    case 0x20: return ' ';
    case 0xBA: return shift ? ':' : ';';
    case 0xBB: return shift ? '+' : '=';
    case 0xBC: return shift ? '<' : ',';
    case 0xBD: return shift ? '_' : '-';
    case 0xBE: return shift ? '>' : '.';
    case 0xBF: return shift ? '?' : '/';
    case 0xDB: return shift ? '{' : '[';
    case 0xDC: return shift ? '|' : '\\';
    case 0xDD: return shift ? '}' : ']';
    case 0xDE: return shift ? '"' : '\'';
    default: return std::nullopt;
  }
}

bool in_password_field(PasswordDetection& detection) {
  HWND foreground = GetForegroundWindow();
  if (foreground && has_password_style(foreground)) return true;
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  if (!GetGUIThreadInfo(0, &info)) return false;
  // The top-level window never carries the password style; the control
  // that has the keyboard focus (or the caret) does.
  if (is_password_edit(info.hwndFocus) || is_password_edit(info.hwndCaret)) return true;
  return ask_is_password_field(detection, FocusContext{info.hwndCaret, info.hwndFocus});
}

std::optional<POINT> find_caret_point(PasswordDetection& detection, size_t trigger_length, HWND foreground) {
  static std::once_flag caret_send_reported;
  bool try_system_sources = false;
  if (auto fresh = detection.caret_cache().fresh(detection.now(), kAutomationCaretFresh)) {
    if (auto point = usable_automation_point(*fresh, trigger_length, foreground)) return point;
    try_system_sources = true;
  }
  if (!try_system_sources) {
    detection.ensure_started();
    auto answer = detection.ask_caret(kCaretAnswerWait);
    if (!answer) {
      report_once(caret_send_reported,
                  "[password_detection] Failed to send caret request: " + answer.error().full_message());
    } else if (*answer && **answer) {
      if (auto point = usable_automation_point(***answer, trigger_length, foreground)) return point;
    }
  }
  if (foreground) {
    if (auto point = thread_caret_point(GetWindowThreadProcessId(foreground, nullptr), trigger_length, foreground))
      return point;
  }
  if (auto point = thread_caret_point(0, trigger_length, foreground)) return point;
  if (auto point = cached_caret_position(foreground, std::chrono::seconds(3))) return point;
  POINT cursor{};
  if (GetCursorPos(&cursor)) return cursor;
  return std::nullopt;
}

namespace {

// What is left to do once the typing engine's state has been released.
struct KeyOutcome {
  bool hide = false;
  std::optional<FoundMatch> accept;
  std::optional<FoundMatch> preview;
};

KeyOutcome decide_under_lock(SharedHookState& shared, uint16_t vk, const KeyDownServices& services) {
  KeyOutcome outcome;
  auto state = shared.lock();
  if (!state->enabled) return outcome;

  if (services.detection && in_password_field(*services.detection)) {
    wipe_typed_buffer(state->typed_buffer);
    outcome.hide = drop_pending_match(*state);
    return outcome;
  }
  if (key_down(VK_LWIN) || key_down(VK_CONTROL) || key_down(VK_MENU) || key_down(VK_RWIN)) {
    state->typed_buffer.clear();
    outcome.hide = drop_pending_match(*state);
    return outcome;
  }
  if (vk == VK_BACK) {
    outcome.hide = drop_pending_match(*state);
    if (!state->typed_buffer.empty()) state->typed_buffer.pop_back();
    return outcome;
  }
  if (vk == VK_ESCAPE) {
    outcome.hide = drop_pending_match(*state);
    return outcome;
  }

  const std::optional<char> c = vk_to_char(vk);
  if (c == '\t' || c == '\n' || c == ' ') {
    std::optional<PendingMatch> pending = std::move(state->pending_match);
    state->pending_match.reset();
    const bool accepted = pending && std::string_view(state->typed_buffer).ends_with(pending->trigger.str());
    state->typed_buffer.clear();
    if (accepted)
      outcome.accept = FoundMatch{std::move(pending->trigger.str()), std::move(pending->replacement.str()), false};
    return outcome;
  }
  if (!c) return outcome;

  outcome.hide = drop_pending_match(*state);
  state->typed_buffer.push_back(*c);
  trim_typed_buffer(state->typed_buffer);
  if (is_ascii_punctuation(*c)) return outcome;

  const StoredMapping* mapping = state->lookup.find(state->typed_buffer);
  if (!mapping) return outcome;
  std::optional<FoundMatch> found = read_match(*state, *mapping);
  if (!found) return outcome;
  state->pending_match = PendingMatch{SecretString(found->trigger), SecretString(found->replacement)};
  outcome.preview = std::move(found);
  return outcome;
}

void preview_match(SharedHookState& shared, const KeyDownServices& services, FoundMatch& match) {
  if (!services.detection) return;
  const std::optional<POINT> caret =
      find_caret_point(*services.detection, match.trigger.size(), GetForegroundWindow());
  if (!caret) return;
  bool show_popup;
  {
    auto state = shared.lock();
    show_popup = state->config.show_popup;
  }
  if (!show_popup) return;
  std::string preview = match.is_sensitive ? mask_sensitive_replacement(match.replacement) : match.replacement;
  show_overlay(match.trigger, preview, match.replacement, caret->x, caret->y);
  secure_clear(preview);
}

}  // namespace

void handle_key_down(SharedHookState& shared, uint16_t vk, const KeyDownServices& services) {
  KeyOutcome outcome = decide_under_lock(shared, vk, services);
  if (outcome.accept) {
    hide_overlay();
    insert_replacement(shared, services, std::move(outcome.accept->trigger), std::move(outcome.accept->replacement),
                       vk);
    return;
  }
  if (outcome.hide) hide_overlay();
  if (outcome.preview) {
    preview_match(shared, services, *outcome.preview);
    secure_clear(outcome.preview->replacement);
  }
}

void handle_key_down(uint16_t vk) {
  static const KeyDownServices services{&password_detection(), {}};
  handle_key_down(get_hook_state(), vk, services);
}

// ---- Key order while a replacement is typed --------------------------------------

namespace {

struct KeyOrderGuard {
  std::mutex mutex;
  bool sending = false;
  bool replaying = false;
  // Injected events of the replacement that the hook has not seen yet.
  int64_t in_flight = 0;
  std::chrono::steady_clock::time_point send_ended;
  std::vector<INPUT> held;
  KeyOrderStats stats;
};

KeyOrderGuard& key_order_guard() {
  static KeyOrderGuard* guard = new KeyOrderGuard();
  return *guard;
}

thread_local bool current_key_held = false;

// Should the hook ever miss some of the injected events, held keys must not
// wait for them for ever.
constexpr auto kInFlightGiveUp = std::chrono::milliseconds(500);

// Re-sends the held keys one at a time until none are left; keys typed
// during the replay are held too and go after. A re-sent key may itself
// accept a match and start a new send: the rest then waits behind that
// replacement (and its accept key, put in front of them).
void replay_held_keys() {
  KeyOrderGuard& guard = key_order_guard();
  for (;;) {
    INPUT key;
    {
      std::lock_guard lock(guard.mutex);
      if (guard.sending || guard.held.empty()) {
        guard.replaying = false;
        return;
      }
      key = guard.held.front();
      guard.held.erase(guard.held.begin());
      guard.replaying = true;
    }
    SendInput(1, &key, sizeof(INPUT));
  }
}

UINT counted_send_input(std::span<INPUT> inputs) {
  KeyOrderGuard& guard = key_order_guard();
  {
    // Counted before the call: the hook may see the events before
    // SendInput returns.
    std::lock_guard lock(guard.mutex);
    guard.in_flight += static_cast<int64_t>(inputs.size());
  }
  const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (sent < inputs.size()) {
    std::lock_guard lock(guard.mutex);
    guard.in_flight = std::max<int64_t>(0, guard.in_flight - static_cast<int64_t>(inputs.size() - sent));
  }
  return sent;
}

}  // namespace

bool hold_key_during_send(WPARAM message, const KBDLLHOOKSTRUCT& key) {
  if (message != WM_KEYDOWN && message != WM_KEYUP && message != WM_SYSKEYDOWN && message != WM_SYSKEYUP)
    return false;
  KeyOrderGuard& guard = key_order_guard();
  bool replay = false;
  {
    std::lock_guard lock(guard.mutex);
    if (key.flags & LLKHF_INJECTED) {
      if (guard.in_flight > 0) --guard.in_flight;
      replay = guard.in_flight == 0 && !guard.sending && !guard.replaying && !guard.held.empty();
      if (replay) guard.replaying = true;
    } else {
      if (!guard.sending && guard.in_flight > 0 &&
          std::chrono::steady_clock::now() - guard.send_ended > kInFlightGiveUp)
        guard.in_flight = 0;
      if (!guard.sending && guard.in_flight == 0 && !guard.replaying && guard.held.empty()) return false;
      const bool up = message == WM_KEYUP || message == WM_SYSKEYUP;
      guard.held.push_back(key_input(static_cast<WORD>(key.vkCode), static_cast<WORD>(key.scanCode),
                                     ((key.flags & LLKHF_EXTENDED) ? KEYEVENTF_EXTENDEDKEY : 0) |
                                         (up ? KEYEVENTF_KEYUP : 0)));
      ++guard.stats.held_keys;
      return true;
    }
  }
  // The last injected event of a replacement has gone through: what the
  // user typed meanwhile follows it now.
  if (replay) replay_held_keys();
  return false;
}

bool take_current_key_held() { return std::exchange(current_key_held, false); }

namespace {

void begin_guarded_send(std::optional<uint16_t> accept_key) {
  KeyOrderGuard& guard = key_order_guard();
  std::lock_guard lock(guard.mutex);
  guard.sending = true;
  ++guard.stats.sends;
  if (accept_key) {
    const WORD scan = static_cast<WORD>(MapVirtualKeyW(*accept_key, MAPVK_VK_TO_VSC));
    guard.held.insert(guard.held.begin(), key_input(*accept_key, scan, 0));
  }
}

void end_guarded_send() {
  KeyOrderGuard& guard = key_order_guard();
  bool replay;
  {
    std::lock_guard lock(guard.mutex);
    guard.sending = false;
    guard.send_ended = std::chrono::steady_clock::now();
    replay = guard.in_flight == 0 && !guard.replaying && !guard.held.empty();
    if (replay) guard.replaying = true;
  }
  if (replay) replay_held_keys();
}

}  // namespace

void send_replacement_keeping_key_order(std::string_view trigger, std::string replacement,
                                        const std::function<void()>& after_send) {
  begin_guarded_send(std::nullopt);
  send_replacement(counted_send_input, trigger, std::move(replacement));
  if (after_send) after_send();
  end_guarded_send();
}

void insert_replacement_in_order(std::string trigger, std::string replacement, uint16_t accept_key,
                                 std::function<void()> after_send) {
  begin_guarded_send(accept_key);
  auto body = [](std::string t, std::string r, std::function<void()> after) {
    send_replacement(counted_send_input, t, std::move(r));
    secure_clear(t);
    if (after) after();
    end_guarded_send();
  };
  try {
    std::thread(body, std::move(trigger), std::move(replacement), std::move(after_send)).detach();
  } catch (const std::system_error&) {
    // No thread: typed here, inside the callback, as a last resort.
    body(std::move(trigger), std::move(replacement), std::move(after_send));
  }
  // The hook swallows this key-down now; it is re-sent after the replacement.
  current_key_held = true;
}

KeyOrderStats key_order_stats() {
  std::lock_guard lock(key_order_guard().mutex);
  return key_order_guard().stats;
}

}  // namespace brevora
