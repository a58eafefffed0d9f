#include "platform/docdb/hnsw_index.h"

#include <hnswlib/hnswlib.h>

#include <cmath>

namespace qel::docdb {

HnswIndex::HnswIndex(size_t dim, size_t m, size_t efc)
    : dim_(dim), m_(m), efc_(efc), space_(std::make_unique<hnswlib::InnerProductSpace>(dim)) {
  alg_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), 1024, m_, efc_);
}

HnswIndex::HnswIndex(size_t dim, size_t m, size_t efc, Unfilled)
    : dim_(dim), m_(m), efc_(efc), space_(std::make_unique<hnswlib::InnerProductSpace>(dim)) {}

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
  if (n > 0) {
    const float inv = static_cast<float>(1.0 / std::sqrt(n));
    for (auto& x : out) x *= inv;
  }
  return out;
}

void HnswIndex::reserve(size_t n) {
  if (n <= alg_->max_elements_) return;
  alg_->resizeIndex(std::max(n, alg_->max_elements_ * 2));
}

Status HnswIndex::put(uint64_t label, const std::vector<float>& v) {
  if (v.size() != dim_) return Ok();
  const auto nv = normalised(v);
  std::lock_guard lk(mu_);
  try {
    const bool known = alg_->label_lookup_.count(label) > 0;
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
    alg_->setEf(std::max(ef, k));
    auto pq = alg_->searchKnn(nq.data(), k);
    while (!pq.empty()) {
      out.emplace_back(static_cast<uint64_t>(pq.top().second), pq.top().first);
      pq.pop();
    }
  } catch (const std::exception&) {
    out.clear();
  }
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
    auto fresh = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), file.string(), false, 0);
    if (fresh->data_size_ != space_->get_data_size()) return Err("vector index file has another dimension");
    alg_ = std::move(fresh);
  } catch (const std::exception& e) {
    return Err(std::string("vector index load: ") + e.what());
  }
  return Ok();
}

}  // namespace qel::docdb
