// Which llama.cpp server build to install or build, where, and the run that makes sure it exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "qel-model-server/src/error.h"
#include "qel-model-server/src/server/toolchain/backend.h"
#include "qel-model-server/src/server/toolchain/paths.h"
#include "qel-model-server/src/server/toolchain/state.h"
#include "qel-model-server/src/server/toolchain/zip.h"

namespace qel::model_server {

inline constexpr const char* kServerExecutable = "llama-server";
inline constexpr const char* kDefaultProject = "llama_cpp_toolchain";
inline constexpr const char* kUpstreamRepository = "https://github.com/ggml-org/llama.cpp";

// Release asset suffix per compute backend ("llama-" + tag + "-bin-" + suffix); a backend without
// an entry has no prebuilt archive on this platform.
using AssetTable = std::map<ComputeBackend, std::string>;
// This platform's table (Linux builds of the upstream releases).
AssetTable platform_prebuilt_assets();

struct DrovikRecipeConfig {
  std::string project = kDefaultProject;
  std::string repo_tag;
  std::string repo_url = kUpstreamRepository;
  std::optional<std::filesystem::path> custom_bin_path;
  std::optional<std::filesystem::path> install_dir;
  ArgSet build_args;
  DrovikBuildInstallMode mode = DrovikBuildInstallMode::BuildOrInstall;
  ComputeBackendPreference backend_preference = ComputeBackendPreference::Auto;
  uint8_t fail_limit = 3;
  // Download address -> expected SHA-256 (hex). An archive without an entry is refused.
  std::map<std::string, std::string> archive_digests;
  // The KV cache type the toolchain's server build accepts beyond the upstream types ("turbo4");
  // none for a server that knows only the upstream ones, which then runs with its default.
  std::optional<std::string> kv_cache_type;
  AssetTable prebuilt_assets = platform_prebuilt_assets();
  BackendProbes probes;
  DownloadSettings download;
};

// Every field optional; build() validates and fills the defaults.
class DrovikRecipeConfigBuilder {
 public:
  DrovikRecipeConfigBuilder& project(std::string v) { project_ = std::move(v); return *this; }
  DrovikRecipeConfigBuilder& repo_tag(std::string v) { c_.repo_tag = std::move(v); return *this; }
  DrovikRecipeConfigBuilder& repo_url(std::string v) { c_.repo_url = std::move(v); return *this; }
  DrovikRecipeConfigBuilder& custom_bin_path(std::filesystem::path v) { c_.custom_bin_path = std::move(v); return *this; }
  DrovikRecipeConfigBuilder& install_dir(std::filesystem::path v) { c_.install_dir = std::move(v); return *this; }
  DrovikRecipeConfigBuilder& build_args(ArgSet v) { c_.build_args = std::move(v); return *this; }
  DrovikRecipeConfigBuilder& enable_curl(bool v) { enable_curl_ = v; return *this; }
  DrovikRecipeConfigBuilder& enable_rpc(bool v) { enable_rpc_ = v; return *this; }
  DrovikRecipeConfigBuilder& enable_llguidance(bool v) { enable_llguidance_ = v; return *this; }
  DrovikRecipeConfigBuilder& mode(DrovikBuildInstallMode v) { c_.mode = v; return *this; }
  DrovikRecipeConfigBuilder& backend_preference(ComputeBackendPreference v) { c_.backend_preference = v; return *this; }
  DrovikRecipeConfigBuilder& fail_limit(uint8_t v) { c_.fail_limit = v; return *this; }
  DrovikRecipeConfigBuilder& archive_digest(std::string url, std::string sha256) { c_.archive_digests[std::move(url)] = std::move(sha256); return *this; }
  DrovikRecipeConfigBuilder& kv_cache_type(std::string v) { c_.kv_cache_type = std::move(v); return *this; }
  DrovikRecipeConfigBuilder& prebuilt_assets(AssetTable v) { c_.prebuilt_assets = std::move(v); return *this; }
  DrovikRecipeConfigBuilder& probes(BackendProbes v) { c_.probes = std::move(v); return *this; }
  DrovikRecipeConfigBuilder& download(DownloadSettings v) { c_.download = v; return *this; }

