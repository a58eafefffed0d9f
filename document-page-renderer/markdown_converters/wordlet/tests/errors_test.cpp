// Messages and diagnostic forms of the error types, layer by layer.
#include <gtest/gtest.h>

#include "document-page-renderer/markdown_converters/wordlet/errors.h"

namespace wordlet {
namespace {

TEST(Errors, OuterErrorsKeepInnerMessages) {
  const LayoutError font{LayoutError::Kind::FontNotFound, "Calibri"};
  EXPECT_EQ(font.message(), "font not found: Calibri");
  // Wrapping adds one prefix per layer to the message and one enclosing kind to the debug form, so
  // the inner text stays readable in both.
  EXPECT_EQ(DocumentError::from(font).message(), "layout error: font not found: Calibri");
  EXPECT_EQ(DocumentError::from(font).debug(), "Layout(FontNotFound(\"Calibri\"))");
  EXPECT_EQ(DocumentError::other("plain").message(), "plain");
  EXPECT_EQ(DocumentError::io("denied").message(), "I/O error: denied");

  const auto oxml = wordlet_oxml::OxmlError::invalid_value("invalid ST_Jc: x");
  EXPECT_EQ(oxml.message(), "invalid value: invalid ST_Jc: x");
  EXPECT_EQ(oxml.debug(), "InvalidValue(\"invalid ST_Jc: x\")");
  // The same inner error reads differently by wrapper: DocumentError puts its own prefix in front,
  // while MarkdownConvertError passes the message through unchanged.
  EXPECT_EQ(DocumentError::from(oxml).message(), "OXML parsing error: invalid value: invalid ST_Jc: x");
  EXPECT_EQ(MarkdownConvertError::from(oxml).message(), "invalid value: invalid ST_Jc: x");
  EXPECT_EQ(wordlet_oxml::OxmlError::unexpected_element("x").message(), "unexpected element: x");
  EXPECT_EQ(wordlet_oxml::OxmlError::missing_element("x").message(), "missing required element: x");

  EXPECT_EQ(wordlet_opc::OpcError::invalid_content_types().message(), "invalid content types XML");
  // The debug form shows the text in quotes and parentheses after the kind. A kind that carries no
  // text, such as NoDocumentPart below, prints as its bare name.
  EXPECT_EQ(wordlet_opc::OpcError::zip("bad").debug(), "Zip(\"bad\")");
  EXPECT_EQ(MarkdownConvertError::from_io("gone").message(), "gone");
  EXPECT_EQ(MarkdownConvertError::no_document_part().debug(), "NoDocumentPart");
}

}  // namespace
}  // namespace wordlet
