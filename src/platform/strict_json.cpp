/*
 * Parses JSON while a callback watches the keys go by, so that repeats are recorded before the
 * parser folds them into one value. It also words type errors: a value becomes a kind and a
 * literal, those become a phrase for what was found, and the phrase is joined to the expectation
 * in one message. Parse failures come back as an Error with the exception's text instead of being
 * thrown.
 */
#include "strict_json.h"

#include <exception>
#include <vector>

namespace brevora {

using nlohmann::json;

Result<StrictJson> parse_json_strict(std::string_view text) {
  StrictJson result;
  // One set of seen keys for each object still open, innermost last. For {"a":{"b":1,"b":2}} the
  // second "b" is caught by the inner set, which gives first_duplicate "b" and
  // members_with_duplicates {"a"}.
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
        // With a single object open, the key belongs to the outermost one. It is remembered so
        // that repeats found deeper down are charged to it.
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
    // Returning false would make the parser discard the value.
    return true;
  };
  try {
    result.value = json::parse(text.begin(), text.end(), watch);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return result;
}

// ---- Type errors ----------------------------------------------------------------------

std::string describe_json_found(JsonKind kind, std::string_view literal) {
  switch (kind) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Boolean:
      return "boolean `" + std::string(literal) + "`";
    case JsonKind::Integer:
      return "integer `" + std::string(literal) + "`";
    case JsonKind::Float:
      return "floating point `" + std::string(literal) + "`";
    case JsonKind::String:
      return "string " + std::string(literal);
    case JsonKind::Array:
      return "sequence";
    case JsonKind::Object:
      return "map";
  }
  return "unexpected value";
}

std::string describe_json_found(const nlohmann::json& value) {
  using nlohmann::json;
  // Only scalars are written out: a wrong container is named, not copied.
  const std::string literal =
      value.is_primitive() ? value.dump(-1, ' ', false, json::error_handler_t::replace) : std::string();
  // The literal is dumped with the replace handler because the default one throws on a string that
  // is not valid UTF-8.
  switch (value.type()) {
    case json::value_t::null:
      return describe_json_found(JsonKind::Null);
    case json::value_t::boolean:
      return describe_json_found(JsonKind::Boolean, literal);
    // The parser stores non-negative integers as unsigned and negative ones as signed; both are
    // reported as integers.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return describe_json_found(JsonKind::Integer, literal);
    case json::value_t::number_float:
      return describe_json_found(JsonKind::Float, literal);
    case json::value_t::string:
      return describe_json_found(JsonKind::String, literal);
    case json::value_t::array:
      return describe_json_found(JsonKind::Array);
    case json::value_t::object:
      return describe_json_found(JsonKind::Object);
    default:
      return "unexpected value";
  }
}

std::string invalid_json_type(std::string_view found, std::string_view expectation) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expectation);
}

}  // namespace brevora
