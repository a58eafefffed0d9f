/*
 * Separates a model's streamed output into plain text and tool calls enclosed in box tags. Each
 * chunk is joined to the tag fragment held from the previous one and scanned by a two-state loop,
 * outside or inside a box. A finished box goes to one of two parsers, by whether it contains a
 * tool call tag, and both type their arguments through the same function. Boxes that yield no call
 * return to the text with their tags. State lives in the parser between chunks, so chunks must
 * arrive in order, with flush() after the last one to recover what is still held.
 */
#include "src/model_engine/models/rig/box_token_parser.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/log.h"
#include "common/unicode.h"
#include "src/model_engine/models/rig/tag_scan.h"

namespace qel::model_engine::models::rig::box_token_parser {
namespace {

constexpr const char* kTarget = "ponterra_lib::model_engine::models::rig";
constexpr std::string_view kBegin = "<|begin_of_box|>";
constexpr std::string_view kEnd = "<|end_of_box|>";
constexpr std::string_view kToolCall = "<tool_call>";
constexpr std::string_view kToolCallEnd = "</tool_call>";
constexpr std::string_view kKey = "<arg_key>";
constexpr std::string_view kKeyEnd = "</arg_key>";
constexpr std::string_view kValue = "<arg_value>";
constexpr std::string_view kValueEnd = "</arg_value>";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds ASCII letters only, independent of the locale; other bytes must match exactly.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Gives nullopt for anything but an optional sign and digits, and also on overflow, which lets the
// caller try the text as a floating-point number instead. Leading zeros are accepted, so "007" is
// 7.
std::optional<int64_t> parse_integer(std::string_view t) {
  std::string_view digits = t;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  // Accumulate towards the sign so that the most negative value fits.
  int64_t v = 0;
  // Each limit test runs before the multiplication, since signed overflow is undefined. With v at
  // 922337203685477580, a next digit of 7 just reaches the maximum and 8 is refused, while on the
  // negative side 8 still fits.
  for (char c : digits) {
    const int d = c - '0';
    if (negative) {
      if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
      v = v * 10 - d;
    } else {
      if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
  }
  return v;
}

// Decimal floating-point grammar: [+-]? (d+ (. d*)? | . d+) ([eE] [+-]? d+)?, or [+-]? inf,
// infinity or nan in any case. Infinite and NaN values come back as none inside a present optional.
std::optional<std::optional<double>> parse_float(std::string_view t) {
  // The sign is stripped here and applied to the result, because std::from_chars does not accept a
  // leading plus.
  bool negative = false;
  std::string_view body = t;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity") || equals_ignore_case(body, "nan")) {
    return std::optional<double>{};
  }
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the point: "1." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  double v = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // std::from_chars reports overflow and underflow with the same code and leaves v unmodified, so
  // the text itself has to decide.
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives infinity (null); underflow gives zero. Tell them apart by the magnitude of
    // the first significant digit.
    const size_t e_at = body.find_first_of("eE");
    const std::string_view mantissa = body.substr(0, e_at);
    long long exponent = 0;
    if (e_at != std::string_view::npos) {
      std::string_view ex = body.substr(e_at + 1);
      const bool neg = !ex.empty() && ex.front() == '-';
      if (!ex.empty() && (ex.front() == '+' || ex.front() == '-')) ex.remove_prefix(1);
      for (char c : ex) {
        // The cap keeps a very long exponent from overflowing the accumulator; a value that large
        // settles the outcome anyway.
        exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
      }
      if (neg) exponent = -exponent;
    }
    const size_t dot = mantissa.find('.');
    const std::string_view int_part = mantissa.substr(0, dot);
    const size_t first_nonzero_int = int_part.find_first_not_of('0');
    long long magnitude = 0;  // decimal exponent of the first significant digit, plus one
    if (first_nonzero_int != std::string_view::npos) {
      magnitude = static_cast<long long>(int_part.size() - first_nonzero_int);
    } else if (dot != std::string_view::npos) {
      const std::string_view frac = mantissa.substr(dot + 1);
      const size_t nz = frac.find_first_not_of('0');
      magnitude = nz == std::string_view::npos ? -1'000'000'000LL : -static_cast<long long>(nz);
    }
    // "1e400" has magnitude 1 and exponent 400, a sum of 401, so it is too large and becomes none.
    // "0.001e-400" has magnitude -2, a sum of -402, and becomes zero with its sign kept.
    if (magnitude + exponent > 0) return std::optional<double>{};
    return std::optional<double>{negative ? -0.0 : 0.0};
  }
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  if (!std::isfinite(v)) return std::optional<double>{};
  return std::optional<double>{negative ? -v : v};
}

// Takes the name from the text before the tag at s and the arguments from the key and value pairs
// after it: "search<tool_call><arg_key>limit</arg_key><arg_value>5</arg_value></tool_call>" gives
// the name search and limit = 5.
std::optional<BoxToolCall> parse_xml_form(std::string_view content, size_t s) {
  BoxToolCall call;
  call.name = std::string(unicode::trim(content.substr(0, s)));
  if (call.name.empty()) {
    QEL_DEBUG(kTarget, "Empty tool name in box content (XML format)");
    return std::nullopt;
  }
  std::string_view list = content.substr(s + kToolCall.size());
  // A missing closing tag is tolerated; the list then runs to the end of the box.
  if (const size_t close = list.find(kToolCallEnd); close != std::string_view::npos) list = list.substr(0, close);
  size_t pos = 0;
  while (true) {
    const size_t k1 = list.find(kKey, pos);
    if (k1 == std::string_view::npos) break;
    const size_t k2 = list.find(kKeyEnd, k1 + kKey.size());
    if (k2 == std::string_view::npos) break;
    const std::string_view key = unicode::trim(list.substr(k1 + kKey.size(), k2 - k1 - kKey.size()));
    const size_t after_key = k2 + kKeyEnd.size();
    const size_t v1 = list.find(kValue, after_key);
    const size_t v2 = v1 == std::string_view::npos ? v1 : list.find(kValueEnd, v1 + kValue.size());
    // No complete value follows, so the key is dropped and the call is kept without it.
    if (v2 == std::string_view::npos) {
      pos = after_key;
      continue;
    }
    const std::string_view value = unicode::trim(list.substr(v1 + kValue.size(), v2 - v1 - kValue.size()));
    // A repeated key keeps its last value.
    call.arguments[std::string(key)] = parse_argument_value(value);
    pos = v2 + kValueEnd.size();
  }
  return call;
}

// Reads the first non-blank line as the name and the rest as alternating keys and values: the
// lines search, query, cats, limit, 5 give query = "cats" and limit = 5.
std::optional<BoxToolCall> parse_line_form(std::string_view content) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= content.size()) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) nl = content.size();
    std::string_view line = content.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = unicode::trim(line);
    // Blank lines are dropped before pairing, so they never count as a key or a value.
    if (!line.empty()) lines.push_back(line);
    start = nl + 1;
  }
  if (lines.empty()) {
    QEL_DEBUG(kTarget, "Empty content in simple format");
    return std::nullopt;
  }
  BoxToolCall call;
  call.name = std::string(lines[0]);
  // The bound skips a last key that has no value line.
  for (size_t i = 1; i + 1 < lines.size(); i += 2) call.arguments[std::string(lines[i])] = parse_argument_value(lines[i + 1]);
  return call;
}

}  // namespace

