/*
 * Provides a llama.cpp server executable for a given release tag and compute backend, by building
 * the source, installing a prebuilt archive or accepting a binary the caller names. A run first
 * looks for a finished result that matches the saved state; otherwise it takes the directory lock,
 * clears the folders, fetches into the working folder and moves the executable's folder to its
 * final place. The in-memory state is updated on the way and written to disk at the end, which is
 * what the next run compares against. A failed attempt comes back as an outcome that carries an
 * error, not as a failed result.
 */
#include "qel-model-server/src/server/toolchain/recipe.h"

#include <cassert>
#include <cstdlib>

#include "common/log.h"
#include "common/unicode.h"
#include "qel-model-server/src/server/toolchain/cmake.h"
#include "qel-model-server/src/server/toolchain/lock.h"

namespace qel::model_server {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "qel_model_server::server::toolchain::recipe";

// The first source that applies wins. LLAMA_CPP_INSTALL_DIR counts as soon as it is set, even to
// an empty value, while an empty or relative XDG_DATA_HOME and an empty HOME are passed over. With
// only HOME=/home/u and project "p" the root is /home/u/.local/share/p/llama_cpp; the project name
// is not appended to an explicit folder.
MsResult<fs::path> resolve_root(const std::optional<fs::path>& install_dir, const std::string& project) {
  if (install_dir) return *install_dir;
  if (const char* env = std::getenv("LLAMA_CPP_INSTALL_DIR")) return fs::path(env);
  fs::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".local" / "share";
  } else {
    return Err(ModelServerError::file_system("resolve_root", "<derived from the XDG data directory lookup>",
                                             IoError::make(IoKind::NotFound, "Failed to resolve platform-native data directory")));
  }
  return base / project / "llama_cpp";
}

}  // namespace

AssetTable platform_prebuilt_assets() {
#if defined(__x86_64__)
  return {{ComputeBackend::Cpu, "ubuntu-x64.zip"}, {ComputeBackend::Vulkan, "ubuntu-vulkan-x64.zip"}};
#else
  // With an empty table, prebuilt_asset_url answers BackendUnavailable for each backend.
  return {};
#endif
}

MsResult<DrovikRecipeConfig> DrovikRecipeConfigBuilder::build() const {
  // The switches are applied to a copy, so calling build twice does not pile up arguments in the
  // builder.
  DrovikRecipeConfig c = c_;
  if (project_) c.project = *project_;
  if (c.project.empty()) return Err(ModelServerError::InvalidConfig{"project", "cannot be empty"});
  if (c.fail_limit == 0) return Err(ModelServerError::InvalidConfig{"fail_limit", "must be greater than zero"});
  // These switches become ordinary build arguments, so changing one also changes the set that
  // verify_toolchain_state compares.
  if (!enable_curl_) c.build_args.insert("-DLLAMA_CURL=OFF");
  if (!enable_rpc_) c.build_args.insert("-DGGML_RPC=OFF");
  if (enable_llguidance_) c.build_args.insert("-DLLAMA_LLGUIDANCE=ON");
  for (const auto& a : c.build_args) {
    if (a.empty()) return Err(ModelServerError::InvalidConfig{"build args", "individual arguments cannot be empty"});
  }
  return c;
}

