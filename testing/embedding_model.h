// A tiny text-embedding model shaped like the one the program downloads (the five files of
// nomic-embed-text-v1.5: a quantised ONNX network with 768-wide outputs, a WordPiece
// tokenizer.json and three small JSON files), and the oracles that tests compare it with:
// npm @huggingface/tokenizers for token ids and npm onnxruntime-node for vectors, installed by
// scripts/install-deps.sh. See README.md.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace qel::testing {

// Writes the five files below `dir` in the model's layout (onnx/model_quantized.onnx,
// tokenizer.json, config.json, special_tokens_map.json, tokenizer_config.json). The network is
// made by make_tiny_embedder.py with Debian's python3-onnx; the same seed gives the same bytes.
Status write_tiny_embedding_model(const std::filesystem::path& dir);

// The folder holding the oracles' node_modules; an error naming install-deps.sh when missing.
Result<std::filesystem::path> embedding_oracles();

// Token ids of each text by the tokenizer oracle, cut to 512 tokens as the model's tokenizer does.
Result<std::vector<std::vector<int64_t>>> oracle_token_ids(const std::filesystem::path& model_dir,
                                                           const std::vector<std::string>& texts);
// Mean-pooled, normalised vectors of each id list by onnxruntime-node on the model's network.
Result<std::vector<std::vector<double>>> oracle_vectors(const std::filesystem::path& model_dir,
                                                        const std::vector<std::vector<int64_t>>& ids);

}  // namespace qel::testing
