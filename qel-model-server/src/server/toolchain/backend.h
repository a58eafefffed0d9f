// Which compute backend the inference server is to use, probed on this machine.
#pragma once

#include <cstdint>
#include <string>

#include "qel-model-server/src/error.h"
#include "qel-model-server/src/server/toolchain/state.h"

namespace qel::model_server {

enum class ComputeBackendPreference : uint8_t {
  Auto = 0,
  CpuOnly = 1,
  RequireCuda = 2,
  PreferCuda = 3,
  RequireRocm = 4,
  PreferRocm = 5,
  RequireVulkan = 6,
  PreferVulkan = 7,
  RequireMetal = 8,
  PreferMetal = 9,
};

// The platform names that backend errors carry.
const char* platform_os();    // "linux"
const char* platform_arch();  // "x86_64", "aarch64", ...

// The shared libraries the probes load (tests point them elsewhere).
struct BackendProbes {
  std::string nvml_library = "libnvidia-ml.so.1";
  std::string vulkan_library = "libvulkan.so.1";
};

MsResult<ComputeBackend> resolve_compute_backend(ComputeBackendPreference pref, DrovikBuildInstallMode mode,
                                                 const BackendProbes& probes = {});
MsResult<ComputeBackend> check_cuda(DrovikBuildInstallMode mode, const BackendProbes& probes = {});
MsResult<ComputeBackend> check_vulkan(DrovikBuildInstallMode mode, const BackendProbes& probes = {});
// True when `program --version` could be started (found on PATH) and exited with status 0.
bool tool_runs(const std::string& program);

}  // namespace qel::model_server
