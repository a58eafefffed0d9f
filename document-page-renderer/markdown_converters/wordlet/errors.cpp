/*
 * Turns the error values of the wordlet libraries into text, and builds the outer errors that wrap
 * inner ones. Each error stores a kind beside its payload members, and the kind decides which
 * member is read, so the factories here set both together. Text is built from the inside out: an
 * outer message() or debug() calls the same method of the inner error and adds its own layer. The
 * debug() forms share two small helpers that the three namespaces reach through wordlet.
 */
#include "document-page-renderer/markdown_converters/wordlet/errors.h"

#include <fmt/format.h>

namespace wordlet {
namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The payload goes in as it stands, so callers pass plain text through quoted() first but hand
// over a nested debug() unquoted. That is how layers nest, as in Opc(PartNotFound("a.xml")).
std::string with_payload(const char* name, const std::string& payload) { return fmt::format("{}({})", name, payload); }

}  // namespace

// The presence of error_len picks the wording: with a length of 1 and valid_up_to 4 the text is
// "invalid utf-8 sequence of 1 bytes from index 4". Without it the input stopped in mid-sequence,
// so there is no length to report.
std::string Utf8Error::message() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::string ParseIntError::message() const {
  switch (kind) {
    case IntErrorKind::Empty:
      return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit:
      return "invalid digit found in string";
    case IntErrorKind::PosOverflow:
      return "number too large to fit in target type";
    case IntErrorKind::NegOverflow:
      return "number too small to fit in target type";
  }
  // The switch has no default and returns for each enumerator, so this is reached only by a kind
  // outside the enumeration. The same holds for the returns after the other switches here.
  return {};
}

std::string LayoutError::message() const {
  switch (kind) {
    case Kind::FontNotFound:
      return "font not found: " + text;
    case Kind::FontParse:
      return "font parsing error: " + text;
    case Kind::Shaping:
      return "shaping error: " + text;
    case Kind::Layout:
      return "layout error: " + text;
  }
  return text;
}

std::string LayoutError::debug() const {
  // Indexed by the numeric value of kind, so the order must match LayoutError::Kind. A new
  // enumerator needs its name at the same position, or later names shift and the last index runs
  // past the array.
  static const char* names[] = {"FontNotFound", "FontParse", "Shaping", "Layout"};
  return with_payload(names[static_cast<int>(kind)], quoted(text));
}

// The argument is taken by value and moved in, so a caller can give up its error without a copy.
// The other payload members keep their defaults and mean nothing under this kind.
DocumentError DocumentError::from(wordlet_opc::OpcError e) {
  DocumentError d;
  d.kind = Kind::Opc;
  d.opc = std::move(e);
  return d;
}
DocumentError DocumentError::from(wordlet_oxml::OxmlError e) {
  DocumentError d;
  d.kind = Kind::Oxml;
  d.oxml = std::move(e);
  return d;
}
DocumentError DocumentError::from(LayoutError e) {
  DocumentError d;
  d.kind = Kind::Layout;
  d.layout = std::move(e);
  return d;
}
// The text member serves two kinds, this one and Other. Only kind tells them apart, and message()
// adds the "I/O error: " prefix for this one alone.
DocumentError DocumentError::io(std::string message) {
  DocumentError d;
  d.kind = Kind::Io;
  d.text = std::move(message);
  return d;
}
DocumentError DocumentError::no_document_part() {
  DocumentError d;
  d.kind = Kind::NoDocumentPart;
  return d;
}
DocumentError DocumentError::other(std::string text) {
  DocumentError d;
  d.kind = Kind::Other;
  d.text = std::move(text);
  return d;
}

// Prefixes stack up with the layers: a LayoutError of kind FontNotFound with text "Arial" reads
// "layout error: font not found: Arial" here.
std::string DocumentError::message() const {
  switch (kind) {
    case Kind::Opc:
      return "OPC package error: " + opc.message();
    case Kind::Oxml:
      return "OXML parsing error: " + oxml.message();
    case Kind::Io:
      return "I/O error: " + text;
    case Kind::Layout:
      return "layout error: " + layout.message();
    case Kind::NoDocumentPart:
      return "document has no main document part";
    case Kind::Other:
      return text;
  }
  return text;
}

// Inner debug() results are already in variant form and stay unquoted, while plain text is quoted.
// NoDocumentPart has no payload and so gets no parentheses.
std::string DocumentError::debug() const {
  switch (kind) {
    case Kind::Opc:
      return with_payload("Opc", opc.debug());
    case Kind::Oxml:
      return with_payload("Oxml", oxml.debug());
    case Kind::Io:
      return with_payload("Io", quoted(text));
    case Kind::Layout:
      return with_payload("Layout", layout.debug());
    case Kind::NoDocumentPart:
      return "NoDocumentPart";
    case Kind::Other:
      return with_payload("Other", quoted(text));
  }
  return {};
}

