// The graphics adapter detectors, one per source, called by detect_gpus (specs.h) in this order:
// nvidia-smi, rocm-smi, the Windows video controllers (PowerShell, else wmic), Intel Arc (Linux
// device files and lspci), the Apple GPU (system_profiler), Ascend NPUs (npu-smi) and vulkaninfo.
// Each runs its tools as tools.h says, parses their output and never fails: an unusable source
// gives nothing. They do not merge, filter or sort across sources.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sizora-core/src/hardware/specs.h"

namespace qel::sizora::hardware {

// Groups by name (name order), backend Cuda; ATS adapters take MemTotal of /proc/meminfo.
std::vector<GpuInfo> detect_nvidia_gpus(const ProbeEnvironment& env);
// One group for the AMD adapters rocm-smi reports, backend Rocm.
std::optional<GpuInfo> detect_amd_gpu(const ProbeEnvironment& env);
// The Windows video controllers in output order, count 1; not filtered or merged here.
std::vector<GpuInfo> detect_windows_gpus(const ProbeEnvironment& env);
// The memory in GB of an Intel Arc adapter (0.0 when unknown), or none.
std::optional<double> detect_intel_arc(const ProbeEnvironment& env);
// The Apple GPU with the system memory as its own, backend Metal.
std::optional<GpuInfo> detect_apple_gpu(const ProbeEnvironment& env, double total_ram_gb, std::string_view cpu_name);
// One "Ascend NPU" per id npu-smi lists, in id order.
std::vector<GpuInfo> detect_ascend_npus(const ProbeEnvironment& env);
// Adapter names of vulkaninfo without software renderers, grouped by name, no memory.
std::vector<GpuInfo> detect_vulkan_gpus(const ProbeEnvironment& env);

// `lspci -nnD`, else `flatpak-spawn --host lspci -nnD`; the first usable output.
std::optional<std::string> run_lspci(const ProbeEnvironment& env);
// The backend of a Windows video controller from its name.
GpuBackend gpu_backend_from_name(std::string_view name);
// Whether a regular file `name` (or name + ".exe", ".cmd", ".bat", ".com") is on the search path.
bool command_on_path(const ProbeEnvironment& env, std::string_view name);

}  // namespace qel::sizora::hardware
