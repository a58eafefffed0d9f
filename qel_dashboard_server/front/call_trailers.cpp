/*
 * Passes a request's trailers and its one-message mark from front to router through one
 * mutex-guarded map, where both share an entry per call name.
 */
#include "qel_dashboard_server/front/call_trailers.h"

#include <algorithm>
#include <unordered_set>

namespace qel::dashboard_server::front {

std::string CallTrailers::call_name(uint64_t connection, uint32_t stream) {
  // The dot keeps pairs apart: connection 1, stream 11 gives "1.11", connection 11, stream 1 gives
  // "11.1".
  return std::to_string(connection) + "." + std::to_string(stream);
}

void CallTrailers::keep(std::string name, TrailerFields fields) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[std::move(name)];
  // Counts entries, not calls: a second keep under one name replaces the fields and adds nothing.
  if (!e.fields) with_fields_.fetch_add(1, std::memory_order_release);
  e.fields = std::move(fields);
}

void CallTrailers::forget(const std::string& name) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(name);
  if (it == entries_.end()) return;
  if (it->second.fields) with_fields_.fetch_sub(1, std::memory_order_release);
  entries_.erase(it);
}

std::optional<TrailerFields> CallTrailers::take(std::string_view name) {
  // Zero skips the lock; above zero, the trailers may be another call's, so the map still decides.
  if (with_fields_.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  const auto it = entries_.find(std::string(name));
  if (it == entries_.end() || !it->second.fields) return std::nullopt;
  TrailerFields fields = std::move(*it->second.fields);
  // A mark still set goes too, so take_one_message must come before take.
  entries_.erase(it);
  with_fields_.fetch_sub(1, std::memory_order_release);
  return fields;
}

void CallTrailers::mark_one_message(std::string name) {
  std::lock_guard lock(mu_);
  entries_[std::move(name)].one_message = true;
}

bool CallTrailers::take_one_message(std::string_view name) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(std::string(name));
  if (it == entries_.end() || !it->second.one_message) return false;
  // Without trailers the entry would be left empty, so it is erased.
  if (it->second.fields) {
    it->second.one_message = false;
  } else {
    entries_.erase(it);
  }
  return true;
}

size_t CallTrailers::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void apply_trailers(std::vector<std::pair<std::string, std::string>>& metadata, TrailerFields trailers) {
  if (trailers.empty()) return;
  std::unordered_set<std::string_view> names;
  // The views point into `trailers`, so erasing must precede the moves below. Metadata a=1, b=2
  // with trailers a=3, a=4 becomes b=2, a=3, a=4.
  for (const auto& [name, value] : trailers) names.insert(name);
  std::erase_if(metadata, [&](const auto& entry) { return names.count(entry.first) > 0; });
  for (auto& entry : trailers) metadata.push_back(std::move(entry));
}

}  // namespace qel::dashboard_server::front
