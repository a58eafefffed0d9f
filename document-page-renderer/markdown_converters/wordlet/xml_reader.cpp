#include "document-page-renderer/markdown_converters/wordlet/xml_reader.h"
#include "common/unicode.h"

#include <fmt/format.h>

#include <limits>

namespace wordlet_oxml {
namespace {

using wordlet::IntErrorKind;
using wordlet::ParseIntError;

XmlError syntax(std::string_view what) { return {"syntax error: " + std::string(what)}; }
XmlError ill_formed(std::string_view what) { return {"ill-formed document: " + std::string(what)}; }

// A name shown inside a fault text; a name that is not UTF-8, or holds NUL bytes (no XML
// character, as in UTF-16 read as UTF-8), shows as empty.
std::string shown(std::string_view name) {
  return check_utf8(name) || name.find('\0') != std::string_view::npos ? std::string() : std::string(name);
}

std::string_view trim_xml(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_xml_space(s[b])) ++b;
  while (e > b && is_xml_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

template <class T>
qel::Result<T, ParseIntError> parse_int(std::string_view s, bool is_signed) {
  if (s.empty()) return qel::Err(ParseIntError{IntErrorKind::Empty});
  bool negative = false;
  if (s[0] == '+' || (is_signed && s[0] == '-')) {
    if (s.size() == 1) return qel::Err(ParseIntError{IntErrorKind::InvalidDigit});
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  T value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return qel::Err(ParseIntError{IntErrorKind::InvalidDigit});
    const T d = static_cast<T>(c - '0');
    if (negative) {
      if (value < (std::numeric_limits<T>::min() + d) / 10) return qel::Err(ParseIntError{IntErrorKind::NegOverflow});
      value = static_cast<T>(value * 10 - d);
    } else {
      if (value > (std::numeric_limits<T>::max() - d) / 10) return qel::Err(ParseIntError{IntErrorKind::PosOverflow});
      value = static_cast<T>(value * 10 + d);
    }
  }
  return value;
}

}  // namespace

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::optional<wordlet::Utf8Error> check_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  auto cont = [&](size_t k) { return p[k] >= 0x80 && p[k] <= 0xBF; };
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    if (b >= 0xC2 && b <= 0xDF)
      width = 2;
    else if (b >= 0xE0 && b <= 0xEF)
      width = 3;
    else if (b >= 0xF0 && b <= 0xF4)
      width = 4;
    else
      return wordlet::Utf8Error{i, 1};
    if (i + 1 >= n) return wordlet::Utf8Error{i, std::nullopt};
    const unsigned char b1 = p[i + 1];
    bool ok1;
    switch (b) {
      case 0xE0:
        ok1 = b1 >= 0xA0 && b1 <= 0xBF;
        break;
      case 0xED:
        ok1 = b1 >= 0x80 && b1 <= 0x9F;
        break;
      case 0xF0:
        ok1 = b1 >= 0x90 && b1 <= 0xBF;
        break;
      case 0xF4:
        ok1 = b1 >= 0x80 && b1 <= 0x8F;
        break;
      default:
        ok1 = b1 >= 0x80 && b1 <= 0xBF;
    }
    if (!ok1) return wordlet::Utf8Error{i, 1};
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= n) return wordlet::Utf8Error{i, std::nullopt};
      if (!cont(i + k)) return wordlet::Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

qel::Result<std::string, wordlet::Utf8Error> to_utf8(std::string_view bytes) {
  if (auto e = check_utf8(bytes)) return qel::Err(*e);
  return std::string(bytes);
}

qel::Result<int32_t, ParseIntError> parse_i32(std::string_view t) { return parse_int<int32_t>(t, true); }
qel::Result<uint32_t, ParseIntError> parse_u32(std::string_view t) { return parse_int<uint32_t>(t, false); }
qel::Result<int64_t, ParseIntError> parse_i64(std::string_view t) { return parse_int<int64_t>(t, true); }

std::optional<std::string> unescape_xml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    const size_t semi = s.find(';', amp + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view ref = s.substr(amp + 1, semi - amp - 1);
    if (ref == "lt")
      out += '<';
    else if (ref == "gt")
      out += '>';
    else if (ref == "amp")
      out += '&';
    else if (ref == "apos")
      out += '\'';
    else if (ref == "quot")
      out += '"';
    else if (ref.size() > 1 && ref[0] == '#') {
      std::string_view digits = ref.substr(1);
      int base = 10;
      if (digits[0] == 'x') {
        base = 16;
        digits.remove_prefix(1);
      }
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      uint32_t cp = 0;
      for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
          d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
          d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
          d = c - 'A' + 10;
        else
          return std::nullopt;
        cp = cp * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
        if (cp > 0x10FFFF) return std::nullopt;
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      qel::unicode::append_utf8(out, cp);
    } else {
      return std::nullopt;
    }
    i = semi + 1;
  }
  return out;
}

