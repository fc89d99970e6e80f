// What a large collection costs, for 100, 1,000, 10,000 and 100,000
// triggers, each figure beside its floor in the same run:
//
//   start-up    start to tray icon and to the first expansion of a typed
//               trigger, idle working set, for brevora.exe and for
//               tray_floor.exe (a tray icon and nothing else) taking turns,
//               medians of the rounds; beside them the stored size of the
//               triggers (their trigger and replacement bytes)
//   typing      62 keys at 20 ms a key into an edit of this process with each
//               of the two programs running: when the last one arrived and
//               the longest a key took to arrive
//   editor      the triggers editor of this process on the same rows: time
//               to its state (the first screen's rows: it reads the rest
//               while it is open), to its window, to its first frame on
//               screen, and the CPU time a wheel click over the table costs
//               once every row is in
//   transfer    export to a file, import of that file into an empty store
//               (replacing everything, and into the existing triggers), time
//               per trigger; and the import as the tray runs it, on a worker
//               while the thread serves a window that another thread keeps
//               asking: the longest the window took to answer (beside the
//               same import run on the window's thread)
//   lookup      the index's time per typed key, median of 5 runs, from 10
//               triggers up
//
// A first sync's cost per push is sync_bench's to measure: it needs the
// stand-in of the cloud service that bench runs.
//
// Needs a display (run it under Xvfb, as scripts/bench does); when anything
// cannot be measured it says why and ends with exit code 1. The triggers are
// seeded into this profile's database and removed again afterwards; the
// import goes into databases of its own in the temporary folder.
//
//   scale_bench [--sizes 100,1000] [--rounds N] [--editor-only] [path\to\brevora.exe]
//   (or BREVORA_SCALE_SIZES, BREVORA_SCALE_ROUNDS and BREVORA_SCALE_EDITOR_ONLY=1
//   in the environment); --editor-only measures the editor alone, each size
//   --rounds times (the median, beside the smallest and largest)
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "database.h"
#include "import_dialog.h"
#include "mappings.h"
#include "result.h"
#include "runtime.h"
#include "settings.h"
#include "text.h"
#include "tray.h"
#include "trigger_lookup.h"
#include "trigger_transfer.h"
#include "triggers_editor.h"
#include "ui_theme.h"
#include "bench_windows.h"
#include "win32.h"
#include "window_host.h"

