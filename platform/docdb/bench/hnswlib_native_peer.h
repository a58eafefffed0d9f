#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace qel::bench {

// hnswlib built for the processor the benchmark runs on (-O3 -march=native), under a namespace of
// its own so that it never stands in for the library's portable build of the same header at link
// time: the fair peer of the database's HNSW index.
class NativeHnsw {
 public:
  // An inner-product index with room for `capacity` vectors of `dim` floats.
  NativeHnsw(std::size_t dim, std::size_t capacity, std::size_t m, std::size_t ef_construction);
  // The index saved in `file` (hnswlib's own format, as the database keeps it beside its file).
  NativeHnsw(std::size_t dim, const std::string& file);
  ~NativeHnsw();
  NativeHnsw(const NativeHnsw&) = delete;
  NativeHnsw& operator=(const NativeHnsw&) = delete;

  void add(const float* vector, std::size_t label);
  std::size_t count() const;
  // The number of neighbours found for `query` (normalised), with the search list `ef`.
  std::size_t search(const float* query, std::size_t k, std::size_t ef);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::bench
