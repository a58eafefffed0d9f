// The built-in tools run for extensions: the seven tool commands of the extension bridge (and
// "mcp_invoke_tool" naming one of them) read their arguments by camelCase key, falling back to
// the snake_case key the model's tools use, run the tools' own operations and answer a JSON value
// or an error text. The document commands work on the conversation streamed last.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace qel::vector_db {
class TextEmbedder;
}

namespace qel::extensions::commands::dispatch {

// Argument readers: the key's value when it has the accepted JSON form, else none (a value that is
// no object holds no key). They never fail.
// A JSON string, unchanged.
std::optional<std::string> arg_string(const json::Value& args, std::string_view key);
// A non-negative JSON integer below 256, or a string of an optional "+" and decimal digits below 256.
std::optional<uint8_t> arg_u8(const json::Value& args, std::string_view key);
// Any JSON number, or a string holding a decimal floating-point literal (or inf, infinity, nan in
// any letter case) with an optional sign and no white space.
std::optional<double> arg_f64(const json::Value& args, std::string_view key);
// A JSON array: its strings in order, trimmed of Unicode white space, empty ones dropped; other
// members skipped.
std::optional<std::vector<std::string>> arg_string_list(const json::Value& args, std::string_view key);

// The snake_case fallbacks, read only when the camelCase key yielded nothing.
std::optional<std::vector<std::string>> fallback_document_names(std::optional<std::vector<std::string>> names,
                                                                const json::Value& args);
std::optional<std::string> fallback_document_name(std::optional<std::string> name, const json::Value& args);
std::optional<std::string> fallback_chunk_range(std::optional<std::string> range, const json::Value& args);
std::optional<std::string> fallback_website(std::optional<std::string> url, const json::Value& args);
std::optional<std::string> fallback_target_extension_id(std::optional<std::string> id, const json::Value& args);

// Who runs a command.
struct BuiltinToolCaller {
  // The verified extension: a search by explicit document names reaches rows hidden from the
  // document list only when they carry this extension's id. None reaches no hidden row.
  std::optional<std::string> extension_id{};
  // Embeds search queries; none: the embedder the streamed conversation recorded.
  std::shared_ptr<const vector_db::TextEmbedder> embedder{};
};

// Runs one tool command ("calculator", "web_search", "read_document", "search_documents",
// "browse_and_extract", "extract_webpage_text", "documents_in_conversation"); any other name fails
// with "unsupported built-in tool command: " and the name. Tool failures carry the command's
// prefix ("calculator tool error: ", ...); missing required arguments their own texts.
Result<json::Value> run_builtin_tool_command(std::string_view command, const json::Value& args,
                                             const BuiltinToolCaller& caller = {});

// "mcp_invoke_tool": the tool id as the command and the request's "arguments" member (else its
// "args" member, else an empty object) as its arguments.
Result<json::Value> run_mcp_builtin_tool(std::string_view tool_id, const json::Value& request,
                                         const BuiltinToolCaller& caller = {});

}  // namespace qel::extensions::commands::dispatch
