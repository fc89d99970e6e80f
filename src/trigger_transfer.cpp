// Placeholder until export and import land.
#include "trigger_transfer.h"

namespace brevora {

bool run_export_command(TrayState&) { return false; }
bool run_import_command(TrayState&) { return false; }

}  // namespace brevora
