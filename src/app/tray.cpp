// Sections: sign-in status; the menu as data; reading current state; the
// native menu and notification-area icon; the program icon; building and
// rebuilding; rebuild requests.
#include "tray.h"

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "app_resources.h"
#include "auth.h"
#include "auth_token.h"
#include "conflict_queue.h"
#include "console.h"
#include "database.h"
#include "hook.h"
#include "logging.h"
#include "main_loop.h"
#include "settings.h"
#include "startup.h"
#include "startup_shortcut.h"
#include "text.h"
#include "mod.h"
#include "window_registry.h"

namespace brevora {

// ---- Sign-in status ----------------------------------------------------------

TrayStatus get_tray_status() {
  // Starts as a success without a token so that it outlives the inner block. The database lock is
  // let go before the expiry checks below run.
  Result<std::optional<AuthToken>> stored = std::optional<AuthToken>();
  {
    auto db = get_database().lock();
    stored = load_auth_token(*db);
  }
  // A failed load and a missing token both give the default status, and the load error is not
  // reported from here.
  if (!stored || !stored->has_value()) return {};
  const AuthToken& token = **stored;
  // An expired access token still counts as signed in while there is a refresh token and the
  // session, measured from created_at, has not run out. With an unexpired access token neither of
  // those is looked at.
  const bool signed_in =
      !is_expired(token.expires_at) || (!token.refresh_token.empty() && !is_session_expired(token.created_at));
  if (!signed_in) return {};
  return TrayStatus{token.email, true};
}

// Goes by the email alone, not by signed_in; get_tray_status sets the two together, so they agree
// for its results.
std::string tray_status_text(const TrayStatus& status) {
  if (status.email) return "Status: Signed In (" + *status.email + ")";
  return "Status: Sign-In Required";
}

// ---- The menu as data --------------------------------------------------------

namespace {

// These helpers fill MenuEntry by position: kind, text, enabled, checked, item, children. The
// order has to match the struct's.
MenuEntry item(std::string text, TrayItem id, bool enabled) {
  return MenuEntry{MenuEntry::Kind::Item, std::move(text), enabled, false, id, {}};
}
MenuEntry check(std::string text, TrayItem id, bool enabled, bool checked) {
  return MenuEntry{MenuEntry::Kind::Check, std::move(text), enabled, checked, id, {}};
}
MenuEntry separator() { return MenuEntry{MenuEntry::Kind::Separator, {}, true, false, std::nullopt, {}}; }
// An id is optional because a submenu only opens and is never chosen itself; append_entries
// records one that has an id under the command number 0.
MenuEntry submenu(std::string text, std::optional<TrayItem> id, bool enabled, std::vector<MenuEntry> children) {
  return MenuEntry{MenuEntry::Kind::Submenu, std::move(text), enabled, false, id, std::move(children)};
}
// A greyed line of text. It has no TrayItem, so no handle is kept for it and set_checked cannot
// reach it.
MenuEntry label(std::string text) {
  return MenuEntry{MenuEntry::Kind::Item, std::move(text), false, false, std::nullopt, {}};
}

std::string conflicts_text(size_t count) {
  if (count == 1) return "Resolve Conflict (1 pending)";
  return "Resolve Conflicts (" + std::to_string(count) + " pending)";
}

}  // namespace

// Works only from `in`, so equal inputs give equal menus. While any window is open `idle` is false
// and greys every item and submenu, Exit included; the entries stay in place rather than vanish.
std::vector<MenuEntry> build_tray_menu(const TrayMenuInputs& in) {
  const bool idle = !in.any_window_open;
  const bool signed_in = in.status.signed_in;
  const std::string email = in.status.email.value_or(std::string());

  std::vector<MenuEntry> options;
  if (signed_in) {
    options.push_back(item("Backup Triggers to Cloud", TrayItem::BackupToCloud, idle));
    options.push_back(item("Manage Cloud Backups", TrayItem::ManageCloudBackups, idle));
    options.push_back(separator());
  }
  options.push_back(item("Export Triggers...", TrayItem::Export, idle));
  options.push_back(item("Import Triggers...", TrayItem::Import, idle));
  options.push_back(separator());
  options.push_back(check("Start with Windows", TrayItem::StartWithWindows, idle, in.startup_enabled));
  options.push_back(
      submenu("PIN Management", std::nullopt, idle,
              {item("Change PIN", TrayItem::ChangePin, idle), item("Reset PIN", TrayItem::ResetPin, idle)}));
  options.push_back(item("Open Config Folder", TrayItem::OpenConfigFolder, idle));

  std::vector<MenuEntry> root;
  // The mark needs `idle` as well: with the engine enabled and a window open, the entry is grey
  // and unchecked, while "Show Pop-Up" below keeps its mark.
  root.push_back(check("Enabled", TrayItem::Enabled, idle, in.engine_enabled && idle));
  root.push_back(check("Show Pop-Up", TrayItem::ShowPopup, idle, in.show_popup));
  root.push_back(item("Define Triggers", TrayItem::DefineTriggers, idle && signed_in && !in.triggers_editor_open));
  root.push_back(separator());
  root.push_back(submenu("Options", std::nullopt, idle, std::move(options)));
  root.push_back(separator());
  // With nothing pending the entry is left out, so conflicts_text never has to word a count of 0.
  if (in.pending_conflicts > 0)
    root.push_back(
        item(conflicts_text(in.pending_conflicts), TrayItem::ResolveConflicts, idle && !in.conflict_window_open));
  // Both branches offer TrayItem::SignInOut, once each, so the menu always holds exactly one entry
  // with that id and its handler has to tell signing in from signing out.
  if (signed_in) {
    root.push_back(submenu("Account", TrayItem::AccountMenu, idle,
                           {item("Account Dashboard", TrayItem::AccountDashboard, idle), separator(),
                            item("Manage Devices", TrayItem::ManageDevices, idle),
                            item("Manage Cloud Triggers", TrayItem::ManageCloudTriggers, idle), separator(),
                            item("Sign out " + email, TrayItem::SignInOut, idle)}));
  } else {
    root.push_back(item("Sign in / Sign up", TrayItem::SignInOut, idle));
  }
  root.push_back(separator());
  // Any offer of another version shows, an older one too: the service decides.
  if (in.offered_update_version && *in.offered_update_version != kAppVersion)
    root.push_back(item("Update Available (v" + *in.offered_update_version + ")", TrayItem::UpdateAvailable, idle));
  root.push_back(item("Check for Updates", TrayItem::CheckUpdates, idle));
  root.push_back(item("About ..", TrayItem::About, idle && !in.about_open));
  root.push_back(label(tray_status_text(in.status)));
  root.push_back(item("Exit", TrayItem::Exit, idle));
  return root;
}

// ---- Reading current state ---------------------------------------------------

namespace {

std::optional<std::string> offered_update_version() {
  auto offer = stored_update_offer();
  if (!offer) return std::nullopt;
  return offer->version;
}

}  // namespace

// Gathers the inputs one after another, each under its own short lock or call. They are not one
// common snapshot: something may change between two reads, and the next rebuild picks it up.
TrayMenuInputs read_tray_menu_inputs() {
  TrayMenuInputs in;
  // Two short holds, never with another lock: every key waits for this one.
  in.engine_enabled = get_hook_state().lock()->enabled;
  in.show_popup = get_hook_state().lock()->config.show_popup;
  // This takes the database lock. The hook state locks above are temporaries that end with their
  // statements, so the two are not held together here.
  in.status = get_tray_status();
  in.any_window_open = any_window_open();
  in.triggers_editor_open = is_window_open(WindowKind::TriggersEditor);
  in.about_open = is_window_open(WindowKind::About);
  in.conflict_window_open = is_window_open(WindowKind::ConflictResolution);
  if (has_pending_conflicts()) in.pending_conflicts = pending_conflict_count();
  in.offered_update_version = offered_update_version();
  in.startup_enabled = is_startup_enabled();
  return in;
}

// ---- Menu events -------------------------------------------------------------

void MenuEventChannel::send(uint32_t id) {
  {
    // The lock covers only the push and is released before the wake-up, so a woken main loop does
    // not find the mutex still held by the sender.
    std::lock_guard lock(mutex_);
    queue_.push_back(id);
  }
  wake_main_loop();
}

// Hands out ids in the order they were sent and does not wait for one; an empty result means the
// queue is drained for now.
std::optional<uint32_t> MenuEventChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  uint32_t id = queue_.front();
  queue_.pop_front();
  return id;
}

