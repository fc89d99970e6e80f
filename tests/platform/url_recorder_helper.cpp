// Stands in for the browser: registered as the profile's https handler, it
// appends the address it is given to the file named by BREVORA_URL_LOG and
// ends with exit code 1 when it cannot.
#include <windows.h>

#include <fstream>

#include "text.h"
#include "win32.h"

int main() {
  const auto arguments = brevora::process_arguments();
  const auto log = brevora::get_env("BREVORA_URL_LOG");
  if (!log) return 1;
  std::ofstream out(std::filesystem::path(brevora::to_wide(*log)), std::ios::app | std::ios::binary);
  // A browser that cannot take the address reports failure.
  if (!out) return 1;
  for (size_t i = 1; i < arguments.size(); ++i) out << arguments[i] << '\n';
  return 0;
}
