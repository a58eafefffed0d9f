/*
 * Decides which stored document chunks enter a chat prompt and builds the prompt around them. The
 * turn calls the steps in a fixed order: names are selected, their chunks are fetched and ranked
 * by similarity, the leading ones are cut to the token budget, and the survivors are joined into
 * the retrieval template. Each step takes the result of the one before, so an empty selection
 * passes through as empty lists and leaves the prompt as it was. Nothing is kept between calls;
 * the store, embedder and backend belong to the caller.
 */
#include "src/commands/stream_chat_documents.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/error_shapes.h"
#include "common/log.h"
#include "platform/templates/template.h"

namespace qel::commands::stream_chat_command {
namespace {

constexpr const char* kLog = "ponterra_lib::commands::stream_chat_command";
constexpr uint32_t kMinimumReserve = 4096;

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A text member of a JSON object, or none.
std::optional<std::string> text_member(const json::Value& object, const char* key) {
  // The type is checked before the lookup, so a snapshot that is null, a text or an array counts
  // as having no such member.
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A quarter of the context, at least kMinimumReserve.
uint32_t context_reserve(uint32_t max_context) {
  // A context of 32768 gives a reserve of 8192. One of 8192 gives 2048, which the minimum raises
  // to 4096.
  const float quarter = static_cast<float>(max_context) * 0.25f;
  const uint32_t reserve = quarter >= 4294967295.0f ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(quarter);
  return std::max(reserve, kMinimumReserve);
}

}  // namespace

std::vector<DocumentChunkCount> count_document_chunks(const std::optional<app::VectorDB>& store,
                                                      const db::chat::StoredThreadData& thread) {
  std::vector<DocumentChunkCount> counts;
  counts.reserve(thread.files.size());
  for (const auto& name : thread.files) {
    uint32_t chunks = 0;
    if (store) {
      // A failed count is not reported: the entry stays at 0, so the list keeps one entry for each
      // file and the system prompt can still be rendered.
      if (auto n = vector_db::count_document_chunks(*store, name); n.ok()) chunks = *n;
    }
    counts.push_back({name, chunks});
  }
  return counts;
}

std::vector<std::string> intersect_document_names(const db::chat::StoredThreadData& thread,
                                                  const std::optional<DocumentRetrievalSettings>& settings) {
  std::vector<std::string> out;
  if (!settings) return out;
  for (const auto& name : settings->tagged_files) {
    // With thread files a, b and tagged files b, x, b, a the result is b, a: x is unknown to the
    // thread and the second b is already listed.
    if (contains(thread.files, name) && !contains(out, name)) out.push_back(name);
  }
  return out;
}

std::vector<std::string> dataset_snapshot_documents(const db::chat::StoredThreadData& thread,
                                                    const std::optional<json::Value>& extra_options) {
  if (!extra_options || !extra_options->is_object()) return {};
  auto snapshot = extra_options->find("datasetSnapshot");
  if (snapshot == extra_options->end()) return {};
  std::optional<std::string> name = text_member(*snapshot, "documentPath");
  // The fallback also applies when documentPath is present but is not a text. An empty text does
  // count as a name and stops the fallback.
  if (!name) name = text_member(*snapshot, "documentName");
  if (!name) return {};
  DocumentRetrievalSettings just_this;
  just_this.tagged_files = {*name};
  std::vector<std::string> known = intersect_document_names(thread, just_this);
  if (!known.empty()) return known;
  return {*name};
}

std::vector<std::string> select_prompt_documents(const db::chat::StoredThreadData& thread,
                                                 const std::optional<DocumentRetrievalSettings>& with_documents,
                                                 const std::optional<json::Value>& extra_options, bool dataset_chat) {
  if (dataset_chat) return dataset_snapshot_documents(thread, extra_options);
  std::vector<std::string> selected = intersect_document_names(thread, with_documents);
  for (auto& name : dataset_snapshot_documents(thread, extra_options)) {
    if (!contains(selected, name)) selected.push_back(std::move(name));
  }
  return selected;
}

Result<std::vector<TextEmbeddingChunk>, json::Value> retrieve_candidate_chunks(
    const std::optional<app::VectorDB>& store, const vector_db::TextEmbedder& embedder, const std::string& prompt,
    const std::vector<std::string>& selected_documents) {
  // Tested before the store, so that a turn without documents succeeds even while no store exists.
  if (selected_documents.empty()) return std::vector<TextEmbeddingChunk>{};
  if (!store) return Err(error_only("Vector db not initialized yet"));
  auto found = vector_db::similarity_search(selected_documents, *store, prompt, std::nullopt, embedder);
  if (!found.ok()) return Err(json::Value("retrieve_documents error: " + found.error().message));
  std::vector<TextEmbeddingChunk> candidates = std::move(*found);
  // fit_chunks_to_context takes candidates from the front and stops at the first that is too
  // large, so this order decides which chunks survive.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const TextEmbeddingChunk& a, const TextEmbeddingChunk& b) { return a.similarity > b.similarity; });
  return candidates;
}

Result<std::vector<TextEmbeddingChunk>, json::Value> fit_chunks_to_context(const model_engine::QelLlm& backend,
                                                                           std::vector<TextEmbeddingChunk> candidates,
                                                                           uint32_t max_context, uint32_t tokens_used) {
  // With a context of 8192 and 3000 tokens used, the reserve is 4096 and 1096 tokens remain. Of
  // candidates with 500, 700 and 100 tokens only the first is taken: the second would bring the
  // sum to 8296, and the third is not tried.
  const uint32_t reserve = context_reserve(max_context);
  // Wider than the counts themselves, so that a sum near the 32-bit limit cannot wrap around.
  uint64_t used = uint64_t{tokens_used} + reserve;
  std::vector<TextEmbeddingChunk> chosen;
  for (auto& candidate : candidates) {
    auto tokens = backend.tokenize(candidate.content);
    if (!tokens.ok()) {
      return Err(error_object("get_token_length_per_chunk", tokens.error().message));
    }
    if (used + *tokens > max_context) break;
    used += *tokens;
    chosen.push_back(std::move(candidate));
  }
  // Similarity chose the chunks; the model reads them by seq. Only seq is compared, so chunks of
  // several documents may interleave, and those with equal seq stay in order of similarity.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const TextEmbeddingChunk& a, const TextEmbeddingChunk& b) { return a.seq < b.seq; });
  QEL_DEBUG(kLog,
            "All chunks: {} chunks that fit right now in max context {} based on safety margin: {}: {} (Approx using "
            "{} tokens)",
            candidates.size(), max_context, reserve, chosen.size(), used);
  return chosen;
}

Result<std::string, json::Value> apply_retrieval_template(const std::string& prompt, std::string_view language,
                                                          const std::vector<TextEmbeddingChunk>& chosen) {
  if (chosen.empty()) return prompt;
  auto chat = templates::Template::parse(RETRIEVAL_PROMPT_TEMPLATE);
  if (!chat.ok()) return Err(json::Value("jinja error: " + chat.error().message));
  std::string context;
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (i > 0) context += CHUNK_SEPARATOR;
    context += chosen[i].content;
  }
  auto rendered = chat->render(json::Value{{"language", std::string(language)}, {"context", context}, {"prompt", prompt}});
  if (!rendered.ok()) return Err(json::Value("jinja error: " + rendered.error().message));
  return std::move(*rendered);
}

}  // namespace qel::commands::stream_chat_command
