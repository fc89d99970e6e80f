#include "trigger_lookup.h"

#include "console.h"

namespace brevora {

// The rows go into the index as they are read, one at a time: a list of
// every row first would hold each text twice over at the peak, and the
// heap keeps much of such a peak long after it is freed.
Result<TriggerLookup> TriggerLookup::read(const DatabaseHandle& database) {
  TriggerLookup lookup;
  lookup.database_ = database;
  {
    auto lock = database.lock();
    if (Status read = for_each_mapping(*lock, [&lookup](const StoredMapping& row) { lookup.add_row(row); }); !read)
      return std::move(read).error();
    // The pages that read are of no use to the next statement, which
    // touches a row or two: give them back rather than keep them cached.
    (void)lock->execute("PRAGMA shrink_memory");
  }
  lookup.finish_rows();
  return lookup;
}

TriggerLookup::TriggerLookup(DatabaseHandle database) : database_(std::move(database)) {
  if (!database_) return;
  auto fresh = read(database_);
  if (!fresh) {
    write_stderr_line("Failed to load mappings for trigger lookup: " + fresh.error().full_message());
    return;
  }
  *this = std::move(*fresh);
}

TriggerLookup TriggerLookup::empty_of(DatabaseHandle database) {
  TriggerLookup lookup;
  lookup.database_ = std::move(database);
  return lookup;
}

void TriggerLookup::rebuild() {
  if (!database_) return;
  auto fresh = read(database_);
  if (!fresh) {
    write_stderr_line("Failed to load mappings for trigger lookup update: " + fresh.error().full_message());
    return;
  }
  *this = std::move(*fresh);
}

Result<TriggerLookup> TriggerLookup::load(DatabaseHandle database) {
  auto fresh = read(database);
  if (!fresh) return Error("Failed to load mappings for trigger lookup update", std::move(fresh).error());
  return fresh;
}

void rebuild_trigger_lookup(TriggerLookup& lookup) { lookup.rebuild(); }

}  // namespace brevora
