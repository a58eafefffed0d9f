#include "platform/docdb/vector_math.h"

#include <cmath>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The end of a row whose norm_sq is known: the elements past the last whole group of kLanes added
// into the dot lanes, then the lanes folded as cosine_with folds them.
inline double finish_normed(double (&dot)[kLanes], const unsigned char* pa, const unsigned char* pb, size_t from,
                            size_t n, double a_norm_sq, double b_norm_sq) {
  for (size_t i = from, l = 0; i < n; ++i, ++l) {
    const double x = at(pa, i), y = at(pb, i);
    dot[l] += x * y;
  }
  if (a_norm_sq == 0 || b_norm_sq == 0) return 0;
  return fold(dot) / (std::sqrt(a_norm_sq) * std::sqrt(b_norm_sq));
}

// Each row's end: the row's own squares past the last whole group added into its lanes, then as
// finish_normed.
inline double finish(double (&dot)[kLanes], double (&na)[kLanes], const unsigned char* pa, const unsigned char* pb,
                     size_t from, size_t n, double b_norm_sq) {
  for (size_t i = from, l = 0; i < n; ++i) {
    const double x = at(pa, i);
    na[l++] += x * x;
  }
  return finish_normed(dot, pa, pb, from, n, fold(na), b_norm_sq);
}

}  // namespace

// Built twice: for processors with AVX2 (four doubles an instruction) and for any x86-64, chosen
// when the program loads. Both add the same products in the same lanes and order: one answer.
// (Not under ThreadSanitizer, whose instrumented choosing code would run before it is set up.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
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

namespace {

// cosine_with for any x86-64 (and for processors without AVX2 and FMA).
QEL_VMATH_CLONES double cosine_with_portable(const void* a, const void* b, size_t n, double b_norm_sq) {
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
  return finish(dot, na, pa, pb, i, n, b_norm_sq);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QEL_VMATH_ROW 1
// cosine_with with AVX2 and FMA: lanes 0-3 and 4-7 of both sums in four registers, the same
// products added in the same lanes and order (a float times a float is exact in double precision,
// so a fused multiply-add rounds as the multiply then add does).
__attribute__((target("avx2,fma"))) double cosine_with_avx2(const void* a, const void* b, size_t n, double b_norm_sq) {
  const auto* pa = static_cast<const unsigned char*>(a);
  const auto* pb = static_cast<const unsigned char*>(b);
  __m256d dot_lo = _mm256_setzero_pd(), dot_hi = _mm256_setzero_pd();
  __m256d na_lo = _mm256_setzero_pd(), na_hi = _mm256_setzero_pd();
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const float* fa = reinterpret_cast<const float*>(pa + i * sizeof(float));
    const float* fb = reinterpret_cast<const float*>(pb + i * sizeof(float));
    const __m256d x_lo = _mm256_cvtps_pd(_mm_loadu_ps(fa)), x_hi = _mm256_cvtps_pd(_mm_loadu_ps(fa + 4));
    const __m256d y_lo = _mm256_cvtps_pd(_mm_loadu_ps(fb)), y_hi = _mm256_cvtps_pd(_mm_loadu_ps(fb + 4));
    dot_lo = _mm256_fmadd_pd(x_lo, y_lo, dot_lo);
    dot_hi = _mm256_fmadd_pd(x_hi, y_hi, dot_hi);
    na_lo = _mm256_fmadd_pd(x_lo, x_lo, na_lo);
    na_hi = _mm256_fmadd_pd(x_hi, x_hi, na_hi);
  }
  double d[kLanes], s[kLanes];
  _mm256_storeu_pd(d, dot_lo);
  _mm256_storeu_pd(d + 4, dot_hi);
  _mm256_storeu_pd(s, na_lo);
  _mm256_storeu_pd(s + 4, na_hi);
  return finish(d, s, pa, pb, i, n, b_norm_sq);
}

// Eight floats at `p` widened to doubles: the zero-masked conversion with every lane taken (the
// plain intrinsic starts from a vector left undefined, which the compiler reports as read
// uninitialised; both are the same instruction).
__attribute__((target("avx512f"))) inline __m512d widen8(const unsigned char* p) {
  return _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(reinterpret_cast<const float*>(p)));
}