// The order of attempts decides the type: "42" becomes an integer before the float parser sees it,
// "1.0" a double, and an integer beyond 64 bits a double. Callers trim first, since surrounding
// blanks would turn a number into a string.
json::Value parse_argument_value(std::string_view text) {
  if (auto i = parse_integer(text)) return json::Value(*i);
  // The outer optional tells whether the text is a number at all, the inner one whether it is
  // finite; JSON has no infinity or NaN, so those become null.
  if (auto f = parse_float(text)) return *f ? json::Value(**f) : json::Value(nullptr);
  if (equals_ignore_case(text, "true")) return json::Value(true);
  if (equals_ignore_case(text, "false")) return json::Value(false);
  if (equals_ignore_case(text, "null")) return json::Value(nullptr);
  return json::Value(std::string(text));
}

std::optional<BoxToolCall> parse_box_content(std::string_view content) {
  if (const size_t s = content.find(kToolCall); s != std::string_view::npos) return parse_xml_form(content, s);
  return parse_line_form(content);
}

BoxOutput BoxTokenParser::process_chunk(std::string_view chunk) {
  const std::string working = join_pending(pending_tag_, chunk);
  const std::string_view all = working;
  BoxOutput out;
  size_t pos = 0;
  // Every pass either consumes input through a complete tag or leaves the loop, so one chunk may
  // hold several boxes.
  while (pos < all.size()) {
    const std::string_view rest = all.substr(pos);
    if (inside_box_) {
      const size_t p = rest.find(kEnd);
      if (p != std::string_view::npos) {
        box_buffer_.append(rest.substr(0, p));
        // An empty box vanishes, giving neither a call nor text.
        if (!box_buffer_.empty()) {
          if (auto call = parse_box_content(box_buffer_)) {
            out.tool_calls.push_back(std::move(*call));
          } else {
            QEL_DEBUG(kTarget, "Failed to parse box content, emitting as text: {}", box_buffer_);
            // The tags are put back so that the reader gets what the model wrote. This waits in
            // text_buffer_ and goes out ahead of the next text, or at flush().
            text_buffer_.append(kBegin).append(box_buffer_).append(kEnd);
          }
          box_buffer_.clear();
        }
        inside_box_ = false;
        pos += p + kEnd.size();
        continue;
      }
      // The content stays buffered across chunks, because a call is parsed only from a complete
      // box.
      hold_partial_tag(rest, kEnd, box_buffer_, pending_tag_);
      break;
    }
    const size_t p = rest.find(kBegin);
    if (p != std::string_view::npos) {
      if (p > 0) {
        text_buffer_.append(rest.substr(0, p));
        move_into(text_buffer_, out.text);
      }
      inside_box_ = true;
      pos += p + kBegin.size();
      continue;
    }
    if (hold_partial_tag(rest, kBegin, text_buffer_, pending_tag_)) move_into(text_buffer_, out.text);
    break;
  }
  return out;
}

std::optional<std::string> BoxTokenParser::flush() {
  // The stream is over, so a held fragment can no longer become a tag and is ordinary content. It
  // must be added before the test below, which looks at the box buffer.
  if (!pending_tag_.empty()) {
    (inside_box_ ? box_buffer_ : text_buffer_) += pending_tag_;
    pending_tag_.clear();
  }
  // A box that was never closed comes back as text with its opening tag, even if its content would
  // parse, since the call may be cut short.
  if (inside_box_ && !box_buffer_.empty()) {
    text_buffer_.append(kBegin).append(box_buffer_);
    box_buffer_.clear();
    inside_box_ = false;
  }
  return take_buffer(text_buffer_);
}

}  // namespace qel::model_engine::models::rig::box_token_parser
