// The JSON bodies of trigger files and of the legacy configuration, read and
// written without any file or system call: the import/export code and the
// fuzzers share exactly this code.
#include <nlohmann/json.hpp>

#include "config.h"
#include "json_reader.h"
#include "text.h"

namespace brevora {
namespace {

using nlohmann::ordered_json;

// ---- Writing ---------------------------------------------------------------

ordered_json mapping_json(const Mapping& mapping) {
  ordered_json object = ordered_json::object();
  object["trigger"] = sanitize_utf8(mapping.trigger);
  object["replacement"] = sanitize_utf8(mapping.replacement);
  object["is_sensitive"] = mapping.is_sensitive;
  return object;
}

ordered_json mapping_list_json(const std::vector<Mapping>& mappings) {
  ordered_json list = ordered_json::array();
  for (const Mapping& mapping : mappings) list.push_back(mapping_json(mapping));
  return list;
}

std::string pretty(const ordered_json& value) {
  try {
    return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const ordered_json::exception&) {
    // Unreachable: every string was made valid UTF-8 above.
    return std::string();
  }
}

}  // namespace

Result<std::vector<Mapping>> parse_mapping_list(std::string_view json) { return read_mapping_list_json(json); }

Result<Config> parse_config(std::string_view json) { return read_config_json(json); }

std::string write_mappings_json(const std::vector<Mapping>& mappings) {
  if (mappings.empty()) return "[]";
  return pretty(mapping_list_json(mappings));
}

std::string write_config_json(const Config& config) {
  ordered_json object = ordered_json::object();
  object["version"] = config.version;
  object["mappings"] = mapping_list_json(config.mappings);
  object["enabled"] = config.enabled;
  object["show_popup"] = config.show_popup;
  return pretty(object);
}

}  // namespace brevora