// ---- The native menu and notification-area icon ------------------------------

namespace {

constexpr UINT kTrayCallbackMessage = WM_APP + 1;

// Identifiers are never reused within a process, so a click reported for an
// item of a replaced menu can match nothing in the new one.
std::atomic<uint32_t> next_item_id{1000};

using ItemHandles = std::array<std::optional<MenuItemHandle>, kTrayItemCount>;

// Fills `menu` depth first and records a handle for each entry that has a TrayItem. `root` is
// passed down unchanged, because a lookup by command from the top menu also finds items inside
// submenus. On failure `menu` stays partly filled and its owner has to destroy it.
Status append_entries(HMENU menu, HMENU root, const std::vector<MenuEntry>& entries, ItemHandles& handles) {
  for (const auto& entry : entries) {
    UINT flags = entry.enabled ? MF_ENABLED : MF_GRAYED;
    if (entry.kind == MenuEntry::Kind::Separator) {
      if (!AppendMenuW(menu, MF_SEPARATOR, 0, nullptr)) return last_error("Failed to append a separator");
      continue;
    }
    const std::wstring text = to_wide(entry.text);
    if (entry.kind == MenuEntry::Kind::Submenu) {
      HMENU child = CreatePopupMenu();
      if (!child) return last_error("Failed to create the submenu '" + entry.text + "'");
      // Until it is attached, the child belongs to nobody else, so both failure paths here destroy
      // it. Once appended it goes when its parent menu is destroyed.
      if (auto filled = append_entries(child, root, entry.children, handles); !filled) {
        DestroyMenu(child);
        return filled;
      }
      // With MF_POPUP the id parameter carries the submenu's handle, so a submenu has no command
      // number of its own.
      if (!AppendMenuW(menu, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(child), text.c_str())) {
        DestroyMenu(child);
        return last_error("Failed to append the submenu '" + entry.text + "'");
      }
      // The 0 marks an entry that cannot be clicked or checked: item_for_id rejects it and
      // set_checked skips it.
      if (entry.item) handles[static_cast<size_t>(*entry.item)] = MenuItemHandle{0, root};
      continue;
    }
    // Labels draw a number too, though no handle is stored for them. The first item gets 1000, the
    // next 1001, and a rebuilt menu carries on from there.
    const uint32_t id = next_item_id.fetch_add(1);
    if (entry.kind == MenuEntry::Kind::Check && entry.checked) flags |= MF_CHECKED;
    if (!AppendMenuW(menu, flags | MF_STRING, id, text.c_str()))
      return last_error("Failed to append the item '" + entry.text + "'");
    if (entry.item) handles[static_cast<size_t>(*entry.item)] = MenuItemHandle{id, root};
  }
  return success();
}

// Declared ahead because the class registration needs its address, while its body needs the
// complete NotifyIcon.
LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The static runs the registration once per process, since registering the same class name again
// would fail. Later calls return the stored atom, a failed 0 included.
ATOM register_tray_window_class() {
  static const ATOM atom = [] {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = tray_window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kTrayWindowClass;
    return RegisterClassW(&window_class);
  }();
  return atom;
}

// The system assigns this number at run time, so on_message has to compare it with an if; it
// cannot be a case label.
const UINT taskbar_created_message = RegisterWindowMessageW(L"TaskbarCreated");

}  // namespace

