/*
 * Wraps SQLite handles in owning types and opens the process-wide database with its tables, added
 * columns and default settings. A connection hands out statements that are bound, stepped and
 * read, while transactions and savepoints borrow the connection and undo their work unless they
 * are finished explicitly. Opening runs in a fixed order, because later steps need the tables and
 * columns that earlier ones create. The result is a handle pairing the connection with a mutex;
 * SQLite's own connection locking is switched off, so that mutex must be held during use. The
 * first outcome, success or failure, is kept for the life of the process.
 */
#include "database.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

#include "clock.h"
#include "settings_keys.h"
#include "console.h"
#include "logging.h"
#include "text.h"
#include "win32.h"

namespace brevora {

// ---- Statement -------------------------------------------------------------

namespace {
// A null handle gets a fixed text, because there is no connection to ask for a message. Otherwise
// the text describes the connection's latest failed call, so build the error before making another
// call on it.
Error sqlite_error(sqlite3* db) { return Error(db ? sqlite3_errmsg(db) : "SQLite error"); }
Error statement_error(sqlite3_stmt* stmt) { return sqlite_error(stmt ? sqlite3_db_handle(stmt) : nullptr); }
}  // namespace

// Finalizes the statement held so far before taking over the other one. Without the self-check,
// assigning a statement to itself would finalize it and then store the dead pointer again.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// SQLITE_TRANSIENT makes SQLite take its own copy during the call, so the viewed text may go away
// before the statement is stepped. The explicit length means that no terminating zero is needed.
Status Statement::bind_text(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return statement_error(stmt_);
  return success();
}

Status Statement::bind_blob(int index, std::span<const uint8_t> bytes) {
  // A zero-length blob must still bind as a BLOB, never as NULL.
  static const uint8_t kEmpty = 0;
  // The static byte merely supplies a non-null address; the length passed below is still 0. SQLite
  // would bind a null pointer as NULL, which a NOT NULL column such as replacement_data rejects.
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    return statement_error(stmt_);
  return success();
}

Status Statement::bind_int64(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return statement_error(stmt_);
  return success();
}

Status Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return statement_error(stmt_);
  return success();
}

// Has three outcomes: true for a row whose columns can now be read, false for the end, and an
// error for everything else. Test the Result first and the bool inside it second.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return statement_error(stmt_);
}

// Steps until the end and discards any rows on the way. An error in the middle stops the loop and
// is returned.
Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::move(row).error();
    if (!*row) return success();
  }
}

// The return value of sqlite3_reset is ignored because it repeats the error of the last step,
// which step() has already reported. Bindings survive a reset, so they are cleared separately; a
// parameter not bound again is then NULL.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }
int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

std::string Statement::column_text(int index) const {
  // The text is fetched before its size, because the first call may convert the value to UTF-8 and
  // the byte count must describe the converted form. Passing the size keeps embedded zero bytes.
  // NULL becomes an empty string, so use column_type to tell the two apart.
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size)) : std::string();
}

// Copies the bytes out, since SQLite's pointer is valid only until the next step, reset or
// finalize. SQLite returns a null pointer for a zero-length blob as well as for NULL, and both
// become an empty vector here.
std::vector<uint8_t> Statement::column_blob(int index) const {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}

// ---- Connection ------------------------------------------------------------

namespace {
Error closed_error() { return Error("Database is closed"); }
}  // namespace

// With sqlite3_close_v2 a connection that still has unfinalized statements lingers inside SQLite
// until the last one is finalized, so a Statement may be destroyed after its Connection.
Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

// Closing twice is harmless: the second call finds no handle and succeeds. The connection is
// closed even when the checkpoint fails, and the checkpoint error is then the one reported.
Status Connection::close() {
  if (!db_) return success();
  // Another process reading the file may keep part of the log from being
  // copied; closing still copies what it can as the last connection.
  Status checkpointed = execute("PRAGMA wal_checkpoint(TRUNCATE)");
  // The member is cleared in the same step as the close, so later calls see a closed connection
  // whatever the result. The error text below is looked up from rc because the handle can no
  // longer be asked.
  const int rc = sqlite3_close_v2(std::exchange(db_, nullptr));
  if (!checkpointed) return std::move(checkpointed).error().wrap("Failed to checkpoint database");
  if (rc != SQLITE_OK) return Error("Failed to close database", Error(sqlite3_errstr(rc)));
  return success();
}

