// Helpers shared by the document database tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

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

}  // namespace qel::docdb::testing