// The fields are collected as plain lines first and indented afterwards, so an error message that
// spans several lines is indented throughout.
std::string DrovikToolchainOutcome::to_string() const {
  std::string body;
  body += "Duration: " + format_duration(duration) + "\n";
  body += "Repo tag: " + repo_tag + "\n";
  body += "Status: " + std::string(status_name(status)) + "\n";
  body += "Compute backend: " + std::string(backend_display(compute_backend)) + "\n";
  body += "Binary path: " + (binary_path ? unicode::to_valid_utf8(binary_path->native()) : std::string("None")) + "\n";
  body += "Error: " + (error ? error->message() : std::string("None")) + "\n";
  std::string out = "DrovikToolchainOutcome:\n";
  size_t start = 0;
  while (start < body.size()) {
    // The body ends with a newline, so the search succeeds for each line and `nl` is never npos
    // here.
    size_t nl = body.find('\n', start);
    std::string_view line(body.data() + start, nl - start);
    if (!line.empty()) out += "   ";
    out += line;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

MsResult<DrovikRecipe> DrovikRecipe::create(const DrovikRecipeConfig& config) {
  // These are preconditions for the caller, checked only in builds with assertions on. The builder
  // reports an empty project, a zero limit and empty arguments as errors, but not an empty tag.
  assert(!config.project.empty() && "Project name cannot be empty");
  assert(!config.repo_tag.empty() && "Repo tag cannot be empty");
  assert(config.fail_limit > 0 && "Fail limit must be greater than zero");
  assert(!config.build_args.count("") && "A build argument cannot be empty");

  QEL_TRY(ComputeBackend backend, resolve_compute_backend(config.backend_preference, config.mode, config.probes));
  // The backend's own flag joins the requested arguments here, after the backend is resolved, and
  // so takes part in the later comparison too.
  ArgSet args = config.build_args;
  if (backend == ComputeBackend::Cuda) args.insert("-DGGML_CUDA=ON");
  if (backend == ComputeBackend::Rocm) args.insert("-DGGML_HIP=ON");
  if (backend == ComputeBackend::Vulkan) args.insert("-DGGML_VULKAN=ON");
  // Tag and backend are both in the name, which keys the folders, the lock file and the saved
  // state. Two tags or two backends therefore live side by side under one root.
  const std::string name = "llama_cpp_" + config.repo_tag + "_" + std::string(backend_display(backend));

  QEL_TRY(fs::path root_path, resolve_root(config.install_dir, config.project));
  auto root_made = ValidDir::create(root_path);
  // A folder named by the environment is the user's setting: the answer names it.
  if (!root_made && !config.install_dir && std::getenv("LLAMA_CPP_INSTALL_DIR")) {
    return Err(ModelServerError::InvalidConfig{
        "LLAMA_CPP_INSTALL_DIR", "'" + root_path.string() + "' is no usable folder: " + root_made.error().message()});
  }
  QEL_TRY(ValidDir root, std::move(root_made));
  QEL_TRY(ValidDir work, ValidDir::create(root.path() / name / "working_dir"));
  QEL_TRY(ValidDir bin, ValidDir::create(root.path() / name / "bin"));

  auto loaded = load_toolchain_state(config.project, name);
  if (!loaded) return Err(state_load_error(loaded.error(), config.project, name));
  DrovikRecipe r(root, work, bin);
  r.state_ = std::move(*loaded);
  // Values from the saved state are kept; the config only fills gaps. Download URLs are later
  // built from the state's tag, not from the config.
  if (!r.state_.repo_tag) r.state_.repo_tag = config.repo_tag;
  if (!r.state_.compute_backend) r.state_.compute_backend = backend;
  r.toolchain_name_ = name;
  r.project_ = config.project;
  r.repo_url_ = config.repo_url;
  r.build_args_ = std::move(args);
  r.mode_ = config.mode;
  r.fail_limit_ = config.fail_limit;
  r.archive_digests_ = config.archive_digests;
  r.prebuilt_assets_ = config.prebuilt_assets;
  r.download_ = config.download;
  return r;
}

MsResult<void> DrovikRecipe::save_state() {
  auto saved = save_toolchain_state(project_, toolchain_name_, state_);
  if (!saved) return Err(state_save_error(saved.error(), project_, toolchain_name_));
  return {};
}

MsResult<void> DrovikRecipe::verify_toolchain_state() const {
  using M = DrovikBuildInstallMode;
  using S = DrovikBuildInstallStatus;
  const std::string found(status_name(state_.status));
  switch (mode_) {
    case M::InstallOnly:
      // An install returns before the arguments are compared: install_prebuilt records an empty
      // set, while the requested one may hold a backend flag such as -DGGML_VULKAN=ON.
      if (state_.status != S::Installed) return Err(ModelServerError::Fingerprint{"expected installed, found " + found});
      return {};
    case M::BuildOnly:
      if (state_.status != S::Built) return Err(ModelServerError::Fingerprint{"expected built, found " + found});
      break;
    case M::BuildOrInstall:
      if (state_.status == S::NotBuiltOrInstalled) {
        return Err(ModelServerError::Fingerprint{"expected built or installed, found " + found});
      }
      break;
  }
  if (build_args_ != state_.actual_build_args) {
    return Err(ModelServerError::Fingerprint{"expected build arguments " + argset_debug(build_args_) + ", found " +
                                             argset_debug(state_.actual_build_args)});
  }
  return {};
}

// Removes both folders but leaves the root, where the lock file lies, so the lock held by run
// stays in force. Absent folders are fine. The folders are not created again here.
MsResult<void> DrovikRecipe::purge_toolchain() {
  for (const ValidDir* d : {&working_dir_, &bin_dir_}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(d->path(), ec))) {
      fs::remove_all(d->path(), ec);
      if (ec) return Err(ModelServerError::file_system("ValidDir remove dir", d->path(), IoError::from_code(ec)));
    }
  }
  state_.fail_count = 0;
  state_.status = DrovikBuildInstallStatus::NotBuiltOrInstalled;
  return save_state();
}