// The one icon in the notification area, with its menu and the hidden window
// that receives its clicks. It lives as long as the process: the shell knows
// an icon by its window and id, so a new pair would be a new icon to it (in
// another place, without the user's choice to keep it on the taskbar). A
// rebuild swaps the menu, and the tooltip and picture only when they differ.
class NotifyIcon {
 public:
  // The order matters: the window must exist before the icon can name it, and it must know its
  // object before the shell sends clicks. The object lives on the heap, so the address stored in
  // the window stays right when the returned pointer is moved. An early return destroys the
  // half-built object, and the destructor skips what was not done.
  static Result<std::unique_ptr<NotifyIcon>> create(UniqueMenu menu, UniqueIcon icon, const std::string& tooltip,
                                                    std::shared_ptr<MenuEventChannel> events) {
    if (!register_tray_window_class()) return last_error("Failed to register the tray window class");
    std::unique_ptr<NotifyIcon> tray(new NotifyIcon(std::move(menu), std::move(icon), std::move(events)));
    // A top-level window, never shown: a message-only one would not hear the
    // shell's broadcast that it restarted. As a hidden tool window it gets no
    // taskbar button either.
    tray->window_.reset(CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, L"Brevora Tray", WS_POPUP, 0, 0, 0, 0,
                                        nullptr, nullptr, GetModuleHandleW(nullptr), nullptr));
    if (!tray->window_) return last_error("Failed to create the tray window");
    SetWindowLongPtrW(tray->window_.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(tray.get()));
    // Set before add(), which copies the tooltip into the data for the shell.
    tray->tooltip_ = to_wide(tooltip);
    if (!tray->add()) return last_error("Failed to add the notification-area icon");
    return tray;
  }

  // The icon is deleted while its window still exists, as the shell finds it by that window.
  // Clearing the pointer then keeps messages sent during the window's own destruction from
  // reaching an object that is being torn down.
  ~NotifyIcon() {
    if (added_) {
      NOTIFYICONDATAW data = base_data();
      Shell_NotifyIconW(NIM_DELETE, &data);
    }
    if (window_) SetWindowLongPtrW(window_.get(), GWLP_USERDATA, 0);
  }

  HMENU menu() const { return menu_.get(); }
  bool visible() const { return added_; }

  // Gives up the old menu at once, so handles recorded for it are stale from here on; the caller
  // must replace TrayState::items along with it.
  void replace_menu(UniqueMenu menu) { menu_ = std::move(menu); }

  // The tooltip reaches the shell only when it differs from what it shows.
  // The picture is the program's own and never changes.
  Status update_tooltip(const std::string& tooltip) {
    std::wstring wide = to_wide(tooltip);
    if (wide == tooltip_) return success();
    NOTIFYICONDATAW data = base_data();
    data.uFlags = NIF_TIP;
    wcsncpy_s(data.szTip, wide.c_str(), _TRUNCATE);
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return last_error("Failed to change the notification-area icon");
    // Remembered only after the shell accepted it, so a failed change is tried again on the next
    // call. The full text is kept, not the truncated one, or a long tooltip would look different
    // every time.
    tooltip_ = std::move(wide);
    return success();
  }

  void on_message(UINT message, WPARAM, LPARAM lparam) {
    if (message == taskbar_created_message) {
      // The shell restarted and forgot every icon: the same one comes back.
      // A shell that still knows it refuses the add; the icon is there then
      // when the shell takes a change to it.
      added_ = add() || modify();
      log_debug(std::string("[TRAY] The shell restarted; the icon is ") + (added_ ? "back" : "missing"));
      return;
    }
    if (message != kTrayCallbackMessage) return;
    // For this icon the low word of lparam is the mouse or keyboard message. Releasing either
    // button opens the same menu.
    switch (LOWORD(lparam)) {
      case WM_LBUTTONUP:
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        show_menu();
        break;
      default:
        break;
    }
  }

 private:
  NotifyIcon(UniqueMenu menu, UniqueIcon icon, std::shared_ptr<MenuEventChannel> events)
      : menu_(std::move(menu)), icon_(std::move(icon)), events_(std::move(events)) {}

  // Window and id together identify the icon, so every call to the shell starts from this data.
  NOTIFYICONDATAW base_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window_.get();
    data.uID = kTrayIconId;
    return data;
  }

  // Used for adding and modifying alike, so either call leaves the shell with the same callback,
  // picture and tooltip. szTip is a fixed array; _TRUNCATE cuts a longer text instead of failing.
  NOTIFYICONDATAW full_data() const {
    NOTIFYICONDATAW data = base_data();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kTrayCallbackMessage;
    data.hIcon = icon_.get();
    wcsncpy_s(data.szTip, tooltip_.c_str(), _TRUNCATE);
    return data;
  }

  // Records the outcome in added_, which the destructor reads. modify() leaves added_ alone, and
  // the restart handling stores the combined result itself.
  bool add() {
    NOTIFYICONDATAW data = full_data();
    added_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    return added_;
  }

  bool modify() const {
    NOTIFYICONDATAW data = full_data();
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
  }

  void show_menu() {
    POINT cursor{};
    GetCursorPos(&cursor);
    // Without the foreground the menu would not close on a click elsewhere.
    SetForegroundWindow(window_.get());
    // TPM_RETURNCMD makes the call return the chosen id instead of sending WM_COMMAND. It blocks
    // until the menu closes, with messages still being dispatched meanwhile.
    const UINT chosen = static_cast<UINT>(TrackPopupMenu(menu_.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON,
                                                         cursor.x, cursor.y, 0, window_.get(), nullptr));
    // An empty message that makes the window's thread go through its queue once more; without it
    // the next menu could close as soon as it opens.
    PostMessageW(window_.get(), WM_NULL, 0, 0);
    // 0 means the menu was closed without a choice. A real choice is only queued here, and whoever
    // reads the channel acts on it later.
    if (chosen != 0) events_->send(chosen);
  }

  UniqueMenu menu_;
  UniqueIcon icon_;
  // Shared with TrayState::menu_events, which is the receiving end of the same queue.
  std::shared_ptr<MenuEventChannel> events_;
  // Declared after the menu, icon and channel, so it is destroyed before them.
  UniqueWindow window_;
  std::wstring tooltip_;
  bool added_ = false;
};