// Compiles one statement; the null tail argument means that SQL after the first statement is
// ignored. The length is passed along, so the view needs no terminating zero.
Result<Statement> Connection::prepare(std::string_view sql) {
  if (!db_) return closed_error();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    // The pointer is null after a failed prepare, and finalizing null does nothing.
    sqlite3_finalize(stmt);
    return sqlite_error(db_);
  }
  return Statement(stmt);
}

Status Connection::execute(std::string_view sql) {
  if (!db_) return closed_error();
  // sqlite3_exec expects a zero-terminated string, which a string_view does not promise, hence the
  // copy. Unlike prepare, it runs all statements in the text and drops any rows.
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    Error error(message ? message : sqlite3_errmsg(db_));
    // The message was allocated by SQLite and has to be released with its own function; null is
    // accepted.
    sqlite3_free(message);
    return error;
  }
  return success();
}

int64_t Connection::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
int Connection::changes() const { return db_ ? sqlite3_changes(db_) : 0; }
std::string Connection::error_text() const { return db_ ? sqlite3_errmsg(db_) : closed_error().message(); }

Status Connection::backup_to(const std::filesystem::path& target) {
  if (!db_) return closed_error();
  sqlite3* destination = nullptr;
  std::string target_utf8 = to_utf8(target.wstring());
  int rc = sqlite3_open_v2(target_utf8.c_str(), &destination,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // A failed open can still hand back a handle, which carries the error text and must be closed.
  // The error is therefore built first and the handle closed afterwards.
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(destination);
    sqlite3_close_v2(destination);
    return error;
  }
  sqlite3_backup* backup = sqlite3_backup_init(destination, "main", db_, "main");
  if (!backup) {
    Error error = sqlite_error(destination);
    sqlite3_close_v2(destination);
    return error;
  }
  // A page count of -1 copies all remaining pages in one call, so success shows up as SQLITE_DONE
  // and not SQLITE_OK.
  rc = sqlite3_backup_step(backup, -1);
  // Finishing releases the backup object and leaves any write error on the destination connection.
  // That is why the destination is checked after a completed copy, and why it is closed only after
  // this call.
  sqlite3_backup_finish(backup);
  Status result = success();
  if (rc != SQLITE_DONE)
    result = Error(sqlite3_errstr(rc));
  else if (sqlite3_errcode(destination) != SQLITE_OK)
    result = sqlite_error(destination);
  sqlite3_close_v2(destination);
  return result;
}

// ---- Transaction -----------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection) {
  // IMMEDIATE takes the write lock at once, so a competing writer shows up here, after the busy
  // timeout, and not halfway through the caller's changes.
  if (auto status = connection.execute("BEGIN IMMEDIATE"); !status)
    return std::move(status).error().wrap("Failed to begin transaction");
  return Transaction(&connection);
}

// The pointer is null after commit() or a move, so just the object that still owns the transaction
// rolls back. The connection is borrowed and must outlive this object.
Transaction::~Transaction() {
  if (connection_) (void)connection_->execute("ROLLBACK");
}

Status Transaction::commit() {
  // Taking the pointer first keeps the destructor from rolling back again. It also means commit()
  // may be called once, and not on a moved-from object, because the pointer is used without a
  // check.
  Connection* connection = std::exchange(connection_, nullptr);
  // A failed COMMIT, for example on a busy database, can leave the transaction open; the explicit
  // rollback ends it so the connection can begin another.
  if (auto status = connection->execute("COMMIT"); !status) {
    (void)connection->execute("ROLLBACK");
    return std::move(status).error().wrap("Failed to commit transaction");
  }
  return success();
}

// ---- Savepoint -------------------------------------------------------------

Result<Savepoint> Savepoint::begin(Connection& connection) {
  // The fixed name works for nested savepoints too, because SQLite resolves a name to the most
  // recent savepoint carrying it. Nested savepoints must therefore end in reverse order, which
  // scoped objects do.
  if (auto status = connection.execute("SAVEPOINT brevora_savepoint"); !status)
    return std::move(status).error().wrap("Failed to begin transaction");
  return Savepoint(&connection);
}

// ROLLBACK TO undoes the changes but keeps the savepoint on SQLite's stack, so RELEASE has to
// follow to remove it.
Savepoint::~Savepoint() {
  if (!connection_) return;
  (void)connection_->execute("ROLLBACK TO brevora_savepoint");
  (void)connection_->execute("RELEASE brevora_savepoint");
}

