// Error values of the DOCX libraries. Every type has a message (what a user may see) and a
// diagnostic form (variant name plus payload). Outer errors keep inner ones whole, so the printed
// text names every layer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace wordlet {

// Inner error texts of the lower layers (archive reader, I/O, XML reader, UTF-8, integer parsing).
struct Utf8Error {
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;  // none: the input ended inside a sequence
  std::string message() const;
};

enum class IntErrorKind { Empty, InvalidDigit, PosOverflow, NegOverflow };
struct ParseIntError {
  IntErrorKind kind = IntErrorKind::Empty;
  std::string message() const;
};

// Layout errors of the page layout; every variant carries a text.
struct LayoutError {
  enum class Kind { FontNotFound, FontParse, Shaping, Layout };
  Kind kind = Kind::Layout;
  std::string text;
  std::string message() const;
  std::string debug() const;
};

}  // namespace wordlet

namespace wordlet_opc {

struct OpcError {
  enum class Kind { Zip, Io, Xml, XmlAttr, PartNotFound, InvalidContentTypes, InvalidRelationship, Utf8 };
  Kind kind = Kind::Io;
  std::string detail;  // the inner error's message, or the part name; empty for payload-less kinds

  static OpcError zip(std::string d) { return {Kind::Zip, std::move(d)}; }
  static OpcError io(std::string d) { return {Kind::Io, std::move(d)}; }
  static OpcError xml(std::string d) { return {Kind::Xml, std::move(d)}; }
  static OpcError xml_attr(std::string d) { return {Kind::XmlAttr, std::move(d)}; }
  static OpcError part_not_found(std::string name) { return {Kind::PartNotFound, std::move(name)}; }
  static OpcError invalid_content_types() { return {Kind::InvalidContentTypes, {}}; }
  static OpcError invalid_relationship() { return {Kind::InvalidRelationship, {}}; }
  static OpcError utf8(const wordlet::Utf8Error& e) { return {Kind::Utf8, e.message()}; }

  std::string message() const;
  std::string debug() const;
  bool operator==(const OpcError&) const = default;
};

}  // namespace wordlet_opc

namespace wordlet_oxml {

struct OxmlError {
  enum class Kind { Xml, Io, XmlAttr, UnexpectedElement, MissingElement, InvalidValue, Utf8, ParseInt };
  Kind kind = Kind::Xml;
  std::string detail;  // the inner error's message or the variant's text

  static OxmlError xml(std::string d) { return {Kind::Xml, std::move(d)}; }
  static OxmlError io(std::string d) { return {Kind::Io, std::move(d)}; }
  static OxmlError xml_attr(std::string d) { return {Kind::XmlAttr, std::move(d)}; }
  static OxmlError unexpected_element(std::string d) { return {Kind::UnexpectedElement, std::move(d)}; }
  static OxmlError missing_element(std::string d) { return {Kind::MissingElement, std::move(d)}; }
  static OxmlError invalid_value(std::string d) { return {Kind::InvalidValue, std::move(d)}; }
  static OxmlError utf8(const wordlet::Utf8Error& e) { return {Kind::Utf8, e.message()}; }
  static OxmlError parse_int(const wordlet::ParseIntError& e) { return {Kind::ParseInt, e.message()}; }

  std::string message() const;
  std::string debug() const;
  bool operator==(const OxmlError&) const = default;
};

}  // namespace wordlet_oxml

namespace wordlet {

// Error of the DOCX document model that opens a package, reads its parts and lays them out.
struct DocumentError {
  enum class Kind { Opc, Oxml, Io, Layout, NoDocumentPart, Other };
  Kind kind = Kind::Other;
  wordlet_opc::OpcError opc;     // for Opc
  wordlet_oxml::OxmlError oxml;  // for Oxml
  LayoutError layout;            // for Layout
  std::string text;              // the I/O message for Io, the text for Other

  static DocumentError from(wordlet_opc::OpcError e);
  static DocumentError from(wordlet_oxml::OxmlError e);
  static DocumentError from(LayoutError e);
  static DocumentError io(std::string message);
  static DocumentError no_document_part();
  static DocumentError other(std::string text);
  std::string message() const;
  std::string debug() const;
};

// Error of the DOCX-to-Markdown converter: inner messages without a prefix. A reader's error may
// name the part it was reading, which then follows the reader's message.
struct MarkdownConvertError {
  enum class Kind { Opc, Oxml, NoDocumentPart, Io };
  Kind kind = Kind::NoDocumentPart;
  wordlet_opc::OpcError opc;
  wordlet_oxml::OxmlError oxml;
  std::string io;
  std::string part;  // Oxml: the part being read, when known

  static MarkdownConvertError from(wordlet_opc::OpcError e);
  static MarkdownConvertError from(wordlet_oxml::OxmlError e);
  static MarkdownConvertError from(wordlet_oxml::OxmlError e, std::string part_name);
  static MarkdownConvertError no_document_part();
  static MarkdownConvertError from_io(std::string message);
  std::string message() const;
  std::string debug() const;
};

}  // namespace wordlet