namespace {

// The pointer is 0 for messages that arrive during CreateWindowExW and after the destructor
// cleared it; those get only the default handling. Messages the tray does handle go on to the
// default procedure as well.
LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (auto* tray = reinterpret_cast<NotifyIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
    tray->on_message(message, wparam, lparam);
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

// ---- TrayState ---------------------------------------------------------------

TrayState::TrayState() : menu_events(std::make_shared<MenuEventChannel>()) {}
// Defaulted here because destroying or moving the icon pointer needs the complete NotifyIcon,
// which only this source file defines.
TrayState::TrayState(TrayState&&) noexcept = default;
TrayState& TrayState::operator=(TrayState&&) noexcept = default;
TrayState::~TrayState() = default;

// The position in `items` is the TrayItem's value, so the index found is the answer. An id from a
// menu replaced in the meantime matches nothing and gives no item.
std::optional<TrayItem> TrayState::item_for_id(uint32_t id) const {
  if (id == 0) return std::nullopt;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] && items[i]->id == id) return static_cast<TrayItem>(i);
  return std::nullopt;
}

// Changes the native menu only, hence const. An item the current menu lacks, or a submenu with id
// 0, is silently skipped.
void TrayState::set_checked(TrayItem which, bool checked) const {
  if (const auto& target = handle(which); target && target->id != 0)
    CheckMenuItem(target->menu, target->id, MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED));
}

