/*
 * Edits the store's SQLite file directly: the table's numeric id is looked up in the catalog, then
 * the matching documents are rewritten in that id's own table.
 */
#include "testing/store_damage.h"

#include <sqlite3.h>

#include <vector>

#include "platform/docdb/database.h"

namespace qel::testing {

bool replace_stored_bytes(const std::filesystem::path& folder, const std::string& table, const std::string& key,
                          std::string_view from, std::string_view to) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2((folder / qel::docdb::kStoreFileName).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails, so it is closed here too.
    sqlite3_close(raw);
    return false;
  }
  // Runs one statement with args bound from ?1 on and calls row for each result; true only when it
  // ran to its end. Finalizing a null statement after a failed prepare does nothing.
  auto run = [&](const std::string& sql, const std::vector<std::string_view>& args, auto&& row) {
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
    for (size_t i = 0; ok && i < args.size(); ++i) {
      ok = sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
    }
    int rc = SQLITE_ROW;
    while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
    ok = ok && rc == SQLITE_DONE;
    sqlite3_finalize(st);
    return ok;
  };
  std::string id;
  run("SELECT id FROM docdb_catalog WHERE kind = 'table' AND tbl = ?1 AND name = ''", {table},
      [&](sqlite3_stmt* st) { id = std::to_string(sqlite3_column_int64(st, 0)); });
  bool changed = false;
  if (!id.empty()) {
    // A table name cannot be bound, so the id goes into the text. The instr condition keeps
    // records without the bytes out of the change count, which decides the result.
    std::string sql = "UPDATE \"t" + id + "\" SET doc = replace(doc, ?1, ?2) WHERE instr(doc, ?1) > 0";
    std::vector<std::string_view> args{from, to};
    if (!key.empty()) {
      sql += " AND key = ?3";
      args.push_back(key);
    }
    changed = run(sql, args, [](sqlite3_stmt*) {}) && sqlite3_changes(raw) > 0;
  }
  sqlite3_close(raw);
  return changed;
}

}  // namespace qel::testing
