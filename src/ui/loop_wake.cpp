/*
 * Both functions share one event, created by whichever of them is called first.
 */
#include "loop_wake.h"

namespace brevora {

HANDLE main_loop_wake_event() {
  static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

void wake_main_loop() {
  if (HANDLE event = main_loop_wake_event()) SetEvent(event);
}

}  // namespace brevora
