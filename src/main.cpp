#include <algorithm>

#include "database.h"
#include "logging.h"
#include "win32.h"

int main() {
  using namespace brevora;
  const auto arguments = process_arguments();
  if (std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), "--debug") != arguments.end()) {
    enable_debug_log();
    log_debug("[STARTUP] Debug logging enabled");
  }
  // Opening the database creates the configuration directory, the schema and
  // the default settings.
  (void)get_database();
  log_debug("[STARTUP] Database ready");
  return 0;
}
