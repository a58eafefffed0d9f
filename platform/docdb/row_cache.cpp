/*
 * Stores decoded rows and query results per table under one byte total, and turns reads away
 * around commits. A read that recorded a generation calls find_picked and find first, then hands
 * back what it had to load through keep_picked, fill, keep_picked_rows and keep_made. Each of
 * these six compares the recorded generation with the current one under the same mutex that
 * commits take, so a late read can neither take nor leave entries. Entries are shared pointers, so
 * dropping one leaves a read that already holds it undisturbed.
 */
#include "platform/docdb/row_cache.h"

#include <algorithm>

namespace qel::docdb {

namespace {

// The position of the member `name` in `doc`, or doc.size().
size_t member_at(const CachedDoc& doc, const std::string& name) {
  // Documents are mostly small: comparing lengths first finds a member with hardly any comparison
  // of texts.
  if (doc.size() <= 16) {
    for (size_t i = 0; i < doc.size(); ++i)
      if (same_name(doc[i].first, name)) return i;
    return doc.size();
  }
  // Works only because the members are in key order; the search yields the first name not less
  // than the wanted one, so equality still has to be tested.
  auto it = std::lower_bound(doc.begin(), doc.end(), name, [](const auto& m, const std::string& n) { return m.first < n; });
  return it != doc.end() && it->first == name ? static_cast<size_t>(it - doc.begin()) : doc.size();
}

}  // namespace

const Value* CachedRow::member(const std::string& name) const {
  const size_t i = member_at(doc, name);
  return i < doc.size() ? &doc[i].second : nullptr;
}

const Value* CachedRow::member(const std::string& name, size_t& at) const {
  // The hint may come from a row with more members, hence the bound check. When the name is
  // missing, `at` stays as it was and still serves the next row.
  if (at < doc.size() && same_name(doc[at].first, name)) return &doc[at].second;
  const size_t i = member_at(doc, name);
  if (i == doc.size()) return nullptr;
  at = i;
  return &doc[i].second;
}

std::optional<std::vector<std::shared_ptr<const CachedRow>>> RowCache::find(int64_t table,
                                                                            const std::vector<int64_t>& rids,
                                                                            uint64_t generation) {
  std::vector<std::shared_ptr<const CachedRow>> out(rids.size());
  std::lock_guard lk(mu_);
  // With gen_ at 4, a commit moves it to 5 and then 6: a read that recorded 4 fails the first test
  // from then on, and one that recorded 5 fails the second during the commit and the first after
  // it.
  if (generation != gen_ || gen_ % 2 != 0) return std::nullopt;
  auto t = tables_.find(table);
  if (t == tables_.end()) return out;
  for (size_t i = 0; i < rids.size(); ++i) {
    auto it = t->second.find(rids[i]);
    if (it != t->second.end()) out[i] = it->second;
  }
  return out;
}

void RowCache::fill(int64_t table, std::vector<std::pair<int64_t, std::shared_ptr<const CachedRow>>> rows,
                    uint64_t generation) {
  std::lock_guard lk(mu_);
  if (generation != gen_ || gen_ % 2 != 0) return;
  auto& t = tables_[table];
  for (auto& [rid, row] : rows) {
    // Stops at the first row that does not fit, even if a later one is smaller.
    if (bytes_ + row->bytes > limit_) break;
    auto [it, fresh] = t.emplace(rid, std::move(row));
    // Two reads may load the same row; the first one kept stays, and its bytes count once.
    if (fresh) bytes_ += it->second->bytes;
  }
}

std::optional<RowCache::Picked> RowCache::find_picked(int64_t table, const std::string& query, uint64_t generation) {
  std::lock_guard lk(mu_);
  if (generation != gen_ || gen_ % 2 != 0) return std::nullopt;
  auto t = picked_.find(table);
  if (t == picked_.end()) return std::nullopt;
  auto it = t->second.find(query);
  if (it == t->second.end()) return std::nullopt;
  if (it->second.rows) return Picked{{}, it->second.rows};
  return Picked{it->second.rids, nullptr};
}

void RowCache::keep_picked(int64_t table, std::string query, std::vector<int64_t> rids, uint64_t generation) {
  constexpr size_t kQueriesPerTable = 64;
  std::lock_guard lk(mu_);
  if (generation != gen_ || gen_ % 2 != 0) return;
  const size_t bytes = query.size() + rids.size() * sizeof(int64_t) + 64;
  // A full table loses all its kept queries at once. That erases the table's inner map, so
  // picked_[table] is looked up anew below, and the freed bytes already count in the bound check.
  if (picked_[table].size() >= kQueriesPerTable) drop_picked(table);
  if (bytes_ + bytes > limit_) return;
  auto [it, fresh] = picked_[table].emplace(std::move(query), PickedEntry{std::move(rids), nullptr, bytes});
  if (fresh) bytes_ += bytes;
}

bool RowCache::keep_picked_rows(int64_t table, const std::string& query, std::shared_ptr<const CachedRows> rows,
                                uint64_t generation) {
  std::lock_guard lk(mu_);
  if (generation != gen_ || gen_ % 2 != 0) return false;
  auto t = picked_.find(table);
  auto kept = tables_.find(table);
  if (t == picked_.end() || kept == tables_.end()) return false;
  auto it = t->second.find(query);
  if (it == t->second.end() || it->second.rows || it->second.rids != rows->rids) return false;
  for (size_t i = 0; i < rows->rids.size(); ++i) {
    auto row = kept->second.find(rows->rids[i]);
    // Compares pointers, not contents: the list must share the very objects in tables_, whose
    // bytes fill has counted, so only the list and its columns are added below.
    if (row == kept->second.end() || row->second != rows->rows[i]) return false;
  }
  const size_t bytes =
      rows->rows.size() * (sizeof(rows->rows[0]) + rows->columns.size() * (sizeof(void*) + sizeof(size_t) + sizeof(double)));
  if (bytes_ + bytes > limit_) return false;
  // The row numbers are then read from the rows' list.
  bytes_ += bytes;
  // Total and entry shrink alike, by 80 bytes for ten row numbers, so that drop_picked later takes
  // off exactly what was added. The size must be read before rids is emptied.
  bytes_ -= it->second.rids.size() * sizeof(int64_t);
  it->second.bytes += bytes;
  it->second.bytes -= it->second.rids.size() * sizeof(int64_t);
  it->second.rids = {};
  it->second.rows = std::move(rows);
  return true;
}

void RowCache::keep_made(int64_t table, const CachedRows& rows, std::shared_ptr<const CachedRows::Made> made,
                         size_t bytes, uint64_t generation) {
  std::lock_guard lk(mu_);
  if (generation != gen_ || gen_ % 2 != 0) return;
  auto t = picked_.find(table);
  if (t == picked_.end()) return;
  for (auto& [query, entry] : t->second) {
    if (entry.rows.get() != &rows) continue;
    // The replaced value's bytes are taken off first: with 1000 in total, 200 of them replaced by
    // 300, the bound is tested against 1100.
    if (bytes_ - entry.made_bytes + bytes > limit_) return;
    bytes_ = bytes_ - entry.made_bytes + bytes;
    entry.bytes = entry.bytes - entry.made_bytes + bytes;
    entry.made_bytes = bytes;
    // Taken while mu_ is held; made() takes this mutex alone, so the two are never locked in the
    // opposite order here.
    std::lock_guard made_lk(rows.made_mu_);
    rows.made_ = std::move(made);
    return;
  }
}

// Reserves nothing: another thread may use the room before the caller does, so the keeping methods
// check the bound again.
bool RowCache::has_room(size_t bytes) {
  std::lock_guard lk(mu_);
  return bytes_ + bytes <= limit_;
}

// The caller must hold mu_, which is not recursive; the same goes for drop.
void RowCache::drop_picked(int64_t table) {
  auto t = picked_.find(table);
  if (t == picked_.end()) return;
  for (const auto& [query, entry] : t->second) bytes_ -= entry.bytes;
  picked_.erase(t);
}

void RowCache::drop(const ChangedRows& changed) {
  // Any change of a table may change what its queries pick.
  for (int64_t table : changed.whole) drop_picked(table);
  for (const auto& [table, rids] : changed.rows) drop_picked(table);
  for (int64_t table : changed.whole) {
    auto t = tables_.find(table);
    if (t == tables_.end()) continue;
    for (const auto& [rid, row] : t->second) bytes_ -= row->bytes;
    tables_.erase(t);
  }
  for (const auto& [table, rids] : changed.rows) {
    auto t = tables_.find(table);
    if (t == tables_.end()) continue;
    for (int64_t rid : rids) {
      auto it = t->second.find(rid);
      if (it == t->second.end()) continue;
      // Subtracted before the erase, which invalidates the iterator and may free the row.
      bytes_ -= it->second->bytes;
      t->second.erase(it);
    }
  }
}

void RowCache::commit_begins(const ChangedRows& changed) {
  std::lock_guard lk(mu_);
  // An already odd generation stays odd, since a second step would make it even and open the cache
  // in the middle of a commit.
  if (gen_ % 2 == 0) ++gen_;
  for (int64_t table : changed.whole) changed_at_[table] = gen_;
  for (const auto& [table, rids] : changed.rows) changed_at_[table] = gen_;
  drop(changed);
}

bool RowCache::unchanged_since(uint64_t generation, const std::vector<int64_t>& tables) {
  std::lock_guard lk(mu_);
  for (int64_t table : tables) {
    // If a commit began at 5, a recording of 4 or 5 counts as changed and one of 6 does not. A
    // table with no entry has had no commit recorded.
    auto it = changed_at_.find(table);
    // A commit that began at `generation` itself (odd) may or may not be in what was read.
    if (it != changed_at_.end() && it->second >= generation) return false;
  }
  return true;
}

void RowCache::commit_ends(const ChangedRows& changed) {
  std::lock_guard lk(mu_);
  drop(changed);
  // Until this step every lookup and fill is refused; it comes after the drop, under the same
  // lock, so no read at the new generation meets the dropped entries.
  if (gen_ % 2 != 0) ++gen_;
}

}  // namespace qel::docdb
