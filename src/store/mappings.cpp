/*
 * Stores trigger mappings in the SQLite table `mappings`, reads them back and imports lists of
 * them. Rows read from the table go through convert_row, which tolerates badly typed columns: a
 * row is dropped, marked unreadable, or given either plaintext or ciphertext. Sensitive
 * replacements are encrypted under the signed-in user's id in prepare_for_insert, stay encrypted
 * through listing and lookup, and are decrypted by get_replacement_text on request. The full
 * listing and MappingPages read the same columns and share convert_row and listed_row, so both
 * treat odd rows alike.
 */
#include "mappings.h"

#include <algorithm>
#include <functional>
#include <span>

#include "auth_token.h"
#include "clock.h"
#include "console.h"
#include "encryption.h"
#include "logging.h"
#include "text.h"

namespace brevora {
namespace {

// The span borrows the text's storage and copies nothing, so the text must outlive it.
std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A format kept as text by an older writer: an unsigned decimal number from
// 0 to 255, an optional leading '+', nothing else. Anything else reads as 0.
ReplacementFormat format_from_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value never exceeds 255 * 10 + 9 = 2559 before it is turned
    // away, however long the text is.
    if (value > 255) return 0;
  }
  return static_cast<ReplacementFormat>(value);
}

// The stored type is looked at first because SQLite can hold any type in a column. Integers
// outside 0 to 255, such as -1 or 300, become 0 instead of being narrowed into some other format.
ReplacementFormat read_format(const Statement& stmt, int index) {
  switch (stmt.column_type(index)) {
    case SQLITE_INTEGER: {
      int64_t value = stmt.column_int64(index);
      return value >= 0 && value <= 255 ? static_cast<ReplacementFormat>(value) : 0;
    }
    case SQLITE_TEXT:
      return format_from_text(stmt.column_text(index));
    default:
      return 0;
  }
}

// The line names the row's id and trigger but none of its replacement.
void warn_unreadable(const StoredMapping& mapping, std::string_view reason) {
  std::string line = "Warning: trigger row " + std::to_string(mapping.id.value_or(0)) + " ('" + mapping.trigger +
                     "') cannot be read (" + std::string(reason) + "); it is left out of expansion";
  write_stderr_line(line);
  log_debug(line);
}

// Clearing both buffers makes get_replacement_text return an error for the row instead of partial
// content. The stored bytes survive in raw_data. The id and trigger must already be set, since the
// warning prints them.
void mark_unreadable(StoredMapping& mapping, std::vector<uint8_t> raw, std::string_view reason) {
  mapping.unreadable = true;
  mapping.raw_data = std::move(raw);
  mapping.encrypted.reset();
  mapping.plaintext.reset();
  warn_unreadable(mapping, reason);
}

// One row of the listing; nothing when the row has no usable id or trigger.
std::optional<StoredMapping> convert_row(const Statement& stmt) {
  if (stmt.column_type(0) != SQLITE_INTEGER || stmt.column_type(1) != SQLITE_TEXT) {
    std::string line = "Warning: a trigger row without a readable id or trigger is skipped";
    write_stderr_line(line);
    log_debug(line);
    return std::nullopt;
  }
  StoredMapping mapping;
  mapping.id = stmt.column_int64(0);
  mapping.trigger = stmt.column_text(1);
  mapping.replacement_type = read_format(stmt, 2);
  if (stmt.column_type(6) == SQLITE_INTEGER) mapping.updated_at = stmt.column_int64(6);

  const int data_type = stmt.column_type(3);
  const bool flag_is_integer = stmt.column_type(4) == SQLITE_INTEGER;
  // A flag that is not an integer becomes -1, which matches neither 0 nor 1, so a blob under it
  // ends in the unreadable branch below.
  const int64_t flag = flag_is_integer ? stmt.column_int64(4) : -1;
  mapping.is_sensitive = flag == 1;

  if (data_type == SQLITE_BLOB && flag == 0) {
    // Straight into the text: the common row takes one copy, not two.
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt.get(), 3));
    // SQLite returns a null pointer for a zero-length blob, so an empty replacement has to be
    // built from "" and stays a readable, empty text.
    std::string text(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(stmt.get(), 3)));
    if (is_valid_utf8(text))
      mapping.plaintext = std::move(text);
    else
      mark_unreadable(mapping, std::vector<uint8_t>(text.begin(), text.end()), "its replacement is not valid UTF-8");
    return mapping;
  }
  std::vector<uint8_t> data = data_type == SQLITE_BLOB ? stmt.column_blob(3) : std::vector<uint8_t>();
  // Text is kept as its bytes; a number or null leaves raw_data empty. This test comes before the
  // flag's, so a row flagged 1 can be unreadable too: is_sensitive is then true with no
  // ciphertext, and open_sensitive reports that.
  if (data_type != SQLITE_BLOB) {
    std::vector<uint8_t> raw;
    if (data_type == SQLITE_TEXT) {
      std::string text = stmt.column_text(3);
      raw.assign(text.begin(), text.end());
    }
    mark_unreadable(mapping, std::move(raw), "its replacement is not stored as bytes");
  } else if (flag == 1) {
    // Ciphertext is taken as it is. Whether it can be decrypted shows only when open_sensitive is
    // called, so listing needs no signed-in user.
    mapping.encrypted = std::move(data);
  } else {
    mark_unreadable(mapping, std::move(data), "its sensitive flag is neither 0 nor 1");
  }
  return mapping;
}