// For tag b6550 and the Cpu entry of the x86-64 table the result is the repository URL followed by
// /releases/download/b6550/llama-b6550-bin-ubuntu-x64.zip.
MsResult<std::string> prebuilt_asset_url(const std::string& repo_url, const std::string& tag, ComputeBackend backend,
                                         const AssetTable& assets) {
  auto it = assets.find(backend);
  if (it == assets.end()) {
    return Err(ModelServerError::BackendUnavailable{
        "Llama.cpp prebuilt binary", platform_os(), platform_arch(),
        "no prebuilt asset for " + std::string(backend_display(backend)) + " on " + platform_os() + "/" + platform_arch()});
  }
  return repo_url + "/releases/download/" + tag + "/llama-" + tag + "-bin-" + it->second;
}

MsResult<ValidFile> DrovikRecipe::install_prebuilt() {
  const std::string tag = state_.repo_tag.value_or("");
  QEL_TRY(std::string url, prebuilt_asset_url(repo_url_, tag, state_.compute_backend.value_or(ComputeBackend::Cpu),
                                              prebuilt_assets_));
  // Digests are looked up by the complete URL, so a key must match it character for character;
  // default_toolchain gets its keys from the same prebuilt_asset_url.
  auto digest = archive_digests_.find(url);
  const bool pinned = digest != archive_digests_.end();
  auto fetched = download_zip(url, working_dir_.path(), "llama_cpp_binary",
                              pinned ? std::optional(digest->second) : std::nullopt, download_);
  if (!fetched) {
    const auto* failed = fetched.error().get<ModelServerError::DownloadFailed>();
    // Only a failed download without a pinned digest gets the hint below; other errors pass
    // through unchanged.
    if (pinned || !failed) return Err(std::move(fetched).error());
    // Without a pinned digest nothing is installed: point at the server the set-up script builds.
    return Err(ModelServerError::DownloadFailed{failed->text + "; run scripts/install-deps.sh to build llama-server at " +
                                                built_server_path().string() +
                                                " (used while LLAMA_CPP_INSTALL_DIR is unset)"});
  }
  QEL_TRY(ValidFile found, working_dir_.find_specific_file(kServerExecutable));
  // Set only once the executable has been found, and only in memory: run saves it after finish has
  // moved the files.
  state_.status = DrovikBuildInstallStatus::Installed;
  state_.actual_build_args.clear();
  return found;
}

MsResult<ValidFile> DrovikRecipe::build_from_source() {
  QEL_TRY_VOID(cmake_check_version());
  // The curl check is skipped only when this exact argument is in the set.
  if (!build_args_.count("-DLLAMA_CURL=OFF")) QEL_TRY_VOID(curl_check_installed());
  const std::string url = repo_url_ + "/archive/refs/tags/" + state_.repo_tag.value_or("") + ".zip";
  auto digest = archive_digests_.find(url);
  QEL_TRY_VOID(download_zip(url, working_dir_.path(), "llama_cpp_repo",
                            digest == archive_digests_.end() ? std::nullopt : std::optional(digest->second), download_));
  QEL_TRY_VOID(cmake_project_buildsystem(working_dir_.path(), std::vector<std::string>(build_args_.begin(), build_args_.end())));
  QEL_TRY_VOID(cmake_build_project(working_dir_.path()));
  QEL_TRY(ValidFile found, working_dir_.find_specific_file(kServerExecutable));
  state_.status = DrovikBuildInstallStatus::Built;
  // Records what was really built with, for verify_toolchain_state in finish and in later runs.
  state_.actual_build_args = build_args_;
  QEL_INFO(kTarget, "actual build args: {}", argset_debug(state_.actual_build_args));
  QEL_INFO(kTarget, "expected build args: {}", argset_debug(build_args_));
  return found;
}

