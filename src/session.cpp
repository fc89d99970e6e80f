// Placeholder bodies until the session check and sign-out land.
#include "session.h"

namespace brevora {

bool refresh_session_if_needed() { return false; }
void sign_out() {}

}  // namespace brevora
