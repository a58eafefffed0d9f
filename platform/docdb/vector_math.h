// The cosine kernel of the document database: `vector::similarity::cosine` evaluated in C++, the
// SQL function over packed float32 columns, and the exact nearest-neighbour scan all use it, so
// each path gives the very same similarity for the same two vectors.
//
// Vectors are read in place from any address (packed columns come straight from SQLite's pages,
// which give no alignment): nothing is copied per row. Sums are kept in double precision in
// kLanes independent partial sums, which the compiler turns into vector instructions, and added up
// in a fixed order at the end, so a result never depends on where or how often it is computed.
#pragma once

#include <cstddef>

namespace qel::docdb::vmath {

inline constexpr size_t kLanes = 8;

// Sum of squares of the n floats at `v` (any alignment).
double norm_sq(const void* v, size_t n);

// Cosine similarity of the n floats at `a` with those at `b`, given norm_sq(b, n) computed once
// (the constant side of a scan); 0 when either vector has no length.
double cosine_with(const void* a, const void* b, size_t n, double b_norm_sq);

// cosine_with of each of `count` vectors of n floats (rows[r], any alignment) with `b`, into out[r]:
// the very same values, computed several rows at a time (a scan's rows against one query).
void cosine_many(const void* const* rows, size_t count, const void* b, size_t n, double b_norm_sq, double* out);

// cosine_many given norm_sq(rows[r], n) of each row in rows_norm_sq[r] (kept with the rows): the
// very same values (a row's sum of squares is the one cosine_with adds up), with only the dot
// products left to compute.
void cosine_many_normed(const void* const* rows, const double* rows_norm_sq, size_t count, const void* b, size_t n,
                        double b_norm_sq, double* out);

// Cosine similarity of two vectors of n floats.
inline double cosine(const void* a, const void* b, size_t n) { return cosine_with(a, b, n, norm_sq(b, n)); }

}  // namespace qel::docdb::vmath