bool TrayState::icon_visible() const { return tray_icon && tray_icon->visible(); }

// Removes the icon and its menu, then the handles that pointed into that menu. After this,
// rebuild_tray_menu refuses to work.
void TrayState::release() {
  tray_icon.reset();
  items = {};
  launched_processes.clear();
}

// ---- The program icon --------------------------------------------------------

std::vector<uint8_t> gradient_icon_pixels() {
  std::vector<uint8_t> pixels(32 * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Four bytes per pixel, row by row: x = 3, y = 2 starts at byte (2 * 32 + 3) * 4 = 268.
      uint8_t* p = &pixels[static_cast<size_t>((y * 32 + x) * 4)];
      // Grows along the diagonal: 0 at the first pixel, 127 at (16, 16) after the cut to a whole
      // number, and 247 at (31, 31), where x + y is 62.
      const float blue = std::clamp(static_cast<float>(x + y) * 255.0f / 64.0f, 0.0f, 255.0f);
      p[0] = 50;
      p[1] = 150;
      p[2] = static_cast<uint8_t>(blue);
      p[3] = 255;
    }
  }
  return pixels;
}

Result<UniqueIcon> load_tray_icon() {
  // The resource holds a 32 x 32 image drawn for this size; Windows picks it.
  UniqueIcon icon(static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(BREVORA_APP_ICON), IMAGE_ICON, 32, 32, LR_DEFAULTCOLOR)));
  if (icon) return icon;
  return icon_from_rgba(gradient_icon_pixels(), 32, 32);
}

