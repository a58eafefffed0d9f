// The document store's reads against their peers, as interleaved rounds (platform/docdb/bench/
// rounds.h), over a main database (its whole schema) holding 10,000 chunks of 768 floats (100
// documents of 100 chunks):
//
//   similarity_search   the chunks of 5 documents ranked against a query, through the store's
//                       interface (query embedding excluded)   a C++ scan of the same 500 vectors
//                                                              (and, for information, raw SQLite)
//   document_chunks     the 100 chunks of one document, by seq   raw SQLite, prepared, same rows
//
// The data is made here (fixed seeds) in VECTOR_STORE_BENCH_DIR (default: a fresh temp folder,
// removed at the end; a given folder is kept and reused). Options: see rounds.h.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/docdb/bench/float_loop.h"
#include "platform/docdb/bench/rounds.h"
#include "testing/bench_help.h"
#include "src/db/database_state.h"
#include "src/db/main_database.h"
#include "src/db/vector_db/vector_db_state.h"
#include "src/vector_db/vector_store.h"

using namespace qel;
namespace fs = std::filesystem;

namespace {

// One document is 100 chunks of 768 floats, or 3,072 bytes of embedding per chunk. The loader and
// the timed cases share these values, and a folder loaded earlier is reused as it is, so changing
// one needs a fresh load.
constexpr int kDocuments = 100, kChunksPerDocument = 100, kDim = 768;

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The same seed must give the same floats: main rebuilds the vectors of loaded documents from
// their seeds instead of reading them back.
std::vector<float> embedding(uint32_t seed) { return qel::bench::random_vector(seed, kDim); }

std::string file_name(int doc) { return "doc-" + std::to_string(doc) + ".pdf"; }
// The letter follows seq and wraps after 26, so chunk 27 is 400 times 'b'.
std::string content(int seq) { return std::string(400, static_cast<char>('a' + seq % 26)); }

// Ignores both the store and the text and answers a copy of one vector, so the search cases need
// no model and their query text can be anything.
class FixedEmbedder final : public vector_db::TextEmbedder {
 public:
  explicit FixedEmbedder(std::vector<float> v) : v_(std::move(v)) {}
  Result<std::vector<float>> embed_query(const app::VectorDB&, const std::string&) const override { return v_; }

