// The first-run step of start-up on its own, against the profile's database:
// the end-to-end tests of the "Brevora is Running" window run this instead
// of a whole start-up with tray and hook.
#include "first_run_window.h"

int main() {
  brevora::run_first_run_step();
  return 0;
}
