// Stands in for Windows PowerShell in test prefixes, where Wine's own is a
// stub that prints nothing. It answers the two Get-AuthenticodeSignature
// queries the updater asks as the real one would: the signature of a test
// file is described by a trailer the tests append to it,
//   "BREVORA-TEST-SIGNATURE:<Status>[:<thumbprint>]"
// (Status as PowerShell names it: Valid, HashMismatch, NotSigned, ...); a
// file without one is NotSigned. Every call is appended to the file named by
// BREVORA_TEST_POWERSHELL_LOG as one line: the arguments joined by " | ".
// BREVORA_TEST_POWERSHELL_FAIL=status|thumbprint makes that query fail the
// way PowerShell does (message on stderr, exit code 1).
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "text.h"
#include "win32.h"

using namespace brevora;

namespace {

constexpr const char kTrailer[] = "BREVORA-TEST-SIGNATURE:";

// The path inside the single-quoted literal after -LiteralPath, doubled
// quotes undone; nothing when the command is not the expected one.
std::optional<std::string> quoted_path(const std::string& command, std::string& property) {
  const std::string head = "(Get-AuthenticodeSignature -LiteralPath '";
  if (command.rfind(head, 0) != 0) return std::nullopt;
  std::string path;
  size_t i = head.size();
  while (i < command.size()) {
    if (command[i] == '\'') {
      if (i + 1 < command.size() && command[i + 1] == '\'') {
        path.push_back('\'');
        i += 2;
        continue;
      }
      break;
    }
    path.push_back(command[i++]);
  }
  const std::string tail = command.substr(i);
  if (tail.rfind("').", 0) != 0) return std::nullopt;
  property = tail.substr(3);
  return path;
}

void log_call(const std::vector<std::string>& args) {
  auto log = get_env("BREVORA_TEST_POWERSHELL_LOG");
  if (!log) return;
  std::string line;
  for (size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " | " : "") + args[i];
  std::ofstream out(std::filesystem::path(to_wide(*log)), std::ios::app | std::ios::binary);
  out << line << "\n";
}

}  // namespace

int main() {
  const std::vector<std::string> args = process_arguments();
  log_call(args);
  if (args.size() != 4 || args[1] != "-NoProfile" || args[2] != "-Command") {
    write_stderr_line("stand-in powershell: unexpected arguments");
    return 2;
  }
  std::string property;
  auto path = quoted_path(args[3], property);
  if (!path || (property != "Status" && property != "SignerCertificate.Thumbprint")) {
    write_stderr_line("stand-in powershell: unexpected command: " + args[3]);
    return 2;
  }
  const std::string fail = get_env("BREVORA_TEST_POWERSHELL_FAIL").value_or("");
  if ((fail == "status" && property == "Status") || (fail == "thumbprint" && property != "Status")) {
    write_stderr_line("Get-AuthenticodeSignature : simulated failure");
    return 1;
  }
  std::ifstream in(std::filesystem::path(to_wide(*path)), std::ios::binary);
  if (!in) {
    write_stderr_line("Get-AuthenticodeSignature : Cannot find path '" + *path + "' because it does not exist.");
    return 1;
  }
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string status = "NotSigned";
  std::string thumbprint;
  if (size_t at = content.rfind(kTrailer); at != std::string::npos) {
    std::string rest = content.substr(at + sizeof(kTrailer) - 1);
    rest = rest.substr(0, rest.find_first_of("\r\n"));
    const size_t colon = rest.find(':');
    status = rest.substr(0, colon);
    if (colon != std::string::npos) thumbprint = rest.substr(colon + 1);
  }
  // PowerShell ends its output with CR LF.
  if (property == "Status") {
    write_stdout_line(status + "\r");
  } else if (!thumbprint.empty()) {
    write_stdout_line(thumbprint + "\r");
  }
  return 0;
}
