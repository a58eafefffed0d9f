// One row of table `text_embedding_chunk`: a piece of a document's text with its embedding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/codec.h"
#include "src/db/record_id.h"

namespace qel::db::vector_db {

// The last three members and the id may be absent, and absent is a state of its own: a
// hidden_from_document_list without a value does not compare equal to false.
struct TextEmbeddingChunk {
  std::optional<RecordId> id;
  std::vector<float> embedding;
  std::string file_name;
  std::string content;
  float similarity = 0;
  uint32_t seq = 0;
  std::optional<std::string> source;
  std::optional<std::string> extension_id;
  std::optional<bool> hidden_from_document_list;
  // Floats are compared exactly, so a chunk whose embedding holds a NaN is not equal even to
  // itself.
  bool operator==(const TextEmbeddingChunk&) const = default;
  static TextEmbeddingChunk make_default() { return {}; }
};

constexpr auto qel_record(codec::tag<TextEmbeddingChunk>) {
  using namespace codec;
  using C = TextEmbeddingChunk;
  // The stored names differ from the C++ ones. "fileName" is also looked up by that spelling in
  // record_footprint.cpp to tell which document a chunk belongs to, so the two must change
  // together.
  return record<C>("TextEmbeddingChunk", optional("id", &C::id), required("embedding", &C::embedding),
                   required("fileName", &C::file_name), required("content", &C::content),
                   required("similarity", &C::similarity), required("seq", &C::seq), optional("source", &C::source),
                   optional("extensionId", &C::extension_id),
                   optional("hiddenFromDocumentList", &C::hidden_from_document_list))
      .with_default(&C::make_default);
}

}  // namespace qel::db::vector_db