// Takes the path found in the working folder and returns the one in its final place. The whole
// parent folder moves, so files next to the executable, such as shared libraries, come along.
MsResult<ValidFile> DrovikRecipe::finish(const ValidFile& built) {
  QEL_TRY_VOID(verify_toolchain_state());
  const fs::path src_dir = built.path().parent_path();
  if (src_dir.empty()) {
    return Err(ModelServerError::file_system(
        "get src_dir from src_binary", built.path(),
        IoError::make(IoKind::Other, "Failed to determine parent directory of the binary")));
  }
  std::error_code ec;
  // The old folder has to go, since a rename onto a non-empty directory fails. The check comes
  // first because purge_toolchain has normally removed it already and remove() reports an absent
  // folder as an error.
  if (fs::exists(bin_dir_.path(), ec)) QEL_TRY_VOID(bin_dir_.remove());
  fs::rename(src_dir, bin_dir_.path(), ec);
  if (ec) return Err(ModelServerError::file_system("move src_dir to bin_dir", bin_dir_.path(), IoError::from_code(ec)));
  // Done after the move, as it deletes whatever is left of the archive or source tree.
  QEL_TRY_VOID(working_dir_.reset());
  // The path passed in is stale after the rename, so the executable is searched for again.
  return bin_dir_.find_specific_file(kServerExecutable);
}

DrovikToolchainOutcome DrovikRecipe::outcome(std::chrono::steady_clock::time_point started,
                                             std::optional<fs::path> bin, std::optional<ModelServerError> error) const {
  DrovikToolchainOutcome o;
  o.repo_tag = state_.repo_tag.value_or("");
  o.executable_name = bin ? kServerExecutable : "error";
  o.binary_path = std::move(bin);
  o.error = std::move(error);
  o.status = state_.status;
  o.compute_backend = state_.compute_backend.value_or(ComputeBackend::Cpu);
  o.duration = std::chrono::steady_clock::now() - started;
  return o;
}

MsResult<DrovikToolchainOutcome> DrovikRecipe::run() {
  const auto started = std::chrono::steady_clock::now();
  // Both conditions must hold: an executable in the final folder, and a saved state that fits the
  // mode and, where they count, the arguments. Then the run ends without a lock, a download or a
  // write.
  if (auto found = bin_dir_.find_specific_file(kServerExecutable); found && verify_toolchain_state()) {
    return outcome(started, found->path(), std::nullopt);
  }
  // Held until run returns, so it covers the purge, the attempt, the move and the saving of the
  // state.
  QEL_TRY(DirectoryLockGuard lock, acquire_directory_lock(root_dir_.path(), toolchain_name_));
  // Leftovers must be gone before the attempt, or find_specific_file could pick up an executable
  // from an earlier one.
  QEL_TRY_VOID(purge_toolchain());

  MsResult<ValidFile> attempt = Err(ModelServerError::Internal{"no attempt made"});
  switch (mode_) {
    case DrovikBuildInstallMode::BuildOnly:
      attempt = build_from_source();
      break;
    case DrovikBuildInstallMode::InstallOnly:
      attempt = install_prebuilt();
      break;
    case DrovikBuildInstallMode::BuildOrInstall:
      attempt = build_from_source();
      if (!attempt) {
        // The prebuilt archive records no arguments; with the requested set emptied as well, the
        // comparison in finish succeeds.
        build_args_.clear();
        attempt = install_prebuilt();
      }
      break;
  }
  if (!attempt) {
    QEL_ERROR(kTarget, "Failed to run recipe for llama_cpp: {}", attempt.error().message());
  } else {
    // A failure while moving the files counts as a failed attempt, just like a failed build or
    // download.
    attempt = finish(*attempt);
  }

  if (attempt) {
    state_.fail_count = 0;
    QEL_TRY_VOID(save_state());
    return outcome(started, attempt->path(), std::nullopt);
  }
  // The attempt may already have set Built or Installed before finish failed; without this the
  // saved state would claim a result that is not in place.
  state_.status = DrovikBuildInstallStatus::NotBuiltOrInstalled;
  if (state_.fail_count < 255) ++state_.fail_count;
  if (state_.fail_count < fail_limit_) {
    QEL_ERROR(kTarget, " {} consecutive failures", state_.fail_count);
    QEL_TRY_VOID(save_state());
  } else {
    QEL_ERROR(kTarget, "{} consecutive failures - purging {} and starting fresh", state_.fail_count,
              root_dir_.path().string());
    QEL_TRY_VOID(purge_toolchain());
  }
  // The caller has to look at the outcome's error. Only trouble with the lock, the purge or saving
  // the state ends run with a failed result.
  return outcome(started, std::nullopt, std::move(attempt).error());
}

