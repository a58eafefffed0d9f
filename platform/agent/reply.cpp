#include "platform/agent/reply.h"

#include <cstdint>
#include <cstring>

#include "common/unicode.h"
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

// The quick reading of the chunk a server sends for each streamed piece of text: one pass over
// the text that checks it as the JSON parser does and takes out only the first choice's delta
// content. It answers only for chunks it is sure of, which the full reading (parse_stream_chunk)
// would read alike; anything else (an "error" or "usage" member, reasoning or tool calls in the
// delta, a member the reading looks at given twice or with an escaped name, a number with an
// exponent or too long to be sure it stays finite, nesting deeper than kMaxReplyNesting, text
// that is not JSON) is left to the full reading.
class QuickChunk {
  // Whether a member's name is `name`, byte by byte (the names are a few bytes long).
  static bool named(std::string_view key, std::string_view name) {
    if (key.size() != name.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
      if (key[i] != name[i]) return false;
    }
    return true;
  }

 public:
  explicit QuickChunk(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // True when sure; `content` then holds the delta's "content" when it is a string (else empty).
  bool read(std::string& content) {
    ws();
    if (!at('{') || !open()) return false;
    bool choices_seen = false;
    const bool read = members([&](std::string_view key) {
      if (named(key, "error") || named(key, "usage")) return false;
      if (!named(key, "choices")) return skip_value();
      if (choices_seen) return false;
      choices_seen = true;
      return choices(content);
    });
    if (!read) return false;
    ws();
    return p_ == end_;
  }

 private:
  bool at(char c) const { return p_ < end_ && *p_ == c; }

  // Past the bytes of a string that stand for themselves: ASCII from 0x20 on but '"' and '\\'.
  // Eight at a time while a whole word is such bytes.
  void plain_run() {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    while (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);
      const uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
      // A byte is flagged when it is zero in `quote` or `backslash`, below 0x20, or from 0x80 on.
      const uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                               ((w - kOnes * 0x20) & ~w) | w;
      if (special & kHigh) break;
      p_ += 8;
    }
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
           static_cast<unsigned char>(*p_) < 0x80) {
      ++p_;
    }
  }
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Past the '{' or '[' at p_, one level deeper.
  bool open() {
    ++p_;
    return ++depth_ <= kMaxReplyNesting;
  }

  // The members of the object whose '{' was just read, through its '}'; `member(key)` reads each
  // value (p_ at it) and answers false to give up. A name with an escape gives up.
  template <class F>
  bool members(F&& member) {
    ws();
    if (at('}')) return close('}');
    for (;;) {
      if (!at('"')) return false;
      const char* name = ++p_;
      plain_run();
      if (!at('"')) return false;  // an escape, a byte outside ASCII or no end: the full reading decides
      const std::string_view key(name, static_cast<size_t>(p_ - name));
      ++p_;
      ws();
      if (!at(':')) return false;
      ++p_;
      ws();
      if (!member(key)) return false;
      ws();
      if (!more()) return close('}');
    }
  }

  // The elements of the array whose '[' was just read, through its ']'; `element(first)` reads
  // each (p_ at it) and answers false to give up.
  template <class F>
  bool elements(F&& element) {
    ws();
    if (at(']')) return close(']');
    for (bool first = true;; first = false) {
      if (!element(first)) return false;
      ws();
      if (!more()) return close(']');
    }
  }

  // After an element and the white space past it: past a ',' and the white space after it, when
  // another element follows.
  bool more() {
    if (!at(',')) return false;
    ++p_;
    ws();
    return true;
  }
  // Past the `c` that ends the container opened last, one level up; false when it is not there.
  bool close(char c) {
    if (!at(c)) return false;
    ++p_;
    --depth_;
    return true;
  }

  // The value of "choices": of an array, the first element read when it is an object.
  bool choices(std::string& content) {
    if (!at('[')) return skip_value();
    if (!open()) return false;
    return elements([&](bool first) {
      if (!first || !at('{')) return skip_value();
      if (!open()) return false;
      bool delta_seen = false;
      return members([&](std::string_view key) {
        if (!named(key, "delta")) return skip_value();
        if (delta_seen) return false;
        delta_seen = true;
        return delta(content);
      });
    });
  }

  bool delta(std::string& content) {
    if (!at('{')) return skip_value();
    if (!open()) return false;
    bool content_seen = false;
    return members([&](std::string_view key) {
      if (named(key, "reasoning_content") || named(key, "tool_calls")) return false;
      if (!named(key, "content")) return skip_value();
      if (content_seen) return false;
      content_seen = true;
      if (at('"')) return string(&content);
      return skip_value();
    });
  }

  bool skip_value() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        if (!open()) return false;
        return members([&](std::string_view) { return skip_value(); });
      case '[':
        if (!open()) return false;
        return elements([&](bool) { return skip_value(); });
      case '"': return string(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?, short enough that its value is finite. An exponent is left to
  // the full reading, which refuses a number whose value overflows.
  bool number() {
    const char* start = p_;
    if (at('-')) ++p_;
    if (at('0')) {
      ++p_;
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    if (at('.')) {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (at('e') || at('E')) return false;
    return p_ - start <= 300;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // The four hex digits after "\u" at p_ (p_ past them), or -1.
  long code_unit() {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return -1;
    long v = 0;
    for (int i = 2; i < 6; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 6;
    return v;
  }

  // Whether the `n` bytes after p_ are continuation bytes, the first of them within [lo, hi].
  bool continued(size_t n, unsigned char lo, unsigned char hi) const {
    if (static_cast<size_t>(end_ - p_) <= n) return false;
    for (size_t i = 1; i <= n; ++i) {
      const auto b = static_cast<unsigned char>(p_[i]);
      if (i == 1 ? b < lo || b > hi : b < 0x80 || b > 0xBF) return false;
    }
    return true;
  }

  // The string at p_ (its '"'), as the parser reads it: no control characters, the escapes of
  // JSON (a \u surrogate only in a pair), well-formed UTF-8. Decoded into `out` when given.
  bool string(std::string* out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      plain_run();
      if (out) out->append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (end_ - p_ < 2) return false;
        char plain = 0;
        switch (p_[1]) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          case 'u': {
            long cp = code_unit();
            if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              const long low = code_unit();
              if (low < 0xDC00 || low > 0xDFFF) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            if (out) unicode::append_utf8(*out, static_cast<char32_t>(cp));
            continue;
          }
          default: return false;
        }
        if (out) *out += plain;
        p_ += 2;
        continue;
      }
      size_t n;
      if (c >= 0xC2 && c <= 0xDF) n = continued(1, 0x80, 0xBF) ? 1 : 0;
      else if (c == 0xE0) n = continued(2, 0xA0, 0xBF) ? 2 : 0;
      else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = continued(2, 0x80, 0xBF) ? 2 : 0;
      else if (c == 0xED) n = continued(2, 0x80, 0x9F) ? 2 : 0;
      else if (c == 0xF0) n = continued(3, 0x90, 0xBF) ? 3 : 0;
      else if (c >= 0xF1 && c <= 0xF3) n = continued(3, 0x80, 0xBF) ? 3 : 0;
      else if (c == 0xF4) n = continued(3, 0x80, 0x8F) ? 3 : 0;
      else n = 0;
      if (n == 0) return false;
      if (out) out->append(p_, n + 1);
      p_ += n + 1;
    }
  }

  const char* p_;
  const char* end_;
  int depth_ = 0;
};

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

std::vector<StreamItem>& ReplyReader::read(const std::string& data) {
  std::vector<StreamItem>& items = items_;
  items.clear();
  if (done_) return items;
  if (std::string_view(data) == "[DONE]") {
    done_ = true;
    return items;
  }
  // The usual chunk: one piece of text (or none), read in one pass.
  if (std::string content; QuickChunk(data).read(content)) {
    if (!content.empty()) {
      text_ += content;
      items.emplace_back(TextChunk{std::move(content)});
    }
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
