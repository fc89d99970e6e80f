/*
 * Writes the request first, then calls the waker if one is installed, once the block holding the
 * database lock has ended.
 */
#include "menu_request.h"

#include "database.h"
#include "installed.h"
#include "settings.h"

namespace brevora {

namespace {
Installed<void (*)()> g_waker;
}  // namespace

void set_menu_rebuild_waker(void (*wake)()) { g_waker.install(wake); }

void request_menu_rebuild() {
  {
    auto db = get_database().lock();
    (void)set_setting(*db, kMenuRebuildSetting, "true");
  }
  if (auto wake = g_waker.get()) wake();
}

}  // namespace brevora
