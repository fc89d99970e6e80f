/*
 * Starts a browser sign-in and guards the link that answers it. Opening the page stores the start
 * time as a setting, and the pending check reads that one setting, so the mark outlives the
 * process. require_pending_sign_in has to pass before a link's tokens are read, and
 * clear_pending_sign_in ends the attempt.
 */
#include "browser_sign_in.h"

#include <windows.h>

#include <filesystem>

#include "auth.h"
#include "auth_api.h"
#include "console.h"
#include "database.h"
#include "deep_link.h"
#include "http_client.h"
#include "settings.h"
#include "text.h"
#include "toast_queue.h"
#include "win32.h"

namespace brevora {

Result<std::pair<std::string, std::string>> parse_auth_url(std::string_view url) {
  auto parts = parse_auth_link(url);
  if (!parts) return std::move(parts).error();
  for (const std::string& line : describe_link_pairs(*parts)) write_stderr_line(line);
  return read_auth_tokens(*parts);
}

void clear_deep_link_files() {
  std::error_code ignored;
  const auto folder = temp_folder();
  std::filesystem::remove(folder / kAuthErrorFileName, ignored);
  std::filesystem::remove(folder / kDeepLinkFileName, ignored);
}

void record_sign_in_started() {
  auto db = get_database().lock();
  (void)set_setting(*db, kSignInStartedSetting, std::to_string(auth_now()));
}

bool is_sign_in_pending() {
  // Declared outside the block so that the database lock is released before the text is parsed.
  std::optional<std::string> value;
  {
    auto db = get_database().lock();
    auto setting = get_setting(*db, kSignInStartedSetting);
    if (!setting || !setting->has_value()) return false;
    value = std::move(*setting);
  }
  int64_t started = 0;
  try {
    size_t used = 0;
    started = std::stoll(*value, &used);
    // Trailing text, as in "123x", makes the mark invalid. stoll throws when there are no digits
    // or the number overflows, which also counts as not pending.
    if (used != value->size()) return false;
  } catch (const std::exception&) {
    return false;
  }
  // With a start of 1000, the mark still holds at 1124 and has lapsed at 1125.
  const int64_t age = auth_now() - started;
  // A start in the future means the clock was set back: not trusted.
  return age >= 0 && age < kSignInPendingSeconds;
}

void clear_pending_sign_in() {
  auto db = get_database().lock();
  (void)delete_setting(*db, kSignInStartedSetting);
}

Status require_pending_sign_in() {
  // The mark is read but not used up, because process_deep_link_handover and handle_auth_deep_link
  // both make this check for the same link.
  if (is_sign_in_pending()) return success();
  show_toast(
      "A sign-in link was ignored because no sign-in was started from Brevora. Use \"Sign in\" in the "
      "tray menu to sign in.",
      true);
  return Error("Sign-in link refused: no sign-in started from this program is waiting for it");
}

std::string sign_in_page_url(const std::string& hardware_id, const std::string& version) {
  return maker_web_base() + "/auth?" +
         form_encode(
             {{"app", "Brevora"}, {"hardware_id", hardware_id}, {"version", version}, {"redirect_uri", "brev://auth"}});
}

Status open_sign_in_page(const std::string& hardware_id, const std::string& version) {
  // Recorded before the browser opens, so that even a link that comes back at once finds the mark.
  record_sign_in_started();
  Status opened = open_in_browser(sign_in_page_url(hardware_id, version), "the sign-in page");
  if (opened) return opened;
  // The sign-in window words the failure itself around the system's reason.
  const Error* reason = &opened.error();
  while (reason->cause()) reason = reason->cause();
  return Error(reason->message());
}

}  // namespace brevora
