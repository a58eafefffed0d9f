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
  json chunk = parse_reply_json(data);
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
