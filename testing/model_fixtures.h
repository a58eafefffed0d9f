// Fixtures for tests that load models through the real program: a small valid GGUF file, and an
// installation of a stand-in llama-server that the application's toolchain takes as installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace qel::testing {

struct GgufFixture {
  std::string architecture = "llama";    // general.architecture
  uint32_t context_length = 4096;        // <architecture>.context_length
  // When set, the file is extended to this many bytes without writing them (a sparse file), so
  // its size on disk can claim more than the machine has.
  std::optional<uint64_t> apparent_size;
};

// A GGUF (version 3) file without tensors whose metadata holds the two fields above.
Status write_gguf(const std::filesystem::path& path, const GgufFixture& fixture = {});

// Installs `server_executable` (a copy) as the llama-server of the application's default
// toolchain under `install_dir` (what LLAMA_CPP_INSTALL_DIR names) and writes the toolchain state
// file, which says it is installed, under `config_dir` (what XDG_CONFIG_HOME names). The program
// started with those two variables finds the server without downloading anything.
Status prepare_llama_install(const std::filesystem::path& install_dir, const std::filesystem::path& config_dir,
                             const std::filesystem::path& server_executable);

}  // namespace qel::testing
