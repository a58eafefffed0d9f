/*
 * Prepares on disk what a test needs to load a model: a GGUF file holding only metadata, a
 * llama-server copy with its state file, or a tiny model built by a Python script. The paths from
 * find_built_llama_server are the input of write_tiny_llama_gguf. Each function stops at its first
 * failure and leaves what it has already written in place.
 */
#include "testing/model_fixtures.h"

#include <fstream>
#include <system_error>
#include <type_traits>

#include "platform/runtime/process.h"
#include "qel-model-server/src/server/toolchain/recipe.h"

namespace qel::testing {

namespace fs = std::filesystem;

Status write_gguf(const fs::path& path, const GgufFixture& fixture) {
  std::string out = "GGUF";
  // Appends the value's bytes as they lie in memory, so the argument's type sets the field width
  // and the host must be little-endian, as GGUF is. Text is an 8-byte length and then the bytes
  // without a terminator: "llama" takes 13 bytes.
  auto put = [&](auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  auto put_text = [&](const std::string& s) {
    put(uint64_t{s.size()});
    out += s;
  };
  put(uint32_t{3});  // version
  put(uint64_t{0});  // tensors
  // Must equal the number of entries written below: the two fixed ones plus the leading ones, so
  // three leading entries give 5.
  put(uint64_t{2 + fixture.leading.size()});  // metadata entries
  for (const auto& entry : fixture.leading) {
    put_text(entry.key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            put(uint32_t{8});
            put_text(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            put(uint32_t{7});
            put(uint8_t{v});
          } else {
            // The type code comes before the value and tells a reader how many bytes follow: 4 for
            // uint32, 10 for uint64, 6 for float32.
            put(uint32_t{std::is_same_v<T, uint32_t> ? 4u : std::is_same_v<T, uint64_t> ? 10u : 6u});
            put(v);
          }
        },
        entry.value);
  }
  put_text("general.architecture");
  put(uint32_t{8});  // string
  put_text(fixture.architecture);
  put_text(fixture.architecture + ".context_length");
  put(uint32_t{4});  // uint32
  put(fixture.context_length);
  {
    // The inner scope closes the stream before the file is resized. The flush makes a failed write
    // show up here.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << out;
    if (!file.flush()) return Err("cannot write " + path.string());
  }
  if (fixture.apparent_size) {
    std::error_code ec;
    fs::resize_file(path, *fixture.apparent_size, ec);
    if (ec) return Err("cannot extend " + path.string() + ": " + ec.message());
  }
  return Ok();
}

Status prepare_llama_install(const fs::path& install_dir, const fs::path& config_dir,
                             const fs::path& server_executable) {
  namespace ms = ::qel::model_server;
  auto config = ms::default_toolchain();
  if (!config) return Err(config.error().message());
  auto backend = ms::resolve_compute_backend(config->backend_preference, config->mode, config->probes);
  if (!backend) return Err(backend.error().message());
  // The toolchain's folder and state file are named after the release tag and the backend.
  const std::string name = "llama_cpp_" + config->repo_tag + "_" + std::string(ms::backend_display(*backend));

  std::error_code ec;
  const fs::path bin = install_dir / name / "bin";
  fs::create_directories(bin, ec);
  if (ec) return Err("cannot create " + bin.string() + ": " + ec.message());
  fs::copy_file(server_executable, bin / ms::kServerExecutable, fs::copy_options::overwrite_existing, ec);
  if (ec) return Err("cannot copy " + server_executable.string() + ": " + ec.message());

  // The state is written only after the copy has succeeded, so a failed copy never leads this call
  // to record an installation.
  ms::DrovikToolchainState state;
  state.repo_tag = config->repo_tag;
  state.status = ms::DrovikBuildInstallStatus::Installed;
  state.compute_backend = *backend;
  const fs::path state_dir = config_dir / config->project;
  fs::create_directories(state_dir, ec);
  if (ec) return Err("cannot create " + state_dir.string() + ": " + ec.message());
  std::ofstream file(state_dir / (name + ".toml"), std::ios::binary | std::ios::trunc);
  file << ms::state_to_toml(state);
  if (!file.flush()) return Err("cannot write the toolchain state under " + state_dir.string());
  return Ok();
}

Result<BuiltLlamaServer> find_built_llama_server() {
  BuiltLlamaServer built;
  built.server = ::qel::model_server::built_server_path();
  // Two steps up from the executable: /p/bin/llama-server gives /p, and so /p/share.
  const fs::path share = built.server.parent_path().parent_path() / "share";
  built.gguf_py = share / "gguf-py";
  built.vocab = share / "ggml-vocab-llama-spm.gguf";
  for (const fs::path* p : {&built.server, &built.gguf_py, &built.vocab}) {
    std::error_code ec;
    if (!fs::exists(*p, ec)) return Err(p->string() + " is missing: run scripts/install-deps.sh, which builds llama-server");
  }
  return built;
}

Status write_tiny_llama_gguf(const fs::path& path, const BuiltLlamaServer& built) {
  rt::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {QEL_TINY_LLAMA_SCRIPT, built.gguf_py.string(), built.vocab.string(), path.string()};
  auto ran = rt::run_captured(spec);
  if (!ran) return Err("cannot run /usr/bin/python3: " + ran.error().message());
  // A script that ran but failed is told apart from a Python that could not be started, and its
  // standard error goes into the message.
  if (!ran->status.success()) {
    return Err("make_tiny_llama.py failed (" + ran->status.to_string() + "): " + ran->err);
  }
  return Ok();
}

}  // namespace qel::testing
