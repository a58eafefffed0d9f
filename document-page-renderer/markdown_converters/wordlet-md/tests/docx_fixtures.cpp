/*
 * Builds DOCX packages in memory from WordprocessingML snippets and runs them through the
 * converter. The snippet helpers return bare XML strings that nest into one another, and the
 * package builder wraps the result in a document root, adds the optional parts with their
 * relationships and zips it. Loading comes in two forms, one that hands the error back and one
 * that fails the running test. Text, ids and attributes are pasted in without escaping, so callers
 * write entities themselves and can also produce malformed XML on purpose.
 */
#include "document-page-renderer/markdown_converters/wordlet-md/tests/docx_fixtures.h"

#include <gtest/gtest.h>

namespace wordlet_md_test {
namespace {

// The prefixes the snippets use. They are declared once on the root of a generated part, so a
// snippet can use w:, r: or wp: without declaring it.
const std::string kNs =
    R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
    R"(xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" )"
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
    R"(xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture")";

std::string part(const std::string& root, const std::string& inner) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:)" + root + " " + kNs + ">" + inner + "</w:" +
         root + ">";
}

// `embed` is a relationship id, not a file name; the picture resolves through an image
// relationship of the same id in Parts::rels.
std::string graphic(const std::string& embed) {
  return R"(<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic>)"
         R"(<pic:blipFill><a:blip r:embed=")" +
         embed + R"("/></pic:blipFill></pic:pic></a:graphicData></a:graphic>)";
}

}  // namespace

std::string docx_bytes(const std::string& body, const Parts& parts) {
  std::vector<Rel> rels;
  std::vector<wordlet_test::Entry> entries;
  // The type names everything: "styles" gives the id rIdstyles, the target styles.xml and the
  // entry word/styles.xml. A nullopt adds nothing, while an empty string still adds a part with an
  // empty root.
  const auto add_part = [&](const std::optional<std::string>& inner, const char* type, const char* root) {
    if (!inner) return;
    const std::string file = std::string(type) + ".xml";
    rels.push_back({std::string("rId") + type, type, file, std::nullopt});
    entries.push_back({"word/" + file, part(root, *inner)});
  };
  add_part(parts.styles, "styles", "styles");
  add_part(parts.numbering, "numbering", "numbering");
  add_part(parts.footnotes, "footnotes", "footnotes");
  add_part(parts.endnotes, "endnotes", "endnotes");
  // The caller's relationships follow the generated ones, so a test about repeated types or ids
  // knows which comes last.
  for (const Rel& rel : parts.rels) rels.push_back(rel);
  std::string rels_xml =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const Rel& rel : rels) {
    rels_xml += "<Relationship Id=\"" + rel.id + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" +
                rel.type + "\" Target=\"" + rel.target + "\"";
    if (rel.mode) rels_xml += " TargetMode=\"" + *rel.mode + "\"";
    rels_xml += "/>";
  }
  rels_xml += "</Relationships>";
  // Without relationships the entry is left out altogether, so that a main part lacking one can be
  // tested.
  if (!rels.empty()) entries.push_back({"word/_rels/document.xml.rels", rels_xml});
  for (const auto& e : parts.entries) entries.push_back(e);
  return wordlet_test::minimal_docx(part("document", "<w:body>" + body + "</w:body>"), entries);
}

// Opening the archive and loading the document fail with different error types; the first is
// converted so that callers handle one.
qel::Result<wordlet_md::DocxDocument, wordlet::MarkdownConvertError> try_load(const std::string& bytes) {
  auto package = wordlet_opc::Package::from_bytes(bytes);
  if (!package.ok()) return qel::Err(wordlet::MarkdownConvertError::from(std::move(package).error()));
  return wordlet_md::load_docx_document(std::move(package).value());
}

wordlet_md::DocxDocument load(const std::string& body, const Parts& parts) {
  auto doc = try_load(docx_bytes(body, parts));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return one. After a failure the test goes on with an empty document.
  EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().message());
  return doc.ok() ? std::move(doc).value() : wordlet_md::DocxDocument{};
}

std::string markdown(const std::string& body, const Parts& parts) {
  return wordlet_md::convert_docx_to_markdown(load(body, parts), {false, true}).markdown;
}

std::string p(const std::string& inner, const std::string& ppr) {
  return "<w:p>" + (ppr.empty() ? std::string() : "<w:pPr>" + ppr + "</w:pPr>") + inner + "</w:p>";
}

std::string r(const std::string& text, const std::string& rpr) {
  // Without xml:space="preserve" the spaces at the edges of a run such as " and " could be
  // dropped, and words of neighbouring runs would join.
  return "<w:r>" + (rpr.empty() ? std::string() : "<w:rPr>" + rpr + "</w:rPr>") + "<w:t xml:space=\"preserve\">" +
         text + "</w:t></w:r>";
}

std::string styled(const std::string& style_id, const std::string& inner) {
  return p(inner, "<w:pStyle w:val=\"" + style_id + "\"/>");
}

std::string inline_drawing(const std::string& embed, const std::string& doc_pr_attributes) {
  return R"(<w:drawing><wp:inline><wp:extent cx="9525" cy="9525"/><wp:docPr id="1" )" + doc_pr_attributes + "/>" +
         graphic(embed) + "</wp:inline></w:drawing>";
}

std::string inline_picture(const std::string& embed, const std::string& doc_pr_attributes) {
  return "<w:r>" + inline_drawing(embed, doc_pr_attributes) + "</w:r>";
}

std::string floating_picture(const std::string& embed, const std::string& doc_pr_attributes) {
  return R"(<w:r><w:drawing><wp:anchor distT="0" distB="0" distL="0" distR="0" simplePos="0" relativeHeight="1" )"
         R"(behindDoc="0" locked="0" layoutInCell="1" allowOverlap="1"><wp:simplePos x="0" y="0"/>)"
         R"(<wp:positionH relativeFrom="column"><wp:posOffset>0</wp:posOffset></wp:positionH>)"
         R"(<wp:positionV relativeFrom="paragraph"><wp:posOffset>0</wp:posOffset></wp:positionV>)"
         R"(<wp:extent cx="9525" cy="9525"/><wp:wrapSquare wrapText="bothSides"/><wp:docPr id="2" )" +
         doc_pr_attributes + "/>" + graphic(embed) + "</wp:anchor></w:drawing></w:r>";
}

}  // namespace wordlet_md_test
