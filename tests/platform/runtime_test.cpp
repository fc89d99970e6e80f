/*
 * Checks the shared task runtime from inside this process and, where the outcome is a thread count
 * or the end of a process, through runtime_helper.exe. Pool and timer tests spawn tasks that meet
 * at a latch or signal an event, so they finish only if enough workers run at once. Bridge tests
 * call block_on from fresh threads: an ordinary thread runs the operation itself, while one that
 * called serve_messages_while_waiting hands it to a worker and dispatches messages meanwhile. The
 * worker count has to be in the environment before the first use of the runtime.
 */
#include "runtime.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "console.h"
#include "result.h"
#include "win32.h"

using namespace brevora;
using namespace std::chrono_literals;

namespace {

// The shared runtime reads its size once, at first use: fix it before any
// test runs so the pool tests know what they are dealing with.
constexpr unsigned kTestWorkers = 3;
// The comma expression sets the variable while globals are initialised, before main, and then
// yields true. The text "3" has to agree with kTestWorkers.
const bool kWorkerCountFixed = (SetEnvironmentVariableW(L"BREVORA_WORKER_THREADS", L"3"), true);

constexpr DWORD kWait = 30'000;  // generous: only a fault makes a wait run out

// Latch of this toolchain's library can miss a wake-up on Windows.
class Latch {
 public:
  explicit Latch(unsigned count) : count_(count) {}
  void count_down() {
    std::lock_guard lock(mutex_);
    // The test for zero keeps the unsigned count from wrapping on an extra call. Notifying under
    // the lock means a waiter cannot return and destroy the latch while notify_all still uses it.
    if (count_ > 0 && --count_ == 0) zero_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate lets a late caller through at once when the count is already zero, and sends a
    // spurious wake-up back to waiting.
    zero_.wait(lock, [&] { return count_ == 0; });
  }
  void arrive_and_wait() {
    count_down();
    wait();
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  unsigned count_;
};

// Manual-reset and initially unset: once set it stays set, so a wait that begins after set()
// succeeds and several waiters can pass.
struct Event {
  UniqueHandle handle{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  void set() const { SetEvent(handle.get()); }
  bool wait(DWORD ms = kWait) const { return WaitForSingleObject(handle.get(), ms) == WAIT_OBJECT_0; }
};

TEST(WorkerCountSetting, ValuesAndFallbacks) {
  const unsigned fallback = default_worker_count();
  ASSERT_GE(fallback, 1u);
  struct Case {
    std::optional<std::string> value;
    unsigned expected;
  };
  // Whole numbers from 1 to 256 count, with surrounding spaces allowed. The rest falls back to the
  // default, including 257 just past the limit, a number too large for 64 bits and bytes that are
  // not valid UTF-8.
  const Case cases[] = {
      {std::nullopt, fallback},
      {"2", 2},
      {" 4 ", 4},
      {"256", 256},
      {"0", fallback},
      {"abc", fallback},
      {"-3", fallback},
      {"2x", fallback},
      {"", fallback},
      {"257", fallback},
      {"99999999999999999999", fallback},
      {"1.5", fallback},
      {"\xff\xfe", fallback},
  };
  for (const Case& c : cases)
    EXPECT_EQ(worker_count_from_setting(c.value), c.expected) << (c.value ? *c.value : "<unset>");
}

// Each value needs a fresh process, because the runtime in this one has a fixed size. The unset
// case also has to override the value 3 that this process carries in its own environment.
TEST(WorkerCountSetting, ReadFromTheEnvironmentAtFirstUseWithoutCrashing) {
  const unsigned fallback = default_worker_count();
  struct Case {
    std::optional<std::string> value;
    unsigned expected;
  };
  const Case cases[] = {{std::nullopt, fallback}, {"2", 2}, {"0", fallback}, {"many", fallback}, {"-1", fallback}};
  for (const Case& c : cases) {
    ChildResult child = run_child(L"runtime_helper.exe", {L"worker-count"}, {{"BREVORA_WORKER_THREADS", c.value}});
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exit_code, 0u) << child.errors;
    EXPECT_EQ(child.output, std::to_string(c.expected) + "\n") << (c.value ? *c.value : "<unset>");
  }
}

TEST(AppRuntimeTasks, PoolHasTheConfiguredWorkersAllUsableAtOnce) {
  ASSERT_TRUE(kWorkerCountFixed);
  AppRuntime& runtime = AppRuntime::instance();
  EXPECT_EQ(runtime.worker_count(), kTestWorkers);
  EXPECT_EQ(&runtime, &AppRuntime::instance());
  // The test's own thread must not be taken for a worker, or the count of on_workers below would
  // prove nothing.
  EXPECT_FALSE(AppRuntime::on_worker_thread());

  // Each task waits for all the others: this finishes only when every
  // worker runs one at the same time.
  Latch all_running(kTestWorkers);
  std::mutex mutex;
  std::set<DWORD> threads;
  std::atomic<int> on_workers{0};
  Event done;
  std::atomic<unsigned> finished{0};
  for (unsigned i = 0; i < kTestWorkers; ++i) {
    runtime_handle().spawn([&] {
      if (AppRuntime::on_worker_thread()) ++on_workers;
      {
        std::lock_guard lock(mutex);
        threads.insert(GetCurrentThreadId());
      }
      // The lock is released before this wait. Held across it, the mutex would keep the other
      // tasks from reaching the latch, and none would get on.
      all_running.arrive_and_wait();
      // The atomic increment gives each task its own number, so exactly one sees 3 and signals,
      // after the thread ids have been recorded.
      if (++finished == kTestWorkers) done.set();
    });
  }
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(threads.size(), kTestWorkers);
  EXPECT_EQ(on_workers.load(), static_cast<int>(kTestWorkers));
}

TEST(AppRuntimeTasks, TasksBeyondTheWorkerCountWaitForAFreeWorker) {
  ASSERT_TRUE(kWorkerCountFixed);
  constexpr unsigned kExtra = 2;
  // Shared with the tasks, which may outlive a failed test.
  struct Shared {
    std::atomic<unsigned> running{0}, finished{0};
    Event release, done;
  };
  auto shared = std::make_shared<Shared>();
  for (unsigned i = 0; i < kTestWorkers + kExtra; ++i) {
    // Each task holds its worker until release is set. With five tasks and three workers, running
    // must stop at 3 while two tasks remain queued.
    runtime_handle().spawn([shared] {
      ++shared->running;
      shared->release.wait();
      --shared->running;
      if (++shared->finished == kTestWorkers + kExtra) shared->done.set();
    });
  }
  // Polls for up to 30 seconds and leaves early once three tasks are running.
  for (int i = 0; i < 300 && shared->running < kTestWorkers; ++i) Sleep(100);
  EXPECT_EQ(shared->running.load(), kTestWorkers);
  Sleep(300);  // time for a task beyond the count to start, if one could
  EXPECT_EQ(shared->running.load(), kTestWorkers);
  // The event stays set, so the two queued tasks pass straight through when they get a worker. The
  // fifth to finish sets done.
  shared->release.set();
  EXPECT_TRUE(shared->done.wait());
}

// A fresh process is needed because earlier tests here have already started workers. With four
// allowed, a single task must still add just one thread, and a bridge on an ordinary thread adds
// none.
TEST(AppRuntimeTasks, HoldsNoThreadUntilATaskComes) {
  ChildResult child = run_child(L"runtime_helper.exe", {L"threads-held"}, {{"BREVORA_WORKER_THREADS", "4"}});
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 0u) << child.errors;
  EXPECT_EQ(child.output, "bridge 7, threads added by the bridge 0, by a task 1\n");
}

// The helper shortens the idle lifetime to 200 ms and compares thread counts before and after.
// Doing that in its own process keeps the setting away from the other tests.
TEST(AppRuntimeTasks, IdleWorkersEndAndTheNextTaskOrTimerStartsOne) {
  ChildResult child = run_child(L"runtime_helper.exe", {L"workers-retire"}, {{"BREVORA_WORKER_THREADS", "4"}});
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 0u) << child.errors;
  EXPECT_EQ(child.output,
            "task ran yes, workers ended yes; a task after that ran yes, workers ended yes; "
            "a timer after that ran yes, workers ended yes\n");
}

