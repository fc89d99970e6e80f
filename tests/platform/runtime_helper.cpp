// Stand-alone uses of the runtime whose outcome is the process itself: the
// worker count read at first use, the threads it holds, and nested waits that
// must end the process.
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "command_dispatch.h"
#include "console.h"
#include "runtime.h"
#include "text.h"
#include "win32.h"

using namespace brevora;

namespace {

int nested_in_task() {
  UniqueHandle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  runtime_handle().spawn([] {
    block_on([] {
      write_stdout_line("operation ran");
      return 0;
    });
  });
  WaitForSingleObject(never.get(), 30'000);
  write_stdout_line("still alive");
  return 0;
}

int nested_in_bridge() {
  int value = block_on([] {
    return block_on([] {
      write_stdout_line("operation ran");
      return 1;
    });
  });
  write_stdout_line("still alive " + std::to_string(value));
  return 0;
}

// On a message thread the outer operation runs on a worker; the inner
// bridge is refused there just the same.
int nested_in_bridge_on_message_thread() {
  serve_messages_while_waiting();
  return nested_in_bridge();
}

std::atomic<int> hook_calls{0};

LRESULT CALLBACK count_keys(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION) ++hook_calls;
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

// The main thread's situation: it owns a low-level keyboard hook and waits
// in a bridge while keys arrive. The operation presses a key and waits until
// the hook has seen it, which happens only if the waiting thread serves the
// hook meanwhile.
int hook_during_bridge() {
  HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, count_keys, GetModuleHandleW(nullptr), 0);
  if (!hook) {
    write_stderr_line(last_error("Failed to install the keyboard hook").full_message());
    return 1;
  }
  serve_messages_while_waiting();
  int seen = block_on([] {
    // Typed keys come from elsewhere, never from the hook's own thread.
    std::thread typist([] {
      INPUT keys[2] = {};
      keys[0].type = keys[1].type = INPUT_KEYBOARD;
      keys[0].ki.wVk = keys[1].ki.wVk = VK_F24;
      keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
      if (SendInput(2, keys, sizeof(INPUT)) != 2) write_stderr_line("SendInput failed");
    });
    for (int i = 0; i < 2000 && hook_calls < 2; ++i) Sleep(10);
    int calls = hook_calls.load();
    typist.join();
    return calls;
  });
  UnhookWindowsHookEx(hook);
  write_stdout_line("hook calls during wait: " + std::to_string(seen));
  return 0;
}

int threads_of_this_process() {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  int count = 0;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  return count;
}

// The threads the runtime holds: none for operations that run on their
// caller's thread, one once a task has run.
int threads_held() {
  const int before = threads_of_this_process();
  const int result = block_on([] { return 7; });
  const int after_bridge = threads_of_this_process();
  UniqueHandle ran(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  runtime_handle().spawn([event = ran.get()] { SetEvent(event); });
  WaitForSingleObject(ran.get(), 30'000);
  Sleep(100);  // the worker goes back to waiting
  const int after_task = threads_of_this_process();
  write_stdout_line("bridge " + std::to_string(result) + ", threads added by the bridge " +
                    std::to_string(after_bridge - before) + ", by a task " + std::to_string(after_task - before));
  return 0;
}

bool ran_within(DWORD ms, bool as_timer) {
  UniqueHandle ran(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto set = [event = ran.get()] { SetEvent(event); };
  if (as_timer)
    runtime_handle().spawn_after(std::chrono::milliseconds(100), set);
  else
    runtime_handle().spawn(set);
  return WaitForSingleObject(ran.get(), ms) == WAIT_OBJECT_0;
}

// Whether the process is back to `count` threads within 20 s.
bool back_to(int count) {
  for (int i = 0; i < 200; ++i, Sleep(100))
    if (threads_of_this_process() == count) return true;
  return false;
}

// Workers with nothing to do end, and the next task or timer starts one.
int workers_retire() {
  AppRuntime::instance().set_idle_worker_lifetime(std::chrono::milliseconds(200));
  const int before = threads_of_this_process();
  auto yes = [](bool b) { return b ? "yes" : "no"; };
  const bool task = ran_within(30'000, false);
  const bool retired = back_to(before);
  const bool task_after = ran_within(30'000, false);
  const bool retired_again = back_to(before);
  const bool timer_after = ran_within(30'000, true);
  const bool retired_at_end = back_to(before);
  write_stdout_line(std::string("task ran ") + yes(task) + ", workers ended " + yes(retired) +
                    "; a task after that ran " + yes(task_after) + ", workers ended " + yes(retired_again) +
                    "; a timer after that ran " + yes(timer_after) + ", workers ended " + yes(retired_at_end));
  return 0;
}

}  // namespace

int main() {
  using command_dispatch::kAnyCount;
  return command_dispatch::dispatch(
      process_arguments(),
      {
          {"worker-count", 0, kAnyCount,
           [](const auto&) {
             write_stdout_line(std::to_string(AppRuntime::instance().worker_count()));
             return 0;
           }},
          {"threads-held", 0, kAnyCount, [](const auto&) { return threads_held(); }},
          {"workers-retire", 0, kAnyCount, [](const auto&) { return workers_retire(); }},
          {"hook-during-bridge", 0, kAnyCount, [](const auto&) { return hook_during_bridge(); }},
          {"nested-in-task", 0, kAnyCount, [](const auto&) { return nested_in_task(); }},
          {"nested-in-bridge", 0, kAnyCount, [](const auto&) { return nested_in_bridge(); }},
          {"nested-in-bridge-on-message-thread", 0, kAnyCount,
           [](const auto&) { return nested_in_bridge_on_message_thread(); }},
      },
      "unknown mode");
}
