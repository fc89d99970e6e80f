#include "typing_services.h"

#include <mutex>

#include "hook.h"
#include "key_handler.h"
#include "password_detection.h"
#include "typing_input.h"

namespace brevora {

void install_typing_services() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never destroyed: the hook may still run while the process exits.
    install_typing_engine(*new TypingEngine(get_hook_state(), system_typing_input(), &password_detection()));
  });
}

}  // namespace brevora
