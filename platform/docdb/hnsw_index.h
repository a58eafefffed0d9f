// Approximate nearest-neighbour index (hnswlib) over float32 vectors compared by cosine distance.
// Labels are the row numbers of the table. Thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/result.h"

namespace hnswlib {
template <typename T>
class HierarchicalNSW;
}  // namespace hnswlib

namespace qel::docdb {

class DispatchedInnerProductSpace;

class HnswIndex {
 public:
  HnswIndex(size_t dim, size_t m, size_t efc);
  ~HnswIndex();
  // The index stored in `file`, read without first building an empty graph.
  static Result<std::unique_ptr<HnswIndex>> from_file(size_t dim, size_t m, size_t efc,
                                                      const std::filesystem::path& file);

  size_t dim() const { return dim_; }
  // Adds or replaces the vector of a label (vectors of another dimension are ignored).
  Status put(uint64_t label, const std::vector<float>& v);
  void remove(uint64_t label);
  // The k nearest labels with their cosine distance (1 - similarity), nearest first.
  std::vector<std::pair<uint64_t, float>> search(const std::vector<float>& q, size_t k, size_t ef);
  size_t size();

  Status save(const std::filesystem::path& file);
  // Replaces the content with the index stored in `file`.
  Status load(const std::filesystem::path& file);

 private:
  struct Unfilled {};
  HnswIndex(size_t dim, size_t m, size_t efc, Unfilled);
  std::vector<float> normalised(const std::vector<float>& v) const;
  void reserve(size_t n);

  size_t dim_, m_, efc_;
  std::mutex mu_;
  std::unique_ptr<DispatchedInnerProductSpace> space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> alg_;
  size_t live_ = 0;
};

}  // namespace qel::docdb
