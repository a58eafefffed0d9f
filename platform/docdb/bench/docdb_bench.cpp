// Document database benchmark: 10,000 thread-like documents and 100,000 chunk rows with 768-float
// embeddings, then a record read by id, a filtered and ordered thread list, the cosine query over
// all chunks of 5 documents, and the same cosine scan in plain C++ over an in-memory float array
// (the limit). Prints the ratios at the end.
//
// Environment: DOCDB_BENCH_DIR (folder to use, default a fresh temp folder),
// DOCDB_BENCH_HNSW=1 (also keep the schema's HNSW index while inserting; much slower to load).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "platform/docdb/database.h"

using namespace qel::docdb;

namespace {

constexpr int kThreads = 10000, kWorkspaces = 100, kDocuments = 1000, kChunksPerDocument = 100, kDim = 768;

Database g_db;
std::vector<float> g_query(kDim);
std::vector<float> g_five;  // the embeddings of the 5 documents' chunks, row after row
Value g_query_value;
Array g_five_names;

Value floats(const std::vector<float>& v) {
  Array a;
  a.reserve(v.size());
  for (float f : v) a.push_back(Value(static_cast<double>(f)));
  return Value(std::move(a));
}

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void check(const qel::Result<Responses>& r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().message);
  for (const auto& one : *r)
    if (!one.ok()) die(std::string(what) + ": " + one.error().message);
}

void load(const std::filesystem::path& folder, bool hnsw) {
  auto db = Database::open(folder);
  if (!db.ok()) die(db.error().message);
  g_db = std::move(db).value();
  g_db.use("qel_tarvel_local", "default");
  std::string schema = "DEFINE FIELD embedding ON TABLE text_embedding_chunk TYPE array<float>;";
  if (hnsw)
    schema += "DEFINE INDEX idx_text_embedding_chunk ON text_embedding_chunk FIELDS embedding HNSW DIMENSION 768 "
              "DIST COSINE TYPE F32 EFC 150 M 8;";
  schema += "DEFINE TABLE thread SCHEMALESS; DEFINE INDEX created_at ON TABLE thread FIELDS timestamp_created;";
  check(g_db.query(schema), "schema");

  std::mt19937 rng(42);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  const auto t0 = std::chrono::steady_clock::now();
  for (int batch = 0; batch < kThreads / 1000; ++batch) {
    Array rows;
    for (int i = batch * 1000; i < (batch + 1) * 1000; ++i) {
      rows.push_back(Value(Object{{"id", Value("t" + std::to_string(i))},
                                  {"title", Value("Thread number " + std::to_string(i))},
                                  {"timestampCreated", Value(1700000000000 + i)},
                                  {"timestampUpdated", Value(1700000000000 + i)},
                                  {"workspaceId", Value(RecordId{"workspace", "w" + std::to_string(i % kWorkspaces)})},
                                  {"groupIds", Value(Array{Value(RecordId{"group", "g" + std::to_string(i % 7)})})},
                                  {"messages", Value(std::string(400, 'm'))}}));
    }
    check(g_db.query("INSERT INTO thread $rows", {{"rows", Value(std::move(rows))}}), "threads");
  }
  const auto t1 = std::chrono::steady_clock::now();
  for (int doc = 0; doc < kDocuments; ++doc) {
    Array rows;
    for (int c = 0; c < kChunksPerDocument; ++c) {
      std::vector<float> e(kDim);
      for (auto& x : e) x = uni(rng);
      if (doc < 5) g_five.insert(g_five.end(), e.begin(), e.end());
      rows.push_back(Value(Object{{"fileName", Value("doc-" + std::to_string(doc) + ".pdf")},
                                  {"content", Value(std::string(300, 'c'))},
                                  {"seq", Value(c)},
                                  {"embedding", floats(e)}}));
    }
    check(g_db.query("INSERT INTO text_embedding_chunk $rows", {{"rows", Value(std::move(rows))}}), "chunks");
  }
  const auto t2 = std::chrono::steady_clock::now();
  std::printf("loaded %d threads in %.1f s, %d chunks in %.1f s\n", kThreads,
              std::chrono::duration<double>(t1 - t0).count(), kDocuments * kChunksPerDocument,
              std::chrono::duration<double>(t2 - t1).count());
  for (auto& x : g_query) x = uni(rng);
  g_query_value = floats(g_query);
  for (int d = 0; d < 5; ++d) g_five_names.push_back(Value("doc-" + std::to_string(d * 7 % 5) + ".pdf"));
}

