// The model-hub stand-in of the document program tests: the tiny text-embedding model and the OCR
// model's two stand-in files, owned by the account kOcrOwner, under `root`/hub.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "src/vector_db/text_embedding/embedding_model.h"
#include "testing/embedding_model.h"
#include "testing/fake_model_hub.h"

namespace qel::app::testing {

inline constexpr const char* kOcrOwner = "ocr-owner";

// The started hub, or none when a file could not be written or the hub did not start.
inline std::unique_ptr<qel::testing::FakeModelHub> start_document_hub(const std::filesystem::path& root) {
  const auto hub = root / "hub";
  if (!qel::testing::write_tiny_embedding_model(hub / "nomic-ai" / "nomic-embed-text-v1.5").ok()) return nullptr;
  const auto repo = hub / kOcrOwner / "GLM-OCR-GGUF";
  std::filesystem::create_directories(repo);
  std::ofstream(repo / "GLM-OCR.Q4_K_M.gguf") << "GGUF stand-in OCR weights";
  std::ofstream(repo / "GLM-OCR.mmproj-Q8_0.gguf") << "GGUF stand-in OCR projector";
  auto started = qel::testing::FakeModelHub::start(hub);
  return started.ok() ? std::move(*started) : nullptr;
}

// The text-embedding model's files stall after their first byte until hub.release_stalls().
inline void stall_embedding_model(qel::testing::FakeModelHub& hub) {
  for (std::string_view file : qel::vector_db::text_embedding::kModelFiles) {
    hub.set_fault("nomic-ai/nomic-embed-text-v1.5/" + std::string(file), {.stall_after = 1});
  }
}

}  // namespace qel::app::testing
