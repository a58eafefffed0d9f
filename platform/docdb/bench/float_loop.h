#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace qel::bench {

// A raw SQLite connection with the settings of the document database's connections.
sqlite3* open_raw_sqlite(const std::filesystem::path& file);
// Registers cosine(blob, blob): the float loop over two packed float32 vectors.
void register_raw_cosine(sqlite3* db);

// A vector of `dim` floats uniform in [-1, 1), the same for the same seed (the benchmarks' data).
std::vector<float> random_vector(uint32_t seed, size_t dim);

float float_norm_sq(const float* v, size_t n);
double float_cosine_with(const float* a, const float* b, size_t n, float b_norm_sq);
// The same with both norms known: the dot product alone.
double float_cosine_normed(const float* a, float a_norm_sq, const float* b, size_t n, float b_norm_sq);

// The same loops built with -march=native (float_loop_native.cpp).
namespace native {
float float_norm_sq(const float* v, size_t n);
double float_cosine_with(const float* a, const float* b, size_t n, float b_norm_sq);
double float_cosine_normed(const float* a, float a_norm_sq, const float* b, size_t n, float b_norm_sq);
}  // namespace native

// What the native build of the peers was compiled for, as the benchmarks print it: the -march
// target and the vector extensions it enabled (e.g. "-O3 -march=native: AVX2 FMA").
const char* native_peer_flags();

}  // namespace qel::bench