// cosine_with with AVX-512: the eight lanes of each sum in one register. A row alone is two chains
// of additions, each step waiting for the one before, so the products are made apart from them (a
// float times a float is exact in double precision) and each step is an addition alone, which takes
// fewer cycles than a fused multiply-add and rounds the same. The explicitly rounded forms (every
// lane taken, as widen8) keep the compiler from fusing them again.
__attribute__((target("avx512f"))) double cosine_with_avx512(const void* a, const void* b, size_t n,
                                                             double b_norm_sq) {
  constexpr int kAsIs = _MM_FROUND_CUR_DIRECTION;
  const auto* pa = static_cast<const unsigned char*>(a);
  const auto* pb = static_cast<const unsigned char*>(b);
  __m512d dot = _mm512_setzero_pd(), na = _mm512_setzero_pd();
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m512d x = widen8(pa + i * sizeof(float)), y = widen8(pb + i * sizeof(float));
    dot = _mm512_maskz_add_round_pd(0xFF, dot, _mm512_maskz_mul_round_pd(0xFF, x, y, kAsIs), kAsIs);
    na = _mm512_maskz_add_round_pd(0xFF, na, _mm512_maskz_mul_round_pd(0xFF, x, x, kAsIs), kAsIs);
  }
  double d[kLanes], s[kLanes];
  _mm512_storeu_pd(d, dot);
  _mm512_storeu_pd(s, na);
  return finish(d, s, pa, pb, i, n, b_norm_sq);
}
#endif

}  // namespace

double cosine_with(const void* a, const void* b, size_t n, double b_norm_sq) {
#ifdef QEL_VMATH_ROW
  static const int level = __builtin_cpu_supports("avx512f")                                  ? 2
                           : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? 1
                                                                                              : 0;
  if (level == 2) return cosine_with_avx512(a, b, n, b_norm_sq);
  if (level == 1) return cosine_with_avx2(a, b, n, b_norm_sq);
#endif
  return cosine_with_portable(a, b, n, b_norm_sq);
}

