// The program's version, as every service the program talks to is told it.
#pragma once

namespace brevora {

inline constexpr const char* kAppVersion = "1.0.72";

}  // namespace brevora
