// JSON parsing that notices keys named twice in one object: the parser keeps
// only the last value, so a reading of the result alone would not see them.
#pragma once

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

}  // namespace brevora
