// The update dialog: shows the outcome of a check and lets the user act on
// it (update, roll back, remind later, skip the version, exit, OK). For an
// offered update it downloads the installer itself, with progress, and hands
// the verified file to the installer launch.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "messages.h"
#include "mod.h"

namespace brevora {

struct DownloadEvent {
  enum class Kind : uint8_t { Progress, Completed, Failed };
  Kind kind = Kind::Progress;
  uint64_t downloaded = 0;       // Progress
  uint64_t total = 0;            // Progress; 0 when the size is not given
  std::filesystem::path path{};  // Completed
  std::string text{};            // Failed: the whole message to show
};

// The download task's line to the window: any number of senders, one
// receiver that drains without blocking. The window closing while the
// download goes on cancels it.
class DownloadChannel {
 public:
  void send(DownloadEvent event);
  std::vector<DownloadEvent> drain();
  void cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }

 private:
  std::mutex mutex_;
  std::deque<DownloadEvent> events_;
  std::atomic<bool> cancelled_{false};
};

struct UpdateDialogState {
  explicit UpdateDialogState(UpdateCheckResult check_result);

  std::optional<UpdateInfo> update;
  std::string status_text;
  std::optional<std::string> error_text;
  UpdateCheckResult result;
  std::shared_ptr<DownloadChannel> events_rx;
  std::shared_ptr<DownloadChannel> events_tx;  // taken by the first download
  float progress = 0;
  bool downloading = false;
  DialogAction action = DialogAction::NoChoice;
  // Set once the dialog has started the installer of its own download, so
  // that nobody else starts it a second time.
  bool installer_started = false;

  // The "Update" buttons (the state is locked by the caller).
  void start_update_download();
  void set_download_error(std::string text);
  // One event from the download task; true when the window should repaint.
  bool handle_event(const DownloadEvent& event);
};

struct UpdateDialogOutcome {
  DialogAction action = DialogAction::Ok;
  bool installer_started = false;
};

// Runs the dialog to its end on the calling thread; the window closed
// without a choice (or not opened at all) gives Ok.
UpdateDialogOutcome run_update_dialog(const UpdateCheckResult& result);

// ---- Pieces of the drawing, kept apart for their rules -----------------------

const char* update_dialog_title(UpdateCheckResult::Kind kind);
// "Downloading... 1.5 MB / 12.3 MB", or "Downloading... 0.0 MB" without a total.
std::string download_status_text(uint64_t downloaded, uint64_t total);
// Bytes as decimal megabytes with one decimal: "12.3".
std::string megabytes_text(uint64_t bytes);
// The extra window height an error box of `length` bytes needs.
int error_box_extra_height(size_t length);
// The date part of an RFC 3339 text: its first 10 bytes when longer than 9
// (never cutting a character in two).
std::string shown_release_date(const std::string& date);

inline constexpr float kUpdateDialogWidth = 450;
inline constexpr float kUpdateDialogHeight = 280;

}  // namespace brevora