TEST(AppRuntimeTasks, FailingTaskDoesNotStopThePool) {
  // An exception leaving a thread's function would end the process through std::terminate, so the
  // runtime has to catch it for the next task to run.
  runtime_handle().spawn([]() { throw std::runtime_error("boom"); });
  Event ran;
  runtime_handle().spawn([&] { ran.set(); });
  EXPECT_TRUE(ran.wait());
}

TEST(AppRuntimeTasks, MoveOnlyTaskOwnsItsCapture) {
  // A captured unique_ptr makes the lambda move-only, so spawn must accept it without copying. The
  // task reads 41 and stores 42.
  auto value = std::make_unique<int>(41);
  std::atomic<int> seen{0};
  Event ran;
  runtime_handle().spawn([v = std::move(value), &seen, &ran] {
    seen = *v + 1;
    ran.set();
  });
  ASSERT_TRUE(ran.wait());
  EXPECT_EQ(seen.load(), 42);
}

// The tasks are submitted in the reverse of the expected order, so running them as they came would
// give "late" first.
TEST(AppRuntimeTimers, FireInDeadlineOrderAndNotEarly) {
  std::mutex mutex;
  std::vector<std::string> order;
  Latch all(3);
  auto record = [&](std::string name) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(name));
  };
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration late_after{};
  RuntimeHandle handle = runtime_handle();
  handle.spawn_after(400ms, [&] {
    // Written before count_down, whose mutex makes the value visible to the test thread once wait
    // returns.
    late_after = std::chrono::steady_clock::now() - start;
    record("late");
    all.count_down();
  });
  handle.spawn_after(100ms, [&] {
    record("soon");
    all.count_down();
  });
  handle.spawn([&] {
    record("now");
    all.count_down();
  });
  all.wait();
  EXPECT_EQ(order, (std::vector<std::string>{"now", "soon", "late"}));
  // The clock starts before the timer is submitted, so a correct timer cannot measure less than
  // 400 ms.
  EXPECT_GE(late_after, 400ms);
}

