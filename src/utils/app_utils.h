// Small operations shared by several parts of the application: the training context length of a
// GGUF file, the temporary path of a download, the file errors of the HTTP download with their
// context, record-id key texts, and two small JSON shapes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qel::app::utils {

// The first metadata value whose key ends in "context_length", read as an unsigned integer of
// any GGUF integer type (or a boolean); none for anything unreadable.
std::optional<uint64_t> extract_n_ctx_train_from_gguf(const std::filesystem::path& file);

// Whether the file begins with the GGUF magic "GGUF": none when it cannot be opened as a regular
// file (common/files: without blocking, the type checked on the opened file), false when it is
// shorter or begins otherwise.
std::optional<bool> begins_with_gguf_magic(const std::filesystem::path& file);

// The target with ".QelTarvelDownload" added to its file name ("unknown" when it has none or it
// is not UTF-8).
std::filesystem::path partial_download_path(const std::filesystem::path& target);

// An error whose text says what was being done; the I/O error stays available as its cause.
struct ContextError {
  std::string context;
  std::error_code cause;
  const std::string& text() const { return context; }
  // "context: cause"
  std::string full_report() const { return context + ": " + cause.message(); }
};
// "Failed to open temporary file for append: {temp}"
ContextError open_temp_append_error(const std::filesystem::path& temp, std::error_code cause);
// "Failed to create temporary file: {temp}"
ContextError create_temp_error(const std::filesystem::path& temp, std::error_code cause);
// "Failed to replace existing file: {target}"
ContextError replace_file_error(const std::filesystem::path& target, std::error_code cause);

// The key text of a record id as rows carry it: a text, or an object's "String" or else "string"
// text entry.
std::optional<std::string> string_from_tagged_value(const nlohmann::json& value);

// [{"name": ..., "chunks": ...}, ...] for the system-prompt template.
struct DocumentEntry {
  std::string name;
  uint32_t chunks = 0;
};
nlohmann::json documents_json(const std::vector<DocumentEntry>& documents);
// [[first, second], ...]
nlohmann::json text_pairs_json(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace qel::app::utils
