// What a sync run may do, decided from the cloud's listing, the local rows
// and the record of the last clean sync, before either side is touched.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "cloud_documents.h"
#include "firestore.h"
#include "mappings.h"
#include "synced_triggers.h"

namespace brevora {

// Local triggers that share one cloud document id (the id scheme maps "a/b"
// and "a_SLASH_b" alike), with each other or with a listed document of
// another trigger. Neither copy can be synced without overwriting the other,
// so such triggers are reported as skipped and left alone on both sides.
std::vector<SkippedTrigger> find_document_id_collisions(const std::vector<StoredMapping>& local,
                                                        const std::vector<FirestoreDocument>& cloud);

// Takes out of `conflicts` those where this device's copy is as it was after
// the last clean sync (the row's updated_at not after its time, the trigger
// synced then and not left in conflict) and the cloud copy's `updated_at` is
// newer: another device edited it, so the newer copy replaces this one by
// the ordinary pull. Both copies changed since that sync stays a conflict.
std::vector<SyncConflict> drop_conflicts_unchanged_here(std::vector<SyncConflict> conflicts,
                                                        const std::vector<StoredMapping>& local,
                                                        const std::vector<FirestoreDocument>& cloud,
                                                        const std::optional<SyncedTriggers>& synced);

// Cloud documents of triggers that are not local and that this account's
// last clean sync did not hold: another device's new triggers. One that the
// record holds and that is missing here was deleted here, and is left out.
std::vector<FirestoreDocument> unseen_cloud_documents(const std::vector<FirestoreDocument>& cloud,
                                                      const std::unordered_set<std::string>& local,
                                                      const std::optional<SyncedTriggers>& synced);

// Why this run's listing cannot show what the cloud holds; nothing when it can.
std::optional<std::string> incomplete_listing_text(const FirestoreListing& listing);

// Why a listed document cannot be turned into a trigger and its replacement
// (a `trigger` field that is no text, or an empty one; a replacement that
// cannot be read); nothing when it can.
std::optional<std::string> unusable_document_problem(const FirestoreDocument& document);
// Takes the unusable documents out of the listing's documents and counts
// them as unreadable (their ids join `unreadable_ids`), each named in the
// debug log: such a copy says nothing about the trigger, so the local row
// of the same id must be neither deleted nor written over.
void set_aside_unusable_documents(FirestoreListing& listing);

// An empty collection, well formed, although this device's last clean sync
// had triggers on both sides: taken at its word, it deletes every one of
// them here, so it is read once more before it is believed.
bool listing_empties_synced_triggers(const FirestoreListing& listing, const std::optional<SyncedTriggers>& synced);

// What the run may not change on either side: triggers that share a cloud
// document id, and local triggers whose cloud document could not be read
// (their cloud copy may be newer than this one).
struct Untouched {
  std::unordered_set<std::string> triggers;
  std::unordered_set<std::string> document_ids;
  // The listing left out a document without a readable name, or was no
  // list at all: any local trigger may be its, so nothing is pushed.
  bool whole_cloud = false;
};
Untouched untouched_triggers(const std::vector<StoredMapping>& local, const FirestoreListing& listing,
                             const std::vector<SkippedTrigger>& collisions);

// The listed documents the run may use: those outside `untouched`.
std::vector<FirestoreDocument> documents_outside(const std::vector<FirestoreDocument>& cloud,
                                                 const Untouched& untouched);

}  // namespace brevora
