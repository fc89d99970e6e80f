// Runs tray clicks through the program's real dispatcher and commands, with
// the real notification-area icon and menu, and reports what each did:
//
//   tray_dispatch_helper STEP...
//     click:ITEM     queue a click on ITEM of the current menu and dispatch it
//     stale:ITEM     remember ITEM's id, rebuild the menu, then queue and
//                    dispatch the remembered id
//     hold:KIND      register a window of KIND, as if one were open
//     release        close every window registered by hold
//     conflict       queue one sync conflict and rebuild the menu, which then
//                    shows the Resolve Conflicts item
//     drain          take every queued conflict away, as a sync would
//     idle           dispatch with nothing queued
//   tray_dispatch_helper --SWITCH
//     runs the command-line switch, so that "Start with Windows" can start
//     this program as its child exactly as it starts brevora.exe
//
// One JSON line per step on the standard output: the step, whether the
// dispatcher answered Exit, the toasts sent, the windows open afterwards, the
// check marks, whether the menu was rebuilt, the pending conflicts and the
// processes the tray started.
#include <windows.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "conflict_queue.h"
#include "console.h"
#include "hook.h"
#include "wiring.h"
#include "startup.h"
#include "startup_shortcut.h"
#include "switches.h"
#include "text.h"
#include "toast.h"
#include "tray.h"
#include "tray_commands.h"
#include "win32.h"
#include "window_registry.h"

namespace {

using namespace brevora;

const std::map<std::string, TrayItem> kItems = {
    {"Enabled", TrayItem::Enabled},
    {"ShowPopup", TrayItem::ShowPopup},
    {"DefineTriggers", TrayItem::DefineTriggers},
    {"BackupToCloud", TrayItem::BackupToCloud},
    {"Export", TrayItem::Export},
    {"Import", TrayItem::Import},
    {"OpenConfigFolder", TrayItem::OpenConfigFolder},
    {"StartWithWindows", TrayItem::StartWithWindows},
    {"ChangePin", TrayItem::ChangePin},
    {"ResetPin", TrayItem::ResetPin},
    {"SignInOut", TrayItem::SignInOut},
    {"ResolveConflicts", TrayItem::ResolveConflicts},
    {"CheckUpdates", TrayItem::CheckUpdates},
    {"UpdateAvailable", TrayItem::UpdateAvailable},
    {"About", TrayItem::About},
    {"Exit", TrayItem::Exit},
};

const std::map<std::string, WindowKind> kKinds = {
    {"TriggersEditor", WindowKind::TriggersEditor},
    {"About", WindowKind::About},
    {"ConflictResolution", WindowKind::ConflictResolution},
};

std::optional<bool> checked(const TrayState& tray, TrayItem item) {
  const auto& handle = tray.handle(item);
  if (!handle || handle->id == 0) return std::nullopt;
  const UINT state = GetMenuState(handle->menu, handle->id, MF_BYCOMMAND);
  if (state == static_cast<UINT>(-1)) return std::nullopt;
  return (state & MF_CHECKED) != 0;
}

nlohmann::json optional_json(const std::optional<bool>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

uint32_t exit_id(const TrayState& tray) { return tray.handle(TrayItem::Exit) ? tray.handle(TrayItem::Exit)->id : 0; }

std::string startup_folder_text() {
  auto folder = startup_shortcut_path();
  return folder ? to_utf8(folder->wstring()) : std::string();
}

nlohmann::json report(const std::string& step, bool exit, const TrayState& tray, uint32_t exit_id_before) {
  bool engine_enabled = false;
  bool engine_show_popup = false;
  {
    auto state = get_hook_state().lock();
    engine_enabled = state->enabled;
    engine_show_popup = state->config.show_popup;
  }
  nlohmann::json toasts = nlohmann::json::array();
  while (auto toast = take_queued_toast()) toasts.push_back({{"message", toast->message}, {"error", toast->is_error}});
  return {
      {"step", step},
      {"exit", exit},
      {"toasts", toasts},
      {"open_windows", count_open_windows()},
      {"enabled", optional_json(checked(tray, TrayItem::Enabled))},
      {"show_popup", optional_json(checked(tray, TrayItem::ShowPopup))},
      {"start_with_windows", optional_json(checked(tray, TrayItem::StartWithWindows))},
      // Seen here, at the step's end: the next step may already have changed it
      // by the time the test reads the report.
      {"shortcut_exists", is_startup_enabled()},
      {"startup_folder", startup_folder_text()},
      {"rebuilt", exit_id(tray) != exit_id_before},
      {"pending_conflicts", pending_conflict_count()},
      {"launched", tray.launched_processes.size()},
      {"engine_enabled", engine_enabled},
      {"engine_show_popup", engine_show_popup},
  };
}

SyncConflict sample_conflict() {
  SyncConflict conflict;
  conflict.trigger = "omw";
  return conflict;
}

int run_steps(const std::vector<std::string>& steps) {
  init_toast_channel();
  auto config = load_config();
  if (!config) {
    write_stderr_line("Error: " + config.error().full_message());
    return 1;
  }
  {
    auto state = get_hook_state().lock();
    state->enabled = config->enabled;
    state->config = *config;
  }
  auto tray = build_tray_state();
  if (!tray) {
    write_stderr_line("Error: " + tray.error().full_message());
    return 1;
  }
  std::vector<uint32_t> held;
  for (const std::string& step : steps) {
    const auto colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string name = colon == std::string::npos ? std::string() : step.substr(colon + 1);
    const uint32_t before = exit_id(*tray);
    bool exit = false;
    if (verb == "click" || verb == "stale") {
      auto item = kItems.find(name);
      if (item == kItems.end() || !tray->handle(item->second)) {
        write_stderr_line("no such item in the menu: " + name);
        return 2;
      }
      const uint32_t id = tray->handle(item->second)->id;
      if (verb == "stale") rebuild_tray_menu(*tray);
      tray->menu_events->send(id);
      exit = handle_tray_event(*tray);
    } else if (verb == "hold") {
      auto registration = register_window(kKinds.at(name));
      if (registration) held.push_back(*registration);
    } else if (verb == "release") {
      for (uint32_t id : held) unregister_window(id);
      held.clear();
    } else if (verb == "conflict") {
      add_conflicts({sample_conflict()});
      rebuild_tray_menu(*tray);
    } else if (verb == "drain") {
      (void)take_conflicts();
    } else if (verb == "idle") {
      exit = handle_tray_event(*tray);
    } else {
      write_stderr_line("unknown step: " + step);
      return 2;
    }
    write_stdout_line(report(step, exit, *tray, before).dump());
  }
  // The processes the tray started are this test's to end.
  for (const UniqueHandle& process : tray->launched_processes) TerminateProcess(process.get(), 0);
  tray->release();
  return 0;
}

}  // namespace

int main() {
  wire_subsystems();
  const std::vector<std::string> args = process_arguments();
  if (args.size() >= 2 && args[1].rfind("--", 0) == 0) {
    auto handled = dispatch_switch(args[1]);
    if (handled && !*handled) {
      write_stderr_line("Error: " + describe_error(handled->error()));
      return 1;
    }
    return 0;
  }
  return run_steps(std::vector<std::string>(args.begin() + 1, args.end()));
}