std::optional<qel::Result<Attribute, AttrError>> AttrIter::next() {
  const size_t n = buf_.size();
  auto skip_ws = [&] {
    while (pos_ < n && is_xml_space(buf_[pos_])) ++pos_;
  };
  skip_ws();
  if (pos_ >= n) return std::nullopt;
  const size_t key_start = pos_;
  while (pos_ < n && !is_xml_space(buf_[pos_]) && buf_[pos_] != '=') ++pos_;
  const std::string_view key = buf_.substr(key_start, pos_ - key_start);
  skip_ws();
  if (pos_ >= n || buf_[pos_] != '=') {
    // Resume at the token that stands where "=" was expected: it may start a sound pair.
    return qel::Result<Attribute, AttrError>(
        qel::Err(AttrError{fmt::format("position {}: attribute key must be directly followed by `=` or space", pos_)}));
  }
  ++pos_;
  skip_ws();
  if (pos_ >= n) {
    return qel::Result<Attribute, AttrError>(
        qel::Err(AttrError{fmt::format("position {}: `=` must be followed by an attribute value", pos_)}));
  }
  const char q = buf_[pos_];
  if (q != '"' && q != '\'') {
    const size_t at = pos_;
    while (pos_ < n && !is_xml_space(buf_[pos_])) ++pos_;
    return qel::Result<Attribute, AttrError>(
        qel::Err(AttrError{fmt::format("position {}: attribute value must be enclosed in `\"` or `'`", at)}));
  }
  const size_t close = buf_.find(q, pos_ + 1);
  if (close == std::string_view::npos) {
    const size_t at = pos_;
    pos_ = n;
    return qel::Result<Attribute, AttrError>(
        qel::Err(AttrError{fmt::format("position {}: missing closing quote `{}` in attribute value", at, q)}));
  }
  const std::string_view value = buf_.substr(pos_ + 1, close - pos_ - 1);
  pos_ = close + 1;
  std::optional<size_t> previous;
  if (index_.empty()) {
    for (const auto& [k, at] : seen_) {
      if (k == key) previous = at;
    }
  } else if (auto it = index_.find(key); it != index_.end()) {
    previous = it->second;
  }
  if (previous) {
    return qel::Result<Attribute, AttrError>(qel::Err(AttrError{
        fmt::format("position {}: duplicated attribute, previous declaration at position {}", key_start, *previous)}));
  }
  constexpr size_t kLinearScanLimit = 16;
  if (index_.empty() && seen_.size() < kLinearScanLimit) {
    seen_.emplace_back(key, key_start);
  } else {
    if (index_.empty()) index_.insert(seen_.begin(), seen_.end());
    index_.emplace(key, key_start);
  }
  return qel::Result<Attribute, AttrError>(Attribute{key, value});
}

XmlReader::XmlReader(std::string_view input) : in_(input) {
  if (in_.size() >= 3 && in_.substr(0, 3) == "\xEF\xBB\xBF") in_.remove_prefix(3);
}

