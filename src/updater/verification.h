// Proof that a downloaded installer is the file the update service offered:
// its SHA-256 digest, then a valid Authenticode signature (and, when the
// service names one, the signing certificate's thumbprint).
//
// The checks fail closed: only an "authenticode" signature that Windows
// reports as Valid lets a file through. No signature, a signature type this
// program cannot check on Windows, or a check that could not run refuses the
// file, since the next step runs it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages.h"
#include "win32.h"

namespace brevora {

// 64 lower-case hexadecimal digits, read in 8192-byte blocks.
UpdateResult<std::string> compute_file_checksum(const std::filesystem::path& path);

// A text as a PowerShell single-quoted literal: quote characters (the ASCII
// one and the typographic ones PowerShell also takes as quotes) doubled.
std::string powershell_single_quoted(std::string_view text);

// The system's Windows PowerShell by full path, never a search of PATH or
// the current folder.
std::optional<std::filesystem::path> system_powershell_path();

// Runs one PowerShell command (-NoProfile -Command ...) and collects both
// streams; an error when it cannot be started or does not finish in time.
Result<ProgramOutput> run_powershell(const std::string& command,
                                     std::chrono::milliseconds time_limit = std::chrono::minutes(2));

UpdateResult<void> verify_checksum(const std::filesystem::path& path, const UpdateInfo& update);
UpdateResult<void> verify_signature(const std::filesystem::path& path, const UpdateInfo& update);
// The checksum, then the signature.
UpdateResult<void> verify_installer(const std::filesystem::path& path, const UpdateInfo& update);

}  // namespace brevora