// Decrypts with the id of the user signed in now. A failed token load and an absent token are
// separate errors: the outer result carries the first, the empty optional inside it the second.
Result<std::string> open_sensitive(Connection& db, const StoredMapping& mapping) {
  if (!mapping.encrypted) return Error("No encrypted data for sensitive mapping");
  auto token = load_auth_token(db);
  if (!token) return std::move(token).error().wrap("Failed to get auth token for decryption");
  if (!*token) return Error("No auth token available for decryption");
  std::string uid = (*token)->uid;
  // Only the uid is needed, so both tokens are wiped as soon as it is copied, before any later
  // return.
  secure_clear((*token)->id_token);
  secure_clear((*token)->refresh_token);
  if (mapping.encrypted->size() < kNonceSize) return Error("Encrypted data too short");
  return decrypt_with_user_key(*mapping.encrypted, uid);
}

// The signed-in user's id, when a readable record is stored.
std::optional<std::string> signed_in_uid(Connection& db) {
  auto token = load_auth_token(db);
  if (!token || !*token) return std::nullopt;
  std::string uid = (*token)->uid;
  secure_clear((*token)->id_token);
  secure_clear((*token)->refresh_token);
  return uid;
}

// Fills exactly the buffer that insert_mapping will ask for: plaintext for a plain mapping,
// ciphertext for a sensitive one. The sensitive replacement is never copied into plaintext.
Result<StoredMapping> prepare_for_insert(const Mapping& mapping, const std::optional<std::string>& uid) {
  StoredMapping stored;
  stored.trigger = mapping.trigger;
  stored.replacement_type = 0;
  stored.is_sensitive = mapping.is_sensitive;
  if (!mapping.is_sensitive) {
    stored.plaintext = mapping.replacement;
    return stored;
  }
  if (!uid) return Error("Cannot import sensitive mapping '" + mapping.trigger + "': User not authenticated");
  auto sealed = encrypt_with_user_key(mapping.replacement, *uid);
  if (!sealed) return std::move(sealed).error().wrap("Failed to encrypt sensitive mapping during import");
  stored.encrypted = std::move(*sealed);
  return stored;
}

// Stops at the first failure and opens no transaction itself, so undoing rows already inserted is
// up to the caller. The user id is read once, and the whole batch is encrypted under it.
Status import_records(Connection& db, const std::vector<Mapping>& mappings, bool skip_existing, size_t* skipped) {
  if (skipped) *skipped = 0;
  const std::optional<std::string> uid = signed_in_uid(db);
  for (const Mapping& mapping : mappings) {
    if (skip_existing) {
      // The table is asked again for each mapping, so repeats within the list count as existing:
      // a, b, a into an empty table inserts two and skips one. Asking before encryption also lets
      // an existing sensitive mapping be skipped while nobody is signed in.
      auto exists = mapping_exists(db, mapping.trigger);
      if (!exists) return std::move(exists).error();
      if (*exists) {
        if (skipped) ++*skipped;
        continue;
      }
    }
    auto stored = prepare_for_insert(mapping, uid);
    if (!stored) return std::move(stored).error();
    auto inserted = insert_mapping(db, *stored);
    if (!inserted) return std::move(inserted).error();
  }
  return success();
}

