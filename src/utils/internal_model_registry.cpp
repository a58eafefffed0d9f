#include "src/utils/internal_model_registry.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace qel::internal_model_registry {

namespace {

// The process's registry, made empty on first use and kept for the life of the process. The lock
// is held only for the map access itself.
struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::string, InternalModelLibraryEntry> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void upsert_entry(InternalModelLibraryEntry entry) {
  Registry& r = registry();
  std::string id = entry.model_id;
  std::unique_lock lock(r.mu);
  r.entries.insert_or_assign(std::move(id), std::move(entry));
}

void remove_entry(const std::string& model_id) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.entries.erase(model_id);
}

std::vector<InternalModelLibraryEntry> sorted_entries() {
  Registry& r = registry();
  std::vector<InternalModelLibraryEntry> out;
  {
    std::shared_lock lock(r.mu);
    out.reserve(r.entries.size());
    for (const auto& [id, entry] : r.entries) out.push_back(entry);
  }
  // std::string compares its bytes as unsigned values: UTF-8 byte order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.display_name < b.display_name; });
  return out;
}

}  // namespace qel::internal_model_registry
