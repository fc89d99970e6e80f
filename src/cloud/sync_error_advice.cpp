/*
 * Turns the free text of a cloud error into a title, advice, a category and a retry flag by
 * searching it for fixed words. The text is lowercased once and tested against word groups from
 * top to bottom; the first match decides, so the order of the tests is part of the result. Retry
 * decisions use the same classification, so editing a word list also changes which requests are
 * tried again.
 */
#include "sync_error_advice.h"

#include <initializer_list>

#include "text.h"

namespace brevora {

namespace {

// The words must be lowercase, because the text searched has already been lowercased.
bool has_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words)
    if (contains(text, word)) return true;
  return false;
}

SyncErrorInfo info(const char* title, const char* advice, SyncErrorCategory category, bool retryable) {
  return SyncErrorInfo{title, advice, retryable, category};
}

}  // namespace

SyncErrorInfo classify_sync_error_text(std::string_view message) {
  const std::string text = to_lower_ascii(message);
  if (has_any(text, {"network", "connection", "timeout", "dns", "failed to connect"}))
    return info("Unable to connect to sync service", "Please check your internet connection and try again.",
                SyncErrorCategory::Network, true);
  // "Invalid token" has to match here, ahead of the plain "invalid" in the validation group;
  // "token" alone is not enough.
  if (has_any(text, {"unauthorized", "authentication"}) ||
      (contains(text, "token") && has_any(text, {"expired", "invalid"})))
    return info("Authentication expired", "Please sign in again from the system tray menu.",
                SyncErrorCategory::Authentication, false);
  if (has_any(text, {"rate limit", "quota", "too many requests"}))
    return info("Sync rate limit reached", "Please wait a moment and try again. Sync will continue automatically.",
                SyncErrorCategory::RateLimit, true);
  if (has_any(text, {"permission_denied", "permission denied", "forbidden", "access denied", "not authorized",
                     "re-register device"})) {
    if (has_any(text, {"device", "re-register"}))
      return info("Device not registered",
                  "This device may have been removed from your account. Please sign out and sign in again.",
                  SyncErrorCategory::Permission, false);
    return info("Permission denied", "Please check your account permissions or contact support.",
                SyncErrorCategory::Permission, false);
  }
  if (has_any(text, {"invalid", "validation", "too large", "malformed"}))
    return info("Data validation error", "Please check your trigger mappings for invalid data.",
                SyncErrorCategory::Validation, false);
  // Text that matches no group counts as retryable, so an unknown failure gets further attempts.
  return info("Sync error occurred", "Please try again later. If the problem persists, contact support.",
              SyncErrorCategory::Other, true);
}

SyncErrorInfo classify_sync_error(const Error& error) { return classify_sync_error_text(error.message()); }

bool is_retryable_sync_error(const Error& error) {
  SyncErrorInfo reading = classify_sync_error(error);
  return reading.retryable && reading.category != SyncErrorCategory::Validation;
}

}  // namespace brevora
