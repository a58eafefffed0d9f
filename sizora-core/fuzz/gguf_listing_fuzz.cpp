// Any byte string read as a hub listing must give only paths that pass the path check, and the
// choice for a budget must be a listed path within the budget.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "sizora-core/src/providers/gguf_files.h"

using namespace qel::sizora::providers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto files = parse_gguf_listing(input);
  std::set<std::string> paths;
  for (const auto& f : files) {
    if (!validate_gguf_path(f.path).ok()) std::abort();
    paths.insert(f.path);
    if (auto split = parse_split_gguf(f.path)) {
      if (split->part == 0 || split->part > split->total) std::abort();
      auto set = collect_split_set(files, f.path);
      if (!set || set->empty()) std::abort();
      for (size_t i = 1; i < set->size(); ++i)
        if (parse_split_gguf((*set)[i].path)->part < parse_split_gguf((*set)[i - 1].path)->part) std::abort();
    }
  }
  for (double budget : {0.0, 0.5, 8.0, 1e12, -1.0}) {
    auto chosen = select_gguf_file(files, budget);
    if (!chosen) continue;
    if (!paths.count(chosen->path) || chosen->size == 0 || chosen->size > budget_bytes(budget)) std::abort();
  }
  return 0;
}