  MsResult<DrovikRecipeConfig> build() const;

 private:
  DrovikRecipeConfig c_;
  std::optional<std::string> project_;
  bool enable_curl_ = false, enable_rpc_ = false, enable_llguidance_ = false;
};

struct DrovikToolchainOutcome {
  std::string repo_tag;
  std::string executable_name;
  std::optional<std::filesystem::path> binary_path;
  std::optional<ModelServerError> error;
  rt::Duration duration{};
  DrovikBuildInstallStatus status = DrovikBuildInstallStatus::NotBuiltOrInstalled;
  ComputeBackend compute_backend = ComputeBackend::Cpu;

  // "DrovikToolchainOutcome:" then indented "Duration: ...", "Repo tag: ", ... lines.
  std::string to_string() const;
};

class DrovikRecipe {
 public:
  static MsResult<DrovikRecipe> create(const DrovikRecipeConfig& config);

  // Reuses a matching installation, else installs or builds under the directory lock.
  MsResult<DrovikToolchainOutcome> run();

  const ValidDir& root_dir() const { return root_dir_; }
  const ValidDir& working_dir() const { return working_dir_; }
  const ValidDir& bin_dir() const { return bin_dir_; }
  const std::string& toolchain_name() const { return toolchain_name_; }
  const DrovikToolchainState& state() const { return state_; }
  const ArgSet& build_args() const { return build_args_; }

  MsResult<void> verify_toolchain_state() const;
  MsResult<void> purge_toolchain();
  MsResult<ValidFile> install_prebuilt();
  MsResult<ValidFile> build_from_source();

 private:
  DrovikRecipe(ValidDir root, ValidDir work, ValidDir bin) : root_dir_(root), working_dir_(work), bin_dir_(bin) {}
  MsResult<void> save_state();
  MsResult<ValidFile> finish(const ValidFile& built);
  DrovikToolchainOutcome outcome(std::chrono::steady_clock::time_point started, std::optional<std::filesystem::path> bin,
                                 std::optional<ModelServerError> error) const;

  ValidDir root_dir_, working_dir_, bin_dir_;
  std::string toolchain_name_;
  std::string project_;
  std::string repo_url_;
  DrovikToolchainState state_;
  ArgSet build_args_;
  DrovikBuildInstallMode mode_ = DrovikBuildInstallMode::BuildOrInstall;
  uint8_t fail_limit_ = 3;
  std::map<std::string, std::string> archive_digests_;
  AssetTable prebuilt_assets_;
  DownloadSettings download_;
};

MsResult<DrovikToolchainOutcome> run_custom_binary(const DrovikRecipeConfig& config);
MsResult<DrovikToolchainOutcome> run_toolchain(const DrovikRecipeConfig& config);

// The release the application installs: repository, tag and the SHA-256 of each prebuilt asset.
struct ReleaseSettings {
  std::string repo_url = kUpstreamRepository;
  std::string repo_tag;
  std::map<ComputeBackend, std::string> asset_sha256;  // per backend, for this platform's assets
  // The release's own KV cache type ("turbo4"), only for a release built with one.
  std::optional<std::string> kv_cache_type;
};
ReleaseSettings default_release_settings();

// The llama-server that scripts/install-deps.sh builds (the build setting QEL_LLAMA_SERVER).
const std::filesystem::path& built_server_path();

// The application's toolchain, the first that applies:
// - LLAMA_CPP_INSTALL_DIR is set: install-only from the configured release into that folder
//   (an installation already prepared there is reused);
// - `built_server` exists: that server as the caller-supplied binary;
// - otherwise install-only from the configured release, every archive checked against its digest.
// The PATH is never searched.
MsResult<DrovikRecipeConfig> default_toolchain(const ReleaseSettings& release = default_release_settings(),
                                               const std::filesystem::path& built_server = built_server_path());

// The address of a backend's prebuilt archive for a tag, or the BackendUnavailable error.
MsResult<std::string> prebuilt_asset_url(const std::string& repo_url, const std::string& tag, ComputeBackend backend,
                                         const AssetTable& assets);

}  // namespace qel::model_server
