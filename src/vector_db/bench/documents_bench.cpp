// Documents benchmark, each figure against a peer on the same inputs made here:
// - tokenizer: the model's tokenizer over 400 chunks of about 400 characters (under the 512-token
//   cut) against @huggingface/tokenizers (node) on the same tokenizer.json: MB/s;
// - embedding: the same chunks embedded for storage one at a time (tokenize, network, pooling)
//   against onnxruntime-node with the JavaScript tokenizer on the same network: chunks per second,
//   both with ONNX Runtime's default thread settings;
// - search: similarity_search for the 10 most similar of 10,000 stored 768-wide chunks (10
//   documents, the query vector given directly) against numpy's brute-force cosine over the same
//   vectors already in memory: latency per query;
// - splitter: split_markdown over about 4 MB of generated Markdown at 1,000 characters: MB/s (no
//   peer).
// The network is the tiny test model (testing/embedding_model.h: the real model's shape, inputs
// and quantised operators, but a small vocabulary and one layer), since the real model cannot be
// downloaded where this runs: the embedding ratio compares the runtimes' overhead around a small
// network, not the real model's cost. The peers come from scripts/install-deps.sh.
// Prints "this / peer = ratio" lines at the end; for throughput a ratio above 1 means faster
// here, for latency below 1. DOCUMENTS_BENCH_DIR names the work folder (default a fresh temp one).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/bench_help.h"
#include "src/db/database_state.h"
#include "src/db/main_database.h"
#include "src/vector_db/document_store.h"
#include "src/vector_db/text_embedding/embedding_model.h"
#include "src/vector_db/text_embedding/tokenizer.h"
#include "src/vector_db/text_splitter.h"
#include "src/vector_db/vector_store.h"
#include "testing/embedding_model.h"

namespace fs = std::filesystem;
using namespace qel;
namespace text_embedding = qel::vector_db::text_embedding;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kChunks = 400, kChunkChars = 400, kSplitChars = 1000, kRounds = 3;
constexpr size_t kStored = 10000, kDocuments = 10, kDim = 768, kLimit = 10, kQueries = 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "documents_bench: %s\n", what.c_str());
  std::exit(1);
}
template <typename T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().message);
  return std::move(r).value();
}
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
// Runs a peer command and answers the JSON it prints.
nlohmann::json run_peer(const std::string& command, const fs::path& work) {
  const fs::path out = work / "peer-out.json";
  if (std::system((command + " > " + quoted(out)).c_str()) != 0) die("the peer failed: " + command);
  std::ifstream in(out);
  std::stringstream s;
  s << in.rdbuf();
  return nlohmann::json::parse(s.str());
}

// Prose of words drawn from a list with accents, CJK, digits and punctuation, cut near `chars`.
std::string prose(std::mt19937& rng, size_t chars) {
  static const std::vector<std::string> words = {
      "the",     "river",  "Danube",  "flows",      "through", "Vienna", "and", "Budapest", "café",   "naïve",
      "résumé",  "東京",   "駅",      "Straße",     "über",    "2026",   "42",  "ingestion", "vector", "embedding",
      "chunk",   "search", "document", "model",     "quantised", "tokenizer", "of", "a",     "to",     "in"};
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1), mark(0, 11);
  std::string out;
  while (out.size() < chars) {
    out += words[pick(rng)];
    const size_t m = mark(rng);
    out += m == 0 ? ". " : m == 1 ? ", " : " ";
  }
  return out;
}

// Markdown with headings, paragraphs, lists and tables.
std::string markdown_corpus(std::mt19937& rng, size_t bytes) {
  std::string out;
  for (int section = 1; out.size() < bytes; ++section) {
    out += "# Section " + std::to_string(section) + "\n\n" + prose(rng, 600) + "\n\n";
    out += "## Details\n\n" + prose(rng, 1500) + "\n\n";
    for (int i = 0; i < 5; ++i) out += "- " + prose(rng, 80) + "\n";
    out += "\n| name | value |\n|---|---|\n";
    for (int i = 0; i < 8; ++i) out += "| " + prose(rng, 20) + " | " + std::to_string(i * section) + " |\n";
    out += "\n" + prose(rng, 3000) + "\n\n";
  }
  return out;
}

std::vector<float> unit_vector(std::mt19937& rng) {
  std::normal_distribution<float> g;
  std::vector<float> v(kDim);
  for (float& x : v) x = g(rng);
  text_embedding::l2_normalize(v);
  return v;
}

class GivenQuery final : public vector_db::TextEmbedder {
 public:
  explicit GivenQuery(std::vector<float> v) : v_(std::move(v)) {}
  Result<std::vector<float>> embed_query(const app::VectorDB&, const std::string&) const override { return v_; }

