// Holds an exclusive lock on a database file, the way another program
// might, until a release file appears (or two minutes pass).
//
//   database_lock_helper <database> <release file>
// Prints "locked" once the lock is held.
#include <windows.h>

#include <sqlite3.h>

#include <filesystem>

#include "console.h"
#include "text.h"
#include "win32.h"

int main() {
  const auto args = brevora::process_arguments();
  if (args.size() != 3) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(args[1].c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 3;
  if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    brevora::write_stderr_line(sqlite3_errmsg(db));
    return 4;
  }
  brevora::write_stdout_line("locked");
  const std::filesystem::path release(brevora::to_wide(args[2]));
  for (int i = 0; i < 1200 && !std::filesystem::exists(release); ++i) Sleep(100);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return 0;
}
