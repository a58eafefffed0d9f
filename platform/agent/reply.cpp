#include "platform/agent/reply.h"

#include "platform/agent/http.h"

namespace qel::agent::detail {

using nlohmann::json;

namespace {

std::string string_member(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether no array or object in the text opens deeper than `limit` (strings skipped).
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Builds what the reader looks at in a stream chunk, as the whole parse would build it: the
// top-level "error", "usage" and "choices" members, of "choices" only the first element. Other
// members (the chunk's id, model, timings...) are read past without being built.
class ChunkParts {
 public:
  json value = json(json::value_t::discarded);

  bool null() { return put(json(nullptr)); }
  bool boolean(bool b) { return put(json(b)); }
  bool number_integer(json::number_integer_t n) { return put(json(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return put(json(n)); }
  bool number_float(json::number_float_t n, const std::string&) { return put(json(n)); }
  bool string(std::string& s) { return put(json(std::move(s))); }
  bool binary(json::binary_t& b) { return put(json::binary(std::move(b))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (skipping_ > 0) return true;
    json& object = *stack_.back();
    if (stack_.size() == 1 && k != "error" && k != "usage" && k != "choices") {
      skip_next_ = true;
      return true;
    }
    slot_ = &object[k];  // a key given twice: the later value wins
    if (stack_.size() == 1 && k == "choices") choices_ = slot_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Where the next value goes; null when it is skipped.
  json* place() {
    if (skipping_ > 0) return nullptr;
    if (skip_next_) {
      skip_next_ = false;
      return nullptr;
    }
    if (stack_.empty()) return &value;
    json& top = *stack_.back();
    if (top.is_object()) return slot_;
    if (&top == choices_ && !top.empty()) return nullptr;  // only the first choice is read
    top.push_back(json());
    return &top.back();
  }
  bool put(json v) {
    if (json* at = place()) *at = std::move(v);
    return true;
  }
  bool open(json container) {
    json* at = place();
    if (!at) {
      ++skipping_;
      return true;
    }
    *at = std::move(container);
    stack_.push_back(at);
    return true;
  }
  bool close() {
    if (skipping_ > 0) --skipping_;
    else stack_.pop_back();
    return true;
  }

  std::vector<json*> stack_;  // the open containers being built
  json* slot_ = nullptr;      // the member the last key named
  json* choices_ = nullptr;
  bool skip_next_ = false;
  int skipping_ = 0;  // depth inside a skipped container
};

// The chunk's parts (see ChunkParts), or a discarded value as parse_reply_json gives.
json parse_stream_chunk(std::string_view text) {
  if (!nesting_within(text, kMaxReplyNesting)) return json(json::value_t::discarded);
  ChunkParts parts;
  if (!json::sax_parse(text, &parts)) return json(json::value_t::discarded);
  return std::move(parts.value);
}

}  // namespace

json parse_reply_json(std::string_view text) {
  if (!nesting_within(text, kMaxReplyNesting)) return json(json::value_t::discarded);
  return json::parse(text, nullptr, false);
}

std::string argument_text(const std::string& raw) {
  if (raw.find_first_not_of(" \t\r\n") == std::string::npos) return "{}";
  json v = parse_reply_json(raw);
  return v.is_discarded() ? raw : dump_json(v);
}

std::vector<StreamItem> ReplyReader::read(const std::string& data) {
  std::vector<StreamItem> items;
  if (done_) return items;
  if (data == "[DONE]") {
    done_ = true;
    return items;
  }
  json chunk = parse_stream_chunk(data);
  if (chunk.is_discarded() || !chunk.is_object()) {
    failed_ = true;
    items.emplace_back(StreamError{"invalid stream chunk: " + data});
    return items;
  }
  if (auto it = chunk.find("error"); it != chunk.end()) {
    failed_ = true;
    std::string message = it->is_object() ? string_member(*it, "message") : std::string();
    items.emplace_back(StreamError{message.empty() ? dump_json(*it) : message});
    return items;
  }
  if (auto it = chunk.find("usage"); it != chunk.end() && it->is_object()) usage_ = *it;
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty() || !choices->front().is_object()) return items;
  auto delta_it = choices->front().find("delta");
  if (delta_it == choices->front().end() || !delta_it->is_object()) return items;
  const json& delta = *delta_it;

  if (std::string r = string_member(delta, "reasoning_content"); !r.empty()) {
    items.emplace_back(ReasoningItem{{std::move(r)}});
  }
  if (std::string t = string_member(delta, "content"); !t.empty()) {
    text_ += t;
    items.emplace_back(TextChunk{std::move(t)});
  }
  if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
    long position = 0;
    for (const auto& part : *calls) {
      if (!part.is_object()) continue;
      auto idx = part.find("index");
      long index = idx != part.end() && idx->is_number_integer() ? idx->get<long>() : position;
      ++position;
      PartialCall& call = calls_[index];
      if (std::string id = string_member(part, "id"); !id.empty()) call.id = std::move(id);
      if (auto fn = part.find("function"); fn != part.end() && fn->is_object()) {
        call.name += string_member(*fn, "name");
        call.arguments += string_member(*fn, "arguments");
      }
    }
  }
  return items;
}

std::vector<ToolCall> ReplyReader::calls() const {
  std::vector<ToolCall> out;
  for (const auto& [index, c] : calls_) out.push_back({c.id, c.name, argument_text(c.arguments)});
  return out;
}

std::vector<std::string> ReplyReader::model_arguments() const {
  std::vector<std::string> out;
  for (const auto& [index, c] : calls_) out.push_back(c.arguments);
  return out;
}

}  // namespace qel::agent::detail
