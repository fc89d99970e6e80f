/*
 * Decides which triggers and cloud documents a sync run may act on, comparing local rows, the
 * cloud listing and the state kept from an earlier sync. Documents that cannot be used are first
 * moved to the listing's unreadable ids; those ids and the document id collisions then become one
 * set of untouched triggers and ids, which filters the cloud documents. Conflicts and unseen
 * documents are judged against the earlier sync. Apart from setting documents aside, which changes
 * the listing, the functions work on copies or const input.
 */
#include "sync_plan.h"

#include <algorithm>
#include <unordered_map>

#include "cloud_pull.h"
#include "logging.h"

namespace brevora {

// Two different triggers can map to one document id, and writing both would make one overwrite the
// other. Each affected local trigger is reported once, whether its rival is another local row or
// the trigger stored in the cloud document.
std::vector<SkippedTrigger> find_document_id_collisions(const std::vector<StoredMapping>& local,
                                                        const std::vector<FirestoreDocument>& cloud) {
  std::unordered_map<std::string, std::vector<std::string>> local_by_id;
  for (const StoredMapping& row : local) {
    auto& triggers = local_by_id[trigger_document_id(row.trigger)];
    // Repeated rows of one trigger are kept once, so they do not collide with themselves.
    if (std::find(triggers.begin(), triggers.end(), row.trigger) == triggers.end()) triggers.push_back(row.trigger);
  }
  std::unordered_map<std::string, std::string> listed_by_id;
  for (const FirestoreDocument& document : cloud)
    if (auto trigger = document_trigger(document)) listed_by_id.insert_or_assign(document.id(), *trigger);
  std::vector<SkippedTrigger> collisions;
  std::unordered_set<std::string> reported;
  for (const StoredMapping& row : local) {
    if (reported.count(row.trigger)) continue;
    const std::string id = trigger_document_id(row.trigger);
    std::optional<std::string> other;
    for (const std::string& trigger : local_by_id[id])
      if (trigger != row.trigger) {
        other = trigger;
        break;
      }
    // The cloud is consulted only when no local rival was found; a document holding this same
    // trigger is no collision.
    if (!other)
      if (auto listed = listed_by_id.find(id); listed != listed_by_id.end() && listed->second != row.trigger)
        other = listed->second;
    if (!other) continue;
    reported.insert(row.trigger);
    collisions.push_back({row.trigger, "Trigger '" + row.trigger + "' shares its cloud document '" + id +
                                           "' with the trigger '" + *other + "'; neither is synced"});
  }
  return collisions;
}

// Drops a conflict when only the cloud side has moved since the last sync. With a sync at 100, a
// local time of 90 and a cloud time of 120 it is dropped; a local time of 110 keeps it, and so
// does a cloud time of 90, which is not newer than the local copy.
std::vector<SyncConflict> drop_conflicts_unchanged_here(std::vector<SyncConflict> conflicts,
                                                        const std::vector<StoredMapping>& local,
                                                        const std::vector<FirestoreDocument>& cloud,
                                                        const std::optional<SyncedTriggers>& synced) {
  if (!synced || conflicts.empty()) return conflicts;
  // The copies as detect_conflicts compared them: the first local row, the last cloud document.
  std::unordered_map<std::string, const StoredMapping*> rows;
  // emplace keeps the first row of a trigger, while the assignment below lets the last document
  // win.
  for (const StoredMapping& row : local) rows.emplace(row.trigger, &row);
  std::unordered_map<std::string, const FirestoreDocument*> documents;
  for (const FirestoreDocument& document : cloud)
    if (auto trigger = document_trigger(document)) documents[*trigger] = &document;
  auto unchanged_here = [&](const SyncConflict& conflict) {
    if (!synced->ids.count(conflict.trigger) || synced->held.count(conflict.trigger)) return false;
    auto row = rows.find(conflict.trigger);
    auto document = documents.find(conflict.trigger);
    if (row == rows.end() || document == documents.end()) return false;
    const StoredMapping& mine = *row->second;
    // A row without a time cannot be shown to be unchanged, so its conflict stays; a time equal to
    // the sync's counts as unchanged.
    if (!mine.updated_at || *mine.updated_at > synced->at) return false;
    // Only a cloud copy the pull can take (it reads `updated_at`, never the
    // service's own time); otherwise the push would overwrite it with this one.
    auto cloud_time = document_updated_at_field(*document->second);
    return cloud_time && *cloud_time > CloudTime::from_unix(*mine.updated_at);
  };
  std::erase_if(conflicts, unchanged_here);
  return conflicts;
}

std::vector<FirestoreDocument> unseen_cloud_documents(const std::vector<FirestoreDocument>& cloud,
                                                      const std::unordered_set<std::string>& local,
                                                      const std::optional<SyncedTriggers>& synced) {
  std::vector<FirestoreDocument> unseen;
  for (const FirestoreDocument& document : cloud) {
    auto trigger = document_trigger(document);
    if (!trigger || local.count(*trigger)) continue;
    // A trigger known from the earlier sync but absent here is not new to this device, so it is
    // left out. Without an earlier sync, every document with a readable trigger and no local row
    // is returned.
    if (synced && synced->ids.count(*trigger)) continue;
    unseen.push_back(document);
  }
  return unseen;
}

// A malformed listing takes precedence over single unreadable documents, and nullopt means the
// listing is complete.
std::optional<std::string> incomplete_listing_text(const FirestoreListing& listing) {
  if (!listing.well_formed)
    return std::string("The cloud's list of triggers could not be read; nothing was deleted or sent in this sync");
  if (listing.unreadable_ids.empty()) return std::nullopt;
  size_t n = listing.unreadable_ids.size();
  return (n == 1 ? std::string("1 cloud trigger") : std::to_string(n) + " cloud triggers") +
         " could not be read; nothing was deleted on this device in this sync";
}

std::optional<std::string> unusable_document_problem(const FirestoreDocument& document) {
  auto trigger = document_trigger(document);
  if (!trigger) return std::string("its trigger is not text");
  if (trigger->empty()) return std::string("its trigger is empty");
  auto copy = read_cloud_copy(document);
  if (!copy) return copy.error().message();
  return std::nullopt;
}

// Run this before untouched_triggers, which learns of these documents only through unreadable_ids.
void set_aside_unusable_documents(FirestoreListing& listing) {
  std::erase_if(listing.documents, [&](const FirestoreDocument& document) {
    auto problem = unusable_document_problem(document);
    if (!problem) return false;
    log_debug("Sync: the cloud document '" + document.id() + "' cannot be read (" + *problem +
              "); its trigger is left alone on both sides");
    listing.unreadable_ids.push_back(document.id());
    return true;
  });
}

// Unreadable ids must be empty too: a cloud whose documents were all set aside is not an empty
// cloud.
bool listing_empties_synced_triggers(const FirestoreListing& listing, const std::optional<SyncedTriggers>& synced) {
  return listing.documents.empty() && listing.unreadable_ids.empty() && listing.well_formed && synced &&
         !synced->ids.empty();
}

Untouched untouched_triggers(const std::vector<StoredMapping>& local, const FirestoreListing& listing,
                             const std::vector<SkippedTrigger>& collisions) {
  Untouched untouched;
  untouched.whole_cloud = !listing.well_formed;
  for (const std::string& id : listing.unreadable_ids) {
    // Without an id there is no telling which document was unreadable, so the whole cloud is
    // marked.
    if (id.empty()) untouched.whole_cloud = true;
    untouched.document_ids.insert(id);
  }
  for (const SkippedTrigger& collision : collisions) untouched.triggers.insert(collision.trigger);
  // Turns unreadable ids into local triggers; the next loop goes the other way and adds the ids of
  // collided triggers, so it must come last.
  for (const StoredMapping& row : local)
    if (untouched.document_ids.count(trigger_document_id(row.trigger))) untouched.triggers.insert(row.trigger);
  for (const std::string& trigger : untouched.triggers) untouched.document_ids.insert(trigger_document_id(trigger));
  return untouched;
}

std::vector<FirestoreDocument> documents_outside(const std::vector<FirestoreDocument>& cloud,
                                                 const Untouched& untouched) {
  std::vector<FirestoreDocument> usable;
  for (const FirestoreDocument& document : cloud) {
    if (untouched.document_ids.count(document.id())) continue;
    // Catches a document stored under another id that still names an untouched trigger.
    if (auto trigger = document_trigger(document); trigger && untouched.triggers.count(*trigger)) continue;
    usable.push_back(document);
  }
  return usable;
}

}  // namespace brevora
