// The links through which lower subsystems reach the ones above them: the
// background sync a change of Enabled asks for, the editor's cloud pull and
// the sync after a Save or an import, and the updater's request to exit.
#pragma once

#include "database.h"

namespace brevora {

// Sets every link to the program's own work. Start-up calls it first; a
// test program that runs the program's commands calls it too.
void wire_program_links();

// The editor's pull: the cloud triggers into `db` when a usable sign-in is
// stored, the thread serving its messages while it waits. True when the
// pull ran and succeeded; every failure is dropped.
bool pull_cloud_triggers_for_editor(const DatabaseHandle& db);

}  // namespace brevora