namespace {

// cosine_with of a row whose norm_sq is given: the dot product's lanes as cosine_with sums them.
QEL_VMATH_CLONES double cosine_normed(const void* a, double a_norm_sq, const void* b, size_t n, double b_norm_sq) {
  const auto* pa = static_cast<const unsigned char*>(a);
  const auto* pb = static_cast<const unsigned char*>(b);
  double dot[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (size_t l = 0; l < kLanes; ++l) {
      const double x = at(pa, i + l), y = at(pb, i + l);
      dot[l] += x * y;
    }
  return finish_normed(dot, pa, pb, i, n, a_norm_sq, b_norm_sq);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QEL_VMATH_MANY 1
// cosine_with over several rows at once: the same sums in the same lanes and order per row, but the
// rows' independent chains of additions overlap instead of each waiting for its own. A float
// times a float is exact in double precision, so the fused multiply-adds round exactly as
// cosine_with's multiply then add.
static_assert(kLanes == 8);

// AVX-512: the eight lanes are one register.
__attribute__((target("avx512f"))) void cosine_many_avx512(const void* const* rows, size_t count, const void* b,
                                                           size_t n, double b_norm_sq, double* out) {
  constexpr size_t kRows = 4;
  const auto* pb = static_cast<const unsigned char*>(b);
  size_t r = 0;
  for (; r + kRows <= count; r += kRows) {
    const unsigned char* pa[kRows];
    __m512d dot[kRows], na[kRows];
    for (size_t k = 0; k < kRows; ++k) {
      pa[k] = static_cast<const unsigned char*>(rows[r + k]);
      dot[k] = _mm512_setzero_pd();
      na[k] = _mm512_setzero_pd();
    }
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      const __m512d y = widen8(pb + i * sizeof(float));
      for (size_t k = 0; k < kRows; ++k) {
        const __m512d x = widen8(pa[k] + i * sizeof(float));
        dot[k] = _mm512_fmadd_pd(x, y, dot[k]);
        na[k] = _mm512_fmadd_pd(x, x, na[k]);
      }
    }
    for (size_t k = 0; k < kRows; ++k) {
      double d[kLanes], a[kLanes];
      _mm512_storeu_pd(d, dot[k]);
      _mm512_storeu_pd(a, na[k]);
      out[r + k] = finish(d, a, pa[k], pb, i, n, b_norm_sq);
    }
  }
  for (; r < count; ++r) out[r] = cosine_with(rows[r], b, n, b_norm_sq);
}

// AVX2: lanes 0-3 and 4-7 in two registers.
__attribute__((target("avx2,fma"))) void cosine_many_avx2(const void* const* rows, size_t count, const void* b,
                                                          size_t n, double b_norm_sq, double* out) {
  constexpr size_t kRows = 3;
  const auto* pb = static_cast<const unsigned char*>(b);
  size_t r = 0;
  for (; r + kRows <= count; r += kRows) {
    const unsigned char* pa[kRows];
    __m256d dot_lo[kRows], dot_hi[kRows], na_lo[kRows], na_hi[kRows];
    for (size_t k = 0; k < kRows; ++k) {
      pa[k] = static_cast<const unsigned char*>(rows[r + k]);
      dot_lo[k] = dot_hi[k] = na_lo[k] = na_hi[k] = _mm256_setzero_pd();
    }
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      const float* fb = reinterpret_cast<const float*>(pb + i * sizeof(float));
      const __m256d y_lo = _mm256_cvtps_pd(_mm_loadu_ps(fb)), y_hi = _mm256_cvtps_pd(_mm_loadu_ps(fb + 4));
      for (size_t k = 0; k < kRows; ++k) {
        const float* fa = reinterpret_cast<const float*>(pa[k] + i * sizeof(float));
        const __m256d x_lo = _mm256_cvtps_pd(_mm_loadu_ps(fa)), x_hi = _mm256_cvtps_pd(_mm_loadu_ps(fa + 4));
        dot_lo[k] = _mm256_fmadd_pd(x_lo, y_lo, dot_lo[k]);
        dot_hi[k] = _mm256_fmadd_pd(x_hi, y_hi, dot_hi[k]);
        na_lo[k] = _mm256_fmadd_pd(x_lo, x_lo, na_lo[k]);
        na_hi[k] = _mm256_fmadd_pd(x_hi, x_hi, na_hi[k]);
      }
    }
    for (size_t k = 0; k < kRows; ++k) {
      double d[kLanes], a[kLanes];
      _mm256_storeu_pd(d, dot_lo[k]);
      _mm256_storeu_pd(d + 4, dot_hi[k]);
      _mm256_storeu_pd(a, na_lo[k]);
      _mm256_storeu_pd(a + 4, na_hi[k]);
      out[r + k] = finish(d, a, pa[k], pb, i, n, b_norm_sq);
    }
  }
  for (; r < count; ++r) out[r] = cosine_with(rows[r], b, n, b_norm_sq);
}
#endif

}  // namespace

#ifdef QEL_VMATH_MANY
namespace {

// cosine_many_avx512 with the rows' norms given: only the dot products are summed.
__attribute__((target("avx512f"))) void cosine_many_normed_avx512(const void* const* rows, const double* rows_norm_sq,
                                                                  size_t count, const void* b, size_t n,
                                                                  double b_norm_sq, double* out) {
  constexpr size_t kRows = 4;
  const auto* pb = static_cast<const unsigned char*>(b);
  size_t r = 0;
  for (; r + kRows <= count; r += kRows) {
    const unsigned char* pa[kRows];
    __m512d dot[kRows];
    for (size_t k = 0; k < kRows; ++k) {
      pa[k] = static_cast<const unsigned char*>(rows[r + k]);
      dot[k] = _mm512_setzero_pd();
    }
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      const __m512d y = widen8(pb + i * sizeof(float));
      for (size_t k = 0; k < kRows; ++k) dot[k] = _mm512_fmadd_pd(widen8(pa[k] + i * sizeof(float)), y, dot[k]);
    }
    for (size_t k = 0; k < kRows; ++k) {
      double d[kLanes];
      _mm512_storeu_pd(d, dot[k]);
      out[r + k] = finish_normed(d, pa[k], pb, i, n, rows_norm_sq[r + k], b_norm_sq);
    }
  }
  for (; r < count; ++r) out[r] = cosine_normed(rows[r], rows_norm_sq[r], b, n, b_norm_sq);
}

