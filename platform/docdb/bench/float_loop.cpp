// The peer of the cosine kernel: the plain float loop as an optimising compiler vectorises it
// (built with -O3 and the reassociation that float reductions need), with the query's norm known.
#include "platform/docdb/bench/float_loop.h"

#include <cmath>

namespace qel::bench {

float float_norm_sq(const float* v, size_t n) {
  float s = 0;
  for (size_t i = 0; i < n; ++i) s += v[i] * v[i];
  return s;
}

double float_cosine_with(const float* a, const float* b, size_t n, float b_norm_sq) {
  float dot = 0, na = 0;
  for (size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
  }
  if (na == 0 || b_norm_sq == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(b_norm_sq));
}

}  // namespace qel::bench
