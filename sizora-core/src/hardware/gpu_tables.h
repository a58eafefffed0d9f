// Fixed knowledge about well-known graphics adapters, looked up by the adapter's name as the
// system tools report it. Every lookup lower-cases the whole name (full Unicode lower-casing, no
// other normalising) and tries its rows in order; a row matches when its pattern occurs anywhere in
// the lowered name, spaces exactly as written, and the first match decides.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::sizora::hardware {

struct ComputeCapability {
  uint8_t major = 0;
  uint8_t minor = 0;
  bool operator==(const ComputeCapability&) const = default;
};

// CUDA compute capability of an NVIDIA adapter; none for a name the table does not know.
std::optional<ComputeCapability> cuda_compute_capability(std::string_view name);

// Dedicated memory in GB (2^30 bytes) from the name; 0.0 when nothing is known.
double estimate_vram_from_name(std::string_view name);

// Memory bandwidth in GB/s; none for a name the table does not know.
std::optional<double> gpu_memory_bandwidth_gbps(std::string_view name);

// Superchips whose GPU works on the system memory ("gb10", "gb20", "2e12").
bool is_unified_memory_superchip(std::string_view name);

// False for integrated adapters (Intel UHD/HD/Iris, Radeon "Graphics" parts, "(integrated)").
bool is_discrete_gpu(std::string_view name);

}  // namespace qel::sizora::hardware
