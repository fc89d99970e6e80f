/*
 * Shows the outcome of an update check in a window and, on request, downloads the update and hands
 * it to the installer. run_update_dialog creates the state and runs the window; each frame drains
 * the download channel into that state, measures the lower rows, draws, and closes once an action
 * is set. The download runs as a background task that touches no dialog state and reports only
 * through the channel. When it completes, the frame that reads the event spawns the installer task
 * and ends the dialog.
 */
#include "dialog.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "runtime.h"
#include "text.h"
#include "ui_theme.h"
#include "window_host.h"

namespace brevora {

namespace {

using Kind = UpdateCheckResult::Kind;

constexpr Colour kRed = rgb(0xFF0000);
constexpr Colour kYellow = rgb(0xFFFF00);
constexpr float kButtonHeight = 40;
constexpr float kButtonSpacing = 10;
// A button's text and the space on either side of it; the space shrinks to
// the smaller one when the row would not fit the window otherwise.
constexpr float kButtonPadding = 32;
constexpr float kTightButtonPadding = 16;
// The least height of the scroll area, kept even when the lower rows would take the whole window.
constexpr float kUpperPartMinimum = 60;

// The failure box: dark red on a pale red box, well above the contrast text
// needs on the dialog's one light look (a dark system look changes nothing).
constexpr Colour kErrorFill = rgb(0xFEF2F2);
constexpr Colour kErrorOutline = rgb(0xDC2626);
constexpr Colour kErrorText = rgb(0x991B1B);

// Runs in the background and owns shared references to the channel and the client, so both outlive
// the window if it closes first. Cancellation is polled through a callback; the window side only
// sets it on the channel.
void update_download_task(UpdateInfo update, std::shared_ptr<DownloadChannel> sender,
                          std::shared_ptr<UpdateClient> client) {
  std::shared_ptr<DownloadChannel> progress_sender = sender;
  ProgressCallback progress = [progress_sender](const DownloadProgress& p) {
    progress_sender->send({DownloadEvent::Kind::Progress, p.downloaded, p.total});
  };
  auto verified = download_and_verify_update(*client, update, progress, [sender] { return sender->cancelled(); });
  if (verified && sender->cancelled()) {
    // Finished just as the window went: nobody will start it.
    std::error_code ignored;
    std::filesystem::remove(*verified, ignored);
    return;
  }
  if (verified) {
    // The path of the verified file travels with the event, because handle_event needs it to
    // launch the installer.
    DownloadEvent done{DownloadEvent::Kind::Completed};
    done.path = *verified;
    sender->send(std::move(done));
  } else {
    DownloadEvent failed{DownloadEvent::Kind::Failed};
    failed.text = "Download failed: " + verified.error().display_text();
    sender->send(std::move(failed));
  }
}

// ---- Drawing -------------------------------------------------------------------

void space(float points) { ImGui::Dummy(ImVec2(0, points)); }

// Wraps at the window's edge, or at the inner edge of the box it is in.
void label(std::string_view s, std::optional<Colour> colour = std::nullopt, bool strong = false) {
  text(s, kTextStyles.body, colour, strong);
}

// Draws `body` inside a filled, optionally outlined box with `margin` on
// every side, as wide as the available width; text wraps inside it.
template <typename Body>
void framed_box(Colour fill, std::optional<Stroke> outline, float margin, float rounding, Body body) {
  // ImGui takes the wrap position in window coordinates, hence the cursor's x plus the inner
  // width. Each push needs its pop, or later text would wrap at this box's edge.
  centred_box(ImGui::GetContentRegionAvail().x, fill, outline, margin, rounding, [&](float inner_width) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner_width);
    body();
    ImGui::PopTextWrapPos();
  });
}

