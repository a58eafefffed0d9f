// Fixtures for tests that load models through the real program: a small valid GGUF file, an
// installation of a stand-in llama-server that the application's toolchain takes as installed,
// and the real llama-server that the set-up script builds with a tiny model it can run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"

namespace qel::testing {

// A metadata entry of a GGUF fixture: a uint32, uint64, float32, string or bool value.
struct GgufMetadata {
  std::string key;
  std::variant<uint32_t, uint64_t, float, std::string, bool> value;
};

struct GgufFixture {
  std::string architecture = "llama";    // general.architecture
  uint32_t context_length = 4096;        // <architecture>.context_length
  // Entries written before those two, in this order.
  std::vector<GgufMetadata> leading{};
  // When set, the file is extended to this many bytes without writing them (a sparse file), so
  // its size on disk can claim more than the machine has.
  std::optional<uint64_t> apparent_size{};
};

// A GGUF (version 3) file without tensors whose metadata holds the leading entries and the two
// fields above.
Status write_gguf(const std::filesystem::path& path, const GgufFixture& fixture = {});

// Installs `server_executable` (a copy) as the llama-server of the application's default
// toolchain under `install_dir` (what LLAMA_CPP_INSTALL_DIR names) and writes the toolchain state
// file, which says it is installed, under `config_dir` (what XDG_CONFIG_HOME names). The program
// started with those two variables finds the server without downloading anything.
Status prepare_llama_install(const std::filesystem::path& install_dir, const std::filesystem::path& config_dir,
                             const std::filesystem::path& server_executable);

// The real llama-server that scripts/install-deps.sh builds (the build setting QEL_LLAMA_SERVER,
// <prefix>/bin/llama-server) and what the script puts beside it under <prefix>/share: the source
// tree's gguf-py and its SentencePiece vocabulary.
struct BuiltLlamaServer {
  std::filesystem::path server;
  std::filesystem::path gguf_py;
  std::filesystem::path vocab;
};
// An error naming scripts/install-deps.sh when any of the three is missing.
Result<BuiltLlamaServer> find_built_llama_server();

// A tiny llama-architecture model with random weights (about 9 MB, training context 32768, a
// ChatML template in its metadata) made with the tree's gguf-py by /usr/bin/python3. The real
// server loads it and answers gibberish until max_tokens.
Status write_tiny_llama_gguf(const std::filesystem::path& path, const BuiltLlamaServer& built);

}  // namespace qel::testing
