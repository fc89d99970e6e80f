// The one-time "Brevora is Running" window. The program has no main window
// and Windows may hide its tray icon, so the first start of an installation
// says where the program went and how to pin its icon. The setting
// kFirstRunSetting records that it was shown.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "database.h"
#include "result.h"
#include "settings_keys.h"
#include "window_host.h"

namespace brevora {

inline constexpr const char* kFirstRunTitle = "Brevora is Running";

// The window's per-frame drawing object.
class FirstRunApp final : public WindowApp {
 public:
  explicit FirstRunApp(std::optional<RgbaImage> icon) : icon_(std::move(icon)) {}
  void update(WindowContext& window) override;

  bool focus_requested = false;

 private:
  std::optional<RgbaImage> icon_;
};

// The window's creation callback: applies the theme to the new window's GUI
// context.
std::unique_ptr<FirstRunApp> make_first_run_app(WindowContext& window);

// Runs the window to its close. Error: "Failed to run first run notification
// window" with the toolkit's error as cause.
Status show_first_run_window();
// The plain message box shown when the window cannot run.
void show_first_run_message_box();

// How the step shows things; tests replace the two with stand-ins.
struct FirstRunUi {
  std::function<Status()> show_window = show_first_run_window;
  std::function<void()> show_message_box = show_first_run_message_box;
};

// The first-run step of start-up: shows the window once per installation
// (or the message box when the window cannot run) and records that it did.
// The database lock is never held while something is shown.
void run_first_run_step(const DatabaseHandle& database, const FirstRunUi& ui = {});
void run_first_run_step();

}  // namespace brevora
