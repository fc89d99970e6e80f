// The About window: product, version, the state of the last cloud sync (or
// that nobody is signed in) and links to the product's and the maker's web
// sites. Opened by the tray and by "--about"; runs to completion on the
// calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database.h"
#include "result.h"
#include "ui_theme.h"

namespace brevora {

inline constexpr const char* kProductWebsite = "https://brevora.app";
inline constexpr const char* kMakerWebsite = "https://nolmark.works";

// The last sync run as the cloud sync recorded it: the stored texts as they
// are, nothing where one is missing or cannot be read.
struct LastSyncRecord {
  std::optional<std::string> attempted_at;
  std::optional<std::string> status;
};
// The cloud sync keeps that record and sits above the windows, so whoever
// opens the window hands it the reader (the program: read_last_sync in
// app/wiring.h). Without one the window says "Last Sync: Never".
using LastSyncReader = LastSyncRecord (*)(Connection& db);

// The window's state. The lines are computed on the first frame and kept
// while the window stays open, so the elapsed time shown does not advance.
struct AboutApp {
  std::string version;
  LastSyncReader read_last_sync = nullptr;
  std::optional<std::string> sync_line;
  std::optional<Colour> sync_colour;
  bool signed_out = false;
  bool loaded = false;
};

// A fresh About state for this build ("1.0.72"), lines not yet computed.
AboutApp new_about_app(LastSyncReader read_last_sync);

struct AboutLines {
  std::optional<std::string> sync_line;
  std::optional<Colour> sync_colour;
  bool signed_out = false;
};

// What the window says about the sign-in and the last sync at `now`; every
// failure falls back to "Not signed in" or "Last Sync: Never".
AboutLines compute_about_lines(Connection& db, LastSyncReader read_last_sync, int64_t now);
// "[1h 2m 5s ago]", "[2m 5s ago]" or "[5s ago]"; negative counts as 0.
std::string elapsed_since(int64_t seconds);

// Runs the window to its close. Error: "Failed to run about window" with
// the toolkit's error as cause.
Status show_about_window(AboutApp& app);
// Same, reading the lines from `database` instead of the process's database.
Status show_about_window(AboutApp& app, const DatabaseHandle& database);

}  // namespace brevora
