// Helpers shared by the document database tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/docdb/database.h"

namespace qel::docdb::testing {

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("docdb-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline Value rid(const std::string& table, const std::string& key) { return Value(RecordId{table, key}); }

// Runs a request and expects every statement to succeed; answers the last result.
inline Value run_ok(Database& db, const std::string& text, const Params& params = {}) {
  auto r = db.query(text, params);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  if (!r.ok()) return Value();
  Value last;
  for (const auto& one : *r) {
    EXPECT_TRUE(one.ok()) << text << ": " << (one.ok() ? "" : one.error().message);
    if (one.ok()) last = *one;
  }
  return last;
}

inline Value as_value(const std::vector<float>& v) {
  Array a;
  for (float f : v) a.push_back(Value(static_cast<double>(f)));
  return Value(std::move(a));
}

inline std::string json_of(const Value& v) { return to_json(v).dump(); }

// A request's answers as comparable text: each result in its storage form (which tells integers
// from floats and record ids from strings), or its error.
inline std::string answers(const Result<Responses>& r) {
  if (!r.ok()) return "FAILED: " + r.error().message;
  std::string out;
  for (const auto& one : *r) {
    if (!one.ok()) {
      out += "ERR: " + one.error().message + "\n";
      continue;
    }
    auto stored = to_storage(*one);
    out += (stored.ok() ? stored->dump() : "unstorable") + "\n";
  }
  return out;
}

// Damages the stored elements of every field kept as rows from outside the store: every element,
// or those whose positions `where` names (an SQL condition on `pos`).
inline void damage_rows(const std::filesystem::path& folder, const std::string& where = "") {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((folder / kStoreFileName).c_str(), &raw), SQLITE_OK);
  std::vector<std::string> sides;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT name FROM sqlite_master WHERE type = 'table' AND name GLOB 't*_r*'", -1,
                               &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) sides.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  ASSERT_FALSE(sides.empty());
  for (const auto& side : sides) {
    const std::string update = "UPDATE \"" + side + "\" SET val = x'00'" + (where.empty() ? "" : " WHERE " + where);
    ASSERT_EQ(sqlite3_exec(raw, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(raw);
}

}  // namespace qel::docdb::testing
