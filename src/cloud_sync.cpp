#include "cloud_sync.h"

#include "auth_token.h"
#include "database.h"

namespace brevora {

void request_background_sync() {
  auto token = load_auth_token(*get_database().lock());
  if (!token || !*token) return;
}

// No sync is deferred yet, so flushing is a request at once.
void flush_sync_debouncer() { request_background_sync(); }

}  // namespace brevora