namespace {

using namespace brevora;
using namespace brevora::bench;

constexpr const char* kPrefix = "zzscale";
constexpr wchar_t kFloorWindowClass[] = L"NolmarkBrevoraTrayFloor";
constexpr int kWheelClicks = 10;
// An import into the existing triggers longer than this is not run: the
// smaller sizes' time per trigger says what it would take.
constexpr double kLongestMergeSeconds = 60;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void print(const std::string& line) { write_stdout_line(line); }

std::string format(const char* pattern, auto... values) {
  char buffer[768];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string replacement_of(size_t i) {
  return "Replacement text number " + std::to_string(i) + " with a few more words in it.";
}

// ---- The profile's triggers -------------------------------------------------------

// The seeded rows are always zzscale0 .. zzscale(count-1); growing the count
// adds the missing ones.
Status seed_triggers(Connection& db, size_t from, size_t to) {
  auto tx = Transaction::begin(db);
  if (!tx) return tx.error();
  for (size_t i = from; i < to; ++i) {
    StoredMapping row;
    row.trigger = std::string(kPrefix) + std::to_string(i);
    row.plaintext = replacement_of(i);
    if (auto inserted = insert_mapping(db, row); !inserted) return inserted.error();
  }
  return tx->commit();
}

void remove_triggers(Connection& db) {
  auto statement = db.prepare("DELETE FROM mappings WHERE trigger LIKE ?");
  if (statement && statement->bind_text(1, std::string(kPrefix) + "%")) (void)statement->run();
}

// The pages in use, WAL included; the file itself lags behind the log and
// keeps freed pages.
double database_mib(Connection& db) {
  auto pragma = [&db](const char* name) -> double {
    auto statement = db.prepare(std::string("PRAGMA ") + name);
    if (!statement) return 0;
    auto row = statement->step();
    return row && *row ? static_cast<double>(statement->column_int64(0)) : 0;
  };
  return (pragma("page_count") - pragma("freelist_count")) * pragma("page_size") / 1048576.0;
}

size_t stored_bytes(Connection& db) {
  auto statement = db.prepare("SELECT COALESCE(SUM(LENGTH(trigger) + LENGTH(replacement_data)), 0) FROM mappings");
  if (!statement) return 0;
  auto row = statement->step();
  if (!row || !*row) return 0;
  return static_cast<size_t>(statement->column_int64(0));
}

// ---- The bench's edit, the other program keys are typed into --------------------

WORD key_of(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<WORD>('A' + (c - 'a'));
  if (c == ' ') return VK_SPACE;
  return static_cast<WORD>(c);  // digits
}

void send_text(std::string_view text) {
  std::vector<INPUT> inputs;
  for (char c : text) {
    inputs.push_back(key_input(key_of(c), 0, 0));
    inputs.push_back(key_input(key_of(c), 0, KEYEVENTF_KEYUP));
  }
  SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

struct TypingFigures {
  double last_ms = 0;     // first key sent to last character in the edit
  double longest_ms = 0;  // the longest a key took from SendInput to the edit
  bool complete = false;
};

// 62 keys at 20 ms a key; none of them ends a trigger.
TypingFigures type_keys(EditWindow& window) {
  const std::string text = "the quick brown fox jumps over the lazy dog and keeps on going ";
  window.focus();
  window.clear();
  std::vector<Clock::time_point> sent(text.size());
  std::vector<double> arrival_ms(text.size(), -1);
  const auto start = Clock::now();
  size_t arrived = 0;
  auto note_arrivals = [&] {
    const size_t now = std::min(window.length(), text.size());
    for (; arrived < now; ++arrived)
      arrival_ms[arrived] = std::chrono::duration<double, std::milli>(Clock::now() - sent[arrived]).count();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto due = start + std::chrono::milliseconds(20 * i);
    pump_until([&] {
      note_arrivals();
      return Clock::now() >= due;
    }, std::chrono::seconds(5));
    sent[i] = Clock::now();
    send_text(text.substr(i, 1));
  }
  pump_until([&] {
    note_arrivals();
    return arrived == text.size();
  }, std::chrono::seconds(10));
  TypingFigures figures;
  figures.complete = arrived == text.size();
  if (!figures.complete) return figures;
  figures.last_ms = std::chrono::duration<double, std::milli>(sent.back() - start).count() + arrival_ms.back();
  figures.longest_ms = *std::max_element(arrival_ms.begin(), arrival_ms.end());
  return figures;
}

// ---- Start-up ---------------------------------------------------------------------------

std::filesystem::path floor_path() {
  auto self = executable_path();
  return self ? self->parent_path() / L"tray_floor.exe" : std::filesystem::path(L"tray_floor.exe");
}

struct Program {
  std::string name;
  std::filesystem::path exe;
  const wchar_t* window_class;
  bool expands = false;
  std::function<void(HWND tray_window)> stop;
};

struct StartSample {
  double tray_ms = 0;
  std::optional<double> first_expansion_ms;
  double working_set_mib = 0;
  TypingFigures typing;
};

// Types the trigger zzscale7 and Space until it is replaced: the keys pass
// unexpanded while the program has no index yet.
std::optional<double> first_expansion(EditWindow& window, Clock::time_point started) {
  const std::string expected = replacement_of(7) + " ";
  const std::string unexpanded = std::string(kPrefix) + "7 ";
  while (Clock::now() - started < std::chrono::seconds(120)) {
    window.focus();
    window.clear();
    send_text(unexpanded);
    bool done = false;
    std::optional<Clock::time_point> seen_unexpanded;
    pump_until([&] {
      const std::string now = window.text();
      if (now == expected) return done = true;
      if (now != unexpanded) {
        seen_unexpanded.reset();
        return false;
      }
      if (!seen_unexpanded) seen_unexpanded = Clock::now();
      return Clock::now() - *seen_unexpanded > std::chrono::milliseconds(150);
    }, std::chrono::seconds(20));
    if (done) return ms_since(started);
  }
  return std::nullopt;
}

Result<StartSample> measure_start(const Program& program, EditWindow& window) {
  std::wstring command = quote_command_line_argument(program.exe.wstring());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  const auto started = Clock::now();
  if (!CreateProcessW(program.exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info))
    return Error("cannot start " + to_utf8(program.exe.wstring()), Error(windows_error_message(GetLastError())));
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  HWND tray = nullptr;
  StartSample sample;
  while (Clock::now() - started < std::chrono::seconds(120)) {
    if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) break;
    if ((tray = window_of(info.dwProcessId, program.window_class)) != nullptr) {
      sample.tray_ms = ms_since(started);
      break;
    }
    Sleep(1);
  }
  if (!tray) {
    TerminateProcess(process.get(), 1);
    return Error(program.name + " showed no tray icon within 120 s");
  }
  if (program.expands) sample.first_expansion_ms = first_expansion(window, started);
  // Settled: whatever start-up left to do is done.
  pump_until([] { return false; }, std::chrono::seconds(3));
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof(memory);
  if (GetProcessMemoryInfo(process.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof(memory)))
    sample.working_set_mib = memory.WorkingSetSize / 1048576.0;
  sample.typing = type_keys(window);
  program.stop(tray);
  if (WaitForSingleObject(process.get(), 30'000) != WAIT_OBJECT_0) TerminateProcess(process.get(), 1);
  return sample;
}

struct StartFigures {
  double tray_ms = 0, floor_tray_ms = 0;
  std::optional<double> first_expansion_ms;
  double working_set_mib = 0, floor_working_set_mib = 0;
  double typing_last_ms = 0, floor_typing_last_ms = 0;
  double typing_longest_ms = 0, floor_typing_longest_ms = 0;
};

Result<StartFigures> measure_starts(const Program& brevora, const Program& floor, EditWindow& window, int rounds) {
  std::vector<double> tray, floor_tray, expansion, ws, floor_ws, last, floor_last, longest, floor_longest;
  for (int round = 0; round < rounds; ++round) {
    auto floor_sample = measure_start(floor, window);
    if (!floor_sample) return std::move(floor_sample).error();
    auto sample = measure_start(brevora, window);
    if (!sample) return std::move(sample).error();
    if (!sample->typing.complete || !floor_sample->typing.complete)
      return Error("the typed keys did not all arrive in the bench's edit");
    tray.push_back(sample->tray_ms);
    floor_tray.push_back(floor_sample->tray_ms);
    if (sample->first_expansion_ms) expansion.push_back(*sample->first_expansion_ms);
    ws.push_back(sample->working_set_mib);
    floor_ws.push_back(floor_sample->working_set_mib);
    last.push_back(sample->typing.last_ms);
    floor_last.push_back(floor_sample->typing.last_ms);
    longest.push_back(sample->typing.longest_ms);
    floor_longest.push_back(floor_sample->typing.longest_ms);
  }
  StartFigures figures{median(tray), median(floor_tray), std::nullopt, median(ws), median(floor_ws),
                       median(last), median(floor_last), median(longest), median(floor_longest)};
  if (expansion.size() == static_cast<size_t>(rounds)) figures.first_expansion_ms = median(expansion);
  return figures;
}

// ---- The editor ----------------------------------------------------------------------

// Counts the frames of the editor it wraps, and notes when the first two begin.
class CountingApp final : public WindowApp {
 public:
  explicit CountingApp(std::unique_ptr<WindowApp> inner) : inner_(std::move(inner)) {}
  void update(WindowContext& window) override {
    const uint64_t frame = frames.load();
    if (frame < 2) begun[frame] = Clock::now();
    native.store(window.native_window());
    inner_->update(window);
    // The second frame begins once the first is on screen.
    if (frame == 0) window.request_repaint();
    frames.store(frame + 1);
  }
  bool on_close_requested(WindowContext& window) override { return inner_->on_close_requested(window); }

  static inline std::atomic<uint64_t> frames{0};
  static inline std::atomic<HWND> native{nullptr};
  static inline Clock::time_point begun[2];

 private:
  std::unique_ptr<WindowApp> inner_;
};

struct EditorFigures {
  double loaded_ms = 0;
  double window_ms = 0;
  double first_frame_ms = 0;
  double cpu_ms_per_click = 0;
  double frames_per_click = 0;
};

// Waits until `frames` has not moved for `quiet`.
void wait_for_quiet(std::chrono::milliseconds quiet, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  uint64_t seen = CountingApp::frames.load();
  auto still_since = Clock::now();
  while (Clock::now() < deadline) {
    Sleep(5);
    const uint64_t now = CountingApp::frames.load();
    if (now != seen) {
      seen = now;
      still_since = Clock::now();
    } else if (Clock::now() - still_since >= quiet) {
      return;
    }
  }
}

Result<EditorFigures> measure_editor() {
  CountingApp::frames = 0;
  CountingApp::native = nullptr;
  EditorFigures figures;
  std::atomic<bool> ended{false};
  std::optional<Error> failure;
  const auto start = Clock::now();
  std::thread editor([&] {
    auto app = load_triggers_editor(get_database());
    if (!app) {
      failure = std::move(app).error();
      ended = true;
      return;
    }
    figures.loaded_ms = ms_since(start);
    const WindowOptions options = tray_window_options("Triggers", ImVec2(600, 450), true);
    Status ran = run_window(options, [&](WindowContext& window) {
      return std::make_unique<CountingApp>(make_triggers_editor_app(window, std::move(*app)));
    });
    if (!ran) failure = std::move(ran).error();
    ended = true;
  });
  while (!ended && CountingApp::frames.load() < 2 && Clock::now() - start < std::chrono::seconds(120)) Sleep(1);
  if (CountingApp::frames.load() < 2) {
    if (HWND window = CountingApp::native.load()) PostMessageW(window, WM_CLOSE, 0, 0);
    editor.join();
    return failure ? std::move(*failure) : Error("the editor drew no frame within 120 s");
  }
  figures.window_ms = std::chrono::duration<double, std::milli>(CountingApp::begun[0] - start).count();
  figures.first_frame_ms = std::chrono::duration<double, std::milli>(CountingApp::begun[1] - start).count();

  const HWND window = CountingApp::native.load();
  SetForegroundWindow(window);
  RECT frame{};
  GetWindowRect(window, &frame);
  // Over the table's rows, below its header and the add row.
  const POINT over{frame.left + 200, frame.top + 220};
  SetCursorPos(over.x, over.y);
  POINT client = over;
  ScreenToClient(window, &client);
  PostMessageW(window, WM_MOUSEMOVE, 0, MAKELPARAM(client.x, client.y));
  wait_for_quiet(std::chrono::milliseconds(300), std::chrono::seconds(30));

  const double cpu_before = cpu_seconds(GetCurrentProcess());
  const uint64_t frames_before = CountingApp::frames.load();
  for (int click = 0; click < kWheelClicks; ++click) {
    const uint64_t before = CountingApp::frames.load();
    PostMessageW(window, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)), MAKELPARAM(over.x, over.y));
    const auto sent = Clock::now();
    while (CountingApp::frames.load() == before && Clock::now() - sent < std::chrono::seconds(30)) Sleep(1);
    wait_for_quiet(std::chrono::milliseconds(100), std::chrono::seconds(30));
  }
  figures.cpu_ms_per_click = 1000 * (cpu_seconds(GetCurrentProcess()) - cpu_before) / kWheelClicks;
  figures.frames_per_click = static_cast<double>(CountingApp::frames.load() - frames_before) / kWheelClicks;

  PostMessageW(window, WM_CLOSE, 0, 0);
  editor.join();
  if (failure) return std::move(*failure);
  return figures;
}

void print_editor_figures(const EditorFigures& editor) {
  print(format("editor: rows read %.0f ms, window %.0f ms, first frame on screen %.0f ms; %.1f ms CPU per wheel "
               "click (%.1f frames)",
               editor.loaded_ms, editor.window_ms, editor.first_frame_ms, editor.cpu_ms_per_click,
               editor.frames_per_click));
}


// ---- Export and import ----------------------------------------------------------------

struct TransferFigures {
  double export_us = 0;
  double replace_us = 0;
  std::optional<double> merge_us;
  double answer_ms = 0;         // the longest a window of the importing thread took to answer
  double answer_inline_ms = 0;  // the same with the import run on that thread
};

// Runs `import` on this thread's terms (on a worker while this thread serves
// its messages, or on this thread itself) while another thread asks a window
// of this thread for an answer every 10 ms; the longest an answer took.
Result<double> longest_answer_during(bool on_worker, const std::function<Status()>& import) {
  UniqueWindow window(CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr));
  if (!window) return last_error("Failed to create the window that is asked");
  std::atomic<bool> importing{true}, asking{true};
  std::atomic<double> longest{0};
  const HWND asked = window.get();
  std::thread asker([&] {
    while (importing.load()) {
      const auto start = Clock::now();
      DWORD_PTR ignored = 0;
      SendMessageTimeoutW(asked, WM_NULL, 0, 0, SMTO_NORMAL, 120000, &ignored);
      longest.store(std::max(longest.load(), ms_since(start)));
      Sleep(10);
    }
    asking.store(false);
  });
  Status imported = success();
  if (on_worker) {
    ServeMessagesWhileWaiting serving;
    block_on([&] { imported = import(); });
  } else {
    imported = import();
  }
  importing.store(false);
  // The last question may still be waiting for this thread.
  while (asking.load()) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(1);
  }
  asker.join();
  if (!imported) return std::move(imported).error();
  return longest.load();
}

