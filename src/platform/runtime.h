// The process-wide worker pool that every network operation runs on, and the
// bridge through which synchronous code (the main thread, detached threads)
// waits for one operation.
//
// Operations are ordinary callables that may block on I/O (the HTTP client
// is synchronous with a whole-request deadline). `block_on` runs one to
// completion and hands back exactly what it returned:
//  - on a thread without a message queue the operation runs on the calling
//    thread itself;
//  - on a thread marked with `serve_messages_while_waiting` the operation
//    runs on a worker while the caller keeps dispatching its messages, so
//    the windows of that thread keep painting and answering meanwhile. The
//    triggers editor marks its thread around its cloud pull, and the tray's
//    export and import around their file and database work; every other
//    wait (tray commands, start-up, shutdown) holds its thread's messages
//    until the operation ends. The keyboard hook is never behind
//    such a wait: it lives on a thread of its own that only takes its
//    messages (hook.h).
// Calling `block_on` from a worker, or from inside an operation that a bridge
// is running, would let the pool wait on itself; it ends the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace brevora {

// The environment variable that sets the number of worker threads.
inline constexpr const char* kWorkerCountVariable = "BREVORA_WORKER_THREADS";
// Larger values are treated as a typing error rather than honoured.
inline constexpr unsigned kMaxWorkerCount = 256;

// One worker per logical processor; 1 when the system cannot tell.
unsigned default_worker_count();
// The worker count for a value of the variable (nothing when unset). A value
// that is not a whole number from 1 to kMaxWorkerCount falls back to the
// default: a bad setting must never keep the program from starting.
unsigned worker_count_from_setting(const std::optional<std::string>& value);

// A move-only unit of work (tasks often own tokens held in SecretString).
class Task {
 public:
  Task() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
  Task(F&& function) : body_(std::make_unique<Body<std::decay_t<F>>>(std::forward<F>(function))) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  explicit operator bool() const { return body_ != nullptr; }
  void operator()() { body_->run(); }

 private:
  struct BodyBase {
    virtual ~BodyBase() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Body final : BodyBase {
    explicit Body(F f) : function(std::move(f)) {}
    void run() override { function(); }
    F function;
  };
  std::unique_ptr<BodyBase> body_;
};

class AppRuntime {
 public:
  // Built on first use, from the worker-count variable as it is then; lives
  // until the process ends (tasks still running at exit are abandoned). Its
  // threads start as tasks and timers come, up to the worker count at once;
  // one that has had nothing to do for a minute, with no timer pending,
  // ends. Most operations run on their caller's thread, so a program with
  // no task or timer in hand holds no workers.
  static AppRuntime& instance();

  AppRuntime(const AppRuntime&) = delete;
  AppRuntime& operator=(const AppRuntime&) = delete;

  // The most tasks that run at the same time.
  unsigned worker_count() const;
  // Fire and forget: nobody waits for the task or sees its outcome.
  void spawn(Task task);
  // The task starts on a worker once `delay` has passed; no worker is held
  // while it waits.
  void spawn_after(std::chrono::milliseconds delay, Task task);

  // True on the pool's own threads.
  static bool on_worker_thread();

  // How long a worker with nothing to do stays (a minute); tests shorten it.
  void set_idle_worker_lifetime(std::chrono::milliseconds lifetime);

  struct State;

 private:
  explicit AppRuntime(unsigned workers);
  State* state_;
};

// Marks (or unmarks) the calling thread as one whose messages must be served
// during a blocking wait; unmarked threads run the operation themselves.
// (Asking Windows whether a thread has a message queue is no help: Wine
// answers yes for every thread.)
void serve_messages_while_waiting(bool serve = true);
bool serves_messages_while_waiting();

// Marks the calling thread for its lifetime, then puts the mark back as it was.
class ServeMessagesWhileWaiting {
 public:
  ServeMessagesWhileWaiting() : before_(serves_messages_while_waiting()) { serve_messages_while_waiting(true); }
  ~ServeMessagesWhileWaiting() { serve_messages_while_waiting(before_); }
  ServeMessagesWhileWaiting(const ServeMessagesWhileWaiting&) = delete;
  ServeMessagesWhileWaiting& operator=(const ServeMessagesWhileWaiting&) = delete;

 private:
  bool before_;
};

// A cheap, copyable reference to the runtime for starting tasks.
class RuntimeHandle {
 public:
  void spawn(Task task) const { runtime_->spawn(std::move(task)); }
  void spawn_after(std::chrono::milliseconds delay, Task task) const { runtime_->spawn_after(delay, std::move(task)); }

 private:
  friend RuntimeHandle runtime_handle();
  explicit RuntimeHandle(AppRuntime* runtime) : runtime_(runtime) {}
  AppRuntime* runtime_;
};

RuntimeHandle runtime_handle();

namespace bridge_detail {

// Obtains the runtime, refuses a nested wait (fatal) and says whether the
// calling thread has messages to keep dispatching.
bool begin_bridge();

// Marks the calling thread as running a bridge operation for its lifetime.
class InlineScope {
 public:
  InlineScope();
  ~InlineScope();
  InlineScope(const InlineScope&) = delete;
  InlineScope& operator=(const InlineScope&) = delete;
};

// Runs `work` on a worker and dispatches the calling thread's messages until
// it has finished. A WM_QUIT met meanwhile is posted again afterwards.
void run_on_worker_while_pumping(const std::function<void()>& work);

}  // namespace bridge_detail

// The blocking bridge: runs `operation` (already bound to its arguments) to
// completion and returns its result unchanged. Adds no time limit of its
// own: the operation's own deadline is the only one. The operation may
// refer to the caller's locals; they outlive the call.
template <typename Operation>
auto block_on(Operation&& operation) -> std::invoke_result_t<Operation&> {
  using R = std::invoke_result_t<Operation&>;
  static_assert(!std::is_reference_v<R>, "a bridged operation returns a value");

  if (!bridge_detail::begin_bridge()) {
    bridge_detail::InlineScope scope;
    return operation();
  }

  std::exception_ptr thrown;
  if constexpr (std::is_void_v<R>) {
    bridge_detail::run_on_worker_while_pumping([&] {
      try {
        operation();
      } catch (...) {
        thrown = std::current_exception();
      }
    });
    if (thrown) std::rethrow_exception(thrown);
  } else {
    std::optional<R> result;
    bridge_detail::run_on_worker_while_pumping([&] {
      try {
        result.emplace(operation());
      } catch (...) {
        thrown = std::current_exception();
      }
    });
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*result);
  }
}

}  // namespace brevora
