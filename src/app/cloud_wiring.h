// Ties the cloud context to the program's database and typing engine. The
// program does it first thing; test programs that run the program's cloud
// flows call the same function, so they sync as the program does.
#pragma once

namespace brevora {

void wire_cloud_context();

}  // namespace brevora
