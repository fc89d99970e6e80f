// The debug log: off unless the program was started with "--debug"; then
// every log call goes, with secrets masked, to the standard error stream and
// is appended to debug.log in the configuration directory.
#pragma once

#include <string>
#include <string_view>

namespace brevora {

void enable_debug_log();
bool debug_log_enabled();

double seconds_since_start();
// "[+12.345s]"
std::string log_prefix();

// Hides e-mail addresses, user ids, tokens and API keys.
std::string mask_secrets(std::string_view message);

// Appends one masked line to debug.log; does nothing while the log is off.
void write_debug_log(std::string_view message);

// The log call: prefix and masked message to stderr, then the file. Build
// expensive messages only inside `if (debug_log_enabled())`.
void log_debug(std::string_view message);

}  // namespace brevora
