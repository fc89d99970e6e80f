// The cloud context every sync, pull and backup runs on: the signed-in
// user's Firestore client, the user id and the database the run reads and
// writes. Each flow builds its own; none is shared between threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "database.h"
#include "firestore.h"
#include "result.h"

namespace brevora {

struct CloudSyncManager {
  std::optional<FirestoreClient> firestore;
  std::optional<std::string> user_id;
  DatabaseHandle database;
  // Called after a pull changed the local table, so the typing engine sees
  // the new triggers; the program's manager reloads the hook's index.
  std::function<void()> on_triggers_changed;

  // The program's database, and a pull that changes it reloads the typing
  // engine's index (install_program_cloud_services).
  static CloudSyncManager with_program_reload();
  // Around `database`; a pull reloads nothing. For a database of its own
  // (tests, benches) or a caller that reloads afterwards itself.
  static CloudSyncManager without_reload(DatabaseHandle database);

 private:
  CloudSyncManager() = default;
};

// What with_program_reload gives its context beside the process database.
// The program installs them once, before anything syncs; until then such a
// context reloads nothing.
struct ProgramCloudServices {
  std::function<void()> on_triggers_changed;
};
void install_program_cloud_services(ProgramCloudServices services);

// Creates the client; on success it and the user id replace the manager's,
// on failure the manager is left as it was. Makes no request.
Status initialize_firestore(CloudSyncManager& manager, std::string_view id_token, std::string_view user_id);

// Whether the stored sign-in still belongs to `user_id`; false after a
// sign-out or a sign-in to another account. Call it under the lock of the
// write it guards: a sign-out or an account switch while a run or a pull
// is under way must stop it writing one account's triggers into the
// other's documents, or into the other's table.
Result<bool> is_same_account(Connection& db, const std::string& user_id);
// "The signed-in account changed during the sync".
Error account_changed_error();
// is_same_account as a Status: account_changed_error, or the read's failure
// ("Failed to read the sign-in", cause beneath).
Status check_same_account(Connection& db, const std::string& user_id);

// "users/{uid}/apps/brevora/" + collection.
std::string user_collection_path(std::string_view user_id, std::string_view collection);

}  // namespace brevora
