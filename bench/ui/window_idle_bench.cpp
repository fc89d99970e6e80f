// An open, idle themed window: the CPU time it uses while nobody touches it,
// the frames it draws meanwhile and the memory it adds to the process.
// Needs a display; without one it says why it cannot measure and ends with
// exit code 1.
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "ui_theme.h"
#include "window_host.h"

namespace brevora {
namespace {

double cpu_seconds() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  // A FILETIME counts 100 ns units split over two 32-bit halves. The high half is widened before
  // the shift so that no bits are lost, and 1e7 units make one second.
  auto seconds = [](FILETIME t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 1e7; };
  // Kernel and user time cover all threads of the process, so only a difference between two calls
  // says anything about the idle window.
  return seconds(kernel) + seconds(user);
}

struct Memory {
  double private_mb;
  double working_set_mb;
};

Memory memory() {
  // The EX form is needed because it carries PrivateUsage; `cb` tells the call which of the two
  // layouts it was given.
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof(counters);
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters));
  return {counters.PrivateUsage / 1048576.0, counters.WorkingSetSize / 1048576.0};
}

// Written by the window's thread while it draws and read by the measuring thread, hence atomic. A
// non-null `window` also means that a first frame has begun.
std::atomic<HWND> window{nullptr};
std::atomic<uint64_t> frames{0};
std::atomic<int> atlas_width{0};
std::atomic<int> atlas_height{0};

// The window runs on its own thread while this one measures: memory before, wait for the window,
// settle, idle, then close and join.
int run() {
  // Taken before the thread starts, so the growth printed at the end includes all that opening the
  // window loads.
  const Memory before = memory();
  Status status = success();
  std::atomic<bool> window_ended{false};  // `status` is read only once this is set
  std::thread thread([&] {
    WindowOptions options;
    options.title = "Idle window";
    options.inner_size = ImVec2(400, 320);
    options.resizable = false;
    options.icon = load_window_icon();
    status = run_window(options, [](WindowContext&) -> std::unique_ptr<WindowApp> {
      apply_theme();
      return std::make_unique<FunctionApp>([](WindowContext& context) {
        window = context.native_window();
        atlas_width = ImGui::GetIO().Fonts->TexWidth;
        atlas_height = ImGui::GetIO().Fonts->TexHeight;
        // Only the difference between two readings is used, so the offset of one does not affect
        // the result.
        frames = context.frame_number() + 1;
        set_visuals(themed_visuals());
        begin_central_panel();
        centered_text("Brevora", kTextStyles.heading);
        gap(10);
        centered_text("An idle window waits for messages between frames.", kTextStyles.body);
        gap(20);
        center_next_item(100);
        // The button is there to be drawn; the window is ended by the WM_CLOSE posted below.
        add_button(primary_button("Close"), ImVec2(100, 40));
        end_central_panel();
      });
    });
    window_ended = true;
  });
  // At most 600 waits of 50 ms, 30 s in all. `window_ended` cuts the wait short when run_window
  // returns before a frame was drawn.
  for (int i = 0; i < 600 && !window && !window_ended; ++i) Sleep(50);
  if (!window) {
    thread.join();
    std::printf("window_idle_bench: cannot measure: no window (%s)\n",
                status ? "none within 30 s" : status.error().full_message().c_str());
    return 1;
  }
  Sleep(1500);  // let the first frames settle
  const Memory open = memory();
  // The frame and CPU counters are read right around the sleep, so start-up work stays out of
  // both: 0.05 s of CPU over the 10 s would print as 0.50 %.
  const uint64_t frames_before = frames;
  const double cpu_before = cpu_seconds();
  const DWORD idle_ms = 10000;
  Sleep(idle_ms);
  const double cpu_used = cpu_seconds() - cpu_before;
  const uint64_t idle_frames = frames - frames_before;
  // Posting returns at once; the join then waits until run_window has returned, which must happen
  // before `status` and the thread object go out of scope.
  PostMessageW(window, WM_CLOSE, 0, 0);
  thread.join();
  std::printf("window_idle_bench: idle %.1f s: CPU %.3f s (%.2f %% of one core), %llu frames drawn\n", idle_ms / 1000.0,
              cpu_used, cpu_used * 100.0 / (idle_ms / 1000.0), static_cast<unsigned long long>(idle_frames));
  std::printf(
      "window_idle_bench: memory before %.1f MB private / %.1f MB working set; "
      "window open %.1f MB / %.1f MB (+%.1f MB private)\n",
      before.private_mb, before.working_set_mb, open.private_mb, open.working_set_mb,
      open.private_mb - before.private_mb);
  std::printf("window_idle_bench: font atlas %d x %d pixels\n", atlas_width.load(), atlas_height.load());
  return 0;
}

}  // namespace
}  // namespace brevora

int main() { return brevora::run(); }
