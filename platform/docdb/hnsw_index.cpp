/*
 * Keeps a graph of unit-length vectors and finds nearest neighbours by cosine distance. put() and
 * search() scale their vector first, which makes the inner-product distance of the space equal to
 * the cosine distance. One mutex guards alg_ after construction, searches included, since they set
 * a parameter on it. alg_ uses a pointer into space_, so space_ must outlive it; the member order
 * in the class sees to that.
 */
#include "platform/docdb/hnsw_index.h"

#include <hnswlib/hnswlib.h>
#include <immintrin.h>

#include <cmath>

namespace qel::docdb {

// hnswlib picks its distance code when it is compiled: a portable build gets its SSE loop only.
// This space picks the inner-product distance when the program starts instead: AVX2 with fused
// multiply-adds where the processor has them, hnswlib's own loop elsewhere.
class DispatchedInnerProductSpace : public hnswlib::SpaceInterface<float> {
 public:
  explicit DispatchedInnerProductSpace(size_t dim) : dim_(dim), portable_(dim) {
    dist_ = use_avx2() ? &distance_avx2 : portable_.get_dist_func();
  }
  size_t get_data_size() override { return dim_ * sizeof(float); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return dist_; }
  // hnswlib keeps this pointer and passes it to the distance function, so the space must stay in
  // place while the graph lives.
  void* get_dist_func_param() override { return &dim_; }

 private:
  static bool use_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return avx2;
#else
    return false;
#endif
  }

#if defined(__x86_64__) || defined(__i386__)
  // The target attribute lets this one function use AVX2 and FMA in a portable build, so it may
  // run only where use_avx2() said yes.
  __attribute__((target("avx2,fma"))) static float distance_avx2(const void* a, const void* b, const void* param) {
    const size_t n = *static_cast<const size_t*>(param);
    const auto* x = static_cast<const float*>(a);
    const auto* y = static_cast<const float*>(b);
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    size_t i = 0;
    // Two sums of eight lanes take 16 floats a round. With n = 20 one round covers 0 to 15 and the
    // scalar loop below adds the last four.
    for (; i + 16 <= n; i += 16) {
      s0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), s0);
      s1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(y + i + 8), s1);
    }
    const __m256 s = _mm256_add_ps(s0, s1);
    const __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    const __m128 h2 = _mm_add_ps(h, _mm_movehl_ps(h, h));
    float dot = _mm_cvtss_f32(_mm_add_ss(h2, _mm_shuffle_ps(h2, h2, 1)));
    for (; i < n; ++i) dot += x[i] * y[i];
    return 1.0f - dot;
  }
#else
  static float distance_avx2(const void*, const void*, const void*) { return 0; }
#endif

  size_t dim_;
  hnswlib::InnerProductSpace portable_;
  hnswlib::DISTFUNC<float> dist_;
};

HnswIndex::HnswIndex(size_t dim, size_t m, size_t efc)
    : dim_(dim), m_(m), efc_(efc), space_(std::make_unique<DispatchedInnerProductSpace>(dim)) {
  alg_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), 1024, m_, efc_);
}

// Leaves alg_ null, so load() must succeed before the graph is used.
HnswIndex::HnswIndex(size_t dim, size_t m, size_t efc, Unfilled)
    : dim_(dim), m_(m), efc_(efc), space_(std::make_unique<DispatchedInnerProductSpace>(dim)) {}

HnswIndex::~HnswIndex() = default;

Result<std::unique_ptr<HnswIndex>> HnswIndex::from_file(size_t dim, size_t m, size_t efc,
                                                        const std::filesystem::path& file) {
  std::unique_ptr<HnswIndex> index(new HnswIndex(dim, m, efc, Unfilled{}));
  QEL_TRY_VOID(index->load(file));
  return index;
}

std::vector<float> HnswIndex::normalised(const std::vector<float>& v) const {
  double n = 0;
  for (float x : v) n += static_cast<double>(x) * x;
  std::vector<float> out(v);
  // A zero vector has no direction and stays zero, at distance 1 from everything. Otherwise (3, 4)
  // gives n = 25, inv = 0.2 and the result (0.6, 0.8).
  if (n > 0) {
    const float inv = static_cast<float>(1.0 / std::sqrt(n));
    for (auto& x : out) x *= inv;
  }
  return out;
}

void HnswIndex::reserve(size_t n) {
  if (n <= alg_->max_elements_) return;
  // Doubling keeps resizes rare when labels arrive one by one; n wins when the capacity is 0,
  // which doubling would leave at 0.
  alg_->resizeIndex(std::max(n, alg_->max_elements_ * 2));
}

Status HnswIndex::put(uint64_t label, const std::vector<float>& v) {
  if (v.size() != dim_) return Ok();
  const auto nv = normalised(v);
  std::lock_guard lk(mu_);
  try {
    const bool known = alg_->label_lookup_.count(label) > 0;
    // A known label is rewritten in its own slot and needs no room.
    if (!known) reserve(alg_->cur_element_count + 1);
    alg_->addPoint(nv.data(), static_cast<hnswlib::labeltype>(label));
  } catch (const std::exception& e) {
    return Err(std::string("vector index: ") + e.what());
  }
  return Ok();
}

void HnswIndex::remove(uint64_t label) {
  std::lock_guard lk(mu_);
  try {
    // The element is only marked and keeps its slot, which is why size() subtracts the deleted
    // ones.
    alg_->markDelete(static_cast<hnswlib::labeltype>(label));
  } catch (const std::exception&) {
    // not in the index (a row without a vector): nothing to remove
  }
}

std::vector<std::pair<uint64_t, float>> HnswIndex::search(const std::vector<float>& q, size_t k, size_t ef) {
  std::vector<std::pair<uint64_t, float>> out;
  if (q.size() != dim_) return out;
  const auto nq = normalised(q);
  std::lock_guard lk(mu_);
  try {
    // The candidate list must hold at least k entries to yield k results.
    alg_->setEf(std::max(ef, k));
    auto pq = alg_->searchKnn(nq.data(), k);
    while (!pq.empty()) {
      out.emplace_back(static_cast<uint64_t>(pq.top().second), pq.top().first);
      pq.pop();
    }
  } catch (const std::exception&) {
    out.clear();
  }
  // The queue hands out the farthest match first.
  std::reverse(out.begin(), out.end());
  return out;
}

size_t HnswIndex::size() {
  std::lock_guard lk(mu_);
  return alg_->cur_element_count - alg_->num_deleted_;
}

Status HnswIndex::save(const std::filesystem::path& file) {
  std::lock_guard lk(mu_);
  try {
    alg_->saveIndex(file.string());
  } catch (const std::exception& e) {
    return Err(std::string("vector index save: ") + e.what());
  }
  return Ok();
}

Status HnswIndex::load(const std::filesystem::path& file) {
  std::lock_guard lk(mu_);
  try {
    // Read into a separate graph, so that a file that cannot be read leaves the present one in
    // use.
    auto fresh = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), file.string(), false, 0);
    if (fresh->data_size_ != space_->get_data_size()) return Err("vector index file has another dimension");
    alg_ = std::move(fresh);
  } catch (const std::exception& e) {
    return Err(std::string("vector index load: ") + e.what());
  }
  return Ok();
}

}  // namespace qel::docdb
