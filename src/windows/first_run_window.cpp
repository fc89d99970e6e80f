/*
 * Reads a setting to decide whether a notice is due, puts the notice on screen, and then writes
 * the setting. run_first_run_step drives the rest: it claims a window registration, calls the
 * callbacks in the FirstRunUi it was given, and marks the setting last. The window callback blocks
 * until the window closes, and an error from it leads to the message box instead.
 */
#include "first_run_window.h"

#include "console.h"
#include "settings.h"
#include "text.h"
#include "ui_theme.h"
#include "window_registry.h"

namespace brevora {
namespace {

constexpr const char* kMessageBoxText =
    "Brevora is now running in your system tray.\n\n"
    "If you don't see the Brevora icon, click the 'Show hidden icons' arrow (^) in the notification area.";

bool already_shown(const DatabaseHandle& database) {
  auto db = database.lock();
  auto value = get_setting(*db, kFirstRunSetting);
  // A read error counts as not shown: showing twice beats never showing.
  return value && is_true(*value);
}

void mark_shown(const DatabaseHandle& database) {
  // The lambda ends the lock with the write, so the database is free again before a failure is put
  // into words and printed.
  Status written = [&] {
    auto db = database.lock();
    return set_setting(*db, kFirstRunSetting, "true");
  }();
  // A failed write costs only this warning. Start-up goes on, and the notice may come up again at
  // the next start.
  if (!written)
    write_stderr_line(
        "Warning: Failed to mark first run notification as shown: " +
        std::move(written).error().wrap("Failed to set first_run_notification_shown setting").full_message());
}

void instruction_lines() {
  const float size = kTextStyles.body;
  ImGui::Indent(40);
  text("Click the 'Show hidden icons' arrow (^) in the notification area", size);
  gap(12);
  text("To always show the icon:", size);
  gap(6);
  ImGui::Indent(20);
  text("Right-click the taskbar > Taskbar settings", size);
  text("> Notification area > Select which icons appear on the taskbar", size);
  text("> Toggle Brevora to 'On'", size);
  ImGui::Unindent(20);
  ImGui::Unindent(40);
}

}  // namespace

void FirstRunApp::update(WindowContext& window) {
  set_visuals(themed_visuals());
  begin_central_panel();
  gap(20);
  if (icon_) {
    ImTextureID texture = window.texture("app_icon", *icon_);
    center_next_item(64);
    ImGui::Image(texture, ImVec2(64, 64));
  }
  gap(10);
  centered_text(kFirstRunTitle, kTextStyles.heading);
  gap(15);
  centered_text("Brevora is now running in your system tray.", 14);
  gap(20);
  centered_text("If you don't see the Brevora icon:", kTextStyles.body, std::nullopt, true);
  gap(12);
  instruction_lines();
  gap(20);
  centered_text("Right-click the Brevora icon in the system tray to access settings and options.", 13, rgb(0x646464));
  gap(30);
  center_next_item(100);
  // The OK button takes the keyboard focus on the first frame, so Enter or
  // Space answer it at once.
  const bool take_focus = !focus_requested;
  focus_requested = true;
  const bool ok = add_button(primary_button("OK"), ImVec2(100, 40), take_focus).clicked;
  // The two key tests do not depend on the button having the focus. Escape counts the same as OK
  // because the window has no choice to refuse.
  if (ok || key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_Escape)) window.close();
  end_central_panel();
}

std::unique_ptr<FirstRunApp> make_first_run_app(WindowContext&) {
  apply_theme();
  return std::make_unique<FirstRunApp>(load_window_icon());
}

Status show_first_run_window() {
  const ImVec2 screen = primary_screen_size();
  WindowOptions options;
  options.title = kFirstRunTitle;
  options.inner_size = ImVec2(500, 520);
  // Half the inner size is taken off the screen's centre: on a 1920 by 1080 screen this gives x =
  // 960 - 250 = 710 and y = 540 - 260 = 280. A change to inner_size needs new offsets here.
  options.position = ImVec2(screen.x * 0.5f - 250, screen.y * 0.5f - 260);
  options.resizable = false;
  options.icon = load_window_icon();
  Status ran = run_window(
      options, [](WindowContext& window) -> std::unique_ptr<WindowApp> { return make_first_run_app(window); });
  if (!ran) return std::move(ran).error().wrap("Failed to run first run notification window");
  return success();
}

void show_first_run_message_box() {
  // The wide strings are temporaries that live until the call returns, which is when the user
  // dismisses the box.
  MessageBoxW(nullptr, to_wide(kMessageBoxText).c_str(), to_wide(kFirstRunTitle).c_str(), MB_ICONINFORMATION);
}

void run_first_run_step(const DatabaseHandle& database, const FirstRunUi& ui) {
  if (already_shown(database)) return;
  // A refused registration shows nothing, yet counts as shown.
  if (std::optional<uint32_t> registration = register_window(WindowKind::FirstRunNotification)) {
    Status shown = ui.show_window();
    if (!shown) write_stderr_line("Failed to show first run notification window: " + shown.error().full_message());
    // The registration covers the window alone, so it is given back before the message box can
    // block.
    unregister_window(*registration);
    if (!shown) ui.show_message_box();
  }
  // Reached after a shown window, a message box or a refused registration alike, so a window that
  // failed to run is not tried again at the next start.
  mark_shown(database);
}

void run_first_run_step() { run_first_run_step(get_database()); }

}  // namespace brevora