// Requires custom_bin_path to be set, which run_toolchain checks. The file is neither started nor
// tested for execute permission, and no lock, folder or saved state is involved.
MsResult<DrovikToolchainOutcome> run_custom_binary(const DrovikRecipeConfig& config) {
  const auto started = std::chrono::steady_clock::now();
  QEL_TRY(ValidFile file, ValidFile::create(*config.custom_bin_path));
  const std::string name = file.path().filename().native();
  if (name.empty() || !unicode::is_valid_utf8(name)) {
    return Err(ModelServerError::InvalidConfig{"custom_bin_path", "No executable name in custom binary path"});
  }
  // The backend follows from the preference and the probes, not from the binary, and failing to
  // resolve it fails the call.
  QEL_TRY(ComputeBackend backend, resolve_compute_backend(config.backend_preference, config.mode, config.probes));
  DrovikToolchainOutcome o;
  o.repo_tag = "custom_bin_path";
  o.executable_name = name;
  o.binary_path = file.path();
  o.status = DrovikBuildInstallStatus::CustomBinPath;
  o.compute_backend = backend;
  o.duration = std::chrono::steady_clock::now() - started;
  return o;
}

MsResult<DrovikToolchainOutcome> run_toolchain(const DrovikRecipeConfig& config) {
  if (config.custom_bin_path) return run_custom_binary(config);
  QEL_TRY(DrovikRecipe recipe, DrovikRecipe::create(config));
  return recipe.run();
}

ReleaseSettings default_release_settings() {
  ReleaseSettings s;
  s.repo_url = kUpstreamRepository;
  s.repo_tag = "b6550";
  // The digests of the tag's prebuilt assets are filled in by whoever pins the release; until
  // then nothing is installed, since an archive without a digest is never unpacked. An upstream
  // release knows no KV cache type of its own.
  return s;
}

const fs::path& built_server_path() {
  // The path is fixed at compile time and built once, so the returned reference stays valid for
  // callers that keep it.
  static const fs::path path(QEL_LLAMA_SERVER);
  return path;
}

MsResult<DrovikRecipeConfig> default_toolchain(const ReleaseSettings& release, const fs::path& built_server) {
  DrovikRecipeConfigBuilder b;
  b.repo_url(release.repo_url).repo_tag(release.repo_tag).mode(DrovikBuildInstallMode::InstallOnly);
  // Checked here because build() does not look at the tag.
  if (release.repo_tag.empty()) return Err(ModelServerError::InvalidConfig{"repo_tag", "cannot be empty"});
  std::error_code ec;
  // A server already built on this machine is preferred over a download, unless
  // LLAMA_CPP_INSTALL_DIR is set, even to an empty value. An empty path or a missing file falls
  // through to the prebuilt release.
  if (!std::getenv("LLAMA_CPP_INSTALL_DIR") && !built_server.empty() && fs::exists(built_server, ec)) {
    return b.custom_bin_path(built_server).build();
  }
  if (release.kv_cache_type) b.kv_cache_type(*release.kv_cache_type);
  const AssetTable assets = platform_prebuilt_assets();
  for (const auto& [backend, digest] : release.asset_sha256) {
    auto url = prebuilt_asset_url(release.repo_url, release.repo_tag, backend, assets);
    // One digest for a backend this platform has no asset for rejects the whole configuration, for
    // example a Vulkan digest on a machine that is not x86-64.
    if (!url) return Err(std::move(url).error());
    b.archive_digest(*url, digest);
  }
  return b.build();
}

}  // namespace qel::model_server
