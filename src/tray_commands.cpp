// Only Exit is wired so far; the other commands join the dispatcher as
// their windows and services arrive. A click on an item of a replaced menu
// matches no current item and is dropped.
#include "tray_commands.h"

namespace brevora {

bool handle_tray_event(TrayState& tray) {
  auto id = tray.menu_events->try_receive();
  if (!id) return false;
  auto item = tray.item_for_id(*id);
  return item == TrayItem::Exit;
}

}  // namespace brevora