// Inside an outer transaction this merges the changes into it, and they become permanent when that
// one commits. With no outer transaction, releasing the outermost savepoint is itself the commit
// and can fail like one. Call it once, as with Transaction::commit().
Status Savepoint::release() {
  Connection* connection = std::exchange(connection_, nullptr);
  if (auto status = connection->execute("RELEASE brevora_savepoint"); !status) {
    (void)connection->execute("ROLLBACK TO brevora_savepoint");
    (void)connection->execute("RELEASE brevora_savepoint");
    return std::move(status).error().wrap("Failed to commit transaction");
  }
  return success();
}

// ---- The file -------------------------------------------------------------

Result<std::filesystem::path> get_database_path() {
  auto dirs = get_project_dirs();
  if (!dirs) return Error("Failed to determine project directories");
  std::error_code ec;
  std::filesystem::create_directories(dirs->config_dir, ec);
  if (ec) return Error("Failed to create config directory", Error(ec.message()));
  return dirs->config_dir / L"config.db";
}

// ---- Schema ----------------------------------------------------------------

namespace {

// IF NOT EXISTS leaves an existing table as it is, so a column added here must also be added in
// migrate_columns. The UNIQUE trigger rejects a second row with the same text.
constexpr std::string_view kCreateMappings =
    "CREATE TABLE IF NOT EXISTS mappings ("
    "id INTEGER PRIMARY KEY, "
    "trigger TEXT NOT NULL UNIQUE, "
    "replacement_type INTEGER DEFAULT 0, "
    "replacement_data BLOB NOT NULL, "
    "is_sensitive INTEGER DEFAULT 0, "
    "created_at INTEGER, "
    "updated_at INTEGER)";

// A partial index that holds just the rows with is_sensitive = 1. SQLite can use it only for
// queries whose WHERE clause implies that same condition.
constexpr std::string_view kCreateSensitiveIndex =
    "CREATE INDEX IF NOT EXISTS mappings_sensitive ON mappings (is_sensitive) WHERE is_sensitive = 1";

// Values are stored as text, booleans included. The primary key on key is what lets the inserts
// below ignore or replace an existing setting.
constexpr std::string_view kCreateSettings =
    "CREATE TABLE IF NOT EXISTS settings ("
    "key TEXT PRIMARY KEY, "
    "value TEXT NOT NULL, "
    "updated_at INTEGER)";

// The salt is kept beside the hash because the same salt is needed to compute a matching hash
// again. The time defaults are Unix seconds.
constexpr std::string_view kCreatePinAuth =
    "CREATE TABLE IF NOT EXISTS pin_auth ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "pin_hash BLOB NOT NULL, "
    "salt BLOB NOT NULL, "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')), "
    "updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')))";

// refresh_token, last_validation_at and last_refresh_at also appear in migrate_columns for tables
// created without them. SQLite adds a NOT NULL column only with a non-null default, hence the
// empty default of refresh_token.
constexpr std::string_view kCreateAuthTokens =
    "CREATE TABLE IF NOT EXISTS auth_tokens ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "id_token TEXT NOT NULL, "
    "refresh_token TEXT NOT NULL DEFAULT '', "
    "email TEXT NOT NULL, "
    "uid TEXT NOT NULL, "
    "expires_at INTEGER NOT NULL, "
    "hardware_id TEXT NOT NULL, "
    "last_validation_at INTEGER, "
    "last_refresh_at INTEGER, "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')), "
    "updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')))";

struct SchemaStep {
  std::string_view sql;
  const char* failure;
};

Status run_step(Connection& db, std::string_view sql, const char* failure) {
  if (auto status = db.execute(sql); !status) return std::move(status).error().wrap(failure);
  return success();
}

// Column names of a table; an error while stepping is reported separately
// from one while preparing, because the two are handled differently.
struct ColumnList {
  std::vector<std::string> names;
  // False means that stepping failed partway, so a name absent from the list may still exist in
  // the table.
  bool complete = true;
};

// In the rows of table_info, column 1 is the name and column 2 the declared type. A table that
// does not exist gives no rows and no error, so it yields an empty list marked complete.
Result<ColumnList> read_columns(Connection& db, std::string_view pragma) {
  auto stmt = db.prepare(pragma);
  if (!stmt) return std::move(stmt).error();
  ColumnList list;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      list.complete = false;
      return list;
    }
    if (!*row) return list;
    list.names.push_back(stmt->column_text(1));
    (void)stmt->column_text(2);
  }
}

bool has_column(const ColumnList& list, std::string_view name) {
  return std::find(list.names.begin(), list.names.end(), name) != list.names.end();
}