TEST(AppRuntimeTimers, PendingTimerHoldsNoWorker) {
  // Shared: the timer fires long after this test has ended.
  auto timer_ran = std::make_shared<Event>();
  runtime_handle().spawn_after(60s, [timer_ran] { timer_ran->set(); });
  // Needs every worker at once, which a worker parked on the timer would
  // make impossible.
  Latch all_running(kTestWorkers);
  std::atomic<unsigned> finished{0};
  Event done;
  for (unsigned i = 0; i < kTestWorkers; ++i) {
    runtime_handle().spawn([&] {
      all_running.arrive_and_wait();
      if (++finished == kTestWorkers) done.set();
    });
  }
  EXPECT_TRUE(done.wait());
  // A zero timeout polls without blocking: the 60-second timer must still be pending when the
  // three tasks have met.
  EXPECT_FALSE(timer_ran->wait(0));
}

// ------------------------------------------------------------- bridges --

TEST(BlockingBridge, OnOrdinaryThreadRunsOnTheCallerAndReturnsResultUnchanged) {
  // A new thread has not asked to serve messages, whatever the test thread did before. An ASSERT
  // that fails inside the lambda leaves the lambda alone, and the join below still happens.
  std::thread caller([] {
    ASSERT_FALSE(serves_messages_while_waiting());
    const DWORD me = GetCurrentThreadId();
    DWORD ran_on = 0;
    bool looked_like_worker = true;
    // The error must come through the bridge with its cause attached; full_message joins the two
    // texts with a colon.
    Result<int> failed = block_on([&]() -> Result<int> {
      ran_on = GetCurrentThreadId();
      looked_like_worker = AppRuntime::on_worker_thread();
      return Error("Failed to send validation request", Error("Request timeout: no answer"));
    });
    EXPECT_EQ(ran_on, me);
    EXPECT_FALSE(looked_like_worker);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Failed to send validation request");
    EXPECT_EQ(failed.error().full_message(), "Failed to send validation request: Request timeout: no answer");

    // A move-only result shows that the bridge moves the value out instead of copying it.
    std::unique_ptr<int> owned = block_on([] { return std::make_unique<int>(7); });
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, 7);

    int side_effect = 0;
    // An operation without a result must work too, and its effect must be visible as soon as
    // block_on returns.
    block_on([&] { side_effect = 5; });
    EXPECT_EQ(side_effect, 5);
  });
  caller.join();
}

