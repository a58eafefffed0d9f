// Fuzz target: statement execution on a scratch database. An input is a request as docdb-shell
// reads it (statements, then optionally a tab and a JSON object of parameters). It runs inside a
// transaction that is cancelled afterwards, so every input meets the same small store: a few
// threads, users and chunks under the app's kind of schema (unique and plain indexes, a packed
// vector field with an HNSW index, a list kept as rows). Every request must end in answers or a
// parse error, never a crash, and leave the store as it was.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/docdb/database.h"

namespace {

using qel::docdb::Database;

constexpr const char* kSeed = R"(
DEFINE TABLE thread SCHEMALESS;
DEFINE FIELD id ON TABLE thread TYPE string;
DEFINE INDEX unique_id ON TABLE thread FIELDS id UNIQUE;
DEFINE INDEX created_at ON TABLE thread FIELDS timestampCreated;
DEFINE FIELD groupIds ON TABLE thread TYPE array AS ROWS;
DEFINE FIELD name ON TABLE user TYPE string;
DEFINE INDEX user_name ON TABLE user FIELDS name UNIQUE;
DEFINE FIELD embedding ON TABLE chunk TYPE array<float>;
DEFINE INDEX chunk_vectors ON chunk FIELDS embedding HNSW DIMENSION 4 DIST COSINE TYPE F32 EFC 16 M 4;
CREATE thread:t1 CONTENT {title: "Hello World", timestampCreated: 1, workspaceId: workspace:w1, groupIds: [group:g1], extensionContext: {a: [1, {b: NULL}]}};
CREATE thread:⟨t:2⟩ CONTENT {title: "say HELLO", timestampCreated: 2.5, groupIds: [], tags: ["x", "y"]};
CREATE user:u1 CONTENT {name: "ann", age: 30};
CREATE user:u2 CONTENT {name: "bob", friend: user:u1};
CREATE chunk:c1 CONTENT {embedding: [1, 0, 0, 0], fileName: "a.txt", content: "one"};
CREATE chunk:c2 CONTENT {embedding: [0.5, 0.5, 0, 0], fileName: "b.txt", content: "two"};
)";

struct Scratch {
  std::filesystem::path folder;
  Database db;
  int64_t threads = 0;

  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "docdb-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    auto opened = Database::open(folder);
    if (!opened.ok()) std::abort();
    db = std::move(opened).value();
    db.use("fuzz", "fuzz");
    auto seeded = db.query(kSeed);
    if (!seeded.ok()) std::abort();
    for (const auto& r : *seeded)
      if (!r.ok()) std::abort();
    threads = count();
  }
  ~Scratch() {
    db = Database();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  int64_t count() {
    auto r = db.query("SELECT count() FROM thread GROUP ALL");
    if (!r.ok() || !(*r)[0].ok()) std::abort();
    return (*r)[0]->as_array()[0].get("count").as_int();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t tab = input.find('\t');
  qel::docdb::Params params;
  if (tab != std::string_view::npos) {
    const auto j = nlohmann::json::parse(input.substr(tab + 1), nullptr, false);
    if (j.is_object()) {
      auto converted = qel::docdb::from_json(j);
      if (converted.ok()) params = std::move(converted->as_object());
    }
  }
  auto tx = scratch.db.begin();
  if (!tx.ok()) __builtin_trap();
  auto answers = tx->query(input.substr(0, tab), params);
  if (!answers.ok()) {
    if (answers.error().message.rfind("Parse error at line ", 0) != 0) __builtin_trap();
  } else {
    for (const auto& a : *answers)
      if (!a.ok() && a.error().message.empty()) __builtin_trap();
  }
  if (tx->in_transaction() && !tx->cancel().ok()) __builtin_trap();
  if (scratch.count() != scratch.threads) __builtin_trap();
  return 0;
}
