#include "runtime.h"

#include <windows.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "console.h"
#include "logging.h"
#include "text.h"
#include "win32.h"

namespace brevora {
namespace {

using Clock = std::chrono::steady_clock;

thread_local bool tls_worker_thread = false;
thread_local int tls_inline_operations = 0;
thread_local bool tls_serves_messages = false;

struct Timer {
  Clock::time_point due;
  uint64_t sequence;  // keeps timers with the same instant in the order given
  Task task;
};

// Earliest first, for std::push_heap / std::pop_heap.
bool later(const Timer& a, const Timer& b) { return a.due != b.due ? a.due > b.due : a.sequence > b.sequence; }

void run_task(Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log_debug(std::string("Background task failed: ") + e.what());
  } catch (...) {
    log_debug("Background task failed with an unknown exception");
  }
}

}  // namespace

struct AppRuntime::State {
  // A worker that has found nothing to do for this long ends; the next task
  // starts one again.
  std::chrono::milliseconds idle_lifetime{std::chrono::minutes(1)};
  unsigned workers = 0;  // the most that run at once
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> ready;
  std::vector<Timer> timers;  // a heap ordered by `later`
  uint64_t next_sequence = 0;
  unsigned started = 0;  // worker threads alive
  unsigned waiting = 0;  // of those, the ones waiting for work

  // Moves every due timer to the ready queue; the caller holds the mutex.
  void release_due_timers(Clock::time_point now) {
    while (!timers.empty() && timers.front().due <= now) {
      std::pop_heap(timers.begin(), timers.end(), later);
      ready.push_back(std::move(timers.back().task));
      timers.pop_back();
    }
  }

  // Sees that a worker will look at the queue and the timers: a waiting one
  // is woken, or a new one started while fewer than `workers` run. The
  // caller holds the mutex.
  void call_a_worker() {
    if (waiting > 0) {
      wake.notify_one();
      return;
    }
    if (started >= workers) return;  // a busy worker looks again when its task ends
    try {
      // Workers end on their own or with the process; nothing joins them.
      std::thread([this] { worker_loop(); }).detach();
      ++started;
    } catch (const std::exception& e) {
      // With no worker a queued task would never run and a bridge waiting
      // for it would wait for ever: the system refusing the pool its threads
      // ends the process, whenever it happens.
      if (started == 0) fatal_error(std::string("Failed to create the async runtime: ") + e.what());
      log_debug(std::string("Failed to start another worker, the running ones take the task: ") + e.what());
    }
  }

  void worker_loop() {
    tls_worker_thread = true;
    std::unique_lock lock(mutex);
    for (;;) {
      release_due_timers(Clock::now());
      if (!ready.empty()) {
        Task task = std::move(ready.front());
        ready.pop_front();
        // Another worker may have to take over the next timer or task.
        if (!ready.empty() || !timers.empty()) call_a_worker();
        lock.unlock();
        run_task(task);
        task = Task();  // release what it captured outside the lock
        lock.lock();
        continue;
      }
      ++waiting;
      if (!timers.empty()) {
        wake.wait_until(lock, timers.front().due);
      } else if (wake.wait_for(lock, idle_lifetime) == std::cv_status::timeout && ready.empty() &&
                 timers.empty()) {
        --waiting;
        --started;
        return;
      }
      --waiting;
    }
  }
};

unsigned default_worker_count() {
  DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (count == 0) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    count = info.dwNumberOfProcessors;
  }
  return count == 0 ? 1 : static_cast<unsigned>(std::min<DWORD>(count, kMaxWorkerCount));
}

unsigned worker_count_from_setting(const std::optional<std::string>& value) {
  if (!value) return default_worker_count();
  std::string text = trim(*value);
  unsigned count = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  bool whole_number = error == std::errc() && end == text.data() + text.size() && !text.empty();
  if (!whole_number || count == 0 || count > kMaxWorkerCount) {
    log_debug("Ignoring " + std::string(kWorkerCountVariable) + " (not a whole number from 1 to " +
              std::to_string(kMaxWorkerCount) + "); using " + std::to_string(default_worker_count()) + " workers");
    return default_worker_count();
  }
  return count;
}

// Workers start as tasks and timers arrive, up to `workers` at once.
AppRuntime::AppRuntime(unsigned workers) : state_(new State) { state_->workers = workers; }

AppRuntime& AppRuntime::instance() {
  // Never destroyed: detached workers may still use it while the process
  // exits. Concurrent first callers wait for the one construction.
  static AppRuntime* runtime = new AppRuntime(worker_count_from_setting(get_env(kWorkerCountVariable)));
  return *runtime;
}

unsigned AppRuntime::worker_count() const { return state_->workers; }

void AppRuntime::set_idle_worker_lifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(state_->mutex);
  state_->idle_lifetime = lifetime;
}

void AppRuntime::spawn(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->ready.push_back(std::move(task));
    state_->call_a_worker();
  }
}

void AppRuntime::spawn_after(std::chrono::milliseconds delay, Task task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->timers.push_back(Timer{Clock::now() + delay, state_->next_sequence++, std::move(task)});
    std::push_heap(state_->timers.begin(), state_->timers.end(), later);
    // A worker asleep until a later timer must look again.
    state_->call_a_worker();
  }
}

bool AppRuntime::on_worker_thread() { return tls_worker_thread; }

void serve_messages_while_waiting(bool serve) { tls_serves_messages = serve; }
bool serves_messages_while_waiting() { return tls_serves_messages; }

RuntimeHandle runtime_handle() { return RuntimeHandle(&AppRuntime::instance()); }

namespace bridge_detail {

bool begin_bridge() {
  AppRuntime::instance();
  if (tls_worker_thread || tls_inline_operations > 0) {
    fatal_error(
        "Cannot start a runtime from within a runtime. This happens because a function (like `block_on`) "
        "attempted to block the current thread while the thread is being used to drive asynchronous tasks.");
  }
  return tls_serves_messages;
}

InlineScope::InlineScope() { ++tls_inline_operations; }
InlineScope::~InlineScope() { --tls_inline_operations; }

void run_on_worker_while_pumping(const std::function<void()>& work) {
  UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) fatal_error("Failed to park the thread for a blocking wait: " + last_error("CreateEvent").full_message());

  HANDLE done_event = done.get();
  AppRuntime::instance().spawn([&work, done_event] {
    work();
    SetEvent(done_event);
  });

  std::optional<WPARAM> quit_code;
  for (;;) {
    DWORD woke = MsgWaitForMultipleObjectsEx(1, &done_event, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_OBJECT_0) break;
    if (woke != WAIT_OBJECT_0 + 1)
      fatal_error("Failed to wait for a blocking operation: " +
                  last_error("MsgWaitForMultipleObjectsEx").full_message());
    // Sent messages and hook callbacks are delivered inside PeekMessage.
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        quit_code = message.wParam;
        continue;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  // The loop that owns this thread decides what WM_QUIT means.
  if (quit_code) PostQuitMessage(static_cast<int>(*quit_code));
}

}  // namespace bridge_detail
}  // namespace brevora
