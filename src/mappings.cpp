/*
 * Answers calls about stored mappings without using the connection: the queries report an empty
 * store, inserts and imports return an error, and a replacement text comes back only when the
 * mapping itself carries it as plaintext.
 */
#include "mappings.h"

namespace brevora {
namespace {
Error not_ready() { return Error("Not implemented yet"); }
}  // namespace
Result<int64_t> insert_mapping(Connection&, const StoredMapping&) { return not_ready(); }
Result<std::vector<StoredMapping>> list_mappings(Connection&) { return std::vector<StoredMapping>(); }
Result<std::string> get_replacement_text(Connection&, const StoredMapping& m) {
  if (m.plaintext) return *m.plaintext;
  return not_ready();
}
Result<bool> has_sensitive_mappings(Connection&) { return false; }
Result<bool> mapping_exists(Connection&, std::string_view) { return false; }
Status import_mapping(Connection&, const std::vector<Mapping>&) { return not_ready(); }
Status import_mapping_skip_existing(Connection&, const std::vector<Mapping>&, size_t*) { return not_ready(); }
}  // namespace brevora
