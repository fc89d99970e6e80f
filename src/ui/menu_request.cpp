#include "menu_request.h"

#include <atomic>

#include "database.h"
#include "settings.h"

namespace brevora {

namespace {
std::atomic<void (*)()> g_waker{nullptr};
}  // namespace

void set_menu_rebuild_waker(void (*wake)()) { g_waker.store(wake); }

void request_menu_rebuild() {
  {
    auto db = get_database().lock();
    (void)set_setting(*db, kMenuRebuildSetting, "true");
  }
  if (auto wake = g_waker.load()) wake();
}

}  // namespace brevora