Result<TransferFigures> measure_transfer(size_t count, const std::filesystem::path& folder,
                                         std::optional<double> merge_us_before) {
  TransferFigures figures;
  const std::filesystem::path file = folder / "export.json";
  {
    auto database = get_database();
    auto db = database.lock();
    const auto start = Clock::now();
    if (auto exported = export_triggers_to_file(*db, file); !exported) return std::move(exported).error();
    figures.export_us = 1000 * ms_since(start) / static_cast<double>(count);
  }
  auto import_into = [&](const char* name, const std::function<Status(Connection&, const std::vector<Mapping>&)>& work)
      -> Result<double> {
    const std::filesystem::path path = folder / name;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    auto target = open_database(path, {});
    if (!target) return std::move(target).error();
    auto db = target->lock();
    const auto start = Clock::now();
    auto read = read_import_file(file);
    if (!read) return std::move(read).error();
    ImportSelection selection = select_importable(std::move(*read));
    if (auto done = work(*db, selection.accepted); !done) return std::move(done).error();
    return 1000 * ms_since(start) / static_cast<double>(count);
  };
  auto replaced = import_into("replace.db", [](Connection& db, const std::vector<Mapping>& mappings) -> Status {
    if (auto failed = replace_all_triggers(db, mappings)) return std::move(failed->error);
    return success();
  });
  if (!replaced) return std::move(replaced).error();
  figures.replace_us = *replaced;
  if (!merge_us_before || *merge_us_before * static_cast<double>(count) / 1e6 <= kLongestMergeSeconds) {
    auto merged = import_into("merge.db", [](Connection& db, const std::vector<Mapping>& mappings) -> Status {
      const MergeSummary summary = merge_triggers(db, mappings, kDuplicatesReplace);
      if (summary.failed) return Error(std::to_string(summary.failed) + " triggers were left out");
      return success();
    });
    if (!merged) return std::move(merged).error();
    figures.merge_us = *merged;
  }
  for (const bool on_worker : {true, false}) {
    const std::filesystem::path path = folder / "answer.db";
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    auto target = open_database(path, {});
    if (!target) return std::move(target).error();
    auto longest = longest_answer_during(on_worker, [&]() -> Status {
      auto read = read_import_file(file);
      if (!read) return std::move(read).error();
      ImportSelection selection = select_importable(std::move(*read));
      auto db = target->lock();
      if (auto failed = replace_all_triggers(*db, selection.accepted)) return std::move(failed->error);
      return success();
    });
    if (!longest) return std::move(longest).error();
    (on_worker ? figures.answer_ms : figures.answer_inline_ms) = *longest;
  }
  return figures;
}