MarkdownConvertError MarkdownConvertError::from(wordlet_opc::OpcError e) {
  MarkdownConvertError m;
  m.kind = Kind::Opc;
  m.opc = std::move(e);
  return m;
}
MarkdownConvertError MarkdownConvertError::from(wordlet_oxml::OxmlError e) {
  MarkdownConvertError m;
  m.kind = Kind::Oxml;
  m.oxml = std::move(e);
  return m;
}
MarkdownConvertError MarkdownConvertError::from(wordlet_oxml::OxmlError e, std::string part_name) {
  // With one argument this picks the overload above, which sets kind and payload. The part name is
  // then added to the finished value.
  MarkdownConvertError m = from(std::move(e));
  m.part = std::move(part_name);
  return m;
}
MarkdownConvertError MarkdownConvertError::no_document_part() {
  MarkdownConvertError m;
  m.kind = Kind::NoDocumentPart;
  return m;
}
MarkdownConvertError MarkdownConvertError::from_io(std::string message) {
  MarkdownConvertError m;
  m.kind = Kind::Io;
  m.io = std::move(message);
  return m;
}

// Unlike DocumentError, no prefix is put before the inner message, so a missing part "a.xml" reads
// just "part not found: a.xml".
std::string MarkdownConvertError::message() const {
  switch (kind) {
    case Kind::Opc:
      return opc.message();
    case Kind::Oxml:
      // An empty part means the name is not known. With part "word/document.xml" an inner "XML
      // error: x" becomes "XML error: x (in part word/document.xml)".
      return part.empty() ? oxml.message() : oxml.message() + " (in part " + part + ")";
    case Kind::NoDocumentPart:
      return "DOCX package has no main document part";
    case Kind::Io:
      return io;
  }
  return {};
}

// The part name appears only in message(); this form shows the variant and the inner error.
std::string MarkdownConvertError::debug() const {
  switch (kind) {
    case Kind::Opc:
      return with_payload("Opc", opc.debug());
    case Kind::Oxml:
      return with_payload("Oxml", oxml.debug());
    case Kind::NoDocumentPart:
      return "NoDocumentPart";
    case Kind::Io:
      return with_payload("Io", quoted(io));
  }
  return {};
}

}  // namespace wordlet

namespace wordlet_opc {

std::string OpcError::message() const {
  switch (kind) {
    case Kind::Zip:
      return "ZIP error: " + detail;
    case Kind::Io:
      return "I/O error: " + detail;
    case Kind::Xml:
      return "XML error: " + detail;
    case Kind::XmlAttr:
      return "XML attribute error: " + detail;
    case Kind::PartNotFound:
      return "part not found: " + detail;
    case Kind::InvalidContentTypes:
      return "invalid content types XML";
    case Kind::InvalidRelationship:
      return "invalid relationship XML";
    case Kind::Utf8:
      return "UTF-8 error: " + detail;
  }
  return detail;
}

std::string OpcError::debug() const {
  // Must keep the order of OpcError::Kind, since kind is the index.
  static const char* names[] = {
      "Zip", "Io", "Xml", "XmlAttr", "PartNotFound", "InvalidContentTypes", "InvalidRelationship", "Utf8"};
  const char* name = names[static_cast<int>(kind)];
  // These two kinds are built with an empty detail, so the bare name is returned instead of a pair
  // of parentheses around empty quotes.
  if (kind == Kind::InvalidContentTypes || kind == Kind::InvalidRelationship) return name;
  return wordlet::with_payload(name, wordlet::quoted(detail));
}

}  // namespace wordlet_opc

namespace wordlet_oxml {

std::string OxmlError::message() const {
  switch (kind) {
    case Kind::Xml:
      return "XML error: " + detail;
    case Kind::Io:
      return "I/O error: " + detail;
    case Kind::XmlAttr:
      return "XML attribute error: " + detail;
    case Kind::UnexpectedElement:
      return "unexpected element: " + detail;
    case Kind::MissingElement:
      return "missing required element: " + detail;
    case Kind::InvalidValue:
      return "invalid value: " + detail;
    case Kind::Utf8:
      return "UTF-8 error: " + detail;
    case Kind::ParseInt:
      return "parse int error: " + detail;
  }
  return detail;
}

// Every kind of this error carries a detail, so each one is printed with a payload and needs no
// special case. The name table follows the order of OxmlError::Kind.
std::string OxmlError::debug() const {
  static const char* names[] = {"Xml",          "Io",   "XmlAttr", "UnexpectedElement", "MissingElement",
                                "InvalidValue", "Utf8", "ParseInt"};
  return wordlet::with_payload(names[static_cast<int>(kind)], wordlet::quoted(detail));
}

}  // namespace wordlet_oxml
