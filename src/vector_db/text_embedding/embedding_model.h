// The local text-embedding model, nomic-embed-text-v1.5 in its quantised ONNX form, read from a
// model-hub style file cache: its layout on disk, loading it, and embedding one text.
//
// Layout below the model folder:
//   models--nomic-ai--nomic-embed-text-v1.5/refs/main            "manual-http-download"
//   models--nomic-ai--nomic-embed-text-v1.5/snapshots/manual-http-download/<the five files>
//
// A vector is the mean of the network's last hidden states over the text's tokens (weighted by
// the attention mask), normalised to length 1; a network whose output is already pooled (rank 2)
// is only normalised. Inputs are cut to 512 tokens, special tokens included.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "src/vector_db/text_embedding/tokenizer.h"

namespace Ort {
struct Session;
}

namespace qel::vector_db::text_embedding {

inline constexpr std::string_view kModelId = "nomic-ai/nomic-embed-text-v1.5";
inline constexpr std::string_view kSnapshotName = "manual-http-download";
// The files of the model, relative to the snapshot folder, in download order.
inline constexpr std::array<std::string_view, 5> kModelFiles = {
    "onnx/model_quantized.onnx", "tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json"};
inline constexpr size_t kMaxInputTokens = 512;
inline constexpr std::string_view kStoragePrefix = "search_document: ";
inline constexpr std::string_view kRetrievalPrefix = "search_query: ";

// <model folder>/models--nomic-ai--nomic-embed-text-v1.5
std::filesystem::path model_repo_dir(const std::filesystem::path& model_folder);
// ... /snapshots/manual-http-download
std::filesystem::path model_snapshot_dir(const std::filesystem::path& model_folder);
// True when each of the five files is there and is not a folder.
bool model_files_present(const std::filesystem::path& model_folder);
// Writes refs/main (creating the folders) with exactly "manual-http-download": replaced whole, and
// left untouched when it already holds that.
Status write_model_ref(const std::filesystem::path& model_folder);

class EmbeddingModel {
 public:
  // The tokenizer and network of the snapshot that refs/main names. A tokenizer.json that is no
  // tokenizer, or a network file that is no ONNX model, is renamed to "<file>.invalid" beside it,
  // so that the files are no longer present and the next bootstrap fetches it again; the error
  // names the file ("the text embedding model file {path} does not parse (…); it was set aside
  // as {path}.invalid …").
  static Result<std::shared_ptr<EmbeddingModel>> load(const std::filesystem::path& model_folder);
  ~EmbeddingModel();

  // The vector of exactly this text (no prefix added); one call at a time.
  Result<std::vector<float>> embed(std::string_view text);

 private:
  EmbeddingModel() = default;
  std::mutex mu_;
  std::optional<Tokenizer> tokenizer_;
  std::unique_ptr<Ort::Session> session_;
  std::vector<std::string> input_names_;
  std::string output_name_;
};

// "search_document: " + text, embedded.
Result<std::vector<float>> embed_for_storage(EmbeddingModel& model, std::string_view text);
// "search_query: " + text, embedded.
Result<std::vector<float>> embed_for_retrieval(EmbeddingModel& model, std::string_view text);

// Mean of `hidden` ([tokens x width], row-major) over the tokens whose mask is 1, then L2
// normalised (a zero vector stays zero).
std::vector<float> mean_pool_normalized(const float* hidden, size_t tokens, size_t width,
                                        const std::vector<int64_t>& mask);
void l2_normalize(std::vector<float>& v);

}  // namespace qel::vector_db::text_embedding
