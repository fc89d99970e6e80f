/*
 * Shows the About window and works out its sync line. show_about_window clears the loaded flag and
 * runs an AboutWindow; the first update() then calls load_lines, which stores the result of
 * compute_about_lines in the caller's AboutApp, and later frames only draw from it. The window
 * holds a reference to that AboutApp, so it must outlive the run.
 */
#include "about_window.h"

#include <charconv>

#include "auth_token.h"
#include "clock.h"
#include "logging.h"
#include "win32.h"
#include "window_host.h"
#include "window_registry.h"

namespace brevora {
namespace {

constexpr Colour kGrey = rgb(0xA0A0A0);
constexpr Colour kLinkColour = rgb(0x0066CC);

struct SyncStatus {
  const char* word;
  Colour colour;
};

// An empty optional equals none of these texts, so a missing status ends as Unknown, like an
// unfamiliar one. The comparison is case-sensitive.
SyncStatus sync_status(const std::optional<std::string>& stored) {
  if (stored == "success") return {"Success", rgb(0x009600)};
  if (stored == "error") return {"Error", rgb(0xC80000)};
  if (stored == "conflict") return {"Conflict", rgb(0xC89600)};
  return {"Unknown", kGrey};
}

std::optional<int64_t> parse_whole_seconds(const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // The whole text must be a number: "1700000000" passes, while "1700000000.5", " 17" and a value
  // too large for int64_t do not.
  if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
  return value;
}

class AboutWindow final : public WindowApp {
 public:
  AboutWindow(AboutApp& app, DatabaseHandle database) : app_(app), database_(std::move(database)) {}

  void update(WindowContext& window) override {
    // update() runs for every frame, so this test keeps the database from being read each time.
    if (!app_.loaded) load_lines();
    set_visuals(themed_visuals());
    begin_central_panel();
    centered_text("Brevora", kTextStyles.heading);
    gap(10);
    centered_text("Version: Build v" + app_.version, kTextStyles.body);
    gap(10);
    if (app_.sync_line) {
      centered_text(*app_.sync_line, kTextStyles.body, app_.sync_colour);
      gap(5);
    }
    if (app_.signed_out) centered_text("Not signed in", kTextStyles.body, kGrey);
    gap(20);
    centered_text("Related Links:", kTextStyles.body);
    gap(5);
    if (centered_hyperlink("Brevora", kLinkColour)) follow_link(window, kProductWebsite);
    gap(10);
    if (centered_hyperlink("Built by Nolmark Works", kLinkColour)) follow_link(window, kMakerWebsite);
    gap(10);
    center_next_item(100);
    if (add_button(primary_button("Close"), ImVec2(100, 40)).clicked) window.close();
    gap(15);
    if (key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_Escape)) window.close();
    end_central_panel();
  }

 private:
  void load_lines() {
    // The locked handle lives only until this function returns, not for as long as the window is
    // open.
    auto db = database_.lock();
    AboutLines lines = compute_about_lines(*db, app_.read_last_sync, unix_now());
    // All results are overwritten, including empty ones, so a line from an earlier opening cannot
    // remain after a sign-out.
    app_.sync_line = std::move(lines.sync_line);
    app_.sync_colour = lines.sync_colour;
    app_.signed_out = lines.signed_out;
    app_.loaded = true;
  }

  static void follow_link(WindowContext& window, const char* address) {
    // A browser that fails to open is only logged, and the window closes either way.
    if (auto opened = open_in_browser(address, address); !opened) log_debug(opened.error().full_message());
    window.close();
  }

  AboutApp& app_;
  DatabaseHandle database_;
};

}  // namespace

AboutApp new_about_app(LastSyncReader read_last_sync) {
  AboutApp app;
  app.version = "1.0.72";
  app.read_last_sync = read_last_sync;
  return app;
}

std::string elapsed_since(int64_t seconds) {
  // A sync time ahead of the clock gives a negative difference, which is shown as "[0s ago]".
  if (seconds < 0) seconds = 0;
  // Hours are the largest unit and are not reduced to days: 90,000 seconds gives "[25h 0m 0s
  // ago]".
  const int64_t h = seconds / 3600;
  const int64_t m = (seconds % 3600) / 60;
  const int64_t s = seconds % 60;
  if (seconds >= 3600) return "[" + std::to_string(h) + "h " + std::to_string(m) + "m " + std::to_string(s) + "s ago]";
  if (seconds >= 60) return "[" + std::to_string(m) + "m " + std::to_string(s) + "s ago]";
  return "[" + std::to_string(s) + "s ago]";
}

AboutLines compute_about_lines(Connection& db, LastSyncReader read_last_sync, int64_t now) {
  AboutLines lines;
  auto token = load_auth_token(db);
  // A failed read and an absent token are treated alike. sync_line stays empty here, so the window
  // shows either the sync line or "Not signed in", not both.
  if (!token || !token->has_value()) {
    lines.signed_out = true;
    return lines;
  }
  const std::string never = "Last Sync: Never";
  const LastSyncRecord last = read_last_sync ? read_last_sync(db) : LastSyncRecord{};
  std::optional<int64_t> at = last.attempted_at ? parse_whole_seconds(*last.attempted_at) : std::nullopt;
  std::optional<std::string> when = at ? format_utc_time(*at) : std::nullopt;
  // A missing, unparsable or unformattable time ends here, and the recorded status is then ignored
  // even if it says success.
  if (!when) {
    lines.sync_line = never;
    lines.sync_colour = kGrey;
    return lines;
  }
  SyncStatus status = sync_status(last.status);
  // With a sync at 1000 and now at 1125, the difference of 125 ends the line with "[2m 5s ago]".
  lines.sync_line = "Last Sync: " + *when + " (" + status.word + ") " + elapsed_since(now - *at);
  lines.sync_colour = status.colour;
  return lines;
}

Status show_about_window(AboutApp& app, const DatabaseHandle& database) {
  // Every opening reads the lines afresh.
  app.loaded = false;
  // The tray's About command registers the kind itself before it opens the
  // window; a refusal here therefore does not stop the window.
  std::optional<uint32_t> registration = register_window(WindowKind::About);
  const WindowOptions options = tray_window_options("About Brevora", ImVec2(400, 320), false);
  // The theme is applied inside the factory, so it takes effect when run_window calls it, not
  // before. Capturing by reference works because run_window returns only after the window has
  // closed.
  Status ran = run_window(options, [&](WindowContext&) -> std::unique_ptr<WindowApp> {
    apply_theme();
    return std::make_unique<AboutWindow>(app, database);
  });
  // Only a registration made by this call is undone; after a refusal the existing one belongs to
  // someone else. This comes before the error check so that a failed run also gives it up.
  if (registration) unregister_window(*registration);
  if (!ran) return std::move(ran).error().wrap("Failed to run about window");
  return success();
}

Status show_about_window(AboutApp& app) { return show_about_window(app, get_database()); }

}  // namespace brevora
