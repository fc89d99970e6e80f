// JSON parsing that notices keys named twice in one object: the parser keeps
// only the last value, so a reading of the result alone would not see them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace brevora {

// JSON parsed with a record of which objects named a key twice.
struct StrictJson {
  nlohmann::json value;
  bool top_level_duplicate = false;
  std::set<std::string> members_with_duplicates;  // top-level members whose value names a key twice
  std::optional<std::string> first_duplicate;     // the first key named twice in any object

  bool member_has_duplicate(const std::string& member) const { return members_with_duplicates.count(member) > 0; }
};
// Exactly one JSON value; errors are the parser's own description.
Result<StrictJson> parse_json_strict(std::string_view text);

// ---- Type errors ----------------------------------------------------------------------

// The type errors of every JSON reader here, worded as users of imports and
// of the cloud documents have long seen them:
// "invalid type: integer `1`, expected a boolean".
enum class JsonKind : uint8_t { Null, Boolean, Integer, Float, String, Array, Object };
// What was found: "null", "boolean `true`", "integer `1`", "floating point
// `1.5`", "string " + the quoted text, "sequence", "map". `literal` is the
// value as its reader writes it (unused for null, arrays and objects).
std::string describe_json_found(JsonKind kind, std::string_view literal = {});
std::string describe_json_found(const nlohmann::json& value);
std::string invalid_json_type(std::string_view found, std::string_view expectation);

}  // namespace brevora
