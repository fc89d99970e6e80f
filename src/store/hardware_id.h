// The machine's MachineGuid, which names this installation to the services.
#pragma once

#include <string>

#include "result.h"

namespace brevora {

// Read fresh on every call.
Result<std::string> generate_hardware_id();

}  // namespace brevora
