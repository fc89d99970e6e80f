/*
 * Writes raw bytes to the process's standard handles, and does nothing when a stream has no
 * handle.
 */
#include "console.h"

#include <windows.h>

#include <string>

namespace brevora {
namespace {

void write_all(DWORD which, std::string_view text) {
  HANDLE stream = GetStdHandle(which);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    // WriteFile may take only part of the text, so the loop goes on with the rest; it gives up on
    // an error or on zero bytes, which would otherwise repeat forever.
    if (!WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

void write_line(DWORD which, std::string_view line) {
  // One write per line so lines from two threads do not interleave mid-line.
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  write_all(which, buffer);
}

}  // namespace

void write_stdout_line(std::string_view line) { write_line(STD_OUTPUT_HANDLE, line); }
void write_stderr_line(std::string_view line) { write_line(STD_ERROR_HANDLE, line); }
void write_stderr(std::string_view text) { write_all(STD_ERROR_HANDLE, text); }

void fatal_error(std::string_view message) {
  write_stderr_line(message);
  // Ends the process without running static destructors or DLL detach code; ExitProcess is reached
  // only if this call returns.
  TerminateProcess(GetCurrentProcess(), kFatalExitCode);
  ExitProcess(kFatalExitCode);
}

}  // namespace brevora