void BM_ReadById(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    auto r = g_db.select(RecordId{"thread", "t" + std::to_string((i++ * 7919) % kThreads)});
    if (!r.ok() || r->is_none()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_FilteredOrderedList(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    auto r = g_db.query(
        "SELECT id, title, timestampCreated, timestampUpdated, parentThreadId, extensionContext FROM thread WHERE "
        "workspaceId = $workspace_id ORDER BY timestampCreated DESC",
        {{"workspace_id", Value(RecordId{"workspace", "w" + std::to_string(i++ % kWorkspaces)})}});
    if (!r.ok() || !(*r)[0].ok() || (*r)[0]->as_array().size() != kThreads / kWorkspaces) state.SkipWithError("list failed");
  }
}

void cosine_query(benchmark::State& state) {
  for (auto _ : state) {
    auto r = g_db.query(
        "SELECT fileName, content, seq, vector::similarity::cosine(embedding, $embedding) AS similarity FROM "
        "text_embedding_chunk WHERE fileName IN $allowed_documents;",
        {{"embedding", g_query_value}, {"allowed_documents", Value(g_five_names)}});
    if (!r.ok() || !(*r)[0].ok() || (*r)[0]->as_array().size() != 5 * kChunksPerDocument)
      state.SkipWithError("cosine query failed");
  }
}

void BM_CosineQueryFiveDocuments(benchmark::State& state) { cosine_query(state); }

void BM_CosineQueryFiveDocumentsIndexed(benchmark::State& state) { cosine_query(state); }

void BM_CosineInMemoryLimit(benchmark::State& state) {
  const size_t rows = g_five.size() / kDim;
  std::vector<double> out(rows);
  for (auto _ : state) {
    for (size_t r = 0; r < rows; ++r) {
      const float* v = &g_five[r * kDim];
      double dot = 0, na = 0, nb = 0;
      for (int k = 0; k < kDim; ++k) {
        dot += static_cast<double>(v[k]) * g_query[static_cast<size_t>(k)];
        na += static_cast<double>(v[k]) * v[k];
        nb += static_cast<double>(g_query[static_cast<size_t>(k)]) * g_query[static_cast<size_t>(k)];
      }
      out[r] = dot / (std::sqrt(na) * std::sqrt(nb));
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) seconds[r.benchmark_name()] = r.GetAdjustedRealTime() * 1e-9;  // default unit: ns
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* dir_env = std::getenv("DOCDB_BENCH_DIR");
  const std::filesystem::path dir =
      dir_env ? std::filesystem::path(dir_env)
              : std::filesystem::temp_directory_path() / ("docdb-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::remove_all(dir);
  const char* hnsw = std::getenv("DOCDB_BENCH_HNSW");
  load(dir, hnsw && std::string(hnsw) == "1");

  benchmark::RegisterBenchmark("read_by_id", BM_ReadById);
  benchmark::RegisterBenchmark("filtered_ordered_list", BM_FilteredOrderedList);
  benchmark::RegisterBenchmark("cosine_5_documents", BM_CosineQueryFiveDocuments);
  benchmark::RegisterBenchmark("cosine_in_memory_limit", BM_CosineInMemoryLimit);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  // The same cosine query once fileName has an ordinary index.
  check(g_db.query("DEFINE INDEX by_file ON TABLE text_embedding_chunk FIELDS fileName"), "index");
  benchmark::ClearRegisteredBenchmarks();
  benchmark::RegisterBenchmark("cosine_5_documents_indexed", BM_CosineQueryFiveDocumentsIndexed);
  benchmark::RunSpecifiedBenchmarks(&collector);

  auto& s = collector.seconds;
  const double limit = s["cosine_in_memory_limit"];
  std::printf("\nread by id:                 %10.1f us\n", s["read_by_id"] * 1e6);
  std::printf("filtered, ordered list:     %10.1f us (%d rows of %d)\n", s["filtered_ordered_list"] * 1e6,
              kThreads / kWorkspaces, kThreads);
  std::printf("cosine, 5 documents:        %10.1f us (%d rows of %d)\n", s["cosine_5_documents"] * 1e6,
              5 * kChunksPerDocument, kDocuments * kChunksPerDocument);
  std::printf("  same with index on fileName: %7.1f us\n", s["cosine_5_documents_indexed"] * 1e6);
  std::printf("in-memory C++ cosine scan:  %10.1f us\n", limit * 1e6);
  if (limit > 0) {
    std::printf("ratio cosine query / in-memory limit:            %8.1f\n", s["cosine_5_documents"] / limit);
    std::printf("ratio cosine query (indexed) / in-memory limit:  %8.1f\n", s["cosine_5_documents_indexed"] / limit);
    std::printf("ratio read by id / in-memory limit:              %8.2f\n", s["read_by_id"] / limit);
    std::printf("ratio filtered list / in-memory limit:           %8.1f\n", s["filtered_ordered_list"] / limit);
  }
  g_db = Database();
  if (!dir_env) std::filesystem::remove_all(dir);
  return 0;
}
