// Rows of the tables that hold packed vectors, kept decoded in memory so that repeated reads of
// the same rows (a chat turn's retrieval over the chunks of a few documents, the rows a nearest-
// neighbour search answers) neither read their pages again nor decode their documents and
// vectors: SQLite then only picks the row numbers (an index-only read), and the rest comes from
// here. Entries hold committed rows only and are filled on first read. The row numbers a read's
// SQL picked are kept too, by its SQL text and arguments, until the table changes, and once every
// one of those rows is kept, the rows themselves with what the first shape of output read from
// them takes from each row (CachedRows::Made).
//
// Consistency. Every write to such a table happens on the one writer connection of this process
// (the folder lock keeps other processes out), so the store sees every change. A commit that
// changed rows first drops their entries and makes the generation odd, commits, then drops them
// again, publishes its definitions and makes the generation even. A read records the generation
// before it takes the definitions and before its SQLite snapshot begins; it may use or fill
// entries only while the generation is even and still the one it recorded, so a read never mixes
// its snapshot or definitions with rows of another one. A transaction's own
// uncommitted rows never get here: a writer reads a table it has changed from SQLite.
//
// Memory is bounded (OpenOptions::row_cache_bytes); once full, rows that are not kept are read
// from SQLite as before. Entries are dropped when their rows change, never evicted otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/docdb/value.h"