void draw_update_info_panel(const UpdateInfo& update) {
  const Visuals& visuals = current_visuals();
  const Colour strong = visuals.text_colour();
  framed_box(visuals.extreme_bg_colour, std::nullopt, 10, 5, [&] {
    auto row = [&](const char* name, const std::string& value) {
      text(name, kTextStyles.body, strong, true);
      ImGui::SameLine();
      text(value, kTextStyles.body);
    };
    row("Version:", update.version);
    // No size row is drawn when the size is unknown. Megabytes are decimal: 12,345,678 bytes shows
    // as 12.3 MB.
    if (update.file_size) row("Size:", megabytes_text(*update.file_size) + " MB");
    row("Released:", shown_release_date(update.release_date));
    if (update.is_critical) {
      space(5);
      label("Critical Security Update", kRed);
    }
    if (update.security_advisory) {
      space(5);
      label(*update.security_advisory, kYellow);
    }
  });
}

void draw_note_list(const char* heading, const std::optional<std::vector<std::string>>& entries, const char* bullet,
                    std::optional<Colour> bullet_colour, bool space_after) {
  // An absent and an empty list are treated alike: the heading goes too, so no section stands
  // there without entries.
  if (!entries || entries->empty()) return;
  text(heading, kTextStyles.body, current_visuals().text_colour(), true);
  for (const std::string& entry : *entries) {
    text(bullet, kTextStyles.body, bullet_colour);
    ImGui::SameLine();
    label(entry);
  }
  if (space_after) space(5);
}

void draw_release_notes(const ReleaseNotes& notes) {
  // Open at first; while the user has it folded the call returns false and the notes are not laid
  // out.
  if (!ImGui::CollapsingHeader("What's New", ImGuiTreeNodeFlags_DefaultOpen)) return;
  draw_note_list("New Features:", notes.features, "\xE2\x80\xA2", std::nullopt, true);
  draw_note_list("Bug Fixes:", notes.bugfixes, "\xE2\x80\xA2", std::nullopt, true);
  draw_note_list("Security Fixes:", notes.security, "\xE2\x80\xA2", kRed, true);
  draw_note_list("Breaking Changes:", notes.breaking, "\xE2\x9A\xA0", kYellow, false);
}

struct Heading {
  const char* icon;
  const char* title;
};

Heading heading_for(Kind kind) {
  switch (kind) {
    case Kind::Blocked:
      return {"\xE2\x9B\x94", "Security Update Required"};
    case Kind::ForceRollback:
      return {"\xE2\x9A\xA0\xEF\xB8\x8F", "Rollback Required"};
    case Kind::ForceUpdate:
      return {"\xE2\xAC\x86\xEF\xB8\x8F", "Update Required"};
    case Kind::UpdateAvailable:
      return {"\xF0\x9F\x8E\x89", "Update Available"};
    case Kind::Maintenance:
      return {"\xF0\x9F\x94\xA7", "Maintenance"};
    case Kind::NoUpdate:
      return {"[OK]", "Up to Date"};
  }
  return {"", ""};
}

void draw_upper_part(const UpdateDialogState& state) {
  space(10);
  const Heading heading = heading_for(state.result.kind);
  text(heading.icon, kTextStyles.heading);
  ImGui::SameLine();
  text(heading.title, kTextStyles.heading, std::nullopt, true);
  space(10);
  ImGui::Separator();
  space(10);
  // Kinds that need a message draw an empty label if it is missing, while UpdateAvailable tests
  // the optional itself and drops the line with its spacing.
  const std::string message = state.result.message.value_or("");
  // Points into `state`, so it is good only for this call. Null means no update, and the panel is
  // then left out.
  const UpdateInfo* update = state.result.update ? &*state.result.update : nullptr;
  switch (state.result.kind) {
    case Kind::Blocked:
    case Kind::ForceRollback:
      label(message);
      space(15);
      if (update) draw_update_info_panel(*update);
      break;
    case Kind::ForceUpdate:
      label(message);
      space(15);
      if (update) {
        draw_update_info_panel(*update);
        if (update->release_notes) {
          space(10);
          draw_release_notes(*update->release_notes);
        }
      }
      break;
    case Kind::UpdateAvailable:
      if (state.result.message) {
        label(*state.result.message);
        space(10);
      }
      if (update) {
        label("A new version of Brevora (" + update->version + ") is available!");
        space(15);
        draw_update_info_panel(*update);
        if (update->release_notes) {
          space(10);
          draw_release_notes(*update->release_notes);
        }
      }
      break;
    case Kind::Maintenance:
      label(message);
      break;
    case Kind::NoUpdate:
      label("You are running the latest version of Brevora.");
      break;
  }
  space(10);
}

