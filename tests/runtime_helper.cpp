// Stand-alone uses of the runtime whose outcome is the process itself: the
// worker count read at first use, and nested waits that must end the process.
#include <windows.h>

#include <string>
#include <vector>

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

}  // namespace

int main() {
  std::vector<std::string> arguments = process_arguments();
  std::string mode = arguments.size() > 1 ? arguments[1] : "";
  if (mode == "worker-count") {
    write_stdout_line(std::to_string(AppRuntime::instance().worker_count()));
    return 0;
  }
  if (mode == "nested-in-task") return nested_in_task();
  if (mode == "nested-in-bridge") return nested_in_bridge();
  if (mode == "nested-in-bridge-on-message-thread") return nested_in_bridge_on_message_thread();
  write_stderr_line("unknown mode");
  return 2;
}
