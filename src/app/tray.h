// The notification-area icon and its pop-up menu, the program's main surface.
//
// The menu is never edited item by item: whenever what it shows may have
// changed, a new menu is built from current state and replaces the old one
// under the same icon, which stays in the notification area for the whole
// run. The menu's content is worked out first as plain
// data (`build_tray_menu`), so which items exist, their texts and their
// enabled and checked states are decided in one pure function; the native
// menu is then made from that description.
#pragma once

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "menu_request.h"
#include "result.h"
#include "win32.h"

namespace brevora {

// ---- What the menu shows ---------------------------------------------------

struct TrayStatus {
  std::optional<std::string> email;  // present only when signed in
  bool signed_in = false;
};

// Signed in when the stored ID token has not expired, or when it has but a
// refresh token is stored and the 30-day session still runs.
TrayStatus get_tray_status();
// "Status: Signed In (e-mail)" or "Status: Sign-In Required".
std::string tray_status_text(const TrayStatus& status);

// Every clickable item that a command can target.
enum class TrayItem : uint8_t {
  Enabled,
  ShowPopup,
  DefineTriggers,
  BackupToCloud,
  Export,
  Import,
  OpenConfigFolder,
  StartWithWindows,
  ChangePin,
  ResetPin,
  SignInOut,
  AccountMenu,
  AccountDashboard,
  ManageDevices,
  ManageCloudTriggers,
  ManageCloudBackups,
  ResolveConflicts,
  CheckUpdates,
  UpdateAvailable,
  About,
  Exit,
};
inline constexpr size_t kTrayItemCount = static_cast<size_t>(TrayItem::Exit) + 1;

struct MenuEntry {
  enum class Kind : uint8_t { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<TrayItem> item;  // none for separators, the status line, Options, PIN Management
  std::vector<MenuEntry> children;

  bool operator==(const MenuEntry&) const = default;
};

// Everything the menu depends on, read from the typing engine, the sign-in
// record, the window registry, the conflict queue, the settings and the
// Startup folder.
struct TrayMenuInputs {
  bool engine_enabled = true;
  bool show_popup = true;
  TrayStatus status;
  bool any_window_open = false;
  bool triggers_editor_open = false;
  bool about_open = false;
  bool conflict_window_open = false;
  size_t pending_conflicts = 0;
  std::optional<std::string> offered_update_version;
  bool startup_enabled = false;
};

TrayMenuInputs read_tray_menu_inputs();
// The root menu, top to bottom.
std::vector<MenuEntry> build_tray_menu(const TrayMenuInputs& inputs);

// ---- The native icon -------------------------------------------------------

// The class of the hidden top-level window that receives the icon's clicks
// and the shell's restart broadcast, and the id the shell knows the icon by
// together with that window.
inline constexpr wchar_t kTrayWindowClass[] = L"NolmarkBrevoraTrayIcon";
inline constexpr UINT kTrayIconId = 1;

// Item clicks, as the identifiers the menu gave its items, in click order.
class MenuEventChannel {
 public:
  void send(uint32_t id);
  std::optional<uint32_t> try_receive();

 private:
  std::mutex mutex_;
  std::deque<uint32_t> queue_;
};

// A command's view of one item of the current menu.
struct MenuItemHandle {
  uint32_t id = 0;
  HMENU menu = nullptr;  // the root menu, which finds the item by id
};

class NotifyIcon;

// Owned by the main function; handed to the rebuild and the dispatcher.
struct TrayState {
  TrayState();
  TrayState(TrayState&&) noexcept;
  TrayState& operator=(TrayState&&) noexcept;
  ~TrayState();

  std::shared_ptr<MenuEventChannel> menu_events;
  std::vector<UniqueHandle> launched_processes;
  std::unique_ptr<NotifyIcon> tray_icon;
  std::array<std::optional<MenuItemHandle>, kTrayItemCount> items;

  const std::optional<MenuItemHandle>& handle(TrayItem item) const { return items[static_cast<size_t>(item)]; }
  // The item of the current menu with this identifier, if any: a click on an
  // item of a menu that has since been replaced matches nothing.
  std::optional<TrayItem> item_for_id(uint32_t id) const;
  void set_checked(TrayItem item, bool checked) const;
  // Whether the icon is in the notification area (tests).
  bool icon_visible() const;
  // Removes the icon from the notification area and closes the handles of
  // the processes it started.
  void release();
};

// The 32 x 32 program icon from the executable's resources; without that
// resource a generated blue gradient. Error "Failed to create icon: ...".
Result<UniqueIcon> load_tray_icon();
// The picture used when the program icon cannot be decoded.
std::vector<uint8_t> gradient_icon_pixels();

// The first icon and menu. Icon failures fall back to a white square (a
// refused fallback ends the process); other failures are returned.
Result<TrayState> build_tray_state();
// A new menu from current state under the same icon (its tooltip and picture
// changed only where they differ); on failure the old menu stays and
// "Failed to rebuild tray menu: ..." goes to the standard error stream.
void rebuild_tray_menu(TrayState& tray);

}  // namespace brevora
