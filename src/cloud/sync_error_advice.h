// What a failed cloud operation means to the user, read from the words of
// the error's own text: a toast title, advice, a category, and whether
// another attempt may help.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace brevora {

enum class SyncErrorCategory : uint8_t {
  Network = 0,
  Authentication = 1,
  RateLimit = 2,
  Validation = 3,
  Permission = 4,
  Other = 5
};

struct SyncErrorInfo {
  std::string title;
  std::string advice;
  bool retryable = false;
  SyncErrorCategory category = SyncErrorCategory::Other;
};

// Only the outermost message counts, not its causes.
SyncErrorInfo classify_sync_error(const Error& error);
SyncErrorInfo classify_sync_error_text(std::string_view message);
// Retryable and not a validation error.
bool is_retryable_sync_error(const Error& error);

}  // namespace brevora