// One button of the row and what a click does. With `update_button` set the click starts the
// download and `action` is ignored; otherwise `action` becomes the dialog's answer and closes the
// window.
struct RowButton {
  ThemedButton button;
  DialogAction action;  // NoChoice: starts the download
  bool update_button = false;
  bool disabled = false;
};

// ImGui hides what follows "##" in a label, so only the part before it is measured; without the
// marker, substr keeps the whole text. The font must be pushed first because CalcTextSize measures
// in the current one. A 50-point text with padding 32 gives 82, and a 10-point text gives 42,
// raised to 48.
float button_width(const ThemedButton& button, float padding) {
  ImGui::PushFont(theme_font(button.text_size));
  const std::string shown = button.text.substr(0, button.text.find("##"));
  const float width = ImGui::CalcTextSize(shown.c_str()).x + padding;
  ImGui::PopFont();
  return std::max({width, button.min_size.x, 48.0f});
}

std::vector<float> button_widths(const std::vector<RowButton>& buttons, float padding) {
  std::vector<float> widths;
  for (const RowButton& b : buttons) widths.push_back(button_width(b.button, padding));
  return widths;
}

// Spacing counts only between buttons: widths 80, 100 and 90 make 270 plus two gaps of 10, so 290.
float row_width(const std::vector<float>& widths, size_t from, size_t to) {
  float total = 0;
  for (size_t i = from; i < to; ++i) total += widths[i] + (i > from ? kButtonSpacing : 0);
  return total;
}

// Runs [begin, end) of buttons, one per line, each as long as fits in
// `available`. A right-to-left row fills its lines from its right end (the
// widths run left to right either way), so a short line is the top one.
using ButtonLines = std::vector<std::pair<size_t, size_t>>;

// With widths 80, 100, 90 and 200 points available, left to right gives [0,2) and [2,3), as 190
// fits and 290 does not. Right to left gives [0,1) and [1,3), as the last two take exactly 200. No
// widths give no lines.
ButtonLines split_into_lines(const std::vector<float>& widths, float available, bool right_to_left) {
  ButtonLines lines;
  if (right_to_left) {
    size_t end = widths.size();
    while (end > 0) {
      // A line starts with one button whatever its width, so an oversized button gets a line to
      // itself and the loop still advances.
      size_t begin = end - 1;
      while (begin > 0 && row_width(widths, begin - 1, end) <= available) --begin;
      // Lines are found from the bottom up, so each goes in front of those already found.
      lines.insert(lines.begin(), {begin, end});
      end = begin;
    }
    return lines;
  }
  size_t begin = 0;
  while (begin < widths.size()) {
    // Takes its first button unconditionally, for the same reason as the other direction.
    size_t end = begin + 1;
    while (end < widths.size() && row_width(widths, begin, end + 1) <= available) ++end;
    lines.push_back({begin, end});
    begin = end;
  }
  return lines;
}

void draw_button_line(UpdateDialogState& state, std::vector<RowButton>& buttons, const std::vector<float>& widths,
                      size_t begin, size_t end);

// Right to left: the first button is the rightmost. The row keeps inside
// the window: its buttons first give up some of their padding, and what
// still does not fit goes on a line of its own below.
void draw_button_row(UpdateDialogState& state, std::vector<RowButton> buttons, bool right_to_left) {
  const float available = ImGui::GetContentRegionAvail().x;
  std::vector<float> widths = button_widths(buttons, kButtonPadding);
  // The smaller padding applies to the whole row at once, so its buttons keep a common look. Lines
  // are split only if even these widths are too much.
  if (row_width(widths, 0, widths.size()) > available) widths = button_widths(buttons, kTightButtonPadding);
  if (right_to_left) {
    // Callers list the rightmost button first, but drawing runs left to right. Widths and buttons
    // are paired by index, so both must be reversed together.
    std::reverse(buttons.begin(), buttons.end());
    std::reverse(widths.begin(), widths.end());
  }
  // Read before anything is drawn, because each line moves the cursor.
  const float row_start = ImGui::GetCursorPosX();
  for (const auto& [begin, end] : split_into_lines(widths, available, right_to_left)) {
    // Moves the line by the unused width so that it ends at the right edge: 400 available and a
    // 290 line give an offset of 110. The clamp keeps an oversized line from starting left of the
    // row.
    if (right_to_left) ImGui::SetCursorPosX(row_start + std::max(0.0f, available - row_width(widths, begin, end)));
    draw_button_line(state, buttons, widths, begin, end);
  }
}

