// Stands in for a downloaded installer: records that it ran (its path and
// arguments, one line each run) in brevora_installer_runs.txt in the
// temporary folder, and ends.
#include <fstream>
#include <string>
#include <vector>

#include "win32.h"

int main() {
  const std::vector<std::string> args = brevora::process_arguments();
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
  std::ofstream out(brevora::temp_folder() / L"brevora_installer_runs.txt", std::ios::app | std::ios::binary);
  out << line << "\n";
  return 0;
}
