/*
 * Answers config calls without reading or writing a file or the database. Loading succeeds with
 * the built-in defaults, parsing, saving, backup and the path lookup return one shared error, and
 * the JSON writers return an empty list or object whatever they are given.
 */
#include "config.h"

namespace brevora {
namespace {
Error not_ready() { return Error("Not implemented yet"); }
}  // namespace
Result<std::vector<Mapping>> parse_mapping_list(std::string_view) { return not_ready(); }
Result<Config> parse_config(std::string_view) { return not_ready(); }
std::string write_mappings_json(const std::vector<Mapping>&) { return "[]"; }
std::string write_config_json(const Config&) { return "{}"; }
Config default_config() {
  Config c;
  c.mappings = {{"brev", "hello@nolmark.com", false},
                {"omw", "On my way!", false},
                {"addr", "123 Main Street, Anytown, USA", false}};
  return c;
}
Result<std::filesystem::path> get_config_path() { return not_ready(); }
Result<Config> load_config() { return default_config(); }
// The handle and both paths go unread, so the result is the same three default mappings as from
// the overload above.
Result<Config> load_config(const DatabaseHandle&, const std::filesystem::path&, const std::filesystem::path&) {
  return default_config();
}
Status save_config(const Config&) { return not_ready(); }
Status save_config(Connection&, const Config&) { return not_ready(); }
Result<std::filesystem::path> create_database_backup(Connection&, const std::filesystem::path&) { return not_ready(); }
void rotate_database_backups(const std::filesystem::path&, size_t) {}
}  // namespace brevora