Result<bool> count_above_zero(Connection& db, std::string_view sql, const std::optional<std::string_view>& trigger,
                              const char* prepare_failure, const char* execute_failure) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::move(stmt).error().wrap(prepare_failure);
  if (trigger) {
    if (auto s = stmt->bind_text(1, *trigger); !s) return std::move(s).error().wrap(execute_failure);
  }
  auto row = stmt->step();
  if (!row) return std::move(row).error().wrap(execute_failure);
  // Both COUNT(*) and SELECT EXISTS yield one row even over an empty table, so the lack of a row
  // is an error, not a zero.
  if (!*row) return Error(execute_failure);
  return stmt->column_int64(0) > 0;
}

// The listing's row from a row of its query (id, trigger, type, data, flag,
// created, updated), in `listed`, whose buffers the next row reuses.
ListedMapping& listed_row(const Statement& stmt, StoredMapping mapping, ListedMapping& listed) {
  listed.mapping = std::move(mapping);
  listed.created_at.reset();
  listed.sensitive_flag.reset();
  if (stmt.column_type(5) == SQLITE_INTEGER) listed.created_at = stmt.column_int64(5);
  if (stmt.column_type(4) == SQLITE_INTEGER) listed.sensitive_flag = stmt.column_int64(4);
  return listed;
}

}  // namespace

// The mapping's own id and updated_at are ignored: SQLite assigns the id and the clock gives the
// times. The flag decides which buffer is written, and that buffer must be present, though it may
// be empty.
Result<int64_t> insert_mapping(Connection& db, const StoredMapping& mapping) {
  std::span<const uint8_t> data;
  if (mapping.is_sensitive) {
    if (!mapping.encrypted) return Error("Sensitive mapping missing encrypted data");
    data = *mapping.encrypted;
  } else {
    if (!mapping.plaintext) return Error("Non-sensitive mapping missing plaintext data");
    data = as_bytes(*mapping.plaintext);
  }
  auto stmt = db.prepare(
      "INSERT INTO mappings (trigger, replacement_type, replacement_data, is_sensitive, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  if (!stmt) return std::move(stmt).error().wrap("Failed to insert mapping");
  // Read once, so a new row has equal created_at and updated_at.
  const int64_t now = unix_now();
  // Each step runs only if the one before succeeded, so `bound` ends up holding the first error,
  // and the insert never runs with a parameter left unbound.
  Status bound = stmt->bind_text(1, mapping.trigger);
  if (bound) bound = stmt->bind_int64(2, mapping.replacement_type);
  if (bound) bound = stmt->bind_blob(3, data);
  if (bound) bound = stmt->bind_int64(4, mapping.is_sensitive ? 1 : 0);
  if (bound) bound = stmt->bind_int64(5, now);
  if (bound) bound = stmt->bind_int64(6, now);
  if (bound) bound = stmt->run();
  if (!bound) return std::move(bound).error().wrap("Failed to insert mapping");
  // Read straight after the insert, because another insert on this connection would change it.
  return db.last_insert_rowid();
}

// The visitor runs while the SELECT is still open, so it should not change the table. The row it
// gets is valid only during the call, but it may move the contents out. An error partway through
// comes after earlier rows were already visited.
Status visit_mappings(Connection& db, MappingOrder order, const std::function<void(ListedMapping&)>& visit) {
  // The trigger's own order when it is not the one the column declares;
  // ties (only a table without the UNIQUE constraint has them) keep the
  // newest first.
  auto stmt = db.prepare(
      std::string("SELECT id, trigger, replacement_type, replacement_data, is_sensitive, created_at, updated_at "
                  "FROM mappings ORDER BY ") +
      (order == MappingOrder::ByTrigger ? "trigger COLLATE BINARY, created_at DESC" : "created_at DESC"));
  if (!stmt) return std::move(stmt).error().wrap("Failed to prepare query");
  ListedMapping listed;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error().wrap("Failed to execute query");
    if (!*row) break;
    auto mapping = convert_row(*stmt);
    if (!mapping) continue;
    visit(listed_row(*stmt, std::move(*mapping), listed));
  }
  return success();
}