// Adds the columns that an existing table lacks and does nothing on a table that has them, so it
// can run at every open. It must follow the CREATE statements, since ALTER TABLE needs the table.
Status migrate_columns(Connection& db) {
  auto mappings = read_columns(db, "PRAGMA table_info(mappings)");
  if (!mappings) return std::move(mappings).error();
  if (!mappings->complete) return Error("Failed to get table info");
  if (!has_column(*mappings, "replacement_type")) {
    if (auto s = run_step(db, "ALTER TABLE mappings ADD COLUMN replacement_type INTEGER DEFAULT 0",
                          "Failed to add replacement_type column");
        !s)
      return s;
  }

  auto tokens = read_columns(db, "PRAGMA table_info(auth_tokens)");
  if (!tokens) return std::move(tokens).error();
  // An interrupted listing is no proof that a column is missing, and adding an existing column
  // would fail. The token columns are then left alone and opening goes on, whereas the same
  // condition on mappings stops it.
  if (!tokens->complete) return success();
  const SchemaStep token_columns[] = {
      {"ALTER TABLE auth_tokens ADD COLUMN refresh_token TEXT NOT NULL DEFAULT ''",
       "Failed to add refresh_token column"},
      {"ALTER TABLE auth_tokens ADD COLUMN last_validation_at INTEGER", "Failed to add last_validation_at column"},
      {"ALTER TABLE auth_tokens ADD COLUMN last_refresh_at INTEGER", "Failed to add last_refresh_at column"},
  };
  // Entry i names the column that entry i of token_columns adds, so both arrays must keep the same
  // order and length. A table with refresh_token alone skips i = 0 and runs the statements for 1
  // and 2.
  const char* names[] = {"refresh_token", "last_validation_at", "last_refresh_at"};
  for (size_t i = 0; i < std::size(token_columns); ++i) {
    if (has_column(*tokens, names[i])) continue;
    if (auto s = run_step(db, token_columns[i].sql, token_columns[i].failure); !s) return s;
  }
  return success();
}

// The statements take the key and value as parameters, so the keys stay
// named in settings_keys.h alone.
Status write_setting_at_now(Connection& db, std::string_view sql, const char* key, const char* value,
                            const char* failure) {
  // The SQL must take key, value and time as parameters 1, 2 and 3. Each later call runs only
  // while the status is still good, so the first failure is the one wrapped and returned.
  auto stmt = db.prepare(sql);
  if (!stmt) return std::move(stmt).error().wrap(failure);
  Status bound = stmt->bind_text(1, key);
  if (bound) bound = stmt->bind_text(2, value);
  if (bound) bound = stmt->bind_int64(3, unix_now());
  if (bound) bound = stmt->run();
  if (!bound) return std::move(bound).error().wrap(failure);
  return success();
}

// OR IGNORE keeps a value that is already stored, so these defaults fill gaps without undoing the
// user's choices.
Status insert_default_settings(Connection& db) {
  constexpr const char* kInsertDefault = "INSERT OR IGNORE INTO settings (key, value, updated_at) VALUES (?, ?, ?)";
  const struct {
    const char* key;
    const char* value;
    const char* failure;
  } defaults[] = {
      {kEnabledSetting, "true", "Failed to insert enabled setting"},
      {kShowPopupSetting, "true", "Failed to insert show_popup setting"},
      {kConfigVersionSetting, "2", "Failed to insert version setting"},
  };
  for (const auto& step : defaults)
    if (auto s = write_setting_at_now(db, kInsertDefault, step.key, step.value, step.failure); !s) return s;
  return success();
}

// The export reminder is offered again on every start of the tray program,
// but not in a process started only to show the triggers editor.
void reset_export_reminder(Connection& db, const std::vector<std::string>& arguments) {
  // Found anywhere among the arguments, the flag leaves the stored value untouched. The write
  // below replaces the value, and its result is dropped so that a failure does not keep the
  // database from opening.
  if (std::find(arguments.begin(), arguments.end(), "--triggers-editor") != arguments.end()) return;
  (void)write_setting_at_now(db, "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, ?)",
                             kExportReminderSetting, "false", "Failed to reset export reminder");
}