// cosine_many_avx2 with the rows' norms given.
__attribute__((target("avx2,fma"))) void cosine_many_normed_avx2(const void* const* rows, const double* rows_norm_sq,
                                                                 size_t count, const void* b, size_t n,
                                                                 double b_norm_sq, double* out) {
  constexpr size_t kRows = 3;
  const auto* pb = static_cast<const unsigned char*>(b);
  size_t r = 0;
  for (; r + kRows <= count; r += kRows) {
    const unsigned char* pa[kRows];
    __m256d dot_lo[kRows], dot_hi[kRows];
    for (size_t k = 0; k < kRows; ++k) {
      pa[k] = static_cast<const unsigned char*>(rows[r + k]);
      dot_lo[k] = dot_hi[k] = _mm256_setzero_pd();
    }
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      const float* fb = reinterpret_cast<const float*>(pb + i * sizeof(float));
      const __m256d y_lo = _mm256_cvtps_pd(_mm_loadu_ps(fb)), y_hi = _mm256_cvtps_pd(_mm_loadu_ps(fb + 4));
      for (size_t k = 0; k < kRows; ++k) {
        const float* fa = reinterpret_cast<const float*>(pa[k] + i * sizeof(float));
        dot_lo[k] = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(fa)), y_lo, dot_lo[k]);
        dot_hi[k] = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(fa + 4)), y_hi, dot_hi[k]);
      }
    }
    for (size_t k = 0; k < kRows; ++k) {
      double d[kLanes];
      _mm256_storeu_pd(d, dot_lo[k]);
      _mm256_storeu_pd(d + 4, dot_hi[k]);
      out[r + k] = finish_normed(d, pa[k], pb, i, n, rows_norm_sq[r + k], b_norm_sq);
    }
  }
  for (; r < count; ++r) out[r] = cosine_normed(rows[r], rows_norm_sq[r], b, n, b_norm_sq);
}

}  // namespace
#endif

void cosine_many_normed(const void* const* rows, const double* rows_norm_sq, size_t count, const void* b, size_t n,
                        double b_norm_sq, double* out) {
#ifdef QEL_VMATH_MANY
  static const int level = __builtin_cpu_supports("avx512f") ? 2 : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? 1 : 0;
  if (level == 2) return cosine_many_normed_avx512(rows, rows_norm_sq, count, b, n, b_norm_sq, out);
  if (level == 1) return cosine_many_normed_avx2(rows, rows_norm_sq, count, b, n, b_norm_sq, out);
#endif
  for (size_t r = 0; r < count; ++r) out[r] = cosine_normed(rows[r], rows_norm_sq[r], b, n, b_norm_sq);
}

void cosine_many(const void* const* rows, size_t count, const void* b, size_t n, double b_norm_sq, double* out) {
#ifdef QEL_VMATH_MANY
  static const int level = __builtin_cpu_supports("avx512f") ? 2 : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? 1 : 0;
  if (level == 2) return cosine_many_avx512(rows, count, b, n, b_norm_sq, out);
  if (level == 1) return cosine_many_avx2(rows, count, b, n, b_norm_sq, out);
#endif
  for (size_t r = 0; r < count; ++r) out[r] = cosine_with(rows[r], b, n, b_norm_sq);
}

}  // namespace qel::docdb::vmath
