// What the tools of one chat turn work on: that turn's conversation, document store and query
// embedder. Each turn hands its own context to the agent it builds, so turns that run at the same
// time never see each other's documents.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qel::app {
struct VectorDbState;
}
namespace qel::vector_db {
class TextEmbedder;
}

namespace qel::model_engine::rig_tools {

struct ToolTurnContext {
  // The thread id text of the conversation the turn belongs to.
  std::optional<std::string> thread_id;
  // The document store state the turn reads (the same state the chat command holds).
  std::shared_ptr<app::VectorDbState> vector_db;
  // Embeds the document search's queries; none: the local model (vector_db::local_text_embedder()).
  std::shared_ptr<const vector_db::TextEmbedder> embedder{};
};

}  // namespace qel::model_engine::rig_tools
