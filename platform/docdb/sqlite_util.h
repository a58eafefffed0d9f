// Small RAII helpers over the SQLite C API used by the document database.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"

namespace qel::docdb::sql {

struct Blob {
  std::vector<uint8_t> data;
};
// A bound SQL argument: NULL, integer, real, text or blob.
using Arg = std::variant<std::monostate, int64_t, double, std::string, Blob>;

// A prepared statement. Statements are kept per connection once used: prepare() takes a kept one
// of the same text when there is one (a statement is used by one Stmt at a time), and the
// destructor resets it and keeps it for the next prepare(). Connections are closed with close().
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), text_(std::move(o.text_)) { o.s_ = nullptr; }
  ~Stmt();

  static Result<Stmt> prepare(sqlite3* db, const std::string& text);
  Status bind_all(const std::vector<Arg>& args);
  // SQLITE_ROW -> true, SQLITE_DONE -> false, anything else -> error.
  Result<bool> step();
  sqlite3_stmt* get() const { return s_; }

  int64_t int_at(int i) const { return sqlite3_column_int64(s_, i); }
  std::string text_at(int i) const;
  bool null_at(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  std::vector<uint8_t> blob_at(int i) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
  std::string text_;
};

// Runs statements without results (a single statement through the kept prepared statements).
Status exec(sqlite3* db, const std::string& text);
// Finalizes the statements kept for the connection, then closes it.
void close(sqlite3* db);
std::string errmsg(sqlite3* db, int rc);

}  // namespace qel::docdb::sql
