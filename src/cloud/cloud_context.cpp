/*
 * Builds the context a sync or pull runs on and checks that the account it was built for is still
 * signed in. A context starts with a database and, for the program's own one, a reload callback;
 * initialize_firestore then adds the client and the user id. That id is what the account checks
 * are meant to compare with the stored sign-in.
 */
#include "cloud_context.h"

#include <utility>

#include "auth_token.h"
#include "installed.h"

namespace brevora {

namespace {
Installed<ProgramCloudServices> g_services;
}  // namespace

void install_program_cloud_services(ProgramCloudServices services) { g_services.install(std::move(services)); }

CloudSyncManager CloudSyncManager::with_program_reload() {
  CloudSyncManager manager;
  manager.database = get_database();
  // Taken when the context is built, so installing other services later does not change it.
  manager.on_triggers_changed = g_services.get().on_triggers_changed;
  return manager;
}

CloudSyncManager CloudSyncManager::without_reload(DatabaseHandle database) {
  CloudSyncManager manager;
  manager.database = std::move(database);
  return manager;
}

Result<bool> is_same_account(Connection& db, const std::string& user_id) {
  auto token = load_auth_token(db);
  if (!token) return std::move(token).error();
  // No stored sign-in gives false, while a failed read has already returned an error.
  return *token && (*token)->uid == user_id;
}

Error account_changed_error() { return Error("The signed-in account changed during the sync"); }

Status check_same_account(Connection& db, const std::string& user_id) {
  auto same = is_same_account(db, user_id);
  if (!same) return std::move(same).error().wrap("Failed to read the sign-in");
  if (!*same) return account_changed_error();
  return success();
}

Status initialize_firestore(CloudSyncManager& manager, std::string_view id_token, std::string_view user_id) {
  auto client = create_firestore_client(id_token, user_id);
  if (!client) return std::move(client).error();
  // Both fields are set only past the failure check, so client and user id stay a matching pair.
  manager.firestore.emplace(std::move(*client));
  manager.user_id = std::string(user_id);
  return success();
}

std::string user_collection_path(std::string_view user_id, std::string_view collection) {
  return "users/" + std::string(user_id) + "/apps/brevora/" + std::string(collection);
}

}  // namespace brevora
