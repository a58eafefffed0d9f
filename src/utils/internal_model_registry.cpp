#include "src/utils/internal_model_registry.h"

#include <algorithm>
#include <mutex>

namespace qel::internal_model_registry {

namespace {

std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}
std::vector<InternalModelLibraryEntry>& registry() {
  static std::vector<InternalModelLibraryEntry> list;
  return list;
}
auto find(std::vector<InternalModelLibraryEntry>& list, const std::string& id) {
  return std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.model_id == id; });
}

}  // namespace

void register_entry(InternalModelLibraryEntry entry) {
  std::lock_guard lock(registry_mutex());
  auto& list = registry();
  if (auto it = find(list, entry.model_id); it != list.end()) {
    *it = std::move(entry);
  } else {
    list.push_back(std::move(entry));
  }
}

void remove_entry(const std::string& model_id) {
  std::lock_guard lock(registry_mutex());
  auto& list = registry();
  if (auto it = find(list, model_id); it != list.end()) list.erase(it);
}

std::vector<InternalModelLibraryEntry> entries() {
  std::lock_guard lock(registry_mutex());
  return registry();
}

}  // namespace qel::internal_model_registry