// A window on the calling thread stands for the hook and tray the main
// thread owns: what reaches it while a bridge waits must be handled then.
class WindowThreadFixture : public ::testing::Test {
 protected:
  static constexpr UINT kPosted = WM_APP + 1;
  static constexpr UINT kSent = WM_APP + 2;

  struct Seen {
    Event posted;
    std::atomic<DWORD> sent_on{0};
  };

  // The address of a Seen is kept in the window's user data. It is still null for messages that
  // arrive during creation, so those go to the default handler.
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* seen = reinterpret_cast<Seen*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == kPosted && seen) {
      seen->posted.set();
      return 0;
    }
    if (message == kSent && seen) {
      // Records the handling thread so the test can show it was the one waiting in the bridge. The
      // doubled wparam proves the answer travelled back: 21 becomes 42.
      seen->sent_on = GetCurrentThreadId();
      return static_cast<LRESULT>(wparam) * 2;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  // The window keeps a bare pointer to seen, so callers declare seen first and it outlives the
  // window.
  static UniqueWindow make_window(Seen& seen) {
    // The static initialiser registers the class once per process; registering the same name again
    // would fail in the second test that makes a window.
    static const ATOM kClass = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = window_proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"BrevoraRuntimeTestWindow";
      return RegisterClassW(&wc);
    }();
    EXPECT_NE(kClass, 0);
    UniqueWindow window(CreateWindowExW(0, L"BrevoraRuntimeTestWindow", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        GetModuleHandleW(nullptr), nullptr));
    SetWindowLongPtrW(window.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&seen));
    return window;
  }
};

TEST_F(WindowThreadFixture, BridgeKeepsDispatchingMessagesWhileTheOperationRunsOnAWorker) {
  // Window, serving mode and bridge must share one thread, since a window's messages are delivered
  // to the thread that created it.
  std::thread caller([] {
    Seen seen;
    UniqueWindow window = make_window(seen);
    ASSERT_TRUE(window);
    serve_messages_while_waiting();
    const DWORD me = GetCurrentThreadId();

    struct Outcome {
      DWORD ran_on = 0;
      bool on_worker = false;
      bool posted_handled = false;
      LRESULT sent_answer = 0;
    };
    HWND target = window.get();
    Outcome outcome = block_on([&] {
      Outcome o;
      o.ran_on = GetCurrentThreadId();
      o.on_worker = AppRuntime::on_worker_thread();
      // A posted message (a tray click) and a sent one (delivered the way
      // the hook's callbacks are) both need the waiting thread to serve them.
      PostMessageW(target, kPosted, 0, 0);
      // The worker blocks here until the window's thread has dispatched the posted message.
      // Without serving, this would run into the timeout and give false.
      o.posted_handled = seen.posted.wait();
      DWORD_PTR answer = 0;
      // A message sent across threads returns after the window's thread has handled it. On a
      // timeout sent_answer keeps its 0 and the comparison with 42 fails.
      if (SendMessageTimeoutW(target, kSent, 21, 0, SMTO_NORMAL, kWait, &answer)) o.sent_answer = answer;
      return o;
    });

    EXPECT_NE(outcome.ran_on, me);
    EXPECT_TRUE(outcome.on_worker);
    EXPECT_TRUE(outcome.posted_handled);
    EXPECT_EQ(outcome.sent_answer, 42);
    EXPECT_EQ(seen.sent_on.load(), me);
  });
  caller.join();
}