void draw_button_line(UpdateDialogState& state, std::vector<RowButton>& buttons, const std::vector<float>& widths,
                      size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    // Only later buttons join the line; the first one must start a new line below the previous
    // one.
    if (i > begin) ImGui::SameLine(0, kButtonSpacing);
    if (buttons[i].disabled) ImGui::BeginDisabled();
    const bool clicked = add_button(buttons[i].button, ImVec2(widths[i], kButtonHeight)).clicked;
    if (buttons[i].disabled) ImGui::EndDisabled();
    if (!clicked || buttons[i].disabled) continue;
    // Starting a download normally leaves `action` alone, so the window stays open to show the
    // progress.
    if (buttons[i].update_button) {
      state.start_update_download();
    } else {
      state.action = buttons[i].action;
    }
  }
}

// The final `true` or `false` of each row is its direction, so a right-to-left list reads from the
// right edge: for Blocked, "Exit Brevora" is outermost and "Update" stands to its left.
void draw_buttons(UpdateDialogState& state) {
  using A = DialogAction;
  switch (state.result.kind) {
    case Kind::Blocked:
      draw_button_row(state,
                      {{danger_button("Exit Brevora"), A::ExitProgram}, {primary_button("Update"), A::NoChoice, true}},
                      true);
      break;
    case Kind::ForceUpdate:
      draw_button_row(
          state, {{secondary_button("Remind Later"), A::RemindLater}, {primary_button("Update"), A::NoChoice, true}},
          true);
      break;
    case Kind::ForceRollback:
      draw_button_row(
          state, {{primary_button("Rollback Now"), A::Proceed}, {secondary_button("Remind Later"), A::RemindLater}},
          false);
      break;
    case Kind::UpdateAvailable: {
      std::vector<RowButton> row{{secondary_button("Cancel"), A::RemindLater},
                                 {secondary_button("Skip This Version"), A::SkipVersion}};
      // The placeholder is disabled and is no update button, while Cancel and Skip keep working.
      // The Blocked and ForceUpdate rows keep their Update button during a download;
      // start_update_download ignores the extra click.
      if (state.downloading) {
        row.push_back({primary_button("Downloading..."), A::NoChoice, false, true});
      } else {
        row.push_back({primary_button("Update"), A::NoChoice, true});
      }
      draw_button_row(state, std::move(row), true);
      break;
    }
    case Kind::Maintenance:
    case Kind::NoUpdate: {
      // Half the row less half of the 100-point button centres it: 400 points give a left gap of
      // 150. The zero spacing after the dummy keeps that exact.
      const float left = ImGui::GetContentRegionAvail().x / 2 - 50;
      if (left > 0) {
        ImGui::Dummy(ImVec2(left, 1));
        ImGui::SameLine(0, 0);
      }
      if (add_button(primary_button("OK"), ImVec2(100, kButtonHeight)).clicked) state.action = A::Ok;
      break;
    }
  }
}

