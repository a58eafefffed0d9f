// The probed machine: system memory, processor, and the graphics adapters (GPUs and Ascend NPUs)
// with their memory, count, whether they share the system memory and the backend that serves them.
//
// `SystemSpecs::detect` reads the memory and processors from the system, runs the adapter
// detectors (detectors.h) in a fixed order, and merges, filters and sorts what they find
// (`detect_gpus`). It never fails: a source that cannot be used adds nothing, and with no adapter
// the record describes a CPU-only machine. Nothing is cached; every call probes again.
//
// Memory sizes are in GB of 2^30 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sizora-core/src/hardware/tools.h"

namespace qel::sizora::hardware {

// Ordinals are fixed; other parts compare them.
enum class GpuBackend : uint8_t { Cuda = 0, Metal = 1, Rocm = 2, Vulkan = 3, IntelGpu = 4, AppleCpu = 5, Cpu = 6, Ascend = 7 };

// One group of identical adapters.
struct GpuInfo {
  std::string name;
  std::optional<double> vram_gb;  // of one adapter; none when unknown
  uint32_t count = 1;
  bool unified_memory = false;
  GpuBackend backend = GpuBackend::Vulkan;
  bool operator==(const GpuInfo&) const = default;
};

struct SystemSpecs {
  double total_ram_gb = 0;
  double available_ram_gb = 0;
  uint64_t total_cpu_cores = 0;
  std::string cpu_name;
  bool has_gpu = false;
  std::optional<double> gpu_vram_gb;        // of the primary group
  std::optional<double> total_gpu_vram_gb;  // vram × count of the primary group
  std::optional<std::string> gpu_name;
  uint32_t gpu_count = 0;
  bool unified_memory = false;
  GpuBackend backend = GpuBackend::Cpu;
  std::vector<GpuInfo> gpus;  // largest memory first; the first is the primary group

  // The real machine.
  static SystemSpecs detect();
  static SystemSpecs detect(const ProbeEnvironment& env);
};

// What the system-information facility tells: memory in bytes, and one brand text per logical
// processor in order. On Linux: MemTotal and MemAvailable of /proc/meminfo, and the "model name"
// of each processor entry of /proc/cpuinfo (empty when the entry has none).
struct SystemInfo {
  uint64_t total_memory_bytes = 0;
  uint64_t available_memory_bytes = 0;
  std::vector<std::string> cpu_brands;
};
SystemInfo read_system_info(const ProbeEnvironment& env);

// The adapter groups of all detectors, merged, filtered and sorted.
std::vector<GpuInfo> detect_gpus(const ProbeEnvironment& env, double total_ram_gb, std::string_view cpu_name);

// The page count of a vm_stat line that begins with `label` ("Pages free:  12345." gives 12345).
std::optional<uint64_t> parse_vm_stat_pages(std::string_view line, std::string_view label);

// The adapters that pass is_discrete_gpu when at least one does, else the list unchanged.
std::vector<GpuInfo> keep_discrete_gpus(std::vector<GpuInfo> gpus);

// Lower-cased, letters and digits kept, every other run between them one space, none at the
// ends: "AMD Radeon(TM) RX 7900 XTX" gives "amd radeon tm rx 7900 xtx".
std::string normalize_gpu_name(std::string_view name);

}  // namespace qel::sizora::hardware
