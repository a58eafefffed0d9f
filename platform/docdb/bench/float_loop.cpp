// The peer of the cosine kernel: the plain float loop as an optimising compiler vectorises it
// (built with -O3 and the reassociation that float reductions need), with the query's norm known.
#include "platform/docdb/bench/float_loop.h"

#include <cmath>
#include <cstddef>
#include <random>

namespace qel::bench {

std::vector<float> random_vector(uint32_t seed, size_t dim) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  std::vector<float> e(dim);
  for (auto& x : e) x = uni(rng);
  return e;
}

#include "platform/docdb/bench/float_loop_kernels.inc"

namespace {

void raw_cosine(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const int n = sqlite3_value_bytes(argv[0]);
  if (n != sqlite3_value_bytes(argv[1]) || n == 0) return sqlite3_result_null(ctx);
  const auto* a = static_cast<const float*>(sqlite3_value_blob(argv[0]));
  const auto* b = static_cast<const float*>(sqlite3_value_blob(argv[1]));
  const size_t dim = static_cast<size_t>(n) / 4;
  sqlite3_result_double(ctx, float_cosine_with(a, b, dim, float_norm_sq(b, dim)));
}

}  // namespace

sqlite3* open_raw_sqlite(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return nullptr;
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA mmap_size=2147483648;", nullptr, nullptr,
               nullptr);
  return db;
}

void register_raw_cosine(sqlite3* db) {
  sqlite3_create_function_v2(db, "cosine", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, raw_cosine, nullptr, nullptr,
                             nullptr);
}

}  // namespace qel::bench
