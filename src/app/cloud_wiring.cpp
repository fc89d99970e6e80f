#include "cloud_wiring.h"

#include "cloud_context.h"
#include "database.h"
#include "hook.h"

namespace brevora {

void wire_cloud_context() {
  install_program_cloud_services({
      .database = [] { return get_database(); },
      // A pull that changed the table must reach the typing engine's index.
      .on_triggers_changed = [] { reload_triggers(); },
  });
}

}  // namespace brevora
