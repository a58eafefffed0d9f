// How much memory a model needs: its size on disk, summed over all shards of a split GGUF model
// (files named prefix-NNNNN-of-MMMMM.gguf in the same folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace qel::utils::model_footprint {

// The footprint in bytes, or the text of the file-system error that stopped the computation.
Result<uint64_t> model_file_bytes(const std::filesystem::path& path);

}  // namespace qel::utils::model_footprint

namespace qel::commands::set_model_command {

// Physical memory in bytes, read fresh on every call: `free` and `practical_available` are the
// memory the system reports as available (MemAvailable).
struct MemorySnapshot {
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t inactive_or_cached = 0;
  uint64_t practical_available = 0;
};
MemorySnapshot memory_snapshot();
// The text of /proc/meminfo (empty where it cannot be read).
std::string read_meminfo_text();
// The line `field` ("MemTotal:", "MemAvailable:") of a /proc/meminfo text, in bytes; none without a
// readable one.
std::optional<uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view field);
// The MemAvailable line of a /proc/meminfo text, in bytes; none without a readable one.
inline std::optional<uint64_t> meminfo_available_bytes(std::string_view meminfo) {
  return meminfo_bytes(meminfo, "MemAvailable:");
}

// Nothing when a model file may be loaded (not a GGUF file, or no larger than the total physical
// memory), else the error object the interface receives.
std::optional<json::Value> check_memory_fits(const std::filesystem::path& path);
std::optional<json::Value> check_memory_fits(const std::filesystem::path& path, const MemorySnapshot& memory);

}  // namespace qel::commands::set_model_command
