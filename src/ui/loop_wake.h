// Waking the main thread's loop from any thread.
//
// Between passes the loop sleeps until a message arrives, a timed job falls
// due or wake_main_loop is called. Work handed to the loop outside its
// message queue (toasts, menu events, a shutdown request, the end of a
// sign-in job) calls it from the sending thread.
#pragma once

#include <windows.h>

namespace brevora {

// Safe from any thread, at any time.
void wake_main_loop();

// The auto-reset event the loop sleeps on beside its messages: one wake per
// batch of requests. It lives as long as the process; null when it could
// not be created.
HANDLE main_loop_wake_event();

}  // namespace brevora
