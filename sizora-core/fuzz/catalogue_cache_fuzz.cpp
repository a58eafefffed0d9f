// Any byte string read as the catalogue cache file must give records or an error; every record
// that reads must go through the catalogue's arithmetic and inference without upsetting them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sizora-core/src/models/catalogue.h"
#include "sizora-core/src/models/sizing.h"

using namespace qel::sizora::models;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto models = parse_cache_file(input);
  if (!models.ok()) return 0;
  for (const auto& m : *models) {
    auto caps = infer_capabilities(m);
    if (caps.size() < m.capabilities.size() || caps.size() > m.capabilities.size() + 2 ||
        !std::equal(m.capabilities.begin(), m.capabilities.end(), caps.begin()))
      std::abort();  // inferred values only follow the stored ones
    std::string key = catalogue_name_key(m.name);
    if (key.find_first_of("-._/") != std::string::npos) std::abort();
    double billions = parameter_count_billions(m);
    if (std::isnan(billions)) std::abort();
    for (double budget : {0.0, 1.0, m.min_ram_gb, 1e6}) {
      auto best = best_quant_for_budget(m, budget, m.context_length);
      if (best && !(best->memory_gb <= budget)) std::abort();
    }
    (void)infer_use_case(m);
    (void)is_mlx_model(m);
    (void)infer_attention_layout(m.name);
  }
  return 0;
}