qel::Result<Event, XmlError> XmlReader::next() {
  const size_t n = in_.size();
  while (true) {
    if (pos_ >= n) return Event{};
    if (in_[pos_] != '<') {
      size_t lt = in_.find('<', pos_);
      if (lt == std::string_view::npos) lt = n;
      const std::string_view text = trim_xml(in_.substr(pos_, lt - pos_));
      pos_ = lt;
      if (text.empty()) continue;
      return Event{EventKind::Text, text, 0};
    }
    const std::string_view rest = in_.substr(pos_ + 1);
    if (rest.empty()) return qel::Err(syntax("tag not closed: `>` not found before end of input"));
    if (rest[0] == '!') {
      if (rest.substr(1, 2) == "--") {
        const size_t end = in_.find("-->", pos_ + 4);
        if (end == std::string_view::npos)
          return qel::Err(syntax("comment not closed: `-->` not found before end of input"));
        Event ev{EventKind::Comment, in_.substr(pos_ + 4, end - pos_ - 4), 0};
        pos_ = end + 3;
        return ev;
      }
      if (rest.substr(1, 7) == "[CDATA[") {
        const size_t end = in_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos)
          return qel::Err(syntax("CDATA not closed: `]]>` not found before end of input"));
        Event ev{EventKind::CData, in_.substr(pos_ + 9, end - pos_ - 9), 0};
        pos_ = end + 3;
        return ev;
      }
      if (rest.size() >= 8 && iequals_ascii(rest.substr(1, 7), "DOCTYPE")) {
        int depth = 1;
        size_t i = pos_ + 9;
        for (; i < n; ++i) {
          if (in_[i] == '<')
            ++depth;
          else if (in_[i] == '>' && --depth == 0)
            break;
        }
        if (i >= n) return qel::Err(syntax("DOCTYPE not closed: `>` not found before end of input"));
        std::string_view content = in_.substr(pos_ + 9, i - pos_ - 9);
        while (!content.empty() && is_xml_space(content.front())) content.remove_prefix(1);
        if (content.empty())
          return qel::Err(ill_formed("`<!DOCTYPE>` declaration does not contain a name of a document type"));
        pos_ = i + 1;
        return Event{EventKind::DocType, content, 0};
      }
      return qel::Err(syntax("unknown or missed symbol in markup"));
    }
    if (rest[0] == '?') {
      const size_t end = in_.find("?>", pos_ + 2);
      if (end == std::string_view::npos)
        return qel::Err(
            syntax("processing instruction or xml declaration not closed: `?>` not found before end of input"));
      const std::string_view content = in_.substr(pos_ + 2, end - pos_ - 2);
      pos_ = end + 2;
      const bool decl = content.substr(0, 3) == "xml" && (content.size() == 3 || is_xml_space(content[3]));
      return Event{decl ? EventKind::Decl : EventKind::PI, content, 0};
    }
    if (rest[0] == '/') {
      const size_t gt = in_.find('>', pos_ + 2);
      if (gt == std::string_view::npos) return qel::Err(syntax("tag not closed: `>` not found before end of input"));
      std::string_view name = in_.substr(pos_ + 2, gt - pos_ - 2);
      while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
      last_start_ = pos_;
      pos_ = gt + 1;
      if (open_.empty())
        return qel::Err(ill_formed(fmt::format("close tag `</{}>` does not match any open tag", shown(name))));
      if (open_.back() != name) {
        return qel::Err(
            ill_formed(fmt::format("expected `</{}>`, but `</{}>` was found", shown(open_.back()), shown(name))));
      }
      open_.pop_back();
      return Event{EventKind::End, name, name.size()};
    }
    // Start or empty tag: a ">" inside a quoted attribute value does not close it.
    char quote = 0;
    size_t i = pos_ + 1;
    for (; i < n; ++i) {
      const char c = in_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= n) return qel::Err(syntax("tag not closed: `>` not found before end of input"));
    std::string_view content = in_.substr(pos_ + 1, i - pos_ - 1);
    pos_ = i + 1;
    EventKind kind = EventKind::Start;
    if (!content.empty() && content.back() == '/') {
      kind = EventKind::Empty;
      content.remove_suffix(1);
    }
    size_t name_len = 0;
    while (name_len < content.size() && !is_xml_space(content[name_len])) ++name_len;
    if (kind == EventKind::Start) {
      if (open_.size() >= kMaxElementDepth) {
        return qel::Err(ill_formed(fmt::format("elements nested deeper than {} levels", kMaxElementDepth)));
      }
      open_.push_back(content.substr(0, name_len));
    }
    return Event{kind, content, name_len};
  }
}

qel::Result<Span, XmlError> XmlReader::skip_to_end(std::string_view name) {
  const std::string wanted(name);  // the view may point into a buffer the caller reuses
  const size_t begin = pos_;
  size_t depth = 0;
  while (true) {
    auto ev = next();
    if (!ev.ok()) return qel::Err(std::move(ev).error());
    if (ev->kind == EventKind::Start && ev->name() == wanted) {
      ++depth;
    } else if (ev->kind == EventKind::End && ev->name() == wanted) {
      if (depth == 0) return Span{begin, last_start_};
      --depth;
    } else if (ev->kind == EventKind::Eof) {
      if (auto bad = check_utf8(wanted))
        return qel::Err(XmlError{"cannot decode input using UTF-8: " + bad->message()});
      if (wanted.find('\0') != std::string::npos) {
        return qel::Err(XmlError{
            "cannot decode input using UTF-8: NUL bytes in markup (UTF-16 needs a byte-order mark or an XML declaration)"});
      }
      return qel::Err(ill_formed(fmt::format("start tag not closed: `</{}>` not found before end of input", wanted)));
    }
  }
}

void XmlReader::rewind(const Mark& m) {
  // Reading on from the mark never touched the elements below the one it started.
  open_.resize(m.depth > 0 ? m.depth - 1 : 0);
  if (m.depth > 0) open_.push_back(m.started);
  pos_ = m.pos;
  last_start_ = m.last_start;
}

qel::Result<std::string, XmlError> XmlReader::read_text(std::string_view name) {
  auto span = skip_to_end(name);
  if (!span.ok()) return qel::Err(std::move(span).error());
  const std::string_view bytes = in_.substr(span->begin, span->end - span->begin);
  if (auto bad = check_utf8(bytes)) return qel::Err(XmlError{"cannot decode input using UTF-8: " + bad->message()});
  return std::string(bytes);
}

}  // namespace wordlet_oxml
