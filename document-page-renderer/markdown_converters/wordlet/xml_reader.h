// A pull reader over XML bytes held in memory. It keeps what DOM parsers lose: self-closing tags
// arrive as Empty events, attribute values and text stay raw (references not decoded), and every
// event is a view into the input. Settings are fixed: text trimmed of XML white space (events of
// white space alone dropped), end tags checked against the open element, a UTF-8 BOM skipped,
// comments not checked, no namespace processing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "document-page-renderer/markdown_converters/wordlet/errors.h"

namespace wordlet_oxml {

// The reader's own fault; its message is the text after "XML error: ".
struct XmlError {
  std::string message;
};
// A fault in an attribute list; its message is the text after "XML attribute error: ".
struct AttrError {
  std::string message;
};

enum class EventKind { Start, End, Empty, Text, CData, Comment, Decl, PI, DocType, Eof };

struct Event {
  EventKind kind = EventKind::Eof;
  // Start/Empty: the tag content as written (name and attributes, without "<", "/" and ">").
  // End: the element name (trailing white space removed). Text: trimmed, still escaped.
  // CData, Comment, Decl, PI, DocType: the content between the delimiters.
  std::string_view content;
  size_t name_len = 0;  // Start/Empty: bytes of the name within content

  std::string_view name() const {
    return (kind == EventKind::Start || kind == EventKind::Empty) ? content.substr(0, name_len) : content;
  }
  bool is_start() const { return kind == EventKind::Start; }
  bool is_empty() const { return kind == EventKind::Empty; }
  bool is_end() const { return kind == EventKind::End; }
  bool is_eof() const { return kind == EventKind::Eof; }
};

struct Attribute {
  std::string_view key;    // qualified name as written
  std::string_view value;  // raw bytes between the quotes
};

// Attribute iteration over a start tag with the duplicate check on. After a fault the iteration
// resumes behind the faulty pair.
class AttrIter {
 public:
  explicit AttrIter(const Event& tag) : AttrIter(tag.content, tag.name_len) {}
  AttrIter(std::string_view tag_content, size_t name_len) : buf_(tag_content), pos_(name_len) {}
  // Next attribute; nullopt at the end.
  std::optional<qel::Result<Attribute, AttrError>> next();

 private:
  std::string_view buf_;
  size_t pos_;
  // Names met so far with their positions; a hash index takes over once a tag has many
  // attributes, so a crafted tag cannot make the duplicate check quadratic.
  std::vector<std::pair<std::string_view, size_t>> seen_;
  std::unordered_map<std::string_view, size_t> index_;
};

struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// Open elements a reader holds at most: deeper nesting is an error, not a stack that grows with
// the input (WordprocessingML nests a few dozen levels).
inline constexpr size_t kMaxElementDepth = 10000;

class XmlReader {
 public:
  explicit XmlReader(std::string_view input);

  qel::Result<Event, XmlError> next();
  // Consumes everything up to and including the end tag matching `name` (whose Start was just
  // read); returns the span of the element's content within input().
  qel::Result<Span, XmlError> skip_to_end(std::string_view name);
  // The content of the element whose Start was just read, exactly as written, as UTF-8 text.
  qel::Result<std::string, XmlError> read_text(std::string_view name);

  std::string_view input() const { return in_; }
  size_t position() const { return pos_; }

  // Where the reader stands just after a Start event; rewind() returns there, so that an element
  // skipped whole (or partly, up to a fault) can be read again.
  struct Mark {
    size_t pos = 0;
    size_t depth = 0;  // open elements, the one just started included
    size_t last_start = 0;
    std::string_view started;
  };
  Mark mark() const { return {pos_, open_.size(), last_start_, open_.empty() ? std::string_view() : open_.back()}; }
  void rewind(const Mark& m);

 private:
  std::string_view in_;
  size_t pos_ = 0;
  std::vector<std::string_view> open_;
  size_t last_start_ = 0;  // position of the "<" of the last end tag read
};

// Byte helpers shared by every reader.
bool is_xml_space(char c);
std::optional<wordlet::Utf8Error> check_utf8(std::string_view bytes);
qel::Result<std::string, wordlet::Utf8Error> to_utf8(std::string_view bytes);
qel::Result<int32_t, wordlet::ParseIntError> parse_i32(std::string_view text);
qel::Result<uint32_t, wordlet::ParseIntError> parse_u32(std::string_view text);
qel::Result<int64_t, wordlet::ParseIntError> parse_i64(std::string_view text);
// Replaces the five predefined entities and numeric character references; nullopt when a
// reference is unknown or malformed.
std::optional<std::string> unescape_xml(std::string_view text);

}  // namespace wordlet_oxml
