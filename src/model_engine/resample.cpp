// Separable resampling: one pass along the rows into a float buffer, one along the columns into
// the 8-bit result. Each output sample is a normalised weighted sum of the input samples under
// the filter kernel centred on it; when shrinking, the kernel is widened by the scale factor so
// every input sample contributes.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "src/model_engine/image_codec.h"

namespace qel::model_engine {
namespace {

double sinc(double x) {
  // The limit at zero is 1; without this branch the division below would be 0/0, and the NaN would
  // spread into every weight normalised with it.
  if (x == 0.0) return 1.0;
  const double a = x * std::numbers::pi;
  return std::sin(a) / a;
}

// Both shapes reach exactly zero at the radius that support() reports, so the two functions must
// change together. Lanczos3 dips below zero between its lobes, which is why later sums can leave
// the 0 to 255 range.
double kernel(ResizeFilter f, double x) {
  const double ax = std::abs(x);
  switch (f) {
    case ResizeFilter::Triangle: return ax < 1.0 ? 1.0 - ax : 0.0;
    case ResizeFilter::Lanczos3: return ax < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
  }
  return 0.0;
}

double support(ResizeFilter f) { return f == ResizeFilter::Triangle ? 1.0 : 3.0; }

// For each output position: the first input index and its normalised weights.
struct Taps {
  std::vector<uint32_t> start;
  std::vector<std::vector<float>> weights;
};

Taps compute_taps(uint32_t in_size, uint32_t out_size, ResizeFilter f) {
  Taps t;
  t.start.resize(out_size);
  t.weights.resize(out_size);
  const double ratio = static_cast<double>(in_size) / out_size;
  const double scale = std::max(ratio, 1.0);
  const double radius = support(f) * scale;
  for (uint32_t o = 0; o < out_size; ++o) {
    const double centre = (o + 0.5) * ratio;
    auto left = static_cast<int64_t>(std::floor(centre - radius));
    auto right = static_cast<int64_t>(std::ceil(centre + radius));
    left = std::clamp<int64_t>(left, 0, in_size - 1);
    // The range is half open and holds at least one sample, so start + k stays below in_size for
    // the loops that index with it.
    right = std::clamp<int64_t>(right, left + 1, in_size);
    std::vector<double> w;
    w.reserve(static_cast<size_t>(right - left));
    double sum = 0.0;
    for (int64_t i = left; i < right; ++i) {
      const double v = kernel(f, (static_cast<double>(i) + 0.5 - centre) / scale);
      w.push_back(v);
      sum += v;
    }
    t.start[o] = static_cast<uint32_t>(left);
    auto& out = t.weights[o];
    out.reserve(w.size());
    // Dividing by the sum also makes up for taps cut off at the borders, so a flat area keeps its
    // brightness up to the edge.
    for (double v : w) out.push_back(static_cast<float>(sum != 0.0 ? v / sum : 0.0));
  }
  return t;
}

// Rounds before clamping, so -3.2 becomes 0 and 260.4 becomes 255 instead of wrapping round in the
// cast.
uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

Image resize_image(const Image& image, uint32_t width, uint32_t height, ResizeFilter filter) {
  const int c = image.channels;
  const uint32_t in_w = image.width;
  const uint32_t in_h = image.height;
  // A requested size of zero becomes one, which keeps compute_taps from dividing by zero.
  width = std::max<uint32_t>(width, 1);
  height = std::max<uint32_t>(height, 1);

  const Taps horizontal = compute_taps(in_w, width, filter);
  // Holds the new width but still the old height. The values stay unrounded and unclamped, so
  // precision is lost only once, in to_byte.
  std::vector<float> mid(static_cast<size_t>(width) * in_h * c);
  for (uint32_t y = 0; y < in_h; ++y) {
    const uint8_t* row = image.pixels.data() + static_cast<size_t>(y) * in_w * c;
    float* out = mid.data() + static_cast<size_t>(y) * width * c;
    for (uint32_t x = 0; x < width; ++x) {
      const auto& w = horizontal.weights[x];
      const uint8_t* src = row + static_cast<size_t>(horizontal.start[x]) * c;
      for (int ch = 0; ch < c; ++ch) {
        float acc = 0.0F;
        for (size_t k = 0; k < w.size(); ++k) acc += w[k] * src[k * c + ch];
        out[static_cast<size_t>(x) * c + ch] = acc;
      }
    }
  }

  const Taps vertical = compute_taps(in_h, height, filter);
  Image out;
  out.width = width;
  out.height = height;
  out.channels = c;
  out.pixels.resize(static_cast<size_t>(width) * height * c);
  const size_t mid_stride = static_cast<size_t>(width) * c;
  std::vector<float> acc(mid_stride);
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0F);
    const auto& w = vertical.weights[y];
    for (size_t k = 0; k < w.size(); ++k) {
      const float* src = mid.data() + (vertical.start[y] + k) * mid_stride;
      const float wk = w[k];
      // Adds whole weighted rows rather than walking down each column, so memory is read in
      // sequence; channels need no separate handling here.
      for (size_t i = 0; i < mid_stride; ++i) acc[i] += wk * src[i];
    }
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * mid_stride;
    for (size_t i = 0; i < mid_stride; ++i) dst[i] = to_byte(acc[i]);
  }
  return out;
}

}  // namespace qel::model_engine
