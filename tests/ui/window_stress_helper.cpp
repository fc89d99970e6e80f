// Many GUI windows started and closed at once, for the end-to-end test of
// the window host's renderer (test_window_stress.py): rounds of small windows
// on several threads and on the main thread, each drawing a changing text, a
// button and a texture every frame for a few frames and then closing itself,
// so that windows start and end while others draw. Last, one window keeps
// drawing on a thread of its own while the program exits: the library its
// renderer calls must stay loaded through the exit handlers.
//
//   window_stress_helper.exe [threads [rounds [busy threads]]]
//
// Busy threads spin beside the windows for as long as they run, to shuffle
// the windows' timing on a loaded machine.
//
// Prints, one line each:
//   windows=<opened> drawn=<closed after every frame> failed=<n>
//     stale_context=<windows that left their thread a current GUI context>
//   (a window's error, on the error stream, for each that failed)
// and from the last exit handler:
//   opengl_at_exit=<1|0> drawing_at_exit=<1|0>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "window_host.h"

namespace brevora {
namespace {

constexpr int kFrames = 6;
const ImVec2 kSize{160, 90};

std::atomic<int> opened{0};
std::atomic<int> drawn{0};
std::atomic<int> failed{0};
// Windows after which their thread still had a current GUI context.
std::atomic<int> stale{0};
std::mutex errors_mutex;
std::vector<std::string> errors;

// The window that runs on while the program exits.
std::atomic<uint64_t> last_window_frames{0};

RgbaImage checker() {
  RgbaImage image;
  image.width = image.height = 8;
  image.pixels.resize(8 * 8 * 4);
  for (int i = 0; i < 64; ++i) {
    const uint8_t value = ((i / 8 + i % 8) % 2) ? 255 : 0;
    image.pixels[i * 4 + 0] = value;
    image.pixels[i * 4 + 1] = static_cast<uint8_t>(255 - value);
    image.pixels[i * 4 + 2] = 128;
    image.pixels[i * 4 + 3] = 255;
  }
  return image;
}

class StressWindow final : public WindowApp {
 public:
  // frames < 0: draws until the process ends.
  StressWindow(int frames, std::atomic<uint64_t>* counter, bool& done)
      : frames_(frames), counter_(counter), done_(done) {}

  void update(WindowContext& window) override {
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("##stress", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    // A text that changes every frame, so every frame is rendered.
    ImGui::Text("frame %llu", static_cast<unsigned long long>(window.frame_number()));
    ImGui::Button("Button");
    ImGui::SameLine();
    ImGui::Image(window.texture("checker", image_), ImVec2(16, 16));
    ImGui::End();
    if (counter_) counter_->store(window.frame_number() + 1);
    if (frames_ >= 0 && window.frame_number() + 1 >= static_cast<uint64_t>(frames_)) {
      window.close();
      done_ = true;
    } else {
      window.request_repaint();
    }
  }

 private:
  int frames_;
  std::atomic<uint64_t>* counter_;
  RgbaImage image_ = checker();
  bool& done_;
};

void open_stress_window(int slot, int frames, std::atomic<uint64_t>* counter = nullptr) {
  WindowOptions options;
  options.title = "Stress " + std::to_string(slot);
  options.inner_size = kSize;
  options.position = ImVec2(static_cast<float>(20 + (slot % 6) * 200), static_cast<float>(20 + (slot / 6 % 8) * 120));
  options.resizable = false;
  ++opened;
  bool done = false;
  Status status = run_window(options, [&](WindowContext&) -> std::unique_ptr<WindowApp> {
    return std::make_unique<StressWindow>(frames, counter, done);
  });
  if (ImGui::GetCurrentContext()) ++stale;
  if (!status) {
    ++failed;
    std::lock_guard lock(errors_mutex);
    errors.push_back("window " + std::to_string(slot) + ": " + status.error().full_message());
  } else if (done) {
    ++drawn;
  }
}

void check_at_exit() {
  const uint64_t before = last_window_frames.load();
  // The other exit handlers have run; the last window draws on meanwhile.
  Sleep(400);
  const bool loaded = GetModuleHandleW(L"opengl32.dll") != nullptr;
  const bool drawing = last_window_frames.load() > before;
  write_stdout_line(std::string("opengl_at_exit=") + (loaded ? "1" : "0") +
                    " drawing_at_exit=" + (drawing ? "1" : "0"));
}

int run(int threads, int rounds, int busy) {
  // Registered before any window opens, so it runs after every exit handler
  // that the windows' libraries register.
  std::atexit(check_at_exit);

  std::atomic<bool> stop_busy{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < busy; ++i)
    spinners.emplace_back([&] {
      volatile unsigned long long sink = 0;
      while (!stop_busy.load(std::memory_order_relaxed)) sink = sink + 1;
    });

  // All threads start their first windows together.
  std::atomic<int> waiting{threads + 1};
  auto start_together = [&] {
    --waiting;
    while (waiting.load() > 0) Sleep(0);
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      start_together();
      for (int r = 0; r < rounds; ++r) open_stress_window(1 + t + r * (threads + 1), kFrames + (t + r) % 3);
    });
  start_together();
  // The main thread opens windows too, as the program's tray does.
  for (int r = 0; r < rounds; ++r) open_stress_window(r * (threads + 1), kFrames + r % 2);
  for (auto& worker : workers) worker.join();
  stop_busy = true;
  for (auto& spinner : spinners) spinner.join();

  write_stdout_line("windows=" + std::to_string(opened.load()) + " drawn=" + std::to_string(drawn.load()) +
                    " failed=" + std::to_string(failed.load()) + " stale_context=" + std::to_string(stale.load()));
  for (const auto& error : errors) write_stderr_line(error);
  const bool all_drawn = failed.load() == 0 && drawn.load() == opened.load() && stale.load() == 0;

  // One more window, drawing until the process ends.
  std::thread([] { open_stress_window(47, -1, &last_window_frames); }).detach();
  for (int i = 0; i < 3000 && last_window_frames.load() < 3; ++i) Sleep(10);
  if (last_window_frames.load() < 3) {
    write_stderr_line("the last window did not draw");
    return 1;
  }
  return all_drawn ? 0 : 1;
}

int argument(int argc, char** argv, int index, int fallback) {
  return argc > index ? std::atoi(argv[index]) : fallback;
}

}  // namespace
}  // namespace brevora

int main(int argc, char** argv) {
  return brevora::run(brevora::argument(argc, argv, 1, 4), brevora::argument(argc, argv, 2, 3),
                      brevora::argument(argc, argv, 3, 1));
}
