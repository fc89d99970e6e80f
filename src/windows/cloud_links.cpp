/*
 * Keeps one file-local holder of the links, which the setter fills by move and the getter reads by
 * value.
 */
#include "cloud_links.h"

#include <utility>

#include "installed.h"

namespace brevora {
namespace {
Installed<WindowCloudLinks> g_links;
}  // namespace

void set_window_cloud_links(WindowCloudLinks links) { g_links.install(std::move(links)); }

WindowCloudLinks window_cloud_links() { return g_links.get(); }

}  // namespace brevora
