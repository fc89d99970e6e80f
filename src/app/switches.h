// The command-line switches: "--debug" turns the debug log on and lets the
// program start; every other switch does its one job and ends the process.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "config.h"
#include "mappings.h"
#include "result.h"

namespace brevora {

// Runs the switch given as the first argument. Nothing: start-up goes on
// ("--debug"); otherwise the result the process ends with. An argument that
// is no switch is reported and ends the process with success.
std::optional<Status> dispatch_switch(std::string_view argument);
// Whether `argument` is a switch that does a job of its own (every switch
// but "--debug", which starts the program).
bool is_job_switch(std::string_view argument);

// ---- The work behind the switches that ask for a file ----------------------
// Each switch first asks for the path in a native dialog and then hands it
// to one of these, which print the switch's success or error lines.

// "--backup-encrypted": the database as SQLite's online backup sees it (data
// still in the write-ahead log included), replacing any file at `target`.
Status backup_encrypted_to(const std::filesystem::path& target);
// "--backup-plaintext": every trigger decrypted, as a Config JSON file with
// the switches of `loaded`; written only to `target`, nowhere else.
Status backup_plaintext_to(const std::filesystem::path& target, const Config& loaded);
// "--restore-config": checks the file's triggers and stores its switches.
Status restore_config_from(const std::filesystem::path& source);

// ---- Rules of a restore file ------------------------------------------------

inline constexpr size_t kMaxRestoreMappings = 1000;
inline constexpr size_t kMaxReplacementChars = 1000;

// The first rule the mappings break, in file order, or success.
Status check_restore_mappings(const std::vector<Mapping>& mappings);

}  // namespace brevora
