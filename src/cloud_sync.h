// Two-way sync of the triggers with the user's cloud collection.
#pragma once

namespace brevora {

// Starts one background sync when a usable sign-in is stored; returns at
// once and reports nothing to the caller. Takes the database lock briefly:
// the caller must hold neither it nor the typing engine's state.
void request_background_sync();

// Drops a deferred sync, if one is waiting, and requests one at once.
void flush_sync_debouncer();

}  // namespace brevora
