// Figures for the typing road.
//
// 1. The engine's own time per key with 10,000 triggers, through a stand-in
//    input that answers at once (password guard, modifiers, key table,
//    lookup); beside it the same keys with the system's input, and the
//    number of system calls per key.
// 2. The time from the accept key to the last character of the replacement
//    arriving in an edit control, for 10, 100, 1,000 and 10,000 characters,
//    beside a floor measured in the same run: one SendInput batch of the
//    same characters into the same edit with a trivial low-level hook.
//
// The system figures need a display (Xvfb under Wine): without one the
// bench says so and prints only the first figure.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "console.h"
#include "hook.h"
#include "key_handler.h"
#include "typing_input.h"
#include "typing_services.h"
#include "bench_windows.h"
#include "win32.h"

using namespace brevora;
using namespace brevora::bench;

namespace {

StoredMapping row(std::string trigger, std::string replacement) {
  StoredMapping mapping;
  mapping.trigger = std::move(trigger);
  mapping.plaintext = std::move(replacement);
  return mapping;
}

std::vector<StoredMapping> many_triggers(size_t count) {
  std::mt19937 random(42);
  std::vector<StoredMapping> rows;
  rows.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string trigger;
    const size_t length = 3 + random() % 10;
    for (size_t j = 0; j < length; ++j) trigger.push_back(static_cast<char>('a' + random() % 26));
    rows.push_back(row(trigger + std::to_string(i), "replacement " + std::to_string(i)));
  }
  return rows;
}

void print(const std::string& line) { write_stdout_line(line); }

std::string format(const char* pattern, auto... values) {
  char text[256];
  std::snprintf(text, sizeof(text), pattern, values...);
  return text;
}

bool have_display() {
  const auto display = get_env("DISPLAY");
  return display && !display->empty();
}

// Answers at once with a plain field and no modifiers; takes every record.
class InstantInput : public TypingInput {
 public:
  UINT send_input(std::span<INPUT> inputs) override { return static_cast<UINT>(inputs.size()); }
  KeyboardModifiers modifiers(const KeyboardModifiers& seen_down) override { return seen_down; }
  FocusFacts focus_facts() override {
    FocusFacts facts;
    facts.foreground = reinterpret_cast<HWND>(0x100);
    facts.has_thread_info = true;
    facts.focus = facts.caret = reinterpret_cast<HWND>(0x101);
    return facts;
  }
  std::optional<POINT> caret_on_screen(const FocusFacts&) override { return POINT{100, 100}; }
  std::optional<POINT> cursor_position() override { return POINT{0, 0}; }
  bool caret_at_client_origin(size_t, HWND, POINT) override { return false; }
  void show_preview(std::string_view, std::string_view, std::string_view, POINT) override {}
  void hide_preview() override {}
  void wait(std::chrono::milliseconds) override {}
  bool wait_until_input_taken(HWND, std::chrono::milliseconds, const std::function<bool()>&) override {
    return true;
  }
};

// Letters, digits, punctuation and spaces as in prose, none ending a
// trigger: the cost of the keys between matches.
std::vector<uint16_t> prose_keys(size_t count) {
  std::mt19937 random(7);
  std::vector<uint16_t> keys;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const unsigned pick = random() % 100;
    if (pick < 80)
      keys.push_back(static_cast<uint16_t>('A' + random() % 26));
    else if (pick < 88)
      keys.push_back(static_cast<uint16_t>('0' + random() % 10));
    else if (pick < 92)
      keys.push_back(VK_OEM_PERIOD);
    else
      keys.push_back(VK_SPACE);
  }
  return keys;
}

struct KeyFigures {
  double mean_us = 0;
  double median_us = 0;
  double p99_us = 0;
};

// Each key as the hook hands it over: its key-down and its key-up.
KeyFigures time_keys(TypingEngine& engine, const std::vector<uint16_t>& keys) {
  std::vector<double> samples;
  samples.reserve(keys.size());
  double total = 0;
  for (uint16_t vk : keys) {
    KBDLLHOOKSTRUCT key{};
    key.vkCode = vk;
    const auto start = Clock::now();
    engine.on_key_event(WM_KEYDOWN, key);
    key.flags = LLKHF_UP;
    engine.on_key_event(WM_KEYUP, key);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    samples.push_back(us);
    total += us;
  }
  std::sort(samples.begin(), samples.end());
  return KeyFigures{total / static_cast<double>(keys.size()), samples[samples.size() / 2],
                    samples[samples.size() * 99 / 100]};
}

std::string describe(const KeyFigures& f) {
  return format("mean %.2f us, median %.2f us, p99 %.2f us", f.mean_us, f.median_us, f.p99_us);
}

