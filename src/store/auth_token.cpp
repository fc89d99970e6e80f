/*
 * Keeps the sign-in in the auth_tokens table, with the ID and refresh tokens encrypted under the
 * machine key and written as hex, and the other columns plain. Reading goes from query_stored_row
 * through read_columns to open_row, which decrypts; writing seals both tokens first and then
 * replaces the row inside a savepoint. update_same_sign_in and delete_same_sign_in load the record
 * again and act only if it is still the sign-in the caller started from. Functions that take a
 * Connection use the caller's, while load_stored_auth_token and delete_stored_auth_token lock the
 * shared database themselves. Decrypted tokens that are not handed on are wiped on most paths
 * here.
 */
#include "auth_token.h"

#include <vector>

#include "clock.h"
#include "console.h"
#include "encryption.h"
#include "logging.h"
#include "text.h"

namespace brevora {
namespace {

// The row as stored, before the tokens are opened.
struct StoredRow {
  // Hex text of the encrypted token, as is the next field; open_row turns both back into plain
  // tokens.
  std::string id_token_hex;
  std::string refresh_token_hex;
  std::string email;
  std::string uid;
  int64_t expires_at = 0;
  std::string hardware_id;
  // Empty when the column is NULL, which keeps a missing time apart from a stored 0.
  std::optional<int64_t> last_validation_at;
  std::optional<int64_t> last_refresh_at;
  int64_t created_at = 0;
};

// Must stay in the order of the SELECT in query_stored_row, because column_type_error looks names
// up by column index: index 4 reports "expires_at".
const char* const kColumnNames[] = {"id_token",    "refresh_token",      "email",           "uid",       "expires_at",
                                    "hardware_id", "last_validation_at", "last_refresh_at", "created_at"};

Error column_type_error(int index) {
  return Error(std::string("Invalid column type at index ") + std::to_string(index) + ", name: " + kColumnNames[index]);
}

Result<std::string> text_column(const Statement& stmt, int index) {
  // SQLite converts between types when a column is read, so the stored type is checked first; a
  // NULL or a number here is an error instead of becoming text.
  if (stmt.column_type(index) != SQLITE_TEXT) return column_type_error(index);
  return stmt.column_text(index);
}

Result<int64_t> integer_column(const Statement& stmt, int index) {
  if (stmt.column_type(index) != SQLITE_INTEGER) return column_type_error(index);
  return stmt.column_int64(index);
}

Result<std::optional<int64_t>> optional_integer_column(const Statement& stmt, int index) {
  // Only NULL means absent; text or a real number still fails in integer_column.
  if (stmt.column_type(index) == SQLITE_NULL) return std::optional<int64_t>();
  auto value = integer_column(stmt, index);
  if (!value) return std::move(value).error();
  return std::optional<int64_t>(*value);
}

// The statement positioned on the stored row, or nothing when the table is empty.
Result<std::optional<Statement>> query_stored_row(Connection& db) {
  auto stmt = db.prepare(
      "SELECT id_token, refresh_token, email, uid, expires_at, hardware_id, last_validation_at, "
      "last_refresh_at, created_at FROM auth_tokens LIMIT 1");
  if (!stmt) return std::move(stmt).error().wrap("Failed to prepare auth token query");
  auto row = stmt->step();
  if (!row) return std::move(row).error().wrap("Failed to execute auth token query");
  // An empty table is a normal outcome, kept apart from the errors above.
  if (!*row) return std::optional<Statement>();
  // The statement is moved out still standing on its row, so the caller can read the columns
  // without another step.
  return std::optional<Statement>(std::move(*stmt));
}

Result<StoredRow> read_columns(const Statement& stmt) {
  StoredRow stored;
  // The order matches columns 0 to 3 of the SELECT. The first column of a wrong type ends the read
  // with its error.
  std::string* texts[] = {&stored.id_token_hex, &stored.refresh_token_hex, &stored.email, &stored.uid};
  for (int i = 0; i < 4; ++i) {
    auto text = text_column(stmt, i);
    if (!text) return std::move(text).error();
    *texts[i] = std::move(*text);
  }
  auto expires_at = integer_column(stmt, 4);
  if (!expires_at) return std::move(expires_at).error();
  stored.expires_at = *expires_at;
  auto hardware_id = text_column(stmt, 5);
  if (!hardware_id) return std::move(hardware_id).error();
  stored.hardware_id = std::move(*hardware_id);
  auto validation = optional_integer_column(stmt, 6);
  if (!validation) return std::move(validation).error();
  stored.last_validation_at = *validation;
  auto refresh = optional_integer_column(stmt, 7);
  if (!refresh) return std::move(refresh).error();
  stored.last_refresh_at = *refresh;
  auto created_at = integer_column(stmt, 8);
  if (!created_at) return std::move(created_at).error();
  stored.created_at = *created_at;
  return stored;
}

// Reverses seal_as_hex. Bad hex gives the fixed message alone, while a failed decryption keeps its
// cause beneath the message.
Result<std::string> open_token(const std::string& hex, const char* decode_failure, const char* decrypt_failure) {
  auto sealed = from_hex(hex);
  if (!sealed) return Error(decode_failure);
  auto token = decrypt_with_machine_key(*sealed);
  if (!token) return std::move(token).error().wrap(decrypt_failure);
  return token;
}

Result<AuthToken> open_row(StoredRow row) {
  auto id_token = open_token(row.id_token_hex, "Failed to decode encrypted ID token", "Failed to decrypt ID token");
  if (!id_token) return std::move(id_token).error();
  std::string refresh_token;
  // An empty column is what databases from before refresh tokens hold.
  if (!row.refresh_token_hex.empty()) {
    auto opened = open_token(row.refresh_token_hex, "Failed to decode encrypted refresh token",
                             "Failed to decrypt refresh token");
    if (!opened) {
      // The ID token is already in plain form here, so it is wiped before the error leaves.
      secure_clear(*id_token);
      return std::move(opened).error();
    }
    refresh_token = std::move(*opened);
  }
  AuthToken token;
  token.id_token = std::move(*id_token);
  token.refresh_token = std::move(refresh_token);
  token.email = std::move(row.email);
  token.uid = std::move(row.uid);
  token.expires_at = row.expires_at;
  token.hardware_id = std::move(row.hardware_id);
  token.last_validation_at = row.last_validation_at;
  token.last_refresh_at = row.last_refresh_at;
  token.created_at = row.created_at;
  return token;
}

// Clears the two tokens only; the e-mail address, uid and times stay readable in the record.
void wipe(AuthToken& token) {
  secure_clear(token.id_token);
  secure_clear(token.refresh_token);
}

Result<std::string> seal_as_hex(const std::string& token, const char* failure) {
  auto sealed = encrypt_with_machine_key(token);
  if (!sealed) return std::move(sealed).error().wrap(failure);
  return to_hex(*sealed);
}

Status bind_optional(Statement& stmt, int index, const std::optional<int64_t>& value) {
  return value ? stmt.bind_int64(index, *value) : stmt.bind_null(index);
}

// Parameters count from 1 while result columns count from 0, so expires_at is 5 here and 4 in
// read_columns. Once a bind fails, the later binds and the run are skipped and that first error is
// returned.
Status insert_row(Connection& db, const AuthToken& token, const std::string& id_hex, const std::string& refresh_hex,
                  int64_t created_at, int64_t updated_at) {
  auto stmt = db.prepare(
      "INSERT INTO auth_tokens (id_token, refresh_token, email, uid, expires_at, hardware_id, "
      "last_validation_at, last_refresh_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!stmt) return std::move(stmt).error();
  Status bound = stmt->bind_text(1, id_hex);
  if (bound) bound = stmt->bind_text(2, refresh_hex);
  if (bound) bound = stmt->bind_text(3, token.email);
  if (bound) bound = stmt->bind_text(4, token.uid);
  if (bound) bound = stmt->bind_int64(5, token.expires_at);
  if (bound) bound = stmt->bind_text(6, token.hardware_id);
  if (bound) bound = bind_optional(*stmt, 7, token.last_validation_at);
  if (bound) bound = bind_optional(*stmt, 8, token.last_refresh_at);
  if (bound) bound = stmt->bind_int64(9, created_at);
  if (bound) bound = stmt->bind_int64(10, updated_at);
  if (bound) bound = stmt->run();
  return bound;
}

// The created_at to keep: that of a readable stored record. A row whose
// tokens no longer open cannot belong to a session this machine can use, so
// it counts as absent rather than blocking every later sign-in.
Result<std::optional<int64_t>> existing_created_at(Connection& db) {
  auto stmt = query_stored_row(db);
  if (!stmt) return std::move(stmt).error();
  if (!*stmt) return std::optional<int64_t>();
  auto row = read_columns(**stmt);
  // Joins both ways a row can be unreadable, a wrong column type or a token that will not open,
  // into one result. A failed query has already returned as a real error and stops the store.
  Result<AuthToken> opened = row ? open_row(std::move(*row)) : Result<AuthToken>(std::move(row).error());
  if (!opened) {
    write_stderr_line("Warning: the stored sign-in record cannot be opened and is replaced: " +
                      opened.error().full_message());
    log_debug("Stored sign-in record cannot be opened; replacing it: " + opened.error().full_message());
    return std::optional<int64_t>();
  }
  // Only the time is needed, so the tokens decrypted to prove the row readable are wiped at once.
  int64_t created_at = opened->created_at;
  wipe(*opened);
  return std::optional<int64_t>(created_at);
}

}  // namespace

Status store_auth_token(Connection& db, const AuthToken& token) {
  // Both tokens are sealed before the table is touched, so a failed encryption leaves the stored
  // sign-in as it was.
  auto id_hex = seal_as_hex(token.id_token, "Failed to encrypt ID token");
  if (!id_hex) return std::move(id_hex).error();
  auto refresh_hex = seal_as_hex(token.refresh_token, "Failed to encrypt refresh token");
  if (!refresh_hex) return std::move(refresh_hex).error();
  const int64_t updated_at = unix_now();

  auto existing = existing_created_at(db);
  if (!existing) return std::move(existing).error().wrap("Failed to check for existing token");
  // A readable stored row passes its created_at on: with 100 stored and 200 in `token`, the new
  // row keeps 100, and only updated_at takes the current time.
  const int64_t created_at = existing->value_or(token.created_at);

  // Delete and insert as one step: a failed insert keeps the previous sign-in.
  auto savepoint = Savepoint::begin(db);
  if (!savepoint) return std::move(savepoint).error().wrap("Failed to store auth token");
  if (auto s = db.execute("DELETE FROM auth_tokens"); !s)
    return std::move(s).error().wrap("Failed to clear existing auth tokens");
  if (auto s = insert_row(db, token, *id_hex, *refresh_hex, created_at, updated_at); !s)
    return std::move(s).error().wrap("Failed to store auth token");
  if (auto s = savepoint->release(); !s) return std::move(s).error().wrap("Failed to store auth token");
  return success();
}

// Distinguishes an error, no row, and a decrypted record. A row that cannot be opened is an error
// here, whereas store_auth_token replaces it.
Result<std::optional<AuthToken>> load_auth_token(Connection& db) {
  auto stmt = query_stored_row(db);
  if (!stmt) return std::move(stmt).error();
  if (!*stmt) return std::optional<AuthToken>();
  auto row = read_columns(**stmt);
  if (!row) return std::move(row).error();
  auto token = open_row(std::move(*row));
  if (!token) return std::move(token).error();
  return std::optional<AuthToken>(std::move(*token));
}

Status delete_auth_token(Connection& db) {
  // Has no WHERE clause, so the table ends up empty; an already empty table also counts as
  // success.
  if (auto s = db.execute("DELETE FROM auth_tokens"); !s)
    return std::move(s).error().wrap("Failed to remove auth token");
  return success();
}

// The uid must match, and then either token is enough: a renewed ID token with the same refresh
// token is still the same sign-in. Two empty refresh tokens prove nothing and do not match.
bool is_same_sign_in(const AuthToken& stored, const AuthToken& started_from) {
  if (stored.uid != started_from.uid) return false;
  if (stored.id_token == started_from.id_token) return true;
  return !started_from.refresh_token.empty() && stored.refresh_token == started_from.refresh_token;
}

namespace {

// The stored record into `same` when it is still the sign-in `started_from`.
Status load_same_sign_in(Connection& db, const AuthToken& started_from, std::optional<AuthToken>& same) {
  // Success with `same` left empty means that no row exists or that it belongs to another sign-in;
  // a record that does not match is wiped here.
  auto stored = load_auth_token(db);
  if (!stored) return std::move(stored).error();
  if (!*stored) return success();
  if (is_same_sign_in(**stored, started_from))
    same = std::move(**stored);
  else
    wipe(**stored);
  return success();
}

}  // namespace

// True means the sign-in was still the stored one, even when `update` returns nothing and the row
// stays unchanged. False means it was gone or replaced, and nothing is written.
Result<bool> update_same_sign_in(Connection& db, const AuthToken& started_from, const SignInUpdate& update) {
  std::optional<AuthToken> stored;
  if (Status loaded = load_same_sign_in(db, started_from, stored); !loaded) return std::move(loaded).error();
  if (!stored) return false;
  std::optional<AuthToken> replacement = update(*stored);
  wipe(*stored);
  if (!replacement) return true;
  // The store reads the old row again and keeps its created_at, so a different created_at set by
  // `update` has no effect while that row can be opened.
  Status written = store_auth_token(db, *replacement);
  // Wiped before the result is checked, so a failed write clears the tokens too.
  wipe(*replacement);
  if (!written) return std::move(written).error();
  return true;
}

Result<bool> delete_same_sign_in(Connection& db, const AuthToken& started_from) {
  std::optional<AuthToken> stored;
  if (Status loaded = load_same_sign_in(db, started_from, stored); !loaded) return std::move(loaded).error();
  // False leaves the table alone, so a newer sign-in is not removed on behalf of an older one.
  if (!stored) return false;
  wipe(*stored);
  if (Status deleted = delete_auth_token(db); !deleted) return std::move(deleted).error();
  return true;
}

std::optional<AuthToken> load_stored_auth_token() {
  auto db = get_database().lock();
  auto stored = load_auth_token(*db);
  // A read error looks the same as no sign-in to the caller, and expires_at is not checked, so the
  // token returned may have expired.
  if (!stored || !stored->has_value()) return std::nullopt;
  return std::move(**stored);
}

void delete_stored_auth_token() {
  auto db = get_database().lock();
  (void)delete_auth_token(*db);
}

}  // namespace brevora
