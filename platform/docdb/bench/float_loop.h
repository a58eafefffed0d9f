#pragma once

#include <cstddef>

namespace qel::bench {

float float_norm_sq(const float* v, size_t n);
double float_cosine_with(const float* a, const float* b, size_t n, float b_norm_sq);

}  // namespace qel::bench
