// How the helper programs answer a test: one JSON object per stdout line,
// with bytes that are not UTF-8 replaced rather than ending the program.
#pragma once

#include <nlohmann/json.hpp>

#include "console.h"
#include "result.h"

namespace json_report {

inline void print(const nlohmann::json& value) {
  brevora::write_stdout_line(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

inline nlohmann::json failure(const brevora::Error& error) {
  return nlohmann::json{{"ok", false}, {"error", error.message()}, {"full", error.full_message()}};
}

}  // namespace json_report