// ---- Building and rebuilding -------------------------------------------------

namespace {

// The last resort after both the resource and the gradient failed: every byte is 255, an opaque
// white square.
UniqueIcon icon_or_fallback() {
  auto icon = load_tray_icon();
  if (icon) return std::move(*icon);
  write_stderr_line("Warning: Failed to load icon: " + icon.error().full_message() + ". Using default.");
  auto fallback = icon_from_rgba(std::vector<uint8_t>(32 * 32 * 4, 255), 32, 32);
  if (!fallback) {
    write_stderr_line("CRITICAL: Failed to create fallback icon: " + fallback.error().full_message());
    // Must not return, because the line after this block dereferences `fallback`.
    fatal_error("Failed to create fallback icon - application cannot continue");
  }
  return std::move(*fallback);
}

// The handles in `items` refer to `menu` without owning it, so they hold only as long as that menu
// lives.
struct BuiltMenu {
  UniqueMenu menu;
  ItemHandles items;
};

Result<BuiltMenu> build_native_menu() {
  const auto model = build_tray_menu(read_tray_menu_inputs());
  BuiltMenu built;
  built.menu.reset(CreatePopupMenu());
  if (!built.menu) return last_error("Failed to create the tray menu");
  // The top menu is its own root. If appending fails, `built` takes the partly filled menu down
  // with it.
  if (auto appended = append_entries(built.menu.get(), built.menu.get(), model, built.items); !appended)
    return std::move(appended).error();
  return built;
}

}  // namespace

Result<TrayState> build_tray_state() {
  TrayState state;
  auto built = build_native_menu();
  if (!built) return std::move(built).error();
  auto tray = NotifyIcon::create(std::move(built->menu), icon_or_fallback(), product_name(), state.menu_events);
  if (!tray) return std::move(tray).error();
  state.tray_icon = std::move(*tray);
  // Moving the menu into the icon changed its owner, not its native handle, so the recorded
  // handles still fit.
  state.items = built->items;
  return state;
}

// Everything that can fail comes before the swap, so after a failure the old menu and its handles
// stay in use together.
void rebuild_tray_menu(TrayState& tray) {
  // Only release() at shutdown leaves the state without its icon.
  if (!tray.tray_icon) {
    write_stderr_line("Failed to rebuild tray menu: the tray icon was already removed");
    return;
  }
  auto built = build_native_menu();
  if (!built) {
    write_stderr_line("Failed to rebuild tray menu: " + built.error().full_message());
    return;
  }
  if (auto updated = tray.tray_icon->update_tooltip(product_name()); !updated) {
    write_stderr_line("Failed to rebuild tray menu: " + updated.error().full_message());
    return;
  }
  // Menu and handles change as a pair. Clicks on the old menu that are still queued then find no
  // item.
  tray.tray_icon->replace_menu(std::move(built->menu));
  tray.items = built->items;
  log_debug("[TRAY] Tray menu rebuilt");
}

}  // namespace brevora
