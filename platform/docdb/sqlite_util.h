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

class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }
  ~Stmt() { sqlite3_finalize(s_); }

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
};

Status exec(sqlite3* db, const std::string& text);
std::string errmsg(sqlite3* db, int rc);

}  // namespace qel::docdb::sql