void bench_key_down(bool display) {
  const std::vector<uint16_t> keys = prose_keys(200'000);
  const std::vector<StoredMapping> triggers = many_triggers(10'000);

  KeyFigures instant;
  {
    HookState state;
    state.lookup.assign(triggers);
    SharedHookState shared(std::move(state), nullptr);
    InstantInput input;
    TypingEngine engine(shared, input, &password_detection());
    (void)time_keys(engine, std::vector<uint16_t>(keys.begin(), keys.begin() + 1000));  // warm-up
    instant = time_keys(engine, keys);
  }
  print("Key-down handling, 10,000 triggers, " + std::to_string(keys.size()) + " keys of prose (down and up):");
  print("  engine alone (stand-in input that answers at once): " + describe(instant));

  if (!display) {
    print("  with the system's input: skipped, no display (run under xvfb-run -a)");
    return;
  }
  EditWindow window;
  if (!window.open(L"Brevora Bench", RECT{100, 100, 900, 500}, std::chrono::milliseconds(200))) {
    print("  with the system's input: skipped, the bench window did not get the keyboard focus");
    return;
  }
  HookState state;
  state.lookup.assign(triggers);
  SharedHookState shared(std::move(state), nullptr);
  SystemTypingInput& input = system_typing_input();
  TypingEngine engine(shared, input, &password_detection());
  const std::vector<uint16_t> some(keys.begin(), keys.begin() + 20'000);
  (void)time_keys(engine, std::vector<uint16_t>(keys.begin(), keys.begin() + 1000));
  const uint64_t calls_before = input.system_calls();
  const KeyFigures system = time_keys(engine, some);
  const double calls = static_cast<double>(input.system_calls() - calls_before) / static_cast<double>(some.size());
  print("  with the system's input (foreground: an edit of this process): " + describe(system) +
        format(", %.2f system calls per key", calls));
}

// ---- Accept key to last character ------------------------------------------------

LRESULT CALLBACK trivial_hook(int code, WPARAM message, LPARAM data) {
  return CallNextHookEx(nullptr, code, message, data);
}

void send_key(WORD vk) {
  INPUT inputs[2] = {key_input(vk, 0, 0), key_input(vk, 0, KEYEVENTF_KEYUP)};
  SendInput(2, inputs, sizeof(INPUT));
}

std::string replacement_of(size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + i % 26));
  return text;
}

std::optional<double> best_of(int rounds, const std::function<std::optional<double>()>& round) {
  std::optional<double> best;
  for (int i = 0; i < rounds; ++i)
    if (auto ms = round()) best = best ? std::min(*best, *ms) : *ms;
  return best;
}

void bench_accept_to_last_character(bool display) {
  if (!display) {
    print("Accept key to last character: skipped, no display (run under xvfb-run -a)");
    return;
  }
  EditWindow window;
  if (!window.open(L"Brevora Bench", RECT{100, 100, 900, 500}, std::chrono::milliseconds(200))) {
    print("Accept key to last character: skipped, the bench window did not get the keyboard focus");
    return;
  }
  const std::vector<size_t> lengths = {10, 100, 1000, 10000};
  {
    auto state = get_hook_state().lock();
    state->config.show_popup = false;
    std::vector<StoredMapping> rows;
    for (size_t i = 0; i < lengths.size(); ++i)
      rows.push_back(row(std::string("tt") + static_cast<char>('a' + i), replacement_of(lengths[i])));
    state->lookup.assign(std::move(rows));
  }

  // The floor: the same characters in one batch, only a trivial hook in the way.
  auto floor_round = [&](size_t length) -> std::optional<double> {
    window.clear();
    std::vector<INPUT> records;
    for (char c : replacement_of(length)) {
      records.push_back(key_input(0, static_cast<WORD>(c), KEYEVENTF_UNICODE));
      records.push_back(key_input(0, static_cast<WORD>(c), KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
    }
    const auto start = Clock::now();
    SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
    pump_until([&] { return window.length() == length; }, std::chrono::seconds(120));
    if (window.length() != length) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  // The program's hook: type the trigger, then Space accepts it.
  auto accept_round = [&](size_t index) -> std::optional<double> {
    window.clear();
    clear_typed_buffer();
    send_key('T');
    send_key('T');
    send_key(static_cast<WORD>('A' + index));
    pump_until([&] { return window.length() == 3; }, std::chrono::seconds(10));
    const auto start = Clock::now();
    send_key(VK_SPACE);
    const size_t expected = lengths[index] + 1;  // the replacement, then the Space that accepted it
    pump_until([&] { return window.length() == expected; }, std::chrono::seconds(120));
    if (window.length() != expected) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };

  print("Accept key to last character (best of 3), beside one SendInput batch of the same characters:");
  print("  characters   accept ms   floor ms   (accept - 70 ms) / floor");
  for (size_t i = 0; i < lengths.size(); ++i) {
    HHOOK trivial = SetWindowsHookExW(WH_KEYBOARD_LL, trivial_hook, nullptr, 0);
    const std::optional<double> floor = best_of(3, [&] { return floor_round(lengths[i]); });
    if (trivial) UnhookWindowsHookEx(trivial);

    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook_proc, nullptr, 0);
    if (i == 0) (void)accept_round(0);  // warm-up: starts the sender thread
    const std::optional<double> accept = best_of(3, [&] { return accept_round(i); });
    if (hook) UnhookWindowsHookEx(hook);

    if (!floor || !accept) {
      print(format("  %10zu   the text never arrived", lengths[i]));
      continue;
    }
    print(format("  %10zu   %9.1f   %8.1f   %.2f", lengths[i], *accept, *floor, (*accept - 70.0) / *floor));
  }
}

}  // namespace

int main() {
  install_typing_services();
  const bool display = have_display();
  bench_key_down(display);
  bench_accept_to_last_character(display);
  return 0;
}
