// Lines to the standard streams. Bytes go out as they are (UTF-8, plain line
// feeds): the C runtime's text mode would add carriage returns and Wine's
// wide printf stops at the first non-ASCII character.
#pragma once

#include <string_view>

namespace brevora {

void write_stdout_line(std::string_view line);
void write_stderr_line(std::string_view line);
void write_stderr(std::string_view text);

// Ends the process at once, from any thread and without unwinding, after
// writing `message` to the standard error stream.
[[noreturn]] void fatal_error(std::string_view message);

inline constexpr unsigned kFatalExitCode = 3;

}  // namespace brevora
