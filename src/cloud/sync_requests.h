// The requests for a sync that the rest of the program makes: one run on a
// background thread, with its failure shown as a toast.
#pragma once

#include <string>

#include "result.h"

namespace brevora {

// The toast text of a failed run: "{title}\n\n{advice}".
std::string sync_error_toast_text(const Error& error);

// The body of the detached thread: registration, sync, error toast.
void background_sync_thread(std::string id_token, std::string user_id);

// Asks for one background sync when a usable sign-in is stored; returns at
// once and reports nothing to the caller. One background run goes at a
// time: a request while one is going (or waiting for another run to end)
// makes exactly one more run follow it, however many such requests come.
// Takes the database lock briefly: the caller must hold neither it nor the
// typing engine's state.
void request_background_sync();

// Drops a deferred sync, if one is waiting, and requests one at once.
void flush_sync_debouncer();

}  // namespace brevora