 private:
  std::vector<float> v_;
};

sqlite3* open_raw(const fs::path& file) {
  sqlite3* db = qel::bench::open_raw_sqlite(file);
  if (!db) die("cannot open " + file.string());
  return db;
}

// Writes each chunk twice from the same values, once to the SQLite peer and once to the document
// database, so that both sides of a case read equal rows. A failed row insert, chunk query or
// index flush ends the program before the marker file is written.
void load(const fs::path& dir, docdb::Database& db) {
  std::printf("loading %d chunks (main schema, its vector index included) into %s ...\n",
              kDocuments * kChunksPerDocument, dir.c_str());
  // Flushed so that the message shows before the long load even when stdout is buffered.
  std::fflush(stdout);
  sqlite3* raw = open_raw(dir / "peer.sqlite3");
  sqlite3_exec(raw,
               "CREATE TABLE chunk (id INTEGER PRIMARY KEY, fileName TEXT NOT NULL, content TEXT, seq INTEGER, "
               "embedding BLOB); CREATE INDEX chunk_file ON chunk (fileName);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(raw, "INSERT INTO chunk (fileName, content, seq, embedding) VALUES (?1, ?2, ?3, ?4)", -1, &ins,
                     nullptr);
  for (int doc = 0; doc < kDocuments; ++doc) {
    docdb::Array rows;
    // One transaction per document: its 100 peer rows are committed together rather than one at a
    // time.
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    for (int c = 0; c < kChunksPerDocument; ++c) {
      // Seeds cannot collide, because c stays below 100 while documents are 1,000 apart: document
      // 3, chunk 7 uses 3007, and the highest seed is 99,099.
      const auto e = embedding(static_cast<uint32_t>(doc * 1000 + c));
      const std::string name = file_name(doc), text = content(c);
      sqlite3_bind_text(ins, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(ins, 3, c);
      sqlite3_bind_blob(ins, 4, e.data(), kDim * 4, SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) die("raw insert");
      // The statement must be reset before it can be bound and stepped for the next row.
      sqlite3_reset(ins);
      docdb::Array v;
      // Each float widens to double without loss, so the array holds exactly the numbers in the
      // peer's blob.
      for (float x : e) v.emplace_back(static_cast<double>(x));
      rows.push_back(docdb::Value(docdb::Object{{"fileName", docdb::Value(name)},
                                                {"content", docdb::Value(text)},
                                                {"seq", docdb::Value(c)},
                                                {"similarity", docdb::Value(0)},
                                                {"source", docdb::Value::null()},
                                                {"extensionId", docdb::Value::null()},
                                                {"hiddenFromDocumentList", docdb::Value::null()},
                                                {"embedding", docdb::Value(std::move(v))}}));
    }
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    auto r = db.query("INSERT INTO text_embedding_chunk $rows RETURN NONE", {{"rows", docdb::Value(std::move(rows))}});
    // Two levels are checked: the call as a whole, then the answer of its single statement.
    if (!r.ok() || !(*r)[0].ok()) die("chunk insert failed");
  }
  sqlite3_finalize(ins);
  sqlite3_close(raw);
  if (auto st = db.flush_indexes(); !st.ok()) die(st.error().message);
  // Written last, after the index flush, because main takes this file as proof of a complete load.
  std::ofstream(dir / "loaded") << "1\n";
}

constexpr const char* kHelp = R"(vector_store_bench: the document store's reads against their peers, as interleaved rounds, over
a main database (its whole schema) holding 10,000 chunks of 768 floats (100 documents of 100 chunks).

Cases (the peer in brackets):
  similarity_search   the chunks of 5 documents ranked against a query through the store's interface,
                      query embedding excluded [a C++ scan of the same 500 vectors (goal <= 3);
                      then raw SQLite, for information]
  document_chunks     the 100 chunks of one document, by seq [raw SQLite, prepared, same rows]

Environment:
  VECTOR_STORE_BENCH_DIR   folder for the data (made on the first run, kept and reused); default a
                           fresh temp folder, removed at the end

)";

}  // namespace

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, std::string(kHelp) + bench::kRoundsOptions);
  const auto opt = bench::parse_options(argc, argv);
  const char* dir_env = std::getenv("VECTOR_STORE_BENCH_DIR");
  const fs::path dir = dir_env ? fs::path(dir_env)
                               : fs::temp_directory_path() / ("vector-store-bench-" + std::to_string(std::random_device{}()));
  // Without the marker the folder counts as not loaded, even if an interrupted run left data in
  // it. It is then emptied, a folder given through the environment included, before the main
  // database is opened inside it.
  const bool fresh = !fs::exists(dir / "loaded");
  if (fresh) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  auto opened = app::open_main_database(dir / "main_db");
  if (!opened.ok()) die(opened.error().message);
  docdb::Database db = *opened;
  if (fresh) std::printf("loaded in %.1f s\n", bench::seconds_of([&] { load(dir, db); }));
  auto state = std::make_shared<app::DatabaseState>();
  **state->write() = db;
  // The store shares the state that was just given the open database. Nothing here puts a model
  // into the model folder; the query vector comes from FixedEmbedder.
  const app::VectorDB store{state, dir / "model"};
  sqlite3* raw = open_raw(dir / "peer.sqlite3");
  // Must come before the search statement is prepared, since SQLite resolves function names such
  // as cosine at that point.
  qel::bench::register_raw_cosine(raw);

  const int docs[] = {3, 14, 59, 26, 53};
  // This seed lies far above the highest chunk seed, 99,099, so the query is not generated from
  // the seed of a stored chunk.
  const auto q = embedding(90'000'000);
  const FixedEmbedder embedder(q);
  std::vector<std::string> names;
  // The vectors of the five documents lie end to end, so row r starts at r * 768. The 384,000
  // floats give 500 rows.
  std::vector<float> five;
  for (int d : docs) {
    names.push_back(file_name(d));
    for (int c = 0; c < kChunksPerDocument; ++c) {
      const auto e = embedding(static_cast<uint32_t>(d * 1000 + c));
      five.insert(five.end(), e.begin(), e.end());
    }
  }
  const size_t rows = five.size() / kDim;
  // Both search comparisons time this same call. The size check stops the run if the search
  // answers fewer or more than the 500 chunks of the named documents.
  auto search = [&] {
    auto r = vector_db::similarity_search(names, store, "q", std::nullopt, embedder);
    if (!r.ok() || r->size() != rows) die("similarity search failed");
  };
  std::vector<double> out(rows);
  bench::pair(
      opt, "similarity_search", 50, search,
      [&] {
        // The query's squared norm is the same for all rows, so it is computed once per scan.
        const float qn = bench::float_norm_sq(q.data(), kDim);
        for (size_t r = 0; r < rows; ++r) out[r] = bench::float_cosine_with(&five[r * kDim], q.data(), kDim, qn);
        // Reading a result gives the scan a visible use, so the optimizer cannot drop it. A cosine
        // never comes near 12345.
        if (out[0] == 12345) die("");
      },
      "C++ scan of the same rows", 3.0);

  sqlite3_stmt* sim = nullptr;
  sqlite3_prepare_v2(raw,
                     "SELECT fileName, content, seq, cosine(embedding, ?1) FROM chunk WHERE fileName IN (SELECT value "
                     "FROM json_each(?2))",
                     -1, &sim, nullptr);
  // The names travel as one JSON text, ["doc-3.pdf","doc-14.pdf",...], which json_each turns back
  // into rows, so a single bound parameter carries the whole list.
  nlohmann::json name_list = names;
  const std::string name_text = name_list.dump();
  bench::pair(opt, "similarity_search", 50, search, [&] {
    // SQLITE_STATIC makes SQLite keep the pointers without copying; q and name_text stay alive and
    // unchanged until the statement is finalized.
    sqlite3_bind_blob(sim, 1, q.data(), kDim * 4, SQLITE_STATIC);
    sqlite3_bind_text(sim, 2, name_text.c_str(), -1, SQLITE_STATIC);
    std::vector<std::tuple<std::string, std::string, int64_t, float>> got;
    // Column pointers last only until the next step, so each row's text is copied into strings
    // here.
    while (sqlite3_step(sim) == SQLITE_ROW)
      got.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(sim, 0)),
                       reinterpret_cast<const char*>(sqlite3_column_text(sim, 1)), sqlite3_column_int64(sim, 2),
                       static_cast<float>(sqlite3_column_double(sim, 3)));
    sqlite3_reset(sim);
    if (got.size() != rows) die("raw search failed");
  }, "raw SQLite");
  sqlite3_finalize(sim);

  sqlite3_stmt* chunks = nullptr;
  sqlite3_prepare_v2(raw, "SELECT content, seq, embedding FROM chunk WHERE fileName = ?1 ORDER BY seq", -1, &chunks,
                     nullptr);
  const std::string one = file_name(42);
  bench::pair(
      opt, "document_chunks", 50,
      [&] {
        auto r = vector_db::document_chunks(store, one);
        if (!r.ok() || r->size() != kChunksPerDocument) die("document chunks failed");
      },
      [&] {
        sqlite3_bind_text(chunks, 1, one.c_str(), -1, SQLITE_STATIC);
        std::vector<std::tuple<std::string, int64_t, std::vector<float>>> got;
        while (sqlite3_step(chunks) == SQLITE_ROW) {
          // The blob belongs to SQLite and is valid only for the current row, hence the copy into
          // a vector; 3,072 bytes divided by 4 gives 768 floats.
          const auto* p = static_cast<const float*>(sqlite3_column_blob(chunks, 2));
          got.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(chunks, 0)), sqlite3_column_int64(chunks, 1),
                           std::vector<float>(p, p + sqlite3_column_bytes(chunks, 2) / 4));
        }
        sqlite3_reset(chunks);
        if (got.size() != kChunksPerDocument) die("raw chunks failed");
      },
      "raw SQLite");
  sqlite3_finalize(chunks);

  // Both statements are finalized by now; sqlite3_close refuses to close a connection that still
  // has prepared statements.
  sqlite3_close(raw);
  **state->write() = std::nullopt;
  db = docdb::Database();
  if (!dir_env) fs::remove_all(dir);
  return 0;
}
