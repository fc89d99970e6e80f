#include "synced_triggers.h"

#include <nlohmann/json.hpp>

#include "settings.h"

namespace brevora {

using nlohmann::json;

std::optional<SyncedTriggers> read_synced_triggers(Connection& db, const std::string& user_id) {
  auto stored = get_setting(db, kSyncedTriggersSetting);
  if (!stored || !*stored) return std::nullopt;
  try {
    json all = json::parse(**stored);
    const json& mine = all.at(user_id);
    SyncedTriggers set;
    set.at = mine.at("at").get<int64_t>();
    for (const json& id : mine.at("ids")) set.ids.insert(id.get<std::string>());
    if (auto held = mine.find("held"); held != mine.end())
      for (const json& id : *held) set.held.insert(id.get<std::string>());
    return set;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Status clear_synced_triggers(Connection& db) { return delete_setting(db, kSyncedTriggersSetting); }

// A row the cloud never received (a refused id, one over a size limit) is
// not in `in_cloud`, so it can never be taken for another device's deletion.
Status write_synced_triggers(Connection& db, const std::string& user_id, const std::vector<StoredMapping>& rows,
                             const std::unordered_set<std::string>& in_cloud,
                             const std::unordered_set<std::string>& held, int64_t at) {
  // This account's alone: the record of another one must not outlive it.
  json all = json::object();
  json ids = json::array();
  json held_ids = json::array();
  for (const StoredMapping& row : rows) {
    if (!in_cloud.count(row.trigger)) continue;
    ids.push_back(row.trigger);
    if (held.count(row.trigger)) held_ids.push_back(row.trigger);
  }
  all[user_id] = json{{"at", at}, {"ids", ids}, {"held", held_ids}};
  return set_setting(db, kSyncedTriggersSetting, all.dump(-1, ' ', false, json::error_handler_t::replace));
}

namespace {

// A record that names another account was written before that account used
// this table, or after it: which one cannot be told, so none of it is
// trusted and the run is a first sync. A first sync deletes nothing.
void forget_other_accounts(Connection& db, const std::string& user_id) {
  auto stored = get_setting(db, kSyncedTriggersSetting);
  if (!stored || !*stored) return;
  bool only_mine = false;
  try {
    json all = json::parse(**stored);
    only_mine = all.is_object() && (all.empty() || (all.size() == 1 && all.contains(user_id)));
  } catch (const std::exception&) {
  }
  if (!only_mine) (void)clear_synced_triggers(db);
}

}  // namespace

Result<LocalSyncState> read_local_sync_state(const DatabaseHandle& database, const std::string& user_id) {
  auto lock = database.lock();
  auto rows = list_mappings(lock.connection());
  if (!rows) return std::move(rows).error().wrap("Failed to get local mappings");
  forget_other_accounts(lock.connection(), user_id);
  return LocalSyncState{std::move(*rows), read_synced_triggers(lock.connection(), user_id)};
}

}  // namespace brevora