// Returns true while more rows may follow; a call returning false may still have visited rows. The
// limit is a starting size, not an exact count. With limit 2 and rows a(1), b(2), b(3), c(4), the
// first call visits 1 and 2 and keeps b with id 2. The second reads 2 and 3, visits 3, sees only
// b, asks for four, skips 2 and 3, visits 4 and ends because three rows came back.
Result<bool> MappingPages::next(Connection& db, size_t limit, const std::function<void(ListedMapping&)>& visit) {
  if (ended_) return false;
  // The same order as visit_mappings's; a page ends at a trigger whose rows
  // may go on, so the next starts at that trigger again. A page made only of
  // the rows of its first trigger asks for twice as many, until it reaches
  // past them.
  for (int64_t asked = static_cast<int64_t>(std::max<size_t>(limit, 1));; asked *= 2) {
    auto stmt = db.prepare(
        std::string("SELECT id, trigger, replacement_type, replacement_data, is_sensitive, created_at, updated_at "
                    "FROM mappings ") +
        (from_ ? "WHERE trigger >= ? COLLATE BINARY " : "") + "ORDER BY trigger COLLATE BINARY, created_at DESC LIMIT ?");
    if (!stmt) return std::move(stmt).error().wrap("Failed to prepare query");
    Status bound = from_ ? stmt->bind_text(1, *from_) : success();
    if (bound) bound = stmt->bind_int64(from_ ? 2 : 1, asked);
    if (!bound) return std::move(bound).error().wrap("Failed to prepare query");
    int64_t stepped = 0;
    int last_type = SQLITE_NULL;
    std::string last;             // the last row's trigger, when it is text
    std::vector<int64_t> last_ids;  // the ids of this page's rows of that trigger
    ListedMapping listed;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).error().wrap("Failed to execute query");
      if (!*row) break;
      // Counted before any skip, since LIMIT counts skipped rows too and the end test compares the
      // two.
      ++stepped;
      const int type = stmt->column_type(1);
      const bool has_id = stmt->column_type(0) == SQLITE_INTEGER;
      const int64_t id = has_id ? stmt->column_int64(0) : 0;
      if (type == SQLITE_TEXT) {
        // Read in place: a copy only when the trigger changes, into the
        // same buffer.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 1));
        const std::string_view trigger(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt->get(), 1)));
        if (last_type != SQLITE_TEXT || trigger != last) {
          last.assign(trigger);
          last_ids.clear();
        }
        // Noted before the check for rows already handed out, so the list replacing
        // handed_at_from_ also keeps the ids from earlier rounds.
        if (has_id) last_ids.push_back(id);
      }
      last_type = type;
      // Ids are compared only at the starting trigger, the one place where consecutive queries
      // overlap.
      if (type == SQLITE_TEXT && has_id && from_ && last == *from_ &&
          std::find(handed_at_from_.begin(), handed_at_from_.end(), id) != handed_at_from_.end())
        continue;
      auto mapping = convert_row(*stmt);
      if (!mapping) continue;
      visit(listed_row(*stmt, std::move(*mapping), listed));
    }
    // Rows whose trigger is not text sort before every text (numbers) or
    // after it (bytes), and the listing skips them: after bytes nothing
    // readable follows, after a number the texts begin.
    if (stepped < asked || last_type == SQLITE_BLOB) {
      ended_ = true;
      return false;
    }
    if (last_type != SQLITE_TEXT) {
      from_ = std::string();
      handed_at_from_.clear();
      return true;
    }
    if (from_ && last == *from_) {
      // Updated before the larger query, which starts at the same trigger and would otherwise
      // visit these rows twice.
      handed_at_from_ = std::move(last_ids);
      continue;
    }
    from_ = std::move(last);
    handed_at_from_ = std::move(last_ids);
    return true;
  }
}

