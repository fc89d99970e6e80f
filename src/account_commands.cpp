// Placeholder bodies until the account commands are wired up.
#include "account_commands.h"

namespace brevora {

bool run_backup_to_cloud_command(TrayState&) { return false; }
bool run_dashboard_command(TrayState&, DashboardPage) { return false; }

}  // namespace brevora