// Below the scroll area: the failure, the download's progress, the button
// row and the space under it.
void draw_lower_rows(UpdateDialogState& state) {
  // Runs twice a frame, first to be measured and then to be seen, so the layout must depend only
  // on the state and the width. A click can change the state only in the second pass, as the
  // measuring window takes no input.
  if (state.error_text) {
    ImGui::Separator();
    space(10);
    framed_box(kErrorFill, Stroke{1, kErrorOutline}, 12, 0, [&] {
      text("\xE2\x9A\xA0", kTextStyles.body, kErrorText);
      ImGui::SameLine(0, 8);
      // The group makes the position beside the icon the left edge for the message.
      ImGui::BeginGroup();
      label(*state.error_text, kErrorText);
      ImGui::EndGroup();
    });
    space(10);
  }
  if (state.downloading) {
    ImGui::Separator();
    space(10);
    label("Downloading update...");
    space(5);
    // Clamped because a download may deliver more than the announced total. The percentage is cut,
    // not rounded, so 0.996 shows 99% and 100% appears only at the end.
    const float fraction = std::clamp(state.progress, 0.0f, 1.0f);
    const std::string percent = std::to_string(static_cast<int>(fraction * 100)) + "%";
    ImGui::ProgressBar(fraction, ImVec2(-1, 0), percent.c_str());
    label(state.status_text);
    space(10);
  }
  ImGui::Separator();
  space(10);
  draw_buttons(state);
  space(30);
}

// The height the lower rows take in this frame, laid out as the panel lays
// them out, in a window out of sight that takes no input.
float measure_lower_rows(UpdateDialogState& state, float panel_width) {
  ImGui::SetNextWindowPos(ImVec2(-10000, -10000));
  // The width must be the panel's own, since it decides how the text wraps and how the buttons
  // split, and so the height.
  ImGui::SetNextWindowSize(ImVec2(panel_width, 1000));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
  ImGui::Begin("##measure_lower_rows", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoNav |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground);
  // The padding is read by Begin, so it can be popped right after and does not reach other
  // windows.
  ImGui::PopStyleVar();
  const float top = ImGui::GetCursorPosY();
  draw_lower_rows(state);
  // The item spacing below the last item belongs to the rows as well.
  const float height = ImGui::GetCursorPosY() - top;
  ImGui::End();
  return height;
}

// The scroll area gets what the lower rows leave, so they always end inside
// the window.
void draw_body(UpdateDialogState& state, float lower_height) {
  // With 500 points available and 120 for the lower rows, the scroll area gets 380. If only 40
  // were left it would still get 60.
  const float cap = std::max(kUpperPartMinimum, ImGui::GetContentRegionAvail().y - lower_height);
  ImGui::BeginChild("upper", ImVec2(0, cap), false);
  draw_upper_part(state);
  ImGui::EndChild();
  draw_lower_rows(state);
}

// Draws one frame at a time from the shared state. Events are applied before anything is measured
// or drawn, so a frame shows the newest progress and an error gets its room at once.
class UpdateDialog final : public WindowApp {
 public:
  explicit UpdateDialog(std::shared_ptr<std::mutex> lock, std::shared_ptr<UpdateDialogState> state)
      : lock_(std::move(lock)), state_(std::move(state)) {}

  void update(WindowContext& window) override {
    // Held for the whole frame. The mutex is not recursive, so nothing called from here, event
    // handling and button clicks included, may take it again.
    std::lock_guard guard(*lock_);
    UpdateDialogState& state = *state_;
    const std::vector<DownloadEvent> events = state.events_rx->drain();
    // The channel only queues events and does not wake the window, whose loop sleeps until a
    // message or a due repaint. This timer is what gets progress read about ten times a second. It
    // is tested before the events are applied, so the frame that ends a download still asks for
    // one more.
    if (state.downloading) window.request_repaint_after(std::chrono::milliseconds(100));
    for (const DownloadEvent& event : events)
      if (state.handle_event(event)) window.request_repaint();

    // The window grows while an error is shown and returns to its normal height once the error is
    // cleared.
    const int extra = state.error_text ? error_box_extra_height(state.error_text->size()) : 0;
    const float wanted = kUpdateDialogHeight + static_cast<float>(extra);
    const float height = ImGui::GetIO().DisplaySize.y;
    // Differences of up to 5 points are tolerated, so rounding does not cause a resize in each
    // frame. A height of 0 gives nothing to compare and is skipped.
    if (height > 0 && std::fabs(height - wanted) > 5) window.set_inner_size(ImVec2(kUpdateDialogWidth, wanted));

    const float lower_height = measure_lower_rows(state, ImGui::GetMainViewport()->Size.x);
    begin_central_panel();
    draw_body(state, lower_height);
    end_central_panel();
    // Checked after drawing, so it catches both a click in this frame and a completed download
    // from the events above.
    if (state.action != DialogAction::NoChoice) window.close();
  }