Status for_each_mapping(Connection& db, const std::function<void(StoredMapping&)>& visit) {
  return visit_mappings(db, MappingOrder::NewestFirst, [&](ListedMapping& row) { visit(row.mapping); });
}

Result<std::vector<StoredMapping>> list_mappings(Connection& db) {
  std::vector<StoredMapping> mappings;
  // Moving out of the visited row spares a copy of each replacement.
  if (Status listed = for_each_mapping(db, [&](StoredMapping& row) { mappings.push_back(std::move(row)); }); !listed)
    return std::move(listed).error();
  return mappings;
}

// The optional is empty both when no row matches and when convert_row turns the row away. A row
// found may still be marked unreadable.
Result<std::optional<StoredMapping>> find_mapping(Connection& db, std::string_view trigger) {
  auto stmt = db.prepare(
      "SELECT id, trigger, replacement_type, replacement_data, is_sensitive, created_at, updated_at "
      "FROM mappings WHERE trigger = ?");
  if (!stmt) return std::move(stmt).error().wrap("Failed to prepare query");
  if (Status bound = stmt->bind_text(1, trigger); !bound) return std::move(bound).error().wrap("Failed to prepare query");
  auto row = stmt->step();
  if (!row) return std::move(row).error().wrap("Failed to execute query");
  if (!*row) return std::optional<StoredMapping>();
  return convert_row(*stmt);
}

// Sensitive text is decrypted anew on each call and not kept in the mapping.
Result<std::string> get_replacement_text(Connection& db, const StoredMapping& mapping) {
  if (mapping.is_sensitive) return open_sensitive(db, mapping);
  if (!mapping.plaintext) return Error("Non-sensitive mapping missing plaintext data");
  return *mapping.plaintext;
}

Result<bool> has_sensitive_mappings(Connection& db) {
  // The index of sensitive rows (database.cpp) answers at once, however many
  // rows there are.
  return count_above_zero(db, "SELECT EXISTS (SELECT 1 FROM mappings WHERE is_sensitive = 1)", std::nullopt,
                          "Failed to prepare sensitive check query", "Failed to execute sensitive check query");
}

Result<bool> mapping_exists(Connection& db, std::string_view trigger) {
  return count_above_zero(db, "SELECT COUNT(*) FROM mappings WHERE trigger = ?", trigger,
                          "Failed to prepare mapping existence query", "Failed to execute mapping existence query");
}

// Counts the bytes that are not continuation bytes (10xxxxxx), hence code points: "é" as C3 A9
// counts 1, but "e" with a combining accent counts 2. The text is not validated.
size_t utf8_character_count(std::string_view utf8) {
  size_t count = 0;
  for (unsigned char byte : utf8)
    if ((byte & 0xC0) != 0x80) ++count;
  return count;
}

// Neither insert_mapping nor the imports call this, so limits apply only where a caller checks
// them first. A length equal to the maximum passes, and so does an empty replacement.
Status check_mapping_limits(const Mapping& mapping, size_t max_replacement_chars) {
  if (mapping.trigger.empty()) return Error("trigger cannot be empty");
  if (size_t length = utf8_character_count(mapping.trigger); length > kMaxTriggerChars)
    return Error("trigger too long: " + std::to_string(length) + " chars (max: " + std::to_string(kMaxTriggerChars) +
                 ")");
  if (size_t length = utf8_character_count(mapping.replacement); length > max_replacement_chars)
    return Error("replacement too long: " + std::to_string(length) +
                 " chars (max: " + std::to_string(max_replacement_chars) + ")");
  return success();
}

// Existing triggers are not looked for, so on a table with the UNIQUE constraint a duplicate fails
// its insert and ends the import.
Status import_mapping(Connection& db, const std::vector<Mapping>& mappings) {
  return import_records(db, mappings, false, nullptr);
}

// `skipped` may be null; otherwise it is reset to zero first and, after a failure, holds the count
// up to that point.
Status import_mapping_skip_existing(Connection& db, const std::vector<Mapping>& mappings, size_t* skipped) {
  return import_records(db, mappings, true, skipped);
}

}  // namespace brevora