Result<std::shared_ptr<Connection>> open_connection(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  std::string path_utf8 = to_utf8(path.wstring());
  int rc = sqlite3_open_v2(path_utf8.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // Ownership is taken before rc is checked, because SQLite usually returns a handle even when
  // opening fails; the early return then closes it. A null handle leaves just the result code to
  // describe the error.
  auto connection = std::make_shared<Connection>(raw);
  if (rc != SQLITE_OK) return Error("Failed to open database", Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(raw, 1);
  // A statement that meets another connection's lock is retried for up to 5000 ms before it fails
  // as busy.
  sqlite3_busy_timeout(raw, 5000);
  return connection;
}

Status set_journal_mode(Connection& db) {
  auto stmt = db.prepare("PRAGMA journal_mode = WAL");
  if (!stmt) return std::move(stmt).error().wrap("Failed to set journal mode");
  // Stepping carries out the switch and yields a row with the mode, which is why this goes through
  // a prepared statement and reads a column.
  auto row = stmt->step();
  if (!row) return std::move(row).error().wrap("Failed to set journal mode");
  (void)stmt->column_text(0);
  return success();
}

}  // namespace

// No transaction surrounds the whole: each statement takes effect by itself. All of them can be
// repeated, so an open that stops halfway is completed by the next one. An early return drops the
// sole owner of the connection and so closes it.
Result<DatabaseHandle> open_database(const std::filesystem::path& path, const std::vector<std::string>& arguments) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Error("Failed to create database directory", Error(ec.message()));

  auto connection = open_connection(path);
  if (!connection) return std::move(connection).error();
  Connection& db = **connection;

  if (auto s = set_journal_mode(db); !s) return s.error();
  // SQLite keeps this setting per connection and not in the file, so it is needed at every open.
  if (auto s = run_step(db, "PRAGMA foreign_keys = ON", "Failed to enable foreign keys"); !s) return s.error();
  const SchemaStep tables[] = {
      {kCreateMappings, "Failed to create mappings table"},
      {kCreateSettings, "Failed to create settings table"},
      {kCreatePinAuth, "Failed to create pin_auth table"},
      {kCreateAuthTokens, "Failed to create auth_tokens table"},
  };
  for (const auto& table : tables)
    if (auto s = run_step(db, table.sql, table.failure); !s) return s.error();
  if (auto s = migrate_columns(db); !s) return s.error();
  // Whether any trigger is sensitive is asked before the triggers editor
  // shows a row (its PIN gate): the index of the sensitive rows alone answers
  // that at once, where the table would be read to its end. Only a speed-up:
  // without it the same question reads the table.
  if (auto s = db.execute(kCreateSensitiveIndex); !s)
    log_debug("Failed to create the index of sensitive triggers: " + s.error().full_message());
  if (auto s = insert_default_settings(db); !s) return s.error();
  reset_export_reminder(db, arguments);

  // Copies of the handle share this mutex and connection. A second call for the same path would
  // create a separate pair, and the two would not exclude each other within the process.
  return DatabaseHandle(std::make_shared<std::mutex>(), std::move(connection).value());
}

namespace {
Result<DatabaseHandle> init_database() {
  auto path = get_database_path();
  if (!path) return std::move(path).error();
  return open_database(*path, process_arguments());
}
}  // namespace

const Result<DatabaseHandle>& process_database() {
  // Magic statics make concurrent first callers wait for the one initialisation.
  static const Result<DatabaseHandle> handle = init_database();
  return handle;
}

void write_database_failure_line(const Error& error) {
  write_stderr_line("CRITICAL: Failed to initialize database: " + error.message());
}

void end_process_for_database(const Error& error) { fatal_error("Failed to initialize database: " + error.message()); }

// Returns a copy that shares the mutex and connection. The dereference at the end is reached only
// with a valid handle, because end_process_for_database does not return.
DatabaseHandle get_database() {
  const Result<DatabaseHandle>& handle = process_database();
  if (!handle) {
    write_database_failure_line(handle.error());
    end_process_for_database(handle.error());
  }
  return *handle;
}

// If nothing has used the database yet, this call opens it first. Do not call it while holding a
// DatabaseLock on the same thread: the mutex is not recursive. A failed open leaves nothing to
// close and counts as success.
Status close_database() {
  const Result<DatabaseHandle>& handle = process_database();
  if (!handle) return success();
  return handle->lock()->close();
}

// Compares texts along the chain of causes, because callers wrap the SQLite error in messages of
// their own. SQLITE_LOCKED, a conflict within one connection or shared cache, has a different text
// and does not match.
bool is_database_locked_error(const Error& error) {
  const std::string_view busy = sqlite3_errstr(SQLITE_BUSY);
  for (const Error* e = &error; e; e = e->cause())
    if (e->message() == busy) return true;
  return false;
}

}  // namespace brevora
