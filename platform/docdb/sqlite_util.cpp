/*
 * Wraps SQLite statements so that a text run repeatedly on a connection is prepared once and then
 * reused. Stmt::prepare() first looks in a process-wide store keyed by connection and text, and
 * compiles only on a miss. When a Stmt is destroyed, its statement goes back to that store or is
 * finalized, depending on whether text_ was set. One mutex guards the store for all connections.
 * close() empties a connection's share before closing it, so its Stmt objects must be gone by
 * then.
 */
#include "platform/docdb/sqlite_util.h"

#include <mutex>
#include <string_view>
#include <unordered_map>

namespace qel::docdb::sql {

namespace {

// Prepared statements not in use, per connection and text. Preparing costs as much as running
// a small read, and the engine's statement texts repeat (one per table and read shape).
struct Kept {
  std::mutex mu;
  std::unordered_map<sqlite3*, std::unordered_map<std::string, sqlite3_stmt*>> by_conn;
};

Kept& kept() {
  static auto* k = new Kept;  // never destroyed: connections may close during exit
  return *k;
}

// Statements kept per connection at most; past it the kept ones are dropped and kept anew.
constexpr size_t kMaxKept = 256;

// Takes the entry out of the store, so no second Stmt can get the same statement while this one
// runs. Null means the caller has to compile.
sqlite3_stmt* take_kept(sqlite3* db, const std::string& text) {
  auto& k = kept();
  std::lock_guard lk(k.mu);
  auto conn = k.by_conn.find(db);
  if (conn == k.by_conn.end()) return nullptr;
  auto it = conn->second.find(text);
  if (it == conn->second.end()) return nullptr;
  sqlite3_stmt* s = it->second;
  conn->second.erase(it);
  return s;
}

void keep(sqlite3* db, std::string text, sqlite3_stmt* s) {
  // Reset and unbinding come before the statement is shared: once it is in the map another thread
  // may take it, and store() binds memory that it owns without copying.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  std::vector<sqlite3_stmt*> dropped;
  {
    auto& k = kept();
    std::lock_guard lk(k.mu);
    auto& conn = k.by_conn[db];
    // With 256 texts kept, the next statement returned drops all 256 and is then kept alone.
    if (conn.size() >= kMaxKept) {
      for (auto& [t, st] : conn) dropped.push_back(st);
      conn.clear();
    }
    auto [it, fresh] = conn.emplace(std::move(text), s);
    if (!fresh) dropped.push_back(s);  // one of this text is kept already
  }
  for (sqlite3_stmt* st : dropped) sqlite3_finalize(st);
}

}  // namespace

Stmt::~Stmt() {
  if (!s_) return;
  if (text_.empty()) sqlite3_finalize(s_);
  else keep(db_, std::move(text_), s_);
}

// sqlite3_close() refuses a connection that still has unfinalized statements, so the kept ones go
// first. Erasing the map entry also matters because a later connection may get the same address.
void close(sqlite3* db) {
  if (!db) return;
  std::vector<sqlite3_stmt*> dropped;
  {
    auto& k = kept();
    std::lock_guard lk(k.mu);
    auto conn = k.by_conn.find(db);
    if (conn != k.by_conn.end()) {
      for (auto& [t, st] : conn->second) dropped.push_back(st);
      k.by_conn.erase(conn);
    }
  }
  for (sqlite3_stmt* st : dropped) sqlite3_finalize(st);
  sqlite3_close(db);
}

std::string errmsg(sqlite3* db, int rc) {
  std::string m = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return m;
}

Result<Stmt> Stmt::prepare(sqlite3* db, const std::string& text) {
  Stmt st;
  st.db_ = db;
  if ((st.s_ = take_kept(db, text))) {
    st.text_ = text;
    return st;
  }
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db, text.c_str(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &st.s_,
                                    &tail);
  if (rc != SQLITE_OK) return Err("storage: " + errmsg(db, rc), "sqlite");
  // Only a text that is one whole statement is kept (an empty text prepares to no statement).
  if (st.s_ && tail && std::string_view(tail).find_first_not_of(" \t\r\n;") == std::string_view::npos) st.text_ = text;
  return st;
}

Status Stmt::bind_all(const std::vector<Arg>& args) {
  const int declared = sqlite3_bind_parameter_count(s_);
  for (size_t i = 0; i < args.size(); ++i) {
    const int n = static_cast<int>(i + 1);
    // Parameters count from 1: with three arguments and a text using only ?1 and ?2, the third is
    // skipped.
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
  // Extended codes carry the primary code in their low byte: 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  // store() relies on this kind to explain duplicates.
  return Err("storage: " + errmsg(db_, rc), rc == SQLITE_CONSTRAINT || (rc & 0xff) == SQLITE_CONSTRAINT ? "constraint" : "sqlite");
}

std::string Stmt::text_at(int i) const {
  // The text is fetched before its length, since the fetch may convert the value and change its
  // byte count. NULL reads as an empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string();
}

std::vector<uint8_t> Stmt::blob_at(int i) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, i));
  const int n = sqlite3_column_bytes(s_, i);
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

Status exec(sqlite3* db, const std::string& text) {
  if (text.find(';') == std::string::npos) {
    QEL_TRY(auto st, Stmt::prepare(db, text));
    if (st.get()) {
      for (;;) {
        QEL_TRY(bool row, st.step());
        if (!row) break;
      }
      return Ok();
    }
  }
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
