// The program's start-up sequence, from the deep-link registration to the
// hand-over to the main loop, and the shutdown that follows it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"

namespace brevora {

// "Brevora": the tray icon's tooltip.
std::string product_name();

// The whole run of the process; `main` turns the result into the exit code.
Status run_brevora();

// "Error: " + this is the last line of a failed run: the outermost message,
// then, when there are causes, a blank line, "Caused by:" and each cause on
// an indented line.
std::string describe_error(const Error& error);

// ---- Steps, kept apart so they can be checked on their own -----------------

// Service-base overrides point the program at other servers; they are
// honoured from the process environment only, never from a .env file.
bool is_service_base_override(std::string_view name);
// Puts the entries of the `.env` beside the executable into the environment,
// except service-base overrides and variables already set. Returns how many
// were set.
size_t load_env_from_executable_folder();
size_t load_env_file_entries(const std::filesystem::path& file);

// `update_applied.flag` in `config_dir`: announced by a toast and deleted.
void announce_applied_update(const std::filesystem::path& config_dir);
// Deletes brevora_update_*.exe files in `folder` whose last write is at
// least one day before `now`.
void remove_orphaned_installers(const std::filesystem::path& folder,
                                std::chrono::system_clock::time_point now);

// The two sign-in passes of start-up.
void check_stored_sign_in_at_startup();
void evaluate_startup_auth_state();

}  // namespace brevora
