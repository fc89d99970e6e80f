// The tray's "Export Triggers" and "Import Triggers" commands.
#pragma once

#include "tray.h"

namespace brevora {

bool run_export_command(TrayState& tray);
bool run_import_command(TrayState& tray);

}  // namespace brevora