 private:
  std::shared_ptr<std::mutex> lock_;
  std::shared_ptr<UpdateDialogState> state_;
};

}  // namespace

// ---- Channel and state -----------------------------------------------------------

void DownloadChannel::send(DownloadEvent event) {
  // Called by the download task while the window's thread may be draining, so the queue is touched
  // only under the channel's own mutex.
  std::lock_guard guard(mutex_);
  events_.push_back(std::move(event));
}

// Moves the whole queue out under the lock and leaves it empty. The events are then handled
// without the lock, so the sender does not wait for drawing. An empty queue gives an empty vector.
std::vector<DownloadEvent> DownloadChannel::drain() {
  std::lock_guard guard(mutex_);
  std::vector<DownloadEvent> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

// Only kinds that can lead to an installation keep an `update`; for the other two it stays empty
// even if the result carries one. Both channel ends are the same object: the state reads through
// one and gives the other to the download.
UpdateDialogState::UpdateDialogState(UpdateCheckResult check_result) : result(std::move(check_result)) {
  if (result.kind != Kind::Maintenance && result.kind != Kind::NoUpdate) update = result.update;
  events_rx = std::make_shared<DownloadChannel>();
  events_tx = events_rx;
}

// Puts the dialog into its downloading state and spawns the task. It does nothing while a download
// is running, which makes repeated clicks harmless.
void UpdateDialogState::start_update_download() {
  if (downloading) return;
  // Created before the sender is taken, so if this fails the sender is still there and the user
  // can press Update again.
  auto client = create_updater();
  if (!client) {
    set_download_error("Failed to initialize updater: " + client.error().full_message());
    return;
  }
  // The sender is handed out once per dialog. A later start finds none and, like a start without
  // an update, ends the dialog with Proceed instead of downloading.
  std::shared_ptr<DownloadChannel> sender = std::exchange(events_tx, nullptr);
  if (!update || !sender) {
    action = DialogAction::Proceed;
    return;
  }
  downloading = true;
  progress = 0;
  status_text = "Starting download...";
  error_text.reset();
  // A first event with no total goes the same way as real progress, so the next frame that drains
  // it shows "Downloading... 0.0 MB".
  sender->send({DownloadEvent::Kind::Progress, 0, 0});
  auto shared_client = std::make_shared<UpdateClient>(std::move(*client));
  // The task gets its own copy of the update and no pointer to the state, so it can outlast the
  // dialog. The lambda is mutable because its captures are moved out.
  runtime_handle().spawn([update = *update, sender, shared_client]() mutable {
    update_download_task(std::move(update), std::move(sender), std::move(shared_client));
  });
}

// Clearing `downloading` removes the progress rows and lets start_update_download run again.
void UpdateDialogState::set_download_error(std::string text) {
  error_text = std::move(text);
  downloading = false;
}

// Applies one event; the result says whether another frame should follow at once. Completed
// returns false, as it either sets the closing action or leaves an error that the current frame
// draws.
bool UpdateDialogState::handle_event(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::Progress:
      // An unknown total leaves the bar where it was, which also avoids dividing by zero; the text
      // then shows only the amount received.
      if (event.total != 0) progress = static_cast<float>(event.downloaded) / static_cast<float>(event.total);
      status_text = download_status_text(event.downloaded, event.total);
      return true;
    case DownloadEvent::Kind::Failed:
      set_download_error(event.text);
      return true;
    case DownloadEvent::Kind::Completed: {
      downloading = false;
      status_text = "Download complete!";
      if (!update) {
        action = DialogAction::Proceed;
        return false;
      }
      // A new client is made for the installer task, since the earlier one was given to the
      // download task.
      auto client = create_updater();
      if (!client) {
        set_download_error("Failed to initialize updater: " + client.error().full_message());
        return false;
      }
      auto shared_client = std::make_shared<UpdateClient>(std::move(*client));
      runtime_handle().spawn([shared_client, update = *update, path = event.path]() mutable {
        launch_installer_task(std::move(shared_client), std::move(path), std::move(update));
      });
      // Tells run_update_dialog not to cancel the channel, and reaches the caller through the
      // outcome.
      installer_started = true;
      action = DialogAction::Proceed;
      return false;
    }
  }
  return false;
}

