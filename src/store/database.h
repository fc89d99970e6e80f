// The one SQLite connection to config.db, its schema and first-open work.
//
// Every module reaches the database through a DatabaseHandle: lock it for one
// operation, use the Connection, let the lock go. Statements always bind
// their values; SQL is never assembled from text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "known_folders.h"
#include "result.h"

namespace brevora {

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Parameters are numbered from 1, as in SQLite.
  Status bind_text(int index, std::string_view text);
  Status bind_blob(int index, std::span<const uint8_t> bytes);
  Status bind_int64(int index, int64_t value);
  Status bind_null(int index);

  // True while a row is available; false once the statement is done.
  Result<bool> step();
  // Runs a statement that returns no rows to completion.
  Status run();
  void reset();

  int column_type(int index) const;
  int64_t column_int64(int index) const;
  std::string column_text(int index) const;
  std::vector<uint8_t> column_blob(int index) const;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Moves what the write-ahead log holds into the database file itself and
  // closes the connection, so the file alone is whole. Every later use
  // fails with "Database is closed" instead of reaching SQLite.
  Status close();
  bool is_open() const { return db_ != nullptr; }

  Result<Statement> prepare(std::string_view sql);
  // Runs parameterless SQL (schema statements, pragmas, transaction control).
  Status execute(std::string_view sql);
  int64_t last_insert_rowid() const;
  int changes() const;
  std::string error_text() const;

  // Copies the whole database into a new file through SQLite's online
  // backup, so committed pages still in the write-ahead log are included.
  Status backup_to(const std::filesystem::path& target);

  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back when dropped without commit().
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

// SAVEPOINT ... RELEASE; rolls back to the savepoint when dropped without
// release(). Unlike a Transaction it nests inside one the caller already
// began, so an operation can be all-or-nothing wherever it is called from.
class Savepoint {
 public:
  static Result<Savepoint> begin(Connection& connection);
  Savepoint(Savepoint&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();
  Status release();

 private:
  explicit Savepoint(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

class DatabaseLock {
 public:
  DatabaseLock(std::unique_lock<std::mutex> lock, Connection& connection)
      : lock_(std::move(lock)), connection_(&connection) {}
  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_; }
  Connection& connection() const { return *connection_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Connection* connection_;
};

class DatabaseHandle {
 public:
  DatabaseHandle() = default;
  DatabaseHandle(std::shared_ptr<std::mutex> mutex, std::shared_ptr<Connection> connection)
      : mutex_(std::move(mutex)), connection_(std::move(connection)) {}

  DatabaseLock lock() const { return DatabaseLock(std::unique_lock(*mutex_), *connection_); }
  explicit operator bool() const { return connection_ != nullptr; }

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<Connection> connection_;
};

// The configuration directory (created when missing) joined with "config.db".
Result<std::filesystem::path> get_database_path();

// The process-wide database as its first use opened it, or why that failed;
// opened once, later calls give the same outcome.
const Result<DatabaseHandle>& process_database();

// The process-wide handle; the first call opens and prepares the database and
// ends the process when that fails.
DatabaseHandle get_database();

// For a database that cannot be opened: the critical line on the error
// stream, and the end of the process with the fatal exit code.
void write_database_failure_line(const Error& error);
[[noreturn]] void end_process_for_database(const Error& error);

// The clean exit's last step: the process-wide database is written whole
// into config.db and closed. Later uses fail cleanly.
Status close_database();

// True when the error comes from SQLite finding the database locked by
// another connection for longer than the busy timeout.
bool is_database_locked_error(const Error& error);

// Opens `path`, sets the connection up, creates and migrates the schema and
// writes the default settings. `arguments` are the process's command-line
// arguments (they decide the export-reminder reset).
Result<DatabaseHandle> open_database(const std::filesystem::path& path, const std::vector<std::string>& arguments);

}  // namespace brevora