TEST_F(WindowThreadFixture, QuitMessageMetWhileWaitingIsPostedAgain) {
  std::thread caller([] {
    Seen seen;
    UniqueWindow window = make_window(seen);
    ASSERT_TRUE(window);
    serve_messages_while_waiting();
    const DWORD me = GetCurrentThreadId();
    HWND target = window.get();
    bool handled_after_quit = block_on([&] {
      // Posted as an ordinary queued message, the quit is taken out by the serving loop in the
      // middle of the wait. The bridge must neither stop early nor swallow it.
      PostThreadMessageW(me, WM_QUIT, 7, 0);
      // Queued behind the quit: once it is handled the quit was taken too.
      PostMessageW(target, kPosted, 0, 0);
      return seen.posted.wait();
    });
    EXPECT_TRUE(handled_after_quit);
    MSG message;
    // The quit must be back in the queue once the bridge has returned, with its exit code 7
    // intact, so that the thread's own message loop can still end on it.
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(message.wParam, 7u);
  });
  caller.join();
}

TEST_F(WindowThreadFixture, TwoThreadsInBridgesAtOnceBothComplete) {
  // Each operation waits for the other to have started: neither bridge may
  // hold the other back.
  Latch both_started(2);
  // Run on the calling thread by one bridge and on a worker by the other. If the two bridges took
  // turns, the first would wait at the latch for a partner that cannot start.
  auto operation = [&] {
    both_started.arrive_and_wait();
    return 1;
  };
  int plain_result = 0;
  int window_result = 0;
  std::thread plain([&] { plain_result = block_on(operation); });
  std::thread with_window([&] {
    Seen seen;
    UniqueWindow window = make_window(seen);
    serve_messages_while_waiting();
    window_result = block_on(operation);
  });
  // Both joins come before the plain ints are read, which is what makes those reads free of a
  // race.
  plain.join();
  with_window.join();
  EXPECT_EQ(plain_result, 1);
  EXPECT_EQ(window_result, 1);
}

TEST(BlockingBridge, KeyboardHookOfTheWaitingThreadSeesKeysTypedMeanwhile) {
  // A real low-level hook on the helper's main thread; the keys are sent
  // from another thread while that thread waits in a bridge.
  ChildResult child = run_child(L"runtime_helper.exe", {L"hook-during-bridge"});
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 0u) << child.errors;
  EXPECT_EQ(child.output, "hook calls during wait: 2\n") << child.errors;
}

// The helper prints a line inside the inner operation and another after the wait. Empty output
// together with the fatal exit code therefore shows that the nested call was refused before its
// operation ran, on a worker as well as on a caller's own thread.
TEST(BlockingBridge, NestedWaitEndsTheProcessBeforeTheOperationStarts) {
  for (const wchar_t* mode : {L"nested-in-task", L"nested-in-bridge", L"nested-in-bridge-on-message-thread"}) {
    ChildResult child = run_child(L"runtime_helper.exe", {mode});
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exit_code, kFatalExitCode) << to_utf8(mode);
    EXPECT_NE(child.errors.find("Cannot start a runtime from within a runtime"), std::string::npos) << child.errors;
    EXPECT_EQ(child.output, "") << to_utf8(mode);
  }
}

}  // namespace
