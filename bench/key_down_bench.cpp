// Figures for the typing road: the whole key-down handler per key with
// 10,000 triggers (password guard, modifiers, key table, lookup, and the
// caret search and preview on a match), and the time from the accept key to
// the last injected character arriving in an edit control for replacements
// of 10, 100 and 1,000 characters. The second needs a display.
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
#include "overlay.h"

using namespace brevora;
using Clock = std::chrono::steady_clock;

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
  rows.push_back(row("omw", "On my way!"));
  return rows;
}

void print(const std::string& line) { write_stdout_line(line); }

std::string format_us(double nanoseconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f us", nanoseconds / 1000.0);
  return text;
}

void bench_key_down() {
  HookState state;
  state.lookup.assign(many_triggers(10'000));
  SharedHookState shared(std::move(state), nullptr);
  KeyDownServices services{&password_detection(), [](std::span<INPUT> inputs) {
                             return static_cast<UINT>(inputs.size());
                           }};
  // Letters, digits, punctuation and spaces as in prose; no trigger at the
  // end of a word, so this is the cost of the keys between matches.
  std::mt19937 random(7);
  std::vector<uint16_t> keys;
  for (int i = 0; i < 200'000; ++i) {
    const unsigned pick = random() % 100;
    if (pick < 80) keys.push_back(static_cast<uint16_t>('A' + random() % 26));
    else if (pick < 88) keys.push_back(static_cast<uint16_t>('0' + random() % 10));
    else if (pick < 92) keys.push_back(VK_OEM_PERIOD);
    else keys.push_back(VK_SPACE);
  }
  for (int i = 0; i < 1000; ++i) handle_key_down(shared, keys[i], services);  // warm-up, starts the worker

  std::vector<double> samples;
  samples.reserve(keys.size());
  const auto all_start = Clock::now();
  for (uint16_t key : keys) {
    const auto start = Clock::now();
    handle_key_down(shared, key, services);
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  const double total = std::chrono::duration<double, std::nano>(Clock::now() - all_start).count();
  std::sort(samples.begin(), samples.end());
  print("handle_key_down, 10,000 triggers, " + std::to_string(keys.size()) + " keys of prose: mean " +
        format_us(total / keys.size()) + ", median " + format_us(samples[samples.size() / 2]) + ", p99 " +
        format_us(samples[samples.size() * 99 / 100]) + ", max " + format_us(samples.back()));

  // A key that completes a trigger: lookup, pending match, caret search.
  std::vector<double> match_samples;
  for (int i = 0; i < 200; ++i) {
    shared.clear_typed_buffer();
    handle_key_down(shared, 'O', services);
    handle_key_down(shared, 'M', services);
    const auto start = Clock::now();
    handle_key_down(shared, 'W', services);
    match_samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    handle_key_down(shared, VK_ESCAPE, services);
  }
  std::sort(match_samples.begin(), match_samples.end());
  print("handle_key_down, the key that completes a trigger (with caret search): median " +
        format_us(match_samples[match_samples.size() / 2]) + ", max " + format_us(match_samples.back()));
}

// ---- Accept key to last character ------------------------------------------------

HWND g_edit = nullptr;

void pump_until(const std::function<bool()>& done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  MSG message;
  while (!done() && Clock::now() < deadline) {
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (!done()) MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
  }
}

void send_key(WORD vk) {
  INPUT inputs[2] = {};
  inputs[0].type = inputs[1].type = INPUT_KEYBOARD;
  inputs[0].ki.wVk = inputs[1].ki.wVk = vk;
  inputs[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, inputs, sizeof(INPUT));
}

void bench_accept_to_last_character() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  HWND host = CreateWindowExW(0, L"STATIC", L"Brevora Bench", WS_POPUP | WS_VISIBLE, 100, 100, 800, 400, nullptr,
                              nullptr, instance, nullptr);
  if (!host) {
    print("accept-to-last-character: skipped, no display (window creation failed with " +
          std::to_string(GetLastError()) + ")");
    return;
  }
  g_edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL, 0, 0, 800, 400, host,
                           nullptr, instance, nullptr);
  SendMessageW(g_edit, EM_SETLIMITTEXT, 0, 0);
  SetForegroundWindow(host);
  SetFocus(g_edit);

  {
    auto state = get_hook_state().lock();
    state->config.show_popup = false;
    state->lookup.assign({row("tta", std::string(10, 'x')), row("ttb", std::string(100, 'y')),
                          row("ttc", std::string(1000, 'z'))});
  }
  HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook_proc, nullptr, 0);
  if (!hook) {
    print("accept-to-last-character: skipped, the keyboard hook could not be installed");
    return;
  }
  auto text_length = [] { return static_cast<size_t>(GetWindowTextLengthW(g_edit)); };
  // One round of typing a trigger and accepting it; the milliseconds from
  // the accept key to the last character, or nothing if the text never came.
  auto round_trip = [&](WORD letter, size_t count) -> std::optional<double> {
    SetWindowTextW(g_edit, L"");
    clear_typed_buffer();
    send_key('T');
    send_key('T');
    send_key(letter);
    pump_until([&] { return text_length() == 3; }, std::chrono::seconds(10));
    // The replacement, then the Space that accepted it.
    const auto start = Clock::now();
    send_key(VK_SPACE);
    pump_until([&] { return text_length() == count + 1; }, std::chrono::seconds(60));
    if (text_length() != count + 1) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  (void)round_trip('A', 10);  // warm-up: starts the detection worker, settles the caches
  for (auto [letter, count] : {std::pair<WORD, size_t>{'A', 10}, {'B', 100}, {'C', 1000}}) {
    std::vector<double> times;
    for (int round = 0; round < 5; ++round)
      if (auto ms = round_trip(letter, count)) times.push_back(*ms);
    if (times.empty()) {
      print("accept key to last character, " + std::to_string(count) + " characters: the text never arrived");
      continue;
    }
    double sum = 0;
    for (double t : times) sum += t;
    char line[200];
    std::snprintf(line, sizeof(line),
                  "accept key to last character, %zu characters: mean %.1f ms, best %.1f ms over %zu rounds (of "
                  "which 70 ms are the sender's fixed waits)",
                  count, sum / times.size(), *std::min_element(times.begin(), times.end()), times.size());
    print(line);
  }
  UnhookWindowsHookEx(hook);
  DestroyWindow(host);
}

}  // namespace

int main() {
  bench_key_down();
  bench_accept_to_last_character();
  return 0;
}
