#include "platform/docdb/vector_math.h"

#include <cmath>
#include <cstring>

namespace qel::docdb::vmath {
namespace {

inline float at(const unsigned char* p, size_t i) {
  float f;
  std::memcpy(&f, p + i * sizeof(float), sizeof(float));
  return f;
}

inline double fold(const double (&lanes)[kLanes]) {
  double s = 0;
  for (double x : lanes) s += x;
  return s;
}

}  // namespace

// Built twice: for processors with AVX2 (four doubles an instruction) and for any x86-64, chosen
// when the program loads. Both add the same products in the same lanes and order: one answer.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QEL_VMATH_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QEL_VMATH_CLONES
#endif

QEL_VMATH_CLONES double norm_sq(const void* v, size_t n) {
  const auto* p = static_cast<const unsigned char*>(v);
  double acc[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (size_t l = 0; l < kLanes; ++l) {
      const double x = at(p, i + l);
      acc[l] += x * x;
    }
  for (size_t l = 0; i < n; ++i, ++l) {
    const double x = at(p, i);
    acc[l] += x * x;
  }
  return fold(acc);
}

QEL_VMATH_CLONES double cosine_with(const void* a, const void* b, size_t n, double b_norm_sq) {
  const auto* pa = static_cast<const unsigned char*>(a);
  const auto* pb = static_cast<const unsigned char*>(b);
  double dot[kLanes] = {}, na[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (size_t l = 0; l < kLanes; ++l) {
      const double x = at(pa, i + l), y = at(pb, i + l);
      dot[l] += x * y;
      na[l] += x * x;
    }
  for (size_t l = 0; i < n; ++i, ++l) {
    const double x = at(pa, i), y = at(pb, i);
    dot[l] += x * y;
    na[l] += x * x;
  }
  const double a_norm_sq = fold(na);
  if (a_norm_sq == 0 || b_norm_sq == 0) return 0;
  return fold(dot) / (std::sqrt(a_norm_sq) * std::sqrt(b_norm_sq));
}

}  // namespace qel::docdb::vmath
