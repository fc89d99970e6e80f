// The command-line switches: "--debug" turns the debug log on and lets the
// program start; every other switch does its one job and ends the process.
#pragma once

#include <optional>
#include <string_view>

#include "result.h"

namespace brevora {

// Runs the switch given as the first argument. Nothing: start-up goes on
// ("--debug"); otherwise the result the process ends with. An argument that
// is no switch is reported and ends the process with success.
std::optional<Status> dispatch_switch(std::string_view argument);

}  // namespace brevora
