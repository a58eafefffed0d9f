// What a toolchain directory holds and how it got there, kept in a small TOML file per release
// tag and compute backend in the user's configuration folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "qel-model-server/src/error.h"

namespace qel::model_server {

enum class DrovikBuildInstallStatus : uint8_t { Installed, Built, NotBuiltOrInstalled, CustomBinPath };
enum class ComputeBackend : uint8_t { Cpu = 0, Cuda = 1, Rocm = 2, Vulkan = 3, Metal = 4 };
enum class DrovikBuildInstallMode : uint8_t { BuildOnly = 0, InstallOnly = 1, BuildOrInstall = 2 };

std::string_view status_name(DrovikBuildInstallStatus s);
std::string_view backend_stored_name(ComputeBackend b);   // "Cpu", "Cuda", ...
std::string_view backend_display(ComputeBackend b);       // "CPU", "CUDA", "ROCm", "Vulkan", "Metal"

// Build arguments: unique, in byte-wise order.
using ArgSet = std::set<std::string>;
// ArgSet({"-DA=1", "-DB=2"}); the empty set is ArgSet({}).
std::string argset_debug(const ArgSet& set);

struct DrovikToolchainState {
  std::optional<std::string> repo_tag;
  DrovikBuildInstallStatus status = DrovikBuildInstallStatus::NotBuiltOrInstalled;
  std::optional<ComputeBackend> compute_backend;
  ArgSet actual_build_args;
  uint8_t fail_count = 0;

  bool operator==(const DrovikToolchainState&) const = default;
};

// <config folder>/<project>/<toolchain name>.toml, the config folder being $XDG_CONFIG_HOME, or
// ~/.config when that is unset or empty.
Result<std::filesystem::path, std::string> toolchain_state_path(std::string_view project, std::string_view toolchain);

// Loading writes the default state when there is no file yet. Errors are the store's own texts.
Result<DrovikToolchainState, std::string> load_toolchain_state(std::string_view project, std::string_view toolchain);
Result<void, std::string> save_toolchain_state(std::string_view project, std::string_view toolchain,
                                               const DrovikToolchainState& state);

// The FileSystem errors callers turn store failures into: they name the state file and the
// store's reason ("load toolchain state from config file failed for '/home/u/.config/x/config/
// llama_cpp_b1_CPU.toml': Permission denied").
ModelServerError state_load_error(const std::string& store_error, std::string_view project, std::string_view toolchain);
ModelServerError state_save_error(const std::string& store_error, std::string_view project, std::string_view toolchain);

// The TOML text of a state and its reading (exposed for tests).
std::string state_to_toml(const DrovikToolchainState& state);
Result<DrovikToolchainState, std::string> state_from_toml(std::string_view text);

}  // namespace qel::model_server
