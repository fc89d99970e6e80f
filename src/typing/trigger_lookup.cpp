#include "trigger_lookup.h"

#include "console.h"

namespace brevora {
namespace {

Result<std::vector<StoredMapping>> load_rows(const DatabaseHandle& database) {
  auto lock = database.lock();
  return list_mappings(*lock);
}

}  // namespace

TriggerLookup::TriggerLookup(DatabaseHandle database) : database_(std::move(database)) {
  if (!database_) return;
  auto rows = load_rows(database_);
  if (!rows) {
    write_stderr_line("Failed to load mappings for trigger lookup: " + rows.error().full_message());
    return;
  }
  assign(std::move(rows).value());
}

TriggerLookup TriggerLookup::empty_of(DatabaseHandle database) {
  TriggerLookup lookup;
  lookup.database_ = std::move(database);
  return lookup;
}

void TriggerLookup::rebuild() {
  if (!database_) return;
  auto rows = load_rows(database_);
  if (!rows) {
    write_stderr_line("Failed to load mappings for trigger lookup update: " + rows.error().full_message());
    return;
  }
  assign(std::move(rows).value());
}

Result<TriggerLookup> TriggerLookup::load(DatabaseHandle database) {
  auto rows = load_rows(database);
  if (!rows) return Error("Failed to load mappings for trigger lookup update", std::move(rows).error());
  TriggerLookup lookup;
  lookup.database_ = std::move(database);
  lookup.assign(std::move(rows).value());
  return lookup;
}

void rebuild_trigger_lookup(TriggerLookup& lookup) { lookup.rebuild(); }

}  // namespace brevora
