// Which command a tray click runs: every item of the menu to its own
// command, nothing for an empty queue, a replaced menu's ids or the
// submenu that is never clicked itself, and only Exit ends the loop. The
// commands' own work is checked against the real tray in the end-to-end
// test of the tray commands.
#include "tray_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace brevora {
namespace {

constexpr uint32_t kFirstId = 5000;

// Items as a freshly built menu gives them: unique ids, the Account
// submenu with id 0.
void fill_items(TrayState& tray, uint32_t first_id) {
  for (size_t i = 0; i < kTrayItemCount; ++i) {
    const auto item = static_cast<TrayItem>(i);
    tray.items[i] = MenuItemHandle{item == TrayItem::AccountMenu ? 0 : first_id + static_cast<uint32_t>(i), nullptr};
  }
}

uint32_t id_of(const TrayState& tray, TrayItem item) { return tray.handle(item)->id; }

// Commands that record which item ran; Exit answers true like the real one.
struct Recorder {
  std::vector<TrayItem> ran;
  TrayCommandTable table;

  Recorder() {
    for (size_t i = 0; i < kTrayItemCount; ++i) {
      const auto item = static_cast<TrayItem>(i);
      if (item == TrayItem::AccountMenu) continue;
      table[i] = [this, item](TrayState&) {
        ran.push_back(item);
        return item == TrayItem::Exit;
      };
    }
  }
};

TEST(TrayDispatch, EveryItemRunsItsOwnCommandOnceAndOnlyExitEndsTheLoop) {
  TrayState tray;
  fill_items(tray, kFirstId);
  for (size_t i = 0; i < kTrayItemCount; ++i) {
    const auto item = static_cast<TrayItem>(i);
    if (item == TrayItem::AccountMenu) continue;
    Recorder recorder;
    tray.menu_events->send(id_of(tray, item));
    const bool exit = dispatch_tray_event(tray, recorder.table);
    EXPECT_EQ(recorder.ran, std::vector<TrayItem>{item}) << "item " << i;
    EXPECT_EQ(exit, item == TrayItem::Exit) << "item " << i;
    EXPECT_FALSE(tray.menu_events->try_receive()) << "one click per call";
  }
}

TEST(TrayDispatch, ClicksThatMatchNoCurrentItemRunNothing) {
  TrayState tray;
  fill_items(tray, kFirstId);
  const uint32_t old_exit = id_of(tray, TrayItem::Exit);
  const uint32_t old_about = id_of(tray, TrayItem::About);
  fill_items(tray, kFirstId + 100);  // the menu was rebuilt meanwhile

  struct Case {
    const char* name;
    std::optional<uint32_t> queued;
  };
  const Case cases[] = {
      {"nothing queued", std::nullopt},          {"Exit of the replaced menu", old_exit},
      {"About of the replaced menu", old_about}, {"the Account submenu's empty id", 0},
      {"an id no menu ever had", 4999},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    if (c.queued) tray.menu_events->send(*c.queued);
    EXPECT_FALSE(dispatch_tray_event(tray, recorder.table)) << c.name;
    EXPECT_TRUE(recorder.ran.empty()) << c.name;
  }
}

TEST(TrayDispatch, QueuedClicksAreTakenOnePerCallInClickOrder) {
  TrayState tray;
  fill_items(tray, kFirstId);
  Recorder recorder;
  tray.menu_events->send(id_of(tray, TrayItem::ShowPopup));
  tray.menu_events->send(id_of(tray, TrayItem::Exit));
  tray.menu_events->send(id_of(tray, TrayItem::Enabled));
  EXPECT_FALSE(dispatch_tray_event(tray, recorder.table));
  EXPECT_TRUE(dispatch_tray_event(tray, recorder.table));
  EXPECT_FALSE(dispatch_tray_event(tray, recorder.table));
  EXPECT_FALSE(dispatch_tray_event(tray, recorder.table));
  EXPECT_EQ(recorder.ran, (std::vector<TrayItem>{TrayItem::ShowPopup, TrayItem::Exit, TrayItem::Enabled}));
}

TEST(TrayDispatch, TheProgramHasACommandForEveryClickableItem) {
  const TrayCommandTable& commands = tray_commands();
  for (size_t i = 0; i < kTrayItemCount; ++i) {
    const auto item = static_cast<TrayItem>(i);
    EXPECT_EQ(static_cast<bool>(commands[i]), item != TrayItem::AccountMenu) << "item " << i;
  }
  TrayState tray;
  fill_items(tray, kFirstId);
  tray.menu_events->send(id_of(tray, TrayItem::Exit));
  EXPECT_TRUE(handle_tray_event(tray));
}

}  // namespace
}  // namespace brevora
