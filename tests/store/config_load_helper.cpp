// Runs the configuration step of start-up on its own: the process-wide
// database of the current profile, load_config, and the loaded Config as
// JSON on the standard output stream.
#include "config.h"
#include "console.h"

int main() {
  auto config = brevora::load_config();
  if (!config) {
    brevora::write_stderr_line("Error: " + config.error().full_message());
    return 1;
  }
  brevora::write_stdout_line(brevora::write_config_json(*config));
  return 0;
}