// ---- The lookup -------------------------------------------------------------------------

std::vector<StoredMapping> random_triggers(size_t count, std::mt19937& random) {
  std::vector<StoredMapping> rows;
  rows.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    StoredMapping row;
    const size_t length = 3 + random() % 6;
    for (size_t j = 0; j < length; ++j) row.trigger.push_back(static_cast<char>('a' + random() % 26));
    row.trigger += std::to_string(i);
    row.plaintext = replacement_of(i);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Nanoseconds per key over prose with a trigger now and then, median of 5.
double lookup_ns_per_key(size_t count) {
  std::mt19937 random(11);
  TriggerLookup lookup;
  std::vector<StoredMapping> rows = random_triggers(count, random);
  std::vector<std::string> some;
  for (size_t i = 0; i < rows.size() && some.size() < 50; i += std::max<size_t>(1, rows.size() / 50))
    some.push_back(rows[i].trigger);
  lookup.assign(std::move(rows));
  std::string keys;
  while (keys.size() < 200'000) {
    const unsigned pick = random() % 100;
    if (pick < 3) {
      keys += " " + some[random() % some.size()];
    } else if (pick < 18) {
      keys += ' ';
    } else {
      keys += static_cast<char>('a' + random() % 26);
    }
  }
  std::vector<double> runs;
  size_t found = 0;
  for (int run = 0; run < 5; ++run) {
    std::string buffer;
    const auto start = Clock::now();
    for (char key : keys) {
      if (buffer.size() >= 256) buffer.erase(0, 128);
      buffer.push_back(key);
      if (lookup.find(buffer)) ++found;
    }
    runs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                   static_cast<double>(keys.size()));
  }
  if (found == 0) print("  (the lookup found no trigger in its key stream: the figure is suspect)");
  return median(runs);
}

