#include "cloud_links.h"

#include <mutex>
#include <utility>

namespace brevora {
namespace {

struct LinkSlot {
  std::mutex mutex;
  WindowCloudLinks links;
};

LinkSlot& slot() {
  // Never destroyed: a window's work may still ask while the process exits.
  static LinkSlot* instance = new LinkSlot;
  return *instance;
}

}  // namespace

void set_window_cloud_links(WindowCloudLinks links) {
  std::lock_guard lock(slot().mutex);
  slot().links = std::move(links);
}

WindowCloudLinks window_cloud_links() {
  std::lock_guard lock(slot().mutex);
  return slot().links;
}

}  // namespace brevora
