/*
 * Turns a command name and a JSON value of arguments into a call of one built-in tool, and the
 * tool's result back into JSON. run_mcp_builtin_tool picks the arguments out of a request and
 * passes them to run_builtin_tool_command, which compares the name with its branches in turn and
 * answers from the one that matches. The readers share one lookup and report a missing key and a
 * value of the wrong form alike as none, so it is each branch that decides between a default and
 * an error. Nothing is kept between calls here; the document branches build their context anew
 * each time.
 */
#include "src/extensions/commands/dispatch.h"

#include <cmath>
#include <cstdlib>

#include "common/codec.h"
#include "common/unicode.h"
#include "src/model_engine/rig_tools/calculator.h"
#include "src/model_engine/rig_tools/current_conversation.h"
#include "src/model_engine/rig_tools/documents_in_conversation.h"
#include "src/model_engine/rig_tools/extract_webpage_text.h"
#include "src/model_engine/rig_tools/read_document.h"
#include "src/model_engine/rig_tools/search_documents.h"
#include "src/model_engine/rig_tools/web_browsing.h"
#include "src/model_engine/rig_tools/web_search.h"

namespace qel::extensions::commands::dispatch {
namespace {

namespace tools = model_engine::rig_tools;

// The pointer aims into `args` and is good only while that value lives unchanged. A key that is
// present with a JSON null still gives a pointer, so presence and usable content are separate
// questions for the callers.
const json::Value* member(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// An empty text is no number: this is what turns away a lone "+" in arg_u8 and an exponent without
// digits in parse_float_literal.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The sizes are compared first because this form of std::equal takes no end for `b`. The casts
// keep bytes above 0x7F from reaching std::tolower as negative values, for which it is undefined.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A decimal floating-point literal: sign, digits with an optional point (digits on at least one
// side), optional exponent; or inf, infinity, nan.
std::optional<double> parse_float_literal(std::string_view s) {
  // The grammar is checked on `body`, without the sign; `s` keeps the sign for the infinities and
  // for strtod.
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    // `s` cannot be empty here, since `body` has just matched a word.
    return s.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  if (ascii_iequals(body, "nan")) return std::nan("");
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // One digit on either side is enough: "5." and ".5" pass, while "." and the empty text count
  // zero digits and give none.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    // After "1e" or "1e+" nothing is left, and is_digits refuses the empty rest.
    if (!is_digits(body.substr(i))) return std::nullopt;
    i = body.size();
  }
  // Leftover characters refuse the whole text: "12px" stops at 2 of 4, and "0x10" stops at the
  // "x".
  if (i != body.size()) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise. The grammar was
  // settled above, so the wider forms strtod takes, such as hexadecimal or leading white space, do
  // not get this far.
  const std::string text(s);
  return std::strtod(text.c_str(), nullptr);
}

// The conversation streamed last, with the caller's embedder when it brings one.
tools::ToolTurnContext conversation(const BuiltinToolCaller& caller) {
  // Without a streamed conversation the tool gets a default context instead of the command failing
  // here.
  tools::ToolTurnContext turn = tools::streamed_conversation().value_or(tools::ToolTurnContext{});
  if (caller.embedder) turn.embedder = caller.embedder;
  return turn;
}

Unexpected<Error> tool_error(std::string_view command, const Error& error) {
  return Err(std::string(command) + " tool error: " + error.message);
}

template <class T>
json::Value values_of(const std::vector<T>& items) {
  // Starting from an array makes an empty result answer [] and not null.
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(codec::to_value(item));
  return out;
}

}  // namespace

// Nothing is converted: the number 5 reads as none, whereas an empty string is a value and passes
// the "requires" checks below.
std::optional<std::string> arg_string(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<uint8_t> arg_u8(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  if (!v) return std::nullopt;
  // Unsigned values are taken first, as the integer test covers them too and a very large one
  // would not fit int64_t. The range is checked before narrowing, since a cast alone would turn
  // 300 into 44.
  if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    return n < 256 ? std::optional<uint8_t>(static_cast<uint8_t>(n)) : std::nullopt;
  }
  if (v->is_number_integer()) {
    const auto n = v->get<int64_t>();
    return n >= 0 && n < 256 ? std::optional<uint8_t>(static_cast<uint8_t>(n)) : std::nullopt;
  }
  if (v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (!is_digits(s)) return std::nullopt;
    unsigned n = 0;
    for (char c : s) {
      n = n * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so `n` cannot overflow however long the text is: "256" goes 2,
      // 25, 256 and gives none, while "007" gives 7.
      if (n >= 256) return std::nullopt;
    }
    return static_cast<uint8_t>(n);
  }
  return std::nullopt;
}

std::optional<double> arg_f64(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return parse_float_literal(v->get_ref<const std::string&>());
  return std::nullopt;
}

// None means that there was no array; an array without usable strings gives an empty list. For
// example, [" a ", 3, ""] gives one entry, "a".
std::optional<std::vector<std::string>> arg_string_list(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) continue;
    std::string_view trimmed = unicode::trim(e.get_ref<const std::string&>());
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::optional<std::vector<std::string>> fallback_document_names(std::optional<std::vector<std::string>> names,
                                                                const json::Value& args) {
  // An empty list counts as given, so "documentNames": [] keeps "document_names" from being read.
  return names ? names : arg_string_list(args, "document_names");
}
std::optional<std::string> fallback_document_name(std::optional<std::string> name, const json::Value& args) {
  return name ? name : arg_string(args, "document_name");
}
std::optional<std::string> fallback_chunk_range(std::optional<std::string> range, const json::Value& args) {
  return range ? range : arg_string(args, "chunk_range");
}
std::optional<std::string> fallback_website(std::optional<std::string> url, const json::Value& args) {
  // The test is for presence, not content: an empty "url" still wins over "website".
  return url ? url : arg_string(args, "website");
}
std::optional<std::string> fallback_target_extension_id(std::optional<std::string> id, const json::Value& args) {
  return id ? id : arg_string(args, "target_extension_id");
}

Result<json::Value> run_builtin_tool_command(std::string_view command, const json::Value& args,
                                             const BuiltinToolCaller& caller) {
  if (command == "calculator") {
    // An operand that is missing or unreadable counts as 0 and a missing operation as "add": {"x":
    // 2, "y": "abc"} evaluates 2 and 0 with "add".
    const double x = arg_f64(args, "x").value_or(0.0);
    const double y = arg_f64(args, "y").value_or(0.0);
    std::string operation = arg_string(args, "operation").value_or("add");
    auto result = tools::calculator::evaluate(x, y, std::move(operation));
    if (!result.ok()) return tool_error(command, result.error());
    // JSON has no infinity or NaN, so such a result is answered as null and still counts as
    // success.
    return std::isfinite(*result) ? json::Value(*result) : json::Value();
  }
  if (command == "web_search") {
    auto query = arg_string(args, "query");
    if (!query) return Err("web_search requires query");
    auto results = tools::web_search::perform_web_search(*query);
    if (!results.ok()) return tool_error(command, results.error());
    return tools::web_search::results_value(*results);
  }
  if (command == "read_document") {
    auto name = fallback_document_name(arg_string(args, "documentName"), args);
    if (!name) return Err("read_document requires documentName");
    auto range = fallback_chunk_range(arg_string(args, "chunkRange"), args);
    auto chunks = tools::read_document::read(conversation(caller), *name, range);
    if (!chunks.ok()) return tool_error(command, chunks.error());
    return values_of(*chunks);
  }
  if (command == "search_documents") {
    auto query = arg_string(args, "query");
    if (!query) return Err("search_documents requires query");
    auto names = fallback_document_names(arg_string_list(args, "documentNames"), args);
    auto max_chunks = arg_u8(args, "maxChunks");
    // An out-of-range value is treated like a missing one: "maxChunks": 300 leads on to
    // "max_chunks" and then to the default. A 0 is a value and is passed on.
    if (!max_chunks) max_chunks = arg_u8(args, "max_chunks");
    auto hits = tools::search_documents::search(conversation(caller),
                                                {.query = std::move(*query),
                                                 .document_names = std::move(names),
                                                 .max_chunks = max_chunks.value_or(tools::search_documents::kDefaultMaxChunks),
                                                 .hide_other_extensions_rows = true,
                                                 .caller_extension_id = caller.extension_id});
    if (!hits.ok()) return tool_error(command, hits.error());
    return values_of(*hits);
  }
  if (command == "browse_and_extract") {
    auto url = fallback_website(arg_string(args, "url"), args);
    if (!url) return Err("browse_and_extract requires url");
    auto page = tools::web_browsing::browse_and_extract(*url);
    if (!page.ok()) return tool_error(command, page.error());
    return json::Value(*page);
  }
  if (command == "extract_webpage_text") {
    auto url = fallback_website(arg_string(args, "url"), args);
    if (!url) return Err("extract_webpage_text requires url");
    auto page = tools::extract_webpage_text::extract(*url);
    if (!page.ok()) return tool_error(command, page.error());
    return json::Value(*page);
  }
  if (command == "documents_in_conversation") {
    auto entries = tools::documents_in_conversation::list_documents(conversation(caller));
    if (!entries.ok()) return tool_error(command, entries.error());
    return values_of(*entries);
  }
  return Err("unsupported built-in tool command: " + std::string(command));
}

Result<json::Value> run_mcp_builtin_tool(std::string_view tool_id, const json::Value& request,
                                         const BuiltinToolCaller& caller) {
  // A request with neither member still runs with an empty object, so "calculator" then works on
  // its defaults, while commands with a required argument answer their own error.
  json::Value args = json::Value::object();
  // Presence decides: "arguments": null is chosen over a filled "args", and the readers then find
  // no key in it.
  if (const json::Value* a = member(request, "arguments")) {
    args = *a;
  } else if (const json::Value* b = member(request, "args")) {
    args = *b;
  }
  return run_builtin_tool_command(tool_id, args, caller);
}

}  // namespace qel::extensions::commands::dispatch
