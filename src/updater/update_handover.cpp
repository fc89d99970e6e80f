/*
 * Finishes an update from the side of the running program. announce_applied_update turns a flag
 * file into a toast and then deletes it, while remove_orphaned_installers sweeps a folder for old
 * installer files. The two share no state and can run in either order; both report trouble to the
 * log or stderr and return nothing to the caller.
 */
#include "update_handover.h"

#include <windows.h>

#include <fstream>
#include <sstream>

#include "console.h"
#include "logging.h"
#include "text.h"
#include "toast_queue.h"

namespace brevora {

namespace {

std::optional<std::string> read_text_file(const std::filesystem::path& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "Failed to open the file";
    return std::nullopt;
  }
  std::ostringstream content;
  content << file.rdbuf();
  std::string text = content.str();
  // The content ends up in a toast and in the log, so bytes that are not UTF-8 count as a read
  // failure.
  if (!is_valid_utf8(text)) {
    error = "Failed to decode the file as UTF-8";
    return std::nullopt;
  }
  return text;
}

std::optional<int64_t> last_write_unix_seconds(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  ULARGE_INTEGER ticks{};
  ticks.LowPart = data.ftLastWriteTime.dwLowDateTime;
  ticks.HighPart = data.ftLastWriteTime.dwHighDateTime;
  // FILETIME counts 100-nanosecond ticks from 1601, and this is the count at the start of 1970.
  // Earlier times give no result, because the unsigned subtraction below would wrap. A file
  // written 25,000,000 ticks after 1970 yields 2 seconds.
  constexpr uint64_t kTicksTo1970 = 116444736000000000ULL;
  if (ticks.QuadPart < kTicksTo1970) return std::nullopt;
  return static_cast<int64_t>((ticks.QuadPart - kTicksTo1970) / 10'000'000ULL);
}

}  // namespace

void announce_applied_update(const std::filesystem::path& config_dir) {
  const auto flag = config_dir / L"update_applied.flag";
  const std::string flag_text = to_utf8(flag.wstring());
  log_debug("[UPDATER] Checking for update flag file at: " + flag_text +
            " (config_dir: " + to_utf8(config_dir.wstring()) + ")");
  std::error_code ec;
  if (!std::filesystem::exists(flag, ec)) return;
  log_debug("[UPDATER] Update applied flag file detected at: " + flag_text);
  std::string error;
  if (auto content = read_text_file(flag, error)) {
    const std::string version = trim(*content);
    log_debug("[UPDATER] Update applied flag detected, version: " + version);
    show_toast_level("Brevora has been updated to version " + version + ".", ToastLevel::Success);
  } else {
    log_debug("[UPDATER] Failed to read update flag file: " + error + " - will still delete it");
    show_toast_level("Brevora has been updated.", ToastLevel::Success);
  }
  // Deletion follows the toast even when the flag was unreadable; a flag that stays behind is
  // announced again by the next call. remove returns false with a clear ec when the file is
  // already gone, hence the fixed reason text.
  if (!std::filesystem::remove(flag, ec) || ec) {
    const std::string reason = ec ? ec.message() : "the file could not be removed";
    log_debug("[UPDATER] Failed to remove update flag file: " + reason);
    write_stderr_line("[WARN] [UPDATER] Failed to remove update flag file: " + reason);
  } else {
    log_debug("[UPDATER] Successfully removed update flag file");
  }
}

void remove_orphaned_installers(const std::filesystem::path& folder, std::chrono::system_clock::time_point now) {
  const int64_t now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    auto name = to_utf8_strict(it->path().filename().wstring());
    // The match is case-sensitive: brevora_update_2.exe qualifies, brevora_update_2.EXE does not.
    if (!name || name->rfind("brevora_update_", 0) != 0 || name->size() < 4 ||
        name->compare(name->size() - 4, 4, ".exe") != 0)
      continue;
    auto written = last_write_unix_seconds(it->path());
    // An age of 86,399 seconds keeps the file and 86,400 removes it. A write time later than now
    // gives a negative age, so that file stays too.
    if (!written || now_seconds < 0 || now_seconds - *written < 86'400) continue;
    std::error_code removal;
    std::filesystem::remove(it->path(), removal);
    if (removal)
      write_stderr_line("[WARN] [UPDATER] Failed to remove orphaned file " + to_utf8(it->path().wstring()) + ": " +
                        removal.message());
  }
}

}  // namespace brevora
