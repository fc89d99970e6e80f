// A child for the process runner's tests: writes its first argument to the
// standard output and its second to the standard error, then sleeps for the
// third (milliseconds, if given) and exits with the fourth (if given).
#include <windows.h>

#include <string>
#include <vector>

#include "win32.h"

namespace {

void write_to(DWORD stream, const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(stream), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int main() {
  const std::vector<std::string> arguments = brevora::process_arguments();
  if (arguments.size() > 1) write_to(STD_OUTPUT_HANDLE, arguments[1]);
  if (arguments.size() > 2) write_to(STD_ERROR_HANDLE, arguments[2]);
  if (arguments.size() > 3) Sleep(static_cast<DWORD>(std::stoul(arguments[3])));
  return arguments.size() > 4 ? std::stoi(arguments[4]) : 0;
}
