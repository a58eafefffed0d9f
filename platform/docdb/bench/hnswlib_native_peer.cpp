/*
 * Wraps an hnswlib inner-product index behind a pimpl, so the renamed namespace stays inside this
 * translation unit.
 */
#include "platform/docdb/bench/hnswlib_native_peer.h"

// The header's namespace renamed for this build (the include line itself is not macro-expanded).
#define hnswlib hnswlib_native
#include <hnswlib/hnswlib.h>
#undef hnswlib

namespace qel::bench {

struct NativeHnsw::Impl {
  explicit Impl(std::size_t dim) : space(dim) {}
  // Declared before alg, which keeps a pointer into this space: members are destroyed in reverse
  // order, so the space outlives the index.
  hnswlib_native::InnerProductSpace space;
  std::unique_ptr<hnswlib_native::HierarchicalNSW<float>> alg;
};

NativeHnsw::NativeHnsw(std::size_t dim, std::size_t capacity, std::size_t m, std::size_t ef_construction)
    : impl_(std::make_unique<Impl>(dim)) {
  impl_->alg = std::make_unique<hnswlib_native::HierarchicalNSW<float>>(&impl_->space, capacity, m, ef_construction);
}

NativeHnsw::NativeHnsw(std::size_t dim, const std::string& file) : impl_(std::make_unique<Impl>(dim)) {
  impl_->alg = std::make_unique<hnswlib_native::HierarchicalNSW<float>>(&impl_->space, file);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
NativeHnsw::~NativeHnsw() = default;

// A label already present has its vector updated; a new one beyond capacity throws.
void NativeHnsw::add(const float* vector, std::size_t label) {
  impl_->alg->addPoint(vector, static_cast<hnswlib_native::labeltype>(label));
}

std::size_t NativeHnsw::count() const { return impl_->alg->cur_element_count; }

std::size_t NativeHnsw::search(const float* query, std::size_t k, std::size_t ef) {
  // ef is state of the index, shared by concurrent searches.
  impl_->alg->setEf(ef);
  // Fewer than k when the index holds fewer vectors.
  return impl_->alg->searchKnn(query, k).size();
}

}  // namespace qel::bench
