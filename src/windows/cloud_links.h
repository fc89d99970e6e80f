// What the program's windows ask of the cloud sync, which sits above them:
// the editor's pull when it opens and on Cancel, and the sync after a Save
// or an import. The program sets the links once at start-up; a link left
// unset does nothing (and a pull reports that none ran).
#pragma once

#include <functional>

#include "database.h"

namespace brevora {

struct WindowCloudLinks {
  // Pulls the cloud triggers into the database when a usable sign-in is
  // stored; true when a pull ran and succeeded. Waits on the network.
  std::function<bool(const DatabaseHandle&)> pull_triggers;
  // Starts a background sync when signed in; returns at once.
  std::function<void()> request_sync;
  // The same, dropping a deferred sync first (the editor's Save).
  std::function<void()> flush_sync;
};

void set_window_cloud_links(WindowCloudLinks links);
// A copy of the links as set; any thread.
WindowCloudLinks window_cloud_links();

}  // namespace brevora
