// Trigger rows of the mappings table and the operations shared on them. Every
// function takes a connection whose database lock the caller holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "database.h"
#include "result.h"

namespace brevora {

// Kept with each trigger and passed through unchanged; nothing interprets it
// (RTF is recognised from the text itself).
using ReplacementFormat = uint8_t;

struct StoredMapping {
  std::optional<int64_t> id;          // absent before the row is stored
  std::optional<int64_t> updated_at;  // Unix seconds; absent when NULL or unstored
  std::string trigger;
  std::optional<std::vector<uint8_t>> encrypted;  // present exactly for sensitive rows
  std::optional<std::string> plaintext;           // present exactly for readable plain rows
  bool is_sensitive = false;
  ReplacementFormat replacement_type = 0;

  // A row whose replacement cannot be read as stored: plain data that is not
  // valid UTF-8, a data column that is not a BLOB, or an unknown sensitive
  // flag. It carries neither `plaintext` nor `encrypted`; `raw_data` keeps the
  // stored bytes. Such a row must not be used for expansion, and a writer
  // that rewrites the table must put `raw_data` back unchanged rather than an
  // empty or placeholder value.
  bool unreadable = false;
  std::vector<uint8_t> raw_data;
};

// Errors: "Sensitive mapping missing encrypted data", "Non-sensitive mapping
// missing plaintext data", "Failed to insert mapping".
Result<int64_t> insert_mapping(Connection& db, const StoredMapping& mapping);

// Every row, newest created_at first. A row that cannot be read is kept with
// `unreadable` set (and a warning is written) instead of failing the list;
// a row without a readable id or trigger is skipped with a warning.
// Errors: "Failed to prepare query", "Failed to execute query".
Result<std::vector<StoredMapping>> list_mappings(Connection& db);
// The same rows in the same order, each handed to `visit` as it is read (it
// may move from it), so a reader that keeps less than the whole row never
// holds every row at once.
Status for_each_mapping(Connection& db, const std::function<void(StoredMapping&)>& visit);
// A row of the listing with the stored columns few readers need.
struct ListedMapping {
  StoredMapping mapping;
  std::optional<int64_t> created_at;  // absent when not an integer
  // The sensitive flag as stored when it is an integer (for an unreadable
  // row it may be neither 0 nor 1).
  std::optional<int64_t> sensitive_flag;
};
enum class MappingOrder {
  NewestFirst,  // created_at descending, as list_mappings
  // Ascending by the triggers' bytes (a prefix first, capitals before small
  // letters): the database's BINARY collation.
  ByTrigger,
};
// Hands each row, as list_mappings reads it, to `visit` in `order` (which
// may move out of it), without holding the whole listing.
// Errors: as list_mappings.
Status visit_mappings(Connection& db, MappingOrder order, const std::function<void(ListedMapping&)>& visit);
// The rows of MappingOrder::ByTrigger a page at a time, each page a query of
// its own, so a reader can let go of the database between pages; every row
// once, in that order (rows with the same trigger, which only a table without
// the UNIQUE constraint has, may come in another order than visit_mappings's).
// A row that a writer adds between pages comes in with a later page when its
// trigger sorts after the pages already read, and a row removed before its
// page is read does not come at all.
class MappingPages {
 public:
  // Hands the next rows, `limit` (at least 1) of them or fewer, to `visit`
  // (which may move from them; more only when more rows than that share one
  // trigger); gives false once the listing has ended, true while rows may
  // remain. Errors: as list_mappings.
  Result<bool> next(Connection& db, size_t limit, const std::function<void(ListedMapping&)>& visit);
  bool ended() const { return ended_; }

 private:
  // The next page starts at this trigger (none: at the first row); the rows
  // of it that were handed over already are skipped.
  std::optional<std::string> from_;
  std::vector<int64_t> handed_at_from_;
  bool ended_ = false;
};

// The row of `trigger` as list_mappings gives it, or none.
Result<std::optional<StoredMapping>> find_mapping(Connection& db, std::string_view trigger);

// The replacement in clear: a copy of `plaintext`, or the sensitive
// ciphertext opened with the signed-in user's key.
Result<std::string> get_replacement_text(Connection& db, const StoredMapping& mapping);

Result<bool> has_sensitive_mappings(Connection& db);
Result<bool> mapping_exists(Connection& db, std::string_view trigger);

// Limits an entry must keep to be of any use: a trigger of 1 to 100
// characters, and a replacement the sender will type (it refuses more than
// 10,000 characters).
inline constexpr size_t kMaxTriggerChars = 100;
inline constexpr size_t kMaxSentReplacementChars = 10'000;

// Characters (code points) of UTF-8 text.
size_t utf8_character_count(std::string_view utf8);

// The first limit the entry breaks: "trigger cannot be empty", "trigger too
// long: {n} chars (max: 100)" or "replacement too long: {n} chars (max: {m})".
Status check_mapping_limits(const Mapping& mapping, size_t max_replacement_chars = kMaxSentReplacementChars);

// Inserts the records in order with format 0; a sensitive one is sealed with
// the signed-in user's key. Stops at the first error; rows already inserted
// stay (callers that need all-or-nothing wrap it in a transaction).
Status import_mapping(Connection& db, const std::vector<Mapping>& mappings);

// As import_mapping, but a trigger that already exists is left as it is and
// counted in `skipped` instead of failing the import.
Status import_mapping_skip_existing(Connection& db, const std::vector<Mapping>& mappings, size_t* skipped = nullptr);

}  // namespace brevora
