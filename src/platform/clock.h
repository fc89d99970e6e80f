// Wall-clock helpers: Unix seconds for the database, local time for logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brevora {

int64_t unix_now();
// "2024-01-31 23:59:59.123" in local time.
std::string local_timestamp_ms();
// "2024-01-31 23:59:59" in UTC; nothing outside the years 1 to 9999.
std::optional<std::string> format_utc_time(int64_t unix_seconds);

}  // namespace brevora
