#include "platform/docdb/sqlite_util.h"

namespace qel::docdb::sql {

std::string errmsg(sqlite3* db, int rc) {
  std::string m = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return m;
}

Result<Stmt> Stmt::prepare(sqlite3* db, const std::string& text) {
  Stmt st;
  st.db_ = db;
  const int rc = sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &st.s_, nullptr);
  if (rc != SQLITE_OK) return Err("storage: " + errmsg(db, rc), "sqlite");
  return st;
}

Status Stmt::bind_all(const std::vector<Arg>& args) {
  const int declared = sqlite3_bind_parameter_count(s_);
  for (size_t i = 0; i < args.size(); ++i) {
    const int n = static_cast<int>(i + 1);
    if (n > declared) break;  // arguments that the final text does not use
    int rc = SQLITE_OK;
    const Arg& a = args[i];
    if (std::holds_alternative<std::monostate>(a)) rc = sqlite3_bind_null(s_, n);
    else if (auto* v = std::get_if<int64_t>(&a)) rc = sqlite3_bind_int64(s_, n, *v);
    else if (auto* d = std::get_if<double>(&a)) rc = sqlite3_bind_double(s_, n, *d);
    else if (auto* t = std::get_if<std::string>(&a))
      rc = sqlite3_bind_text64(s_, n, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else if (auto* b = std::get_if<Blob>(&a))
      rc = sqlite3_bind_blob64(s_, n, b->data.empty() ? "" : static_cast<const void*>(b->data.data()), b->data.size(),
                               SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return Err("storage: " + errmsg(db_, rc), "sqlite");
  }
  return Ok();
}

Result<bool> Stmt::step() {
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err("storage: " + errmsg(db_, rc), rc == SQLITE_CONSTRAINT || (rc & 0xff) == SQLITE_CONSTRAINT ? "constraint" : "sqlite");
}

std::string Stmt::text_at(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string();
}

std::vector<uint8_t> Stmt::blob_at(int i) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, i));
  const int n = sqlite3_column_bytes(s_, i);
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

Status exec(sqlite3* db, const std::string& text) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string m = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return Err("storage: " + m, "sqlite");
  }
  return Ok();
}

}  // namespace qel::docdb::sql
