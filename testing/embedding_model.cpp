/*
 * Builds a small embedding model on disk from fixture files and a Python script, and gets
 * reference token ids and vectors for it by running Node scripts through the shell. Data passes to
 * Node as JSON in files inside the model folder, so that folder must be writable and be filled by
 * write_tiny_embedding_model first. Failed commands and missing files come back as errors, but
 * malformed JSON throws from the parser.
 */
#include "testing/embedding_model.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace qel::testing {
namespace fs = std::filesystem;

namespace {

// Makes a path one shell word: inside single quotes only the quote itself is special, so it is
// closed, escaped and reopened. The path it's becomes 'it'\''s'.
std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Result<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Err("cannot read " + p.string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a node script with `input` on its standard input and answers its standard output.
Result<std::string> run_node(const std::string& script, const std::vector<fs::path>& args, const std::string& input,
                             const fs::path& work) {
  // Fixed names: two runs at one time with the same `work` would overwrite each other's files.
  const fs::path in = work / "oracle-in.json", out = work / "oracle-out.json";
  {
    // The block closes the stream, and so flushes the input, before node opens the file.
    std::ofstream f(in, std::ios::binary);
    f << input;
  }
  std::string command = "node " + quoted(fs::path(QEL_EMBEDDING_FIXTURE_DIR) / script);
  for (const auto& a : args) command += " " + quoted(a);
  command += " < " + quoted(in) + " > " + quoted(out);
  // Non-zero covers a script that exits with an error as well as a shell that could not start
  // node; output is read only after success.
  if (std::system(command.c_str()) != 0) return Err("the oracle failed: " + command);
  return read_file(out);
}

}  // namespace

Status write_tiny_embedding_model(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir / "onnx", ec);
  if (ec) return Err(ec.message());
  for (const char* name : {"tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json"}) {
    fs::copy_file(fs::path(QEL_EMBEDDING_FIXTURE_DIR) / name, dir / name, fs::copy_options::overwrite_existing, ec);
    if (ec) return Err(ec.message());
  }
  QEL_TRY(std::string tokenizer, read_file(dir / "tokenizer.json"));
  // The network needs one row per vocabulary entry, so the count is taken from the copied
  // tokenizer and handed to the script: a vocabulary of 30 entries passes "30".
  const auto vocab = nlohmann::json::parse(tokenizer)["model"]["vocab"].size();
  const std::string command = "/usr/bin/python3 " + quoted(fs::path(QEL_EMBEDDING_FIXTURE_DIR) / "make_tiny_embedder.py") +
                              " " + quoted(dir / "onnx" / "model_quantized.onnx") + " " + std::to_string(vocab);
  if (std::system(command.c_str()) != 0) return Err("make_tiny_embedder.py failed (python3-onnx installed?)");
  return Ok();
}

Result<fs::path> embedding_oracles() {
  const fs::path dir = QEL_EMBEDDING_ORACLES_DIR;
  if (!fs::exists(dir / "node_modules" / "@huggingface" / "tokenizers") ||
      !fs::exists(dir / "node_modules" / "onnxruntime-node"))
    return Err("the embedding oracles are not installed in " + dir.string() + " (scripts/install-deps.sh)");
  return dir;
}

Result<std::vector<std::vector<int64_t>>> oracle_token_ids(const fs::path& model_dir,
                                                           const std::vector<std::string>& texts) {
  QEL_TRY(fs::path oracles, embedding_oracles());
  // The texts must be valid UTF-8, as dump() throws on anything else.
  QEL_TRY(std::string out, run_node("tokenize_oracle.mjs", {oracles, model_dir}, nlohmann::json(texts).dump(), model_dir));
  return nlohmann::json::parse(out).get<std::vector<std::vector<int64_t>>>();
}

Result<std::vector<std::vector<double>>> oracle_vectors(const fs::path& model_dir,
                                                        const std::vector<std::vector<int64_t>>& ids) {
  QEL_TRY(fs::path oracles, embedding_oracles());
  QEL_TRY(std::string out, run_node("embed_oracle.mjs", {oracles, model_dir / "onnx" / "model_quantized.onnx"},
                                    nlohmann::json(ids).dump(), model_dir));
  return nlohmann::json::parse(out).get<std::vector<std::vector<double>>>();
}

}  // namespace qel::testing
