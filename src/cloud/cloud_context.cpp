#include "cloud_context.h"

#include <mutex>

namespace brevora {

namespace {

struct InstalledServices {
  std::mutex mutex;
  ProgramCloudServices services;
};

// Never destroyed: a detached sync may still build a context at exit.
InstalledServices& installed() {
  static InstalledServices* instance = new InstalledServices;
  return *instance;
}

ProgramCloudServices program_services() {
  std::lock_guard guard(installed().mutex);
  return installed().services;
}

}  // namespace

void install_program_cloud_services(ProgramCloudServices services) {
  std::lock_guard guard(installed().mutex);
  installed().services = std::move(services);
}

CloudSyncManager::CloudSyncManager() {
  ProgramCloudServices services = program_services();
  database = services.database ? services.database() : get_database();
  on_triggers_changed = std::move(services.on_triggers_changed);
}

CloudSyncManager::CloudSyncManager(DatabaseHandle db) : database(std::move(db)) {}

Status initialize_firestore(CloudSyncManager& manager, std::string_view id_token, std::string_view user_id) {
  auto client = create_firestore_client(id_token, user_id);
  if (!client) return std::move(client).error();
  manager.firestore.emplace(std::move(*client));
  manager.user_id = std::string(user_id);
  return success();
}

std::string user_collection_path(std::string_view user_id, std::string_view collection) {
  return "users/" + std::string(user_id) + "/apps/brevora/" + std::string(collection);
}

}  // namespace brevora
