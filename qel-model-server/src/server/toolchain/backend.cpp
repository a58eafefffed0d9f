/*
 * Chooses a compute backend by probing the machine. CUDA is usable when NVML loads, initialises
 * and counts at least one device; Vulkan is usable when its runtime library opens. BuildOnly mode
 * also needs a matching compiler that runs. resolve_compute_backend maps the preference onto these
 * probes: a failed probe is an error for the Require values and becomes Cpu for Auto and the
 * Prefer values.
 */
#include "qel-model-server/src/server/toolchain/backend.h"

#include <dlfcn.h>

#include "platform/runtime/process.h"

namespace qel::model_server {

namespace {

ModelServerError unavailable(std::string what, std::string reason) {
  return ModelServerError::BackendUnavailable{std::move(what), platform_os(), platform_arch(), std::move(reason)};
}

// NVML, loaded for one probe and unloaded afterwards.
class Nvml {
 public:
  using InitFn = int (*)();
  using CountFn = int (*)(unsigned*);
  using ErrorStringFn = const char* (*)(int);

  explicit Nvml(const std::string& library) { handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL); }
  // The library is shut down only after a successful init(), and before dlclose, because the
  // shutdown code lives in the library itself.
  ~Nvml() {
    if (initialised_) {
      if (auto shutdown = reinterpret_cast<InitFn>(dlsym(handle_, "nvmlShutdown"))) shutdown();
    }
    if (handle_) dlclose(handle_);
  }
  Nvml(const Nvml&) = delete;
  Nvml& operator=(const Nvml&) = delete;

  // Empty on success, else the reason.
  std::optional<std::string> init() {
    if (!handle_) {
      // dlerror() still describes the constructor's failed dlopen, provided no other dl call ran
      // on this thread in between.
      const char* e = dlerror();
      return std::string(e ? e : "library not found");
    }
    auto fn = reinterpret_cast<InitFn>(dlsym(handle_, "nvmlInit_v2"));
    if (!fn) return std::string("nvmlInit_v2 not found");
    int rc = fn();
    if (rc != 0) {
      auto text = reinterpret_cast<ErrorStringFn>(dlsym(handle_, "nvmlErrorString"));
      return text ? std::string(text(rc)) : "error " + std::to_string(rc);
    }
    initialised_ = true;
    return std::nullopt;
  }
  unsigned device_count() {
    auto fn = reinterpret_cast<CountFn>(dlsym(handle_, "nvmlDeviceGetCount_v2"));
    unsigned n = 0;
    // A missing symbol or a failed query counts as zero devices, so check_cuda reports that no GPU
    // was detected.
    if (!fn || fn(&n) != 0) return 0;
    return n;
  }

 private:
  void* handle_ = nullptr;
  bool initialised_ = false;
};

}  // namespace

const char* platform_os() { return "linux"; }

const char* platform_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

bool tool_runs(const std::string& program) {
  rt::ProcessSpec launch;
  launch.program = program;
  launch.args = {"--version"};
  launch.stdout_mode = rt::Stdio::Null;
  launch.stderr_mode = rt::Stdio::Null;
  auto st = rt::run_to_end(launch);
  // `st` is empty when the program could not be started, which counts as not running, like a
  // non-zero exit.
  return st && st->success();
}

MsResult<ComputeBackend> check_cuda(DrovikBuildInstallMode mode, const BackendProbes& probes) {
  Nvml nvml(probes.nvml_library);
  if (auto failed = nvml.init()) return Err(unavailable("CUDA", "NVML initialisation failed: " + *failed));
  if (nvml.device_count() == 0) return Err(unavailable("CUDA", "no CUDA-capable GPU detected"));
  // nvcc is started only in BuildOnly mode; in the other modes the short circuit skips it.
  if (mode != DrovikBuildInstallMode::BuildOnly || tool_runs("nvcc")) return ComputeBackend::Cuda;
  return Err(unavailable("CUDA",
                         "CUDA toolkit required to build with CUDA support. Install it, or switch to "
                         "DrovikBuildInstallMode::InstallOnly."));
}

MsResult<ComputeBackend> check_vulkan(DrovikBuildInstallMode mode, const BackendProbes& probes) {
  void* lib = dlopen(probes.vulkan_library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return Err(unavailable("Vulkan", "no Vulkan runtime detected"));
  // The load itself is the whole probe: no Vulkan function is called and no device is counted.
  dlclose(lib);
  if (mode != DrovikBuildInstallMode::BuildOnly || tool_runs("glslc") || tool_runs("glslangValidator")) {
    return ComputeBackend::Vulkan;
  }
  return Err(unavailable("Vulkan",
                         "Vulkan shader compiler required to build with Vulkan support. Install "
                         "glslc/glslangValidator, or switch to DrovikBuildInstallMode::InstallOnly."));
}

MsResult<ComputeBackend> resolve_compute_backend(ComputeBackendPreference pref, DrovikBuildInstallMode mode,
                                                 const BackendProbes& probes) {
  using P = ComputeBackendPreference;
  auto or_cpu = [](MsResult<ComputeBackend> r) { return r ? *r : ComputeBackend::Cpu; };
  switch (pref) {
    case P::Auto:
      // CUDA is tried first. In BuildOnly mode a machine with a GPU but no nvcc fails here and
      // goes on to the Vulkan probe, and only when that fails too is the answer Cpu.
      if (auto c = check_cuda(mode, probes)) return *c;
      return or_cpu(check_vulkan(mode, probes));
    case P::CpuOnly:
    case P::PreferRocm:
    case P::PreferMetal:
      // These three preferences give Cpu without running a probe.
      return ComputeBackend::Cpu;
    case P::RequireCuda:
      return check_cuda(mode, probes);
    case P::PreferCuda:
      return or_cpu(check_cuda(mode, probes));
    case P::RequireRocm:
      return Err(unavailable("ROCm", "ROCm prebuilt detection is currently supported on Linux only"));
    case P::RequireVulkan:
      return check_vulkan(mode, probes);
    case P::PreferVulkan:
      return or_cpu(check_vulkan(mode, probes));
    case P::RequireMetal:
      return Err(unavailable("Metal", "Not macOS"));
  }
  // Each enumerator returns above, so only a value outside the enumeration, such as a cast
  // integer, gets here.
  return ComputeBackend::Cpu;
}

}  // namespace qel::model_server
