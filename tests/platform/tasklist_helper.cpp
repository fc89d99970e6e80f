// Stands in for tasklist.exe, which Wine does not implement: answers
// `tasklist /FI "IMAGENAME eq NAME" /NH /FO CSV` from the live process list,
// in the format Windows prints.
#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "text.h"
#include "win32.h"

namespace {

// Takes the argument that follows /FI and returns the name after the prefix. An empty result means
// no usable filter, and main then lists every process. The loop stops one short of the end, so a
// final /FI without a value is ignored.
std::wstring image_name_filter(const std::vector<std::wstring>& arguments) {
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (_wcsicmp(arguments[i].c_str(), L"/FI") != 0) continue;
    const std::wstring prefix = L"IMAGENAME eq ";
    const std::wstring& filter = arguments[i + 1];
    // The strict comparison skips a filter that ends right after the prefix.
    if (filter.size() > prefix.size() && _wcsnicmp(filter.c_str(), prefix.c_str(), prefix.size()) == 0)
      return filter.substr(prefix.size());
  }
  return {};
}

void write_out(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int main() {
  std::vector<std::wstring> arguments;
  for (const auto& argument : brevora::process_arguments()) arguments.push_back(brevora::to_wide(argument));
  // Element 0 is the program itself, not an option.
  if (!arguments.empty()) arguments.erase(arguments.begin());
  const std::wstring wanted = image_name_filter(arguments);

  std::string listing;
  brevora::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize holds the structure's size.
  entry.dwSize = sizeof(entry);
  if (snapshot && Process32FirstW(snapshot.get(), &entry)) {
    do {
      // In a do-while loop, continue jumps to the condition, so Process32NextW still advances.
      if (!wanted.empty() && _wcsicmp(entry.szExeFile, wanted.c_str()) != 0) continue;
      listing += "\"" + brevora::to_utf8(entry.szExeFile) + "\",\"" + std::to_string(entry.th32ProcessID) +
                 "\",\"Console\",\"1\",\"10,240 K\"\r\n";
    } while (Process32NextW(snapshot.get(), &entry));
  }
  // A failed snapshot ends here too, with exit code 0.
  if (listing.empty()) listing = "INFO: No tasks are running which match the specified criteria.\r\n";
  write_out(listing);
  return 0;
}
