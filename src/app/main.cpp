// The program's entry point: the whole run lives in run_brevora, so the
// start-up steps can be exercised by tests that link the same library.
#include "console.h"
#include "startup.h"

int main() {
  const brevora::Status result = brevora::run_brevora();
  if (!result) {
    brevora::write_stderr_line("Error: " + brevora::describe_error(result.error()));
    return 1;
  }
  return 0;
}