std::vector<size_t> parse_sizes(const std::string& text) {
  std::vector<size_t> sizes;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    sizes.push_back(std::strtoull(text.substr(start, end - start).c_str(), nullptr, 10));
    start = end + 1;
  }
  return sizes;
}

}  // namespace

int main() {
  const auto args = process_arguments();
  std::vector<size_t> sizes = {100, 1000, 10000, 100000};
  int rounds = 3;
  bool editor_only = false;
  std::optional<std::filesystem::path> exe;
  // The same choices from the environment, for a run through scripts/bench.
  if (auto chosen = get_env("BREVORA_SCALE_SIZES")) sizes = parse_sizes(*chosen);
  if (auto chosen = get_env("BREVORA_SCALE_ROUNDS")) rounds = std::max(1, std::atoi(chosen->c_str()));
  if (auto chosen = get_env("BREVORA_SCALE_EDITOR_ONLY")) editor_only = *chosen == "1";
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--sizes" && i + 1 < args.size())
      sizes = parse_sizes(args[++i]);
    else if (args[i] == "--rounds" && i + 1 < args.size())
      rounds = std::max(1, std::atoi(args[++i].c_str()));
    else if (args[i] == "--editor-only")
      editor_only = true;
    else
      exe = to_wide(args[i]);
  }
  if (!exe) {
    auto self = executable_path();
    exe = self ? self->parent_path().parent_path() / L"src" / L"brevora.exe" : std::filesystem::path(L"brevora.exe");
  }
  for (const char* name :
       {"BREVORA_UPDATE_BASE", "BREVORA_API_BASE", "BREVORA_SECURE_TOKEN_BASE", "BREVORA_FIRESTORE_BASE"})
    if (!get_env(name)) set_env(name, "http://127.0.0.1:9");

  const Program brevora{"brevora.exe", *exe, kTrayWindowClass, true, [](HWND tray) {
                          PostThreadMessageW(GetWindowThreadProcessId(tray, nullptr), WM_QUIT, 0, 0);
                        }};
  const Program floor{"tray_floor.exe", floor_path(), kFloorWindowClass, false,
                      [](HWND tray) { PostMessageW(tray, WM_CLOSE, 0, 0); }};

  print(format("=== Large collections: brevora.exe beside tray_floor.exe, medians of %d rounds ===", rounds));
  const auto display = get_env("DISPLAY");
  if (!display || display->empty()) {
    print("no display (run it under Xvfb, as scripts/bench does): nothing to measure");
    return 1;
  }
  EditWindow window;
  if (!window.open(L"Brevora Scale Bench", RECT{50, 50, 750, 350}, std::chrono::milliseconds(50))) {
    print("the bench's edit did not get the keyboard focus: nothing to measure");
    return 1;
  }
  const std::filesystem::path folder = temp_folder() / ("brevora_scale_bench_" + std::to_string(GetCurrentProcessId()));
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);

  auto database = get_database();
  std::optional<std::string> first_run;
  {
    auto db = database.lock();
    remove_triggers(*db);
    if (auto value = get_setting(*db, "first_run_notification_shown"); value && *value) first_run = **value;
    // The first-run window would hold start-up until someone closes it.
    (void)set_setting(*db, "first_run_notification_shown", "true");
  }

  int code = 0;
  size_t seeded = 0;
  std::optional<double> merge_us;
  std::vector<std::string> table;
  std::optional<std::pair<size_t, double>> first_own;  // size and working set above the floor
  for (size_t size : sizes) {
    const auto size_start = Clock::now();
    size_t stored = 0;
    double file_mib = 0;
    {
      auto db = database.lock();
      if (size < seeded) {
        remove_triggers(*db);
        seeded = 0;
      }
      if (auto grown = seed_triggers(*db, seeded, size); !grown) {
        print("cannot seed triggers: " + grown.error().full_message());
        code = 1;
        break;
      }
      seeded = size;
      stored = stored_bytes(*db);
      file_mib = database_mib(*db);
    }
    print(format("--- %zu triggers (stored text %.2f MiB) ---", size, stored / 1048576.0));
    if (editor_only) {
      std::vector<double> first_frames, clicks;
      for (int round = 0; round < rounds && code == 0; ++round) {
        auto editor = measure_editor();
        if (!editor) {
          print("editor: " + editor.error().full_message());
          code = 1;
          break;
        }
        print_editor_figures(*editor);
        first_frames.push_back(editor->first_frame_ms);
        clicks.push_back(editor->cpu_ms_per_click);
      }
      if (code != 0) break;
      table.push_back(format("| %zu | %.0f (%.0f..%.0f) | %.1f (%.1f..%.1f) |", size, median(first_frames),
                             *std::min_element(first_frames.begin(), first_frames.end()),
                             *std::max_element(first_frames.begin(), first_frames.end()), median(clicks),
                             *std::min_element(clicks.begin(), clicks.end()),
                             *std::max_element(clicks.begin(), clicks.end())));
      continue;
    }
    auto starts = measure_starts(brevora, floor, window, rounds);
    if (!starts) {
      print("start-up: " + starts.error().full_message());
      code = 1;
      break;
    }
    const double own = starts->working_set_mib - starts->floor_working_set_mib;
    print(format("start to tray icon %.0f ms (floor %.0f ms); first expansion %s after start", starts->tray_ms,
                 starts->floor_tray_ms,
                 starts->first_expansion_ms ? format("%.0f ms", *starts->first_expansion_ms).c_str()
                                            : "never (within 120 s)"));
    if (!first_own) first_own = {size, own};
    std::string growth;
    if (size > first_own->first)
      growth = format("; %.0f bytes a trigger more than at %zu triggers", (own - first_own->second) * 1048576.0 /
                      static_cast<double>(size - first_own->first), first_own->first);
    print(format("idle working set %.1f MiB (floor %.1f MiB): %.1f MiB above the floor, %.1fx the stored text, %.1fx "
                 "the database's pages in use (%.1f MiB)%s",
                 starts->working_set_mib, starts->floor_working_set_mib, own, own / (stored / 1048576.0),
                 own / file_mib, file_mib, growth.c_str()));
    print(format("62 keys at 20 ms into another program's edit: last arrived %.0f ms (floor %.0f ms), longest key "
                 "%.1f ms (floor %.1f ms)",
                 starts->typing_last_ms, starts->floor_typing_last_ms, starts->typing_longest_ms,
                 starts->floor_typing_longest_ms));

    auto editor = measure_editor();
    if (!editor) {
      print("editor: " + editor.error().full_message());
      code = 1;
      break;
    }
    print_editor_figures(*editor);

    auto transfer = measure_transfer(size, folder, merge_us);
    if (!transfer) {
      print("export/import: " + transfer.error().full_message());
      code = 1;
      break;
    }
    if (transfer->merge_us) merge_us = transfer->merge_us;
    const std::string merge_text =
        transfer->merge_us ? format("%.1f us", *transfer->merge_us)
                           : format("skipped (at %.1f us a trigger it would take %.0f s)", *merge_us,
                                    *merge_us * static_cast<double>(size) / 1e6);
    print(format("export %.1f us a trigger; import replacing all %.1f us a trigger, into the existing ones %s",
                 transfer->export_us, transfer->replace_us, merge_text.c_str()));
    print(format("during an import replacing all, the importing thread's window answered within %.0f ms (%.0f ms "
                 "with the import on that thread)",
                 transfer->answer_ms, transfer->answer_inline_ms));
    table.push_back(format("| %zu | %.0f (%.0f) | %s | %.1f (%.1f) | %.0f / %.0f | %.0f | %.1f | %.1f / %.1f / %s | "
                           "%.0f (%.0f) |",
                           size, starts->tray_ms, starts->floor_tray_ms,
                           starts->first_expansion_ms ? format("%.0f", *starts->first_expansion_ms).c_str() : "-",
                           starts->working_set_mib, starts->floor_working_set_mib, starts->typing_last_ms,
                           starts->floor_typing_last_ms, editor->first_frame_ms, editor->cpu_ms_per_click,
                           transfer->export_us, transfer->replace_us,
                           transfer->merge_us ? format("%.1f", *transfer->merge_us).c_str() : "skipped",
                           transfer->answer_ms, transfer->answer_inline_ms));
    print(format("(%zu triggers measured in %.0f s)", size, ms_since(size_start) / 1000));
  }

  if (code == 0 && editor_only) {
    print(format("summary, the editor alone, medians of %d rounds (smallest..largest):", rounds));
    print("| triggers | editor first frame ms | CPU ms per wheel click |");
    print("|---|---|---|");
    for (const std::string& line : table) print(line);
  } else if (code == 0) {
    print("lookup per typed key, median of 5 runs of 200,000 keys:");
    for (size_t size : {size_t{10}, size_t{100}, size_t{1000}, size_t{10000}, size_t{100000}})
      print(format("  %7zu triggers: %.0f ns", size, lookup_ns_per_key(size)));
    print("summary (ms unless said; floor in brackets):");
    print("| triggers | start to tray | first expansion | idle MiB | last key (floor) | editor first frame | "
          "CPU ms per wheel click | export / replace / merge us a trigger | answer during import (on its thread) |");
    print("|---|---|---|---|---|---|---|---|---|");
    for (const std::string& line : table) print(line);
  }

  {
    auto db = database.lock();
    remove_triggers(*db);
    if (first_run) {
      (void)set_setting(*db, "first_run_notification_shown", *first_run);
    } else if (auto statement = db->prepare("DELETE FROM settings WHERE key = ?");
               statement && statement->bind_text(1, "first_run_notification_shown")) {
      (void)statement->run();
    }
  }
  std::filesystem::remove_all(folder, ignored);
  return code;
}
