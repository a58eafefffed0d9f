#include "qel_dashboard_server/front/call_trailers.h"

#include <algorithm>
#include <unordered_set>

namespace qel::dashboard_server::front {

std::string CallTrailers::call_name(uint64_t connection, uint32_t stream) {
  return std::to_string(connection) + "." + std::to_string(stream);
}

void CallTrailers::keep(std::string name, TrailerFields fields) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::move(name), std::move(fields));
  size_.store(entries_.size(), std::memory_order_release);
}

void CallTrailers::forget(const std::string& name) {
  std::lock_guard lock(mu_);
  if (entries_.erase(name) > 0) size_.store(entries_.size(), std::memory_order_release);
}

std::optional<TrailerFields> CallTrailers::take(std::string_view name) {
  if (size_.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  const auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return std::nullopt;
  TrailerFields fields = std::move(it->second);
  entries_.erase(it);
  size_.store(entries_.size(), std::memory_order_release);
  return fields;
}

size_t CallTrailers::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void apply_trailers(std::vector<std::pair<std::string, std::string>>& metadata, TrailerFields trailers) {
  if (trailers.empty()) return;
  std::unordered_set<std::string_view> names;
  for (const auto& [name, value] : trailers) names.insert(name);
  std::erase_if(metadata, [&](const auto& entry) { return names.count(entry.first) > 0; });
  for (auto& entry : trailers) metadata.push_back(std::move(entry));
}

}  // namespace qel::dashboard_server::front
