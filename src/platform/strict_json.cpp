#include "strict_json.h"

#include <exception>
#include <vector>

namespace brevora {

using nlohmann::json;

Result<StrictJson> parse_json_strict(std::string_view text) {
  StrictJson result;
  std::vector<std::set<std::string>> open_objects;
  std::string current_member;
  auto watch = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key: {
        if (open_objects.empty() || !parsed.is_string()) break;
        const std::string key = parsed.get<std::string>();
        const bool repeated = !open_objects.back().insert(key).second;
        if (repeated && !result.first_duplicate) result.first_duplicate = key;
        if (open_objects.size() == 1) {
          current_member = key;
          if (repeated) result.top_level_duplicate = true;
        } else if (repeated) {
          result.members_with_duplicates.insert(current_member);
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    result.value = json::parse(text.begin(), text.end(), watch);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return result;
}

}  // namespace brevora
