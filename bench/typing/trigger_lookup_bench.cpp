// Cost of the trigger lookup per typed key against the number of triggers,
// the index (which carries its walk from one key to the next) beside a plain
// scan of every trigger, on the same key stream; the lookup part ends the
// bench with exit code 1 when the two ever answer differently; then the time
// from handing a replacement of 100, 1,000 and 10,000 characters to the
// typing engine's sender to its last character in an edit window (that part
// needs a display and says so without one).
// Prints figures only; asserts nothing about time.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "console.h"
#include "hook.h"
#include "key_handler.h"
#include "rtf_parser.h"
#include "trigger_lookup.h"
#include "typing_services.h"
#include "win32.h"

namespace brevora {
namespace {

using Clock = std::chrono::steady_clock;

std::string format(const char* pattern, auto... values) {
  char buffer[256];
  snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

// Triggers as people write them: short words and abbreviations, some with
// a prefix character or a digit, mostly 3 to 8 bytes.
std::vector<std::string> make_triggers(size_t count, std::mt19937& random) {
  static const char* prefixes[] = {"", "", "", "", ";", "/", ":", "@@"};
  std::uniform_int_distribution<int> length(2, 10);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::set<std::string> unique;
  while (unique.size() < count) {
    std::string trigger = prefixes[random() % 8];
    const int n = length(random);
    for (int i = 0; i < n; ++i) trigger.push_back(static_cast<char>(letter(random)));
    if (random() % 5 == 0) trigger.push_back(static_cast<char>('0' + random() % 10));
    unique.insert(trigger);
  }
  std::vector<std::string> triggers(unique.begin(), unique.end());
  std::shuffle(triggers.begin(), triggers.end(), random);
  return triggers;
}

TriggerLookup make_lookup(const std::vector<std::string>& triggers) {
  std::vector<StoredMapping> rows;
  rows.reserve(triggers.size());
  for (const auto& trigger : triggers) {
    StoredMapping row;
    row.trigger = trigger;
    row.plaintext = "replacement for " + trigger;
    rows.push_back(std::move(row));
  }
  TriggerLookup lookup;
  lookup.assign(std::move(rows));
  return lookup;
}

// The buffers the engine looks up, key by key: prose with punctuation, now
// and then a trigger; an accept key empties the buffer, punctuation is
// appended without a lookup, long runs are cut to their last 150 bytes.
std::vector<std::string> make_key_stream(const std::vector<std::string>& triggers, size_t lookups,
                                         std::mt19937& random) {
  std::vector<std::string> buffers;
  buffers.reserve(lookups);
  std::string buffer;
  auto type = [&](char c) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c == ' ') {
      buffer.clear();
      return;
    }
    buffer.push_back(c);
    if (buffer.size() > 200) buffer.erase(0, buffer.size() - 150);
    if (letter_or_digit && buffers.size() < lookups) buffers.push_back(buffer);
  };
  while (buffers.size() < lookups) {
    if (random() % 6 == 0) {
      if (random() % 2) type('.');
      for (char c : triggers[random() % triggers.size()]) type(c);
    } else {
      const int length = 1 + random() % 9;
      for (int i = 0; i < length; ++i) type(static_cast<char>('a' + random() % 26));
    }
    static const char separators[] = {' ', ' ', ' ', ' ', ',', '.', '-', '\''};
    // A run without spaces now and then, so long buffers occur too.
    type(random() % 10 == 0 ? 'x' : separators[random() % 8]);
  }
  return buffers;
}

template <typename Find>
double nanoseconds_per_lookup(const std::vector<std::string>& buffers, size_t count, Find find, size_t& matches) {
  matches = 0;
  const auto start = Clock::now();
  for (size_t i = 0; i < count; ++i)
    if (find(buffers[i])) ++matches;
  const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return elapsed / static_cast<double>(count);
}

// False when the index and the scan disagreed: figures of a wrong answer
// measure nothing.
bool bench_lookup() {
  write_stdout_line("Trigger lookup per typed key (letter or digit keys; buffers up to 200 bytes)");
  write_stdout_line("  triggers   index ns/key   scan ns/key   index/scan keys   matches   same answers");
  std::mt19937 random(7);
  bool all_agree = true;
  double fewest_ns = 0;
  double most_ns = 0;
  for (size_t count : {size_t{10}, size_t{1000}, size_t{10000}, size_t{100000}}) {
    const auto triggers = make_triggers(count, random);
    const TriggerLookup lookup = make_lookup(triggers);
    const size_t index_keys = 400000;
    const size_t scan_keys = std::clamp<size_t>(40'000'000 / count, 2000, index_keys);
    const auto buffers = make_key_stream(triggers, index_keys, random);

    size_t index_matches = 0;
    size_t scan_matches = 0;
    const double index_ns = nanoseconds_per_lookup(
        buffers, index_keys, [&](const std::string& b) { return lookup.find(b); }, index_matches);
    const double scan_ns = nanoseconds_per_lookup(
        buffers, scan_keys, [&](const std::string& b) { return lookup.find_by_scan(b); }, scan_matches);
    size_t disagreements = 0;
    for (size_t i = 0; i < scan_keys; ++i)
      if (lookup.find(buffers[i]) != lookup.find_by_scan(buffers[i])) ++disagreements;

    write_stdout_line(format("  %8zu   %12.0f   %11.0f   %7zu/%-7zu   %7.1f%%   %s", count, index_ns, scan_ns,
                             index_keys, scan_keys, 100.0 * index_matches / index_keys,
                             disagreements == 0 ? "yes" : format("NO (%zu differ)", disagreements).c_str()));
    all_agree = all_agree && disagreements == 0;
    if (count == 10) fewest_ns = index_ns;
    if (count == 100000) most_ns = index_ns;
  }
  write_stdout_line(format("  index at 100000 triggers against 10: %.1fx", most_ns / fewest_ns));
  if (!all_agree) write_stdout_line("trigger lookup: the index and the scan answered differently");
  return all_agree;
}

// ---- send_replacement into an edit window of this process ------------------

void pump_messages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void bench_send_replacement() {
  const auto display = get_env("DISPLAY");
  if (!display || display->empty()) {
    write_stdout_line("send_replacement: skipped (no display; run under xvfb-run -a)");
    return;
  }
  HINSTANCE instance = GetModuleHandleW(nullptr);
  UniqueWindow edit(CreateWindowExW(0, L"EDIT", L"", WS_OVERLAPPEDWINDOW | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL,
                                    0, 0, 600, 400, nullptr, nullptr, instance, nullptr));
  if (!edit) {
    write_stdout_line("send_replacement: skipped (no window: " + windows_error_message(GetLastError()) + ")");
    return;
  }
  SendMessageW(edit.get(), EM_SETLIMITTEXT, 0, 0);
  SetForegroundWindow(edit.get());
  SetFocus(edit.get());
  pump_messages();
  if (GetForegroundWindow() != edit.get()) {
    write_stdout_line("send_replacement: skipped (the bench window did not get the keyboard focus)");
    return;
  }
  // The program's own hook is installed, so every injected key costs what it
  // costs in the program; this thread pumps as the hook's thread does.
  HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook_proc, instance, 0);
  auto length_now = [&] { return static_cast<size_t>(GetWindowTextLengthW(edit.get())); };
  write_stdout_line(
      "send_replacement through the engine's sender, three-character trigger (includes the fixed 70 ms "
      "of waits)");
  for (size_t length : {size_t{100}, size_t{1000}, size_t{10000}}) {
    std::string text;
    size_t line_breaks = 0;
    for (size_t i = 0; i < length; ++i) {
      const bool line_break = i % 61 == 60;
      line_breaks += line_break;
      text.push_back(line_break ? '\n' : static_cast<char>('a' + i % 26));
    }
    SetWindowTextW(edit.get(), L"omw");
    SendMessageW(edit.get(), EM_SETSEL, 3, 3);
    const size_t expected = length + line_breaks;  // the edit stores each line break as CR LF
    const auto start = Clock::now();
    typing_engine()->insert("omw", std::move(text));
    while (length_now() != expected && Clock::now() - start < std::chrono::seconds(120)) {
      pump_messages();
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (length_now() != expected) {
      write_stdout_line(
          format("  %6zu characters: the text never arrived (%zu of %zu)", length, length_now(), expected));
      continue;
    }
    write_stdout_line(format("  %6zu characters: %9.1f ms  (%.3f ms per character after the waits)", length, ms,
                             (ms - 70.0) / static_cast<double>(length)));
  }
  if (hook) UnhookWindowsHookEx(hook);
}

}  // namespace
}  // namespace brevora

int main() {
  brevora::install_typing_services();
  const bool lookup_measured = brevora::bench_lookup();
  brevora::bench_send_replacement();
  return lookup_measured ? 0 : 1;
}
