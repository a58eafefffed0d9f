// DOCX packages for the converter's tests, built in memory from WordprocessingML snippets and
// loaded through the converter's own loading.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet-md/convert.h"
#include "document-page-renderer/markdown_converters/wordlet/tests/test_support.h"

namespace wordlet_md_test {

struct Rel {
  std::string id;
  std::string type;  // the last segment of the transitional relationship type, e.g. "image"
  std::string target;
  std::optional<std::string> mode;
};

struct Parts {
  std::optional<std::string> styles;     // the body of w:styles
  std::optional<std::string> numbering;  // the body of w:numbering
  std::optional<std::string> footnotes;  // the body of w:footnotes
  std::optional<std::string> endnotes;   // the body of w:endnotes
  std::vector<Rel> rels;                 // more relationships of the main part
  std::vector<wordlet_test::Entry> entries;  // more archive entries
};

// A package whose main part holds `body` (the inside of w:body) and the parts given.
std::string docx_bytes(const std::string& body, const Parts& parts = {});
// The same, loaded; a load failure fails the calling test.
wordlet_md::DocxDocument load(const std::string& body, const Parts& parts = {});
qel::Result<wordlet_md::DocxDocument, wordlet::MarkdownConvertError> try_load(const std::string& bytes);
// The Markdown of the package, images emitted.
std::string markdown(const std::string& body, const Parts& parts = {});

// Snippets: a paragraph with optional pPr content, a run with optional rPr content.
std::string p(const std::string& inner, const std::string& ppr = "");
std::string r(const std::string& text, const std::string& rpr = "");
std::string styled(const std::string& style_id, const std::string& inner);

// A picture referring to relationship `embed`: in line with the text, or floating. The run of an
// inline picture, or its w:drawing element alone.
std::string inline_drawing(const std::string& embed, const std::string& doc_pr_attributes = "name=\"Pic\"");
std::string inline_picture(const std::string& embed, const std::string& doc_pr_attributes = "name=\"Pic\"");
std::string floating_picture(const std::string& embed, const std::string& doc_pr_attributes = "name=\"Pic\"");

}  // namespace wordlet_md_test