 private:
  std::vector<float> v_;
};

void write_floats(const fs::path& p, const std::vector<float>& v) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

void ratio_line(const char* what, double ours, double peer, const char* unit) {
  std::printf("%-34s this %10.2f %-9s / peer %10.2f %-9s = %.2f\n", what, ours, unit, peer, unit, ours / peer);
}

}  // namespace

constexpr const char* kHelp = R"(documents_bench: the documents subsystem against peers on inputs made here.

Cases (the peer in brackets):
  tokenizer   the model's tokenizer over 400 chunks of about 400 characters, MB/s
              [@huggingface/tokenizers (node) on the same tokenizer.json]
  embedding   the same chunks embedded for storage one at a time, chunks per second
              [onnxruntime-node with the JavaScript tokenizer on the same network]
  search      similarity_search for the 10 most similar of 10,000 stored 768-wide chunks, latency
              [numpy's brute-force cosine over the same vectors in memory]
  splitter    split_markdown over about 4 MB of Markdown at 1,000 characters, MB/s (no peer)
The network is the tiny test model (testing/embedding_model.h); the peers come from
scripts/install-deps.sh.

Environment:
  DOCUMENTS_BENCH_DIR   work folder (default a fresh temp folder)

Options: --help (this text); no others.
)";

int main(int argc, char** argv) {
  qel::bench::answer_help(argc, argv, kHelp);
  benchmark::Initialize(&argc, argv);
  fs::path work = fs::temp_directory_path() / ("documents-bench-" + std::to_string(getpid()));
  if (const char* dir = std::getenv("DOCUMENTS_BENCH_DIR")) work = dir;
  fs::create_directories(work);
  const fs::path model_folder = work / "model", snapshot = text_embedding::model_snapshot_dir(model_folder);
  if (auto s = qel::testing::write_tiny_embedding_model(snapshot); !s.ok()) die(s.error().message);
  if (auto s = text_embedding::write_model_ref(model_folder); !s.ok()) die(s.error().message);
  const fs::path modules = must(qel::testing::embedding_oracles(), "peers");
  const std::string node = "node ", script_dir = QEL_DOCUMENTS_BENCH_DIR;

  std::mt19937 rng(27);
  std::vector<std::string> chunks;
  size_t chunk_bytes = 0;
  for (size_t i = 0; i < kChunks; ++i) {
    chunks.push_back(prose(rng, kChunkChars));
    chunk_bytes += chunks.back().size();
  }
  const fs::path texts = work / "texts.json", storage_texts = work / "storage-texts.json";
  std::ofstream(texts) << nlohmann::json(chunks).dump();
  {
    std::vector<std::string> prefixed;
    for (const auto& c : chunks) prefixed.push_back(std::string(text_embedding::kStoragePrefix) + c);
    std::ofstream(storage_texts) << nlohmann::json(prefixed).dump();
  }

  // Tokenizer.
  auto tokenizer = must(text_embedding::Tokenizer::from_file((snapshot / "tokenizer.json").string(), 512), "tokenizer");
  double ours_tok = 1e9;
  size_t our_tokens = 0;
  for (size_t r = 0; r <= kRounds; ++r) {
    const auto t0 = Clock::now();
    our_tokens = 0;
    for (const auto& c : chunks) {
      auto e = tokenizer.encode(c);
      our_tokens += e.ids.size();
      benchmark::DoNotOptimize(e);
    }
    if (r > 0) ours_tok = std::min(ours_tok, seconds_since(t0));
  }
  const auto peer_tok = run_peer(node + quoted(fs::path(script_dir) / "tokenizer_peer.mjs") + " " + quoted(modules) +
                                     " " + quoted(snapshot) + " " + quoted(texts) + " " + std::to_string(kRounds),
                                 work);
  if (peer_tok["tokens"].get<size_t>() != our_tokens)
    std::fprintf(stderr, "warning: token counts differ: %zu here, %zu by the peer\n", our_tokens,
                 peer_tok["tokens"].get<size_t>());

  // Embedding, one chunk at a time as ingestion does.
  auto model = must(text_embedding::EmbeddingModel::load(model_folder), "model");
  double ours_embed = 1e9;
  for (size_t r = 0; r <= kRounds; ++r) {
    const auto t0 = Clock::now();
    for (const auto& c : chunks) benchmark::DoNotOptimize(must(text_embedding::embed_for_storage(*model, c), "embed"));
    if (r > 0) ours_embed = std::min(ours_embed, seconds_since(t0));
  }
  const auto peer_embed =
      run_peer(node + quoted(fs::path(script_dir) / "embedding_peer.mjs") + " " + quoted(modules) + " " +
                   quoted(snapshot) + " " + quoted(storage_texts) + " " + std::to_string(kRounds),
               work);

  // Similarity search over 10,000 stored chunks.
  const fs::path db_folder = work / "main_db";
  fs::remove_all(db_folder);
  auto state = std::make_shared<app::DatabaseState>();
  **state->write() = must(app::open_main_database(db_folder), "main database");
  const app::VectorDB store{state, model_folder};
  std::vector<float> all;
  all.reserve(kStored * kDim);
  std::vector<std::string> names;
  const auto load0 = Clock::now();
  for (size_t d = 0; d < kDocuments; ++d) {
    names.push_back("document-" + std::to_string(d) + ".md");
    std::vector<db::vector_db::TextEmbeddingChunk> rows;
    for (uint32_t seq = 0; seq < kStored / kDocuments; ++seq) {
      db::vector_db::TextEmbeddingChunk row;
      row.file_name = names.back();
      row.seq = seq;
      row.content = "chunk " + std::to_string(seq) + " of " + names.back();
      row.embedding = unit_vector(rng);
      all.insert(all.end(), row.embedding.begin(), row.embedding.end());
      rows.push_back(std::move(row));
    }
    if (auto s = vector_db::replace_document_rows(store, names.back(), std::move(rows)); !s.ok())
      die("storing rows: " + s.error().message);
  }
  std::fprintf(stderr, "stored %zu chunks in %.1f s\n", kStored, seconds_since(load0));
  const std::vector<float> query = unit_vector(rng);
  const GivenQuery embedder(query);
  std::vector<double> search_times;
  std::vector<db::vector_db::TextEmbeddingChunk> found;
  for (size_t q = 0; q <= kQueries; ++q) {
    const auto t0 = Clock::now();
    found = must(vector_db::similarity_search(names, store, "query", kLimit, embedder), "search");
    if (q > 0) search_times.push_back(seconds_since(t0));
  }
  std::sort(search_times.begin(), search_times.end());
  const double ours_search = search_times[search_times.size() / 2];
  write_floats(work / "embeddings.f32", all);
  write_floats(work / "query.f32", query);
  const auto peer_search =
      run_peer("/usr/bin/python3 " + quoted(fs::path(script_dir) / "cosine_peer.py") + " " +
                   quoted(work / "embeddings.f32") + " " + quoted(work / "query.f32") + " " + std::to_string(kDim) +
                   " " + std::to_string(kLimit) + " " + std::to_string(kQueries),
               work);
  // Both must find the same chunks.
  const auto top = peer_search["top"].get<std::vector<size_t>>();
  for (size_t i = 0; i < std::min(top.size(), found.size()); ++i) {
    const size_t expected_doc = top[i] / (kStored / kDocuments), expected_seq = top[i] % (kStored / kDocuments);
    if (found[i].file_name != names[expected_doc] || found[i].seq != expected_seq)
      std::fprintf(stderr, "warning: hit %zu differs: %s#%u here, %s#%zu by numpy\n", i, found[i].file_name.c_str(),
                   found[i].seq, names[expected_doc].c_str(), expected_seq);
  }

  // Splitter.
  const std::string corpus = markdown_corpus(rng, 4 << 20);
  double ours_split = 1e9;
  for (size_t r = 0; r <= kRounds; ++r) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(vector_db::split_markdown(corpus, kSplitChars));
    if (r > 0) ours_split = std::min(ours_split, seconds_since(t0));
  }

  std::printf("tokens per pass: %zu over %zu chunks (%.2f MB)\n", our_tokens, kChunks, chunk_bytes / 1e6);
  ratio_line("tokenizer (@huggingface/tokenizers)", chunk_bytes / ours_tok / 1e6,
             chunk_bytes / peer_tok["seconds"].get<double>() / 1e6, "MB/s");
  ratio_line("embedding (onnxruntime-node)", kChunks / ours_embed, kChunks / peer_embed["seconds"].get<double>(),
             "chunks/s");
  ratio_line("search 10,000 x 768 (numpy)", ours_search * 1e3, peer_search["seconds"].get<double>() * 1e3, "ms");
  std::printf("%-34s this %10.2f MB/s (%zu chunks of at most %zu characters)\n", "splitter", corpus.size() / ours_split / 1e6,
              vector_db::split_markdown(corpus, kSplitChars).size(), kSplitChars);
  if (!std::getenv("DOCUMENTS_BENCH_DIR")) fs::remove_all(work);
  return 0;
}