namespace qel::docdb {

// Whether two member names are the same. Member names are short: compared here eight bytes at a
// time, with no call into the C library.
inline bool same_name(const std::string& a, const std::string& b) {
  const size_t n = a.size();
  if (b.size() != n) return false;
  const char* x = a.data();
  const char* y = b.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t u, v;
    std::memcpy(&u, x + i, 8);
    std::memcpy(&v, y + i, 8);
    if (u != v) return false;
  }
  for (; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// Memory that the rows one read keeps share: each row, its members and its shared texts' counts
// handed out in order, so that reading the same members of many rows walks memory in order
// wherever the heap would have put each piece. A block is filled while the read makes its rows
// and closed before they are kept (later allocations through it go to the heap); it is freed
// with the last row or text that lies in it.
class RowBlock {
 public:
  explicit RowBlock(size_t bytes) : mem_(new std::byte[bytes]), size_(bytes) {}
  // `bytes` aligned to `align`, or null when the block is closed or too full.
  void* take(size_t bytes, size_t align) {
    if (closed_) return nullptr;
    const size_t at = (used_ + align - 1) & ~(align - 1);
    if (at > size_ || bytes > size_ - at) return nullptr;
    used_ = at + bytes;
    return mem_.get() + at;
  }
  bool holds(const void* p) const {
    const auto* b = static_cast<const std::byte*>(p);
    return b >= mem_.get() && b < mem_.get() + size_;
  }
  size_t left() const { return closed_ ? 0 : size_ - used_; }
  void close() { closed_ = true; }

 private:
  std::unique_ptr<std::byte[]> mem_;
  size_t size_, used_ = 0;
  bool closed_ = false;
};

// The allocator of what a cached row holds: from its RowBlock while that is open, else the heap.
// A copy of a container made with it allocates from the heap.
template <class T>
struct RowAllocator {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  std::shared_ptr<RowBlock> block;

  RowAllocator() = default;
  explicit RowAllocator(std::shared_ptr<RowBlock> b) : block(std::move(b)) {}
  template <class U>
  RowAllocator(const RowAllocator<U>& o) : block(o.block) {}
  T* allocate(size_t n) {
    if (block)
      if (void* p = block->take(n * sizeof(T), alignof(T))) return static_cast<T*>(p);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (block && block->holds(p)) return;  // freed with the block
    std::allocator<T>().deallocate(p, n);
  }
  RowAllocator select_on_container_copy_construction() const { return RowAllocator(); }
  template <class U>
  bool operator==(const RowAllocator<U>& o) const {
    return block == o.block;
  }
};

// The stored document of a cached row: its members in key order.
using CachedDoc = std::vector<std::pair<std::string, Value>, RowAllocator<std::pair<std::string, Value>>>;

// A packed vector of a cached row: its floats, or none when the column is NULL.
struct CachedVector {
  int64_t field_id = 0;
  bool present = false;
  const float* data = nullptr;  // `size` floats, in CachedRow::floats
  size_t size = 0;
  // vmath::norm_sq of the floats (0 for a NULL column), computed once when the row is kept.
  double norm_sq = 0;
};

struct CachedRow {
  std::string key;
  // The stored document decoded (no id, no packed vectors): its members in key order, side by side
  // in memory, so reading a few of them from many rows walks no tree.
  CachedDoc doc;
  // The member `name`, or null.
  const Value* member(const std::string& name) const;
  // The same, looking first at position `at` (then set to where the member was found): rows of a
  // table mostly hold the same members, so reading one member of many rows tries one name each.
  const Value* member(const std::string& name, size_t& at) const;
  // The packed vectors by field column id (FieldDef::id).
  std::vector<CachedVector, RowAllocator<CachedVector>> vectors;
  // The memory that holds the vectors' floats. The rows that one read keeps share blocks, their
  // floats side by side in the order they were read, so that a scan over them reads memory in
  // order wherever the heap would have put each row's floats.
  std::shared_ptr<const float[]> floats;
  size_t bytes = 0;
};

// The rows that one read picked, in its order: their row numbers and their cached rows.
struct CachedRows {
  std::vector<int64_t> rids;
  std::vector<std::shared_ptr<const CachedRow>> rows;
  // For rows the cache keeps for their query: each packed field's vectors of the rows side by
  // side (CachedVector::data, its length and norm_sq; null and 0 where a row has none), so that a
  // cosine scan over them reads no row.
  struct Column {
    int64_t field_id = 0;
    std::vector<const void*> data;
    std::vector<size_t> sizes;
    std::vector<double> norms;
  };
  std::vector<Column> columns;

  // Output rows made from these rows for a statement that reads them again and again (the
  // retrieval over the chunks of the same few documents, with another query vector each time):
  // what each output row takes from its row alone, so that the next answer of that shape copies
  // each one whole and adds what differs from call to call (its cosines).
  struct Made {
    std::string shape;  // the output names and what each is made from (select_cached)
    Array rows;         // each row's output without its cosines
    // Per row: every stored member it reads is there, and `rows` holds a none in the place of
    // each cosine (else the row holds only the members it has, and no place for a cosine).
    std::vector<char> whole;
    // False when the rows hold a member the output would copy in more than one piece: then
    // nothing is kept but the shape, and answers are made from the rows.
    bool usable = true;
    // The whole output rows of the last answer made from `rows`, each held by that answer as a
    // shared object (Value::shared_object) and here; empty for the others. Once that answer is
    // gone (the holder here is the last one), the next answer sets its cosines in the same
    // object instead of copying its row again; an object someone still holds is left to them
    // and replaced here by a copy. One answer at a time uses them (`answering`); an answer made
    // meanwhile copies `rows` as before.
    mutable std::vector<SharedObject> given;
    // For each given row, the places of its cosines in its object (kept with it, as members of
    // an object stay where they are while no member is added or removed): walking each object's
    // tree to them again made the whole statement some 10-25% slower.
    mutable std::vector<Value*> given_cosines;
    mutable std::atomic<bool> answering{false};
  };
  // What the row cache keeps made from these rows (RowCache::keep_made), or null.
  std::shared_ptr<const Made> made() const {
    std::lock_guard lk(made_mu_);
    return made_;
  }

 private:
  friend class RowCache;
  mutable std::mutex made_mu_;
  mutable std::shared_ptr<const Made> made_;
};

// The rows one committing transaction changed, by table id (whole: every row of the table).
struct ChangedRows {
  std::unordered_map<int64_t, std::unordered_set<int64_t>> rows;
  std::unordered_set<int64_t> whole;
  bool empty() const { return rows.empty() && whole.empty(); }
  void clear() {
    rows.clear();
    whole.clear();
  }
  bool touches(int64_t table) const { return whole.count(table) || rows.count(table); }
};

class RowCache {
 public:
  explicit RowCache(size_t limit_bytes) : limit_(limit_bytes) {}

  bool enabled() const { return limit_ > 0; }
  uint64_t generation() {
    std::lock_guard lk(mu_);
    return gen_;
  }

  // The entries of `rids` (null where none is kept), or nothing when a read that recorded
  // `generation` may not use the cache.
  std::optional<std::vector<std::shared_ptr<const CachedRow>>> find(int64_t table, const std::vector<int64_t>& rids,
                                                                    uint64_t generation);
  // Keeps rows read under `generation` (while it is current), as far as the bound allows.
  void fill(int64_t table, std::vector<std::pair<int64_t, std::shared_ptr<const CachedRow>>> rows, uint64_t generation);

  // What the SQL `query` (its text and bound arguments) picked from `table`: the row numbers, or,
  // once a read has found every one of those rows kept, the rows themselves (`rows`; `rids` is
  // then left empty), so that a read answered from them looks up and counts no row by itself.
  struct Picked {
    std::vector<int64_t> rids;
    std::shared_ptr<const CachedRows> rows;
  };
  std::optional<Picked> find_picked(int64_t table, const std::string& query, uint64_t generation);
  void keep_picked(int64_t table, std::string query, std::vector<int64_t> rids, uint64_t generation);
  // Keeps `rows`, read under `generation`, with what `query` picked, when each of them is the row
  // the cache still keeps for its row number; answers whether it kept them.
  bool keep_picked_rows(int64_t table, const std::string& query, std::shared_ptr<const CachedRows> rows,
                        uint64_t generation);

  // Keeps `made` (`bytes` long) with `rows`, the rows the cache keeps for one of the queries of
  // `table` (read under `generation`), in the place of what was kept with them before, as far as
  // the bound allows.
  void keep_made(int64_t table, const CachedRows& rows, std::shared_ptr<const CachedRows::Made> made, size_t bytes,
                 uint64_t generation);
  // Whether the bound leaves room for `bytes` more.
  bool has_room(size_t bytes);

  // Around the SQLite commit of a transaction that changed `changed`.
  void commit_begins(const ChangedRows& changed);
  void commit_ends(const ChangedRows& changed);

  // Whether no commit that changed one of `tables` (ids) began after `generation` was recorded
  // (by generation()) — kept for every table, whether or not the cache takes its rows, so that
  // callers may keep answers of their own made from reads that began after the recording.
  bool unchanged_since(uint64_t generation, const std::vector<int64_t>& tables);

 private:
  void drop(const ChangedRows& changed);

  std::mutex mu_;
  uint64_t gen_ = 0;
  size_t limit_, bytes_ = 0;
  std::unordered_map<int64_t, std::unordered_map<int64_t, std::shared_ptr<const CachedRow>>> tables_;
  struct PickedEntry {
    std::vector<int64_t> rids;
    std::shared_ptr<const CachedRows> rows;
    size_t bytes = 0;
    size_t made_bytes = 0;  // of what is kept made from `rows` (counted in `bytes`)
  };
  std::unordered_map<int64_t, std::unordered_map<std::string, PickedEntry>> picked_;
  // The (odd) generation at which the last commit that changed each table began.
  std::unordered_map<int64_t, uint64_t> changed_at_;
  void drop_picked(int64_t table);
};

}  // namespace qel::docdb
