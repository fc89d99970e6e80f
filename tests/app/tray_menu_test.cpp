// The tray menu as data, for every state it shows, and the native icon built
// from it.
#include "tray.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevora {
namespace {

// One line per entry: indentation for submenus, "(off)" for a greyed entry,
// "[x]" / "[ ]" for check items, "<Item>" for the command it targets.
void render(const std::vector<MenuEntry>& entries, int depth, std::string& out) {
  // Depth first, in menu order: the lines of a submenu follow directly under its parent. Children
  // are rendered even under a greyed parent, so the expected texts can require "(off)" on each
  // child as well.
  for (const auto& entry : entries) {
    out += std::string(static_cast<size_t>(depth) * 2, ' ');
    // The early exit means a separator prints as a bare "---" whatever its enabled flag says,
    // which is why the all-grey case below has no "---" marked off.
    if (entry.kind == MenuEntry::Kind::Separator) {
      out += "---\n";
      continue;
    }
    if (entry.kind == MenuEntry::Kind::Check) out += entry.checked ? "[x] " : "[ ] ";
    out += entry.text;
    if (!entry.enabled) out += " (off)";
    out += "\n";
    render(entry.children, depth + 1, out);
  }
}

// Starts at depth 0. Each entry ends in a newline, so the result ends in one too, as the raw
// strings below do.
std::string render(const std::vector<MenuEntry>& menu) {
  std::string out;
  render(menu, 0, out);
  return out;
}

// Default inputs. The first case pins what they mean: engine on, pop-up on, no start with Windows,
// no update and no conflicts.
TrayMenuInputs signed_out() { return TrayMenuInputs{}; }

TrayMenuInputs signed_in() {
  TrayMenuInputs in;
  in.status = TrayStatus{"ada@example.com", true};
  return in;
}

struct MenuCase {
  const char* name;
  TrayMenuInputs inputs;
  const char* expected;
};

// Each state starts again from signed_in() or signed_out() before its fields are set, so nothing
// set for one case leaks into the next. The entries are greyed or shown as the inputs say, and
// indentation and trailing spaces in the raw strings count.
std::vector<MenuCase> menu_cases() {
  std::vector<MenuCase> cases;
  cases.push_back({"signed out", signed_out(), R"(
[x] Enabled
[x] Show Pop-Up
Define Triggers (off)
---
Options
  Export Triggers...
  Import Triggers...
  ---
  [ ] Start with Windows
  PIN Management
    Change PIN
    Reset PIN
  Open Config Folder
---
Sign in / Sign up
---
Check for Updates
About ..
Status: Sign-In Required (off)
Exit
)"});

  TrayMenuInputs in = signed_in();
  in.show_popup = false;
  in.startup_enabled = true;
  cases.push_back({"signed in", in, R"(
[x] Enabled
[ ] Show Pop-Up
Define Triggers
---
Options
  Backup Triggers to Cloud
  Manage Cloud Backups
  ---
  Export Triggers...
  Import Triggers...
  ---
  [x] Start with Windows
  PIN Management
    Change PIN
    Reset PIN
  Open Config Folder
---
Account
  Account Dashboard
  ---
  Manage Devices
  Manage Cloud Triggers
  ---
  Sign out ada@example.com
---
Check for Updates
About ..
Status: Signed In (ada@example.com) (off)
Exit
)"});

  in = signed_out();
  in.offered_update_version = "2.0.0";
  // Turning the engine off only clears the tick: Enabled itself must stay clickable, or it could
  // not be turned on again from this menu.
  in.engine_enabled = false;
  cases.push_back({"update available", in, R"(
[ ] Enabled
[x] Show Pop-Up
Define Triggers (off)
---
Options
  Export Triggers...
  Import Triggers...
  ---
  [ ] Start with Windows
  PIN Management
    Change PIN
    Reset PIN
  Open Config Folder
---
Sign in / Sign up
---
Update Available (v2.0.0)
Check for Updates
About ..
Status: Sign-In Required (off)
Exit
)"});

  in = signed_in();
  // Signed in with no email: the flag decides the state, not the text. The sign-out line therefore
  // ends in a space after "Sign out", and an editor that strips trailing blanks would break this
  // case.
  in.status.email = "";
  in.pending_conflicts = 3;
  in.about_open = true;  // without the registry's any-open flag: only About greys
  cases.push_back({"conflicts pending", in, R"(
[x] Enabled
[x] Show Pop-Up
Define Triggers
---
Options
  Backup Triggers to Cloud
  Manage Cloud Backups
  ---
  Export Triggers...
  Import Triggers...
  ---
  [ ] Start with Windows
  PIN Management
    Change PIN
    Reset PIN
  Open Config Folder
---
Resolve Conflicts (3 pending)
Account
  Account Dashboard
  ---
  Manage Devices
  Manage Cloud Triggers
  ---
  Sign out 
---
Check for Updates
About .. (off)
Status: Signed In () (off)
Exit
)"});

  in = signed_in();
  // Everything is greyed, submenu children included. Enabled also loses its tick although
  // engine_enabled keeps its default, while Show Pop-Up keeps its own.
  in.any_window_open = true;
  in.triggers_editor_open = true;
  // One conflict takes the singular text, "Resolve Conflict (1 pending)"; the case above covers
  // the plural.
  in.pending_conflicts = 1;
  // Lower than the 1.0.72 that the next test treats as running, yet the item is expected: an offer
  // need not be a higher number to be shown.
  in.offered_update_version = "1.0.71";
  cases.push_back({"window open", in, R"(
[ ] Enabled (off)
[x] Show Pop-Up (off)
Define Triggers (off)
---
Options (off)
  Backup Triggers to Cloud (off)
  Manage Cloud Backups (off)
  ---
  Export Triggers... (off)
  Import Triggers... (off)
  ---
  [ ] Start with Windows (off)
  PIN Management (off)
    Change PIN (off)
    Reset PIN (off)
  Open Config Folder (off)
---
Resolve Conflict (1 pending) (off)
Account (off)
  Account Dashboard (off)
  ---
  Manage Devices (off)
  Manage Cloud Triggers (off)
  ---
  Sign out ada@example.com (off)
---
Update Available (v1.0.71) (off)
Check for Updates (off)
About .. (off)
Status: Signed In (ada@example.com) (off)
Exit (off)
)"});
  return cases;
}

TEST(TrayMenu, EveryStateShowsItsItemsTextsAndMarks) {
  for (const auto& c : menu_cases()) {
    // The added newline matches the one that follows R"( in each expected text.
    EXPECT_EQ("\n" + render(build_tray_menu(c.inputs)), c.expected) << c.name;
  }
}

TEST(TrayMenu, AnOfferOfTheRunningVersionShowsNoUpdateItem) {
  TrayMenuInputs in;
  // Has to equal the version the program reports as its own, so this text must move along with it.
  in.offered_update_version = "1.0.72";
  EXPECT_EQ(render(build_tray_menu(in)).find("Update Available"), std::string::npos);
}

TEST(TrayMenu, EveryCommandItemTargetsItsHandle) {
  // Signed in, with conflicts and an offer, so that the optional items all turn up in a single
  // walk.
  TrayMenuInputs in = signed_in();
  in.pending_conflicts = 2;
  in.offered_update_version = "9.9.9";
  std::vector<std::pair<std::string, std::optional<TrayItem>>> found;
  // A std::function because the lambda calls itself by name, which one declared with auto could
  // not do.
  std::function<void(const std::vector<MenuEntry>&)> walk = [&](const std::vector<MenuEntry>& entries) {
    for (const auto& e : entries) {
      if (e.kind != MenuEntry::Kind::Separator) found.emplace_back(e.text, e.item);
      walk(e.children);
    }
  };
  walk(build_tray_menu(in));
  // Parents come before their children. The whole vector is compared, so a new, moved or dropped
  // item fails here. Options and PIN Management carry no handle, but Account does although it is a
  // submenu too.
  const std::vector<std::pair<std::string, std::optional<TrayItem>>> expected = {
      {"Enabled", TrayItem::Enabled},
      {"Show Pop-Up", TrayItem::ShowPopup},
      {"Define Triggers", TrayItem::DefineTriggers},
      {"Options", std::nullopt},
      {"Backup Triggers to Cloud", TrayItem::BackupToCloud},
      {"Manage Cloud Backups", TrayItem::ManageCloudBackups},
      {"Export Triggers...", TrayItem::Export},
      {"Import Triggers...", TrayItem::Import},
      {"Start with Windows", TrayItem::StartWithWindows},
      {"PIN Management", std::nullopt},
      {"Change PIN", TrayItem::ChangePin},
      {"Reset PIN", TrayItem::ResetPin},
      {"Open Config Folder", TrayItem::OpenConfigFolder},
      {"Resolve Conflicts (2 pending)", TrayItem::ResolveConflicts},
      {"Account", TrayItem::AccountMenu},
      {"Account Dashboard", TrayItem::AccountDashboard},
      {"Manage Devices", TrayItem::ManageDevices},
      {"Manage Cloud Triggers", TrayItem::ManageCloudTriggers},
      {"Sign out ada@example.com", TrayItem::SignInOut},
      {"Update Available (v9.9.9)", TrayItem::UpdateAvailable},
      {"Check for Updates", TrayItem::CheckUpdates},
      {"About ..", TrayItem::About},
      {"Status: Signed In (ada@example.com)", std::nullopt},
      {"Exit", TrayItem::Exit},
  };
  EXPECT_EQ(found, expected);
}

TEST(TrayStatusLine, NamesTheSignedInEmail) {
  EXPECT_EQ(tray_status_text({}), "Status: Sign-In Required");
  EXPECT_EQ(tray_status_text({"a@b.c", true}), "Status: Signed In (a@b.c)");
  EXPECT_EQ(tray_status_text({"", true}), "Status: Signed In ()");
}

TEST(TrayIcon, FallbackGradientRunsFromTopLeftToBottomRight) {
  const auto pixels = gradient_icon_pixels();
  // Stops the test on a wrong size, since the lookup below indexes without a check.
  ASSERT_EQ(pixels.size(), 32u * 32u * 4u);
  // Rows from the top, four bytes a pixel: (31, 31) starts at (31 * 32 + 31) * 4 = 4092, the last
  // pixel of 4096 bytes.
  const auto at = [&](int x, int y) { return &pixels[static_cast<size_t>((y * 32 + x) * 4)]; };
  EXPECT_EQ(at(0, 0)[0], 50);
  EXPECT_EQ(at(0, 0)[1], 150);
  EXPECT_EQ(at(0, 0)[2], 0);
  EXPECT_EQ(at(31, 31)[2], 247);
  EXPECT_EQ(at(31, 31)[3], 255);
  EXPECT_TRUE(icon_from_rgba(pixels, 32, 32));
  // 16 by 16 needs 1024 bytes, so these 4096 do not fit the stated size and are refused.
  EXPECT_FALSE(icon_from_rgba(pixels, 16, 16));
}

TEST(TrayIcon, ProgramIconLoadsAt32Pixels) {
  auto icon = load_tray_icon();
  ASSERT_TRUE(icon) << icon.error().full_message();
  ICONINFO info{};
  // GetIconInfo creates new bitmaps that the caller must delete, hence the clean-up at the end.
  ASSERT_TRUE(GetIconInfo(icon->get(), &info));
  BITMAP bitmap{};
  // A monochrome icon has no colour bitmap. Its mask is twice the icon's height but has the same
  // width, so the width is what can be checked either way.
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof(bitmap), &bitmap);
  EXPECT_EQ(bitmap.bmWidth, 32);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
}

TEST(MenuEvents, ComeOutInClickOrder) {
  MenuEventChannel channel;
  // An empty channel answers at once with no value. The ids 7 and 3 then come back as sent, not
  // sorted.
  EXPECT_FALSE(channel.try_receive());
  channel.send(7);
  channel.send(3);
  EXPECT_EQ(channel.try_receive(), 7u);
  EXPECT_EQ(channel.try_receive(), 3u);
  EXPECT_FALSE(channel.try_receive());
}

}  // namespace
}  // namespace brevora