// Blocks until the window is gone, then reads the outcome from the shared state. A window that
// could not be opened leaves the state untouched, so the answer is the same as for one closed
// without a choice.
UpdateDialogOutcome run_update_dialog(const UpdateCheckResult& result) {
  auto lock = std::make_shared<std::mutex>();
  auto state = std::make_shared<UpdateDialogState>(result);
  WindowOptions options;
  options.title = update_dialog_title(result.kind);
  options.inner_size = ImVec2(kUpdateDialogWidth, kUpdateDialogHeight);
  options.min_inner_size = ImVec2(kUpdateDialogWidth, kUpdateDialogHeight);
  options.centered = true;
  options.icon = load_window_icon();
  (void)run_window(options, [&](WindowContext&) -> std::unique_ptr<WindowApp> {
    // Done inside the factory because fonts and style belong to the GUI context, which exists only
    // from this point on.
    apply_theme();
    set_visuals(themed_visuals());
    return std::make_unique<UpdateDialog>(lock, state);
  });
  std::lock_guard guard(*lock);
  // A download the window leaves behind is of no use to anybody.
  if (!state->installer_started) state->events_rx->cancel();
  UpdateDialogOutcome outcome;
  // Closing by the title bar sets no action; it is reported as Ok, so callers do not have to
  // handle NoChoice.
  outcome.action = state->action == DialogAction::NoChoice ? DialogAction::Ok : state->action;
  outcome.installer_started = state->installer_started;
  return outcome;
}

DialogAction show_update_dialog(const UpdateCheckResult& result) { return run_update_dialog(result).action; }

// ---- Rules of the drawing -----------------------------------------------------------

const char* update_dialog_title(Kind kind) {
  switch (kind) {
    case Kind::Blocked:
      return "Security Update Required";
    case Kind::ForceRollback:
      return "Rollback Required";
    case Kind::ForceUpdate:
      return "Update Required";
    case Kind::UpdateAvailable:
      return "Update Available";
    case Kind::Maintenance:
      return "Maintenance";
    case Kind::NoUpdate:
      return "No Update Available";
  }
  return "Update";
}

// One decimal: 1,234,567 bytes gives "1.2". The largest 64-bit count needs 16 characters, well
// within the buffer.
std::string megabytes_text(uint64_t bytes) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.1f", static_cast<double>(bytes) / 1'000'000.0);
  return buffer;
}

std::string download_status_text(uint64_t downloaded, uint64_t total) {
  if (total == 0) return "Downloading... " + megabytes_text(downloaded) + " MB";
  return "Downloading... " + megabytes_text(downloaded) + " MB / " + megabytes_text(total) + " MB";
}

// Estimates the room from the byte length at 45 to a line, rounded up, with 20 points a line and
// 64 for the rest. 100 bytes are 3 lines and give 124; one line would give 84 and is raised to 90.
int error_box_extra_height(size_t length) {
  const int lines = static_cast<int>((length + 44) / 45);
  return std::max(lines * 20 + 64, 90);
}

// Keeps the first ten bytes, which in an ISO 8601 timestamp are the year, month and day. Shorter
// text is returned whole. At exactly ten bytes, date[10] is the string's terminating null, so the
// loop stops at once. If a three-byte character starts at index 9, the cut moves back to 9 and
// drops it whole.
std::string shown_release_date(const std::string& date) {
  if (date.size() <= 9) return date;
  size_t cut = 10;
  // Back off to the start of a character rather than split one.
  while (cut > 0 && (static_cast<unsigned char>(date[cut]) & 0xC0) == 0x80) --cut;
  return date.substr(0, cut);
}

}  // namespace brevora
