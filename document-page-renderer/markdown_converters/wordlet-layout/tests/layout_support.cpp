/*
 * Builds small docx packages in memory, opens them as documents and reads text back from laid-out
 * pages. Package::to_bytes wraps the body in a main part and adds the relationships, open parses
 * those bytes, and input_of turns the document into the engine's input. The XML builders paste
 * their arguments in unescaped, so text holding a bare & or < would break the markup.
 */
#include "document-page-renderer/markdown_converters/wordlet-layout/tests/layout_support.h"

#include "document-page-renderer/markdown_converters/wordlet-pdf/tests/png_fixture.h"

namespace wordlet_layout_test {

// The literals join into one string, so each but the last ends in a space to keep the attributes
// apart.
const char* const kW =
    R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
    R"(xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" )"
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
    R"(xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture")";

std::vector<fs::path> test_font_folders() {
  return {"/usr/share/fonts/truetype/liberation2", "/usr/share/fonts/truetype/crosextra",
          "/usr/share/fonts/truetype/dejavu"};
}

bool test_fonts_installed() {
  for (const auto& f : test_font_folders()) {
    if (!fs::is_directory(f)) return false;
  }
  return true;
}

wordlet_layout::font::FontManager test_fonts() { return wordlet_layout::font::FontManager(test_font_folders()); }

std::string Package::to_bytes() const {
  std::string rels_xml =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const auto& r : rels) {
    rels_xml += R"(<Relationship Id=")" + r.id +
                R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)" + r.type +
                R"(" Target=")" + r.target + "\"";
    // Without the attribute a target counts as internal to the package, so an empty mode writes
    // nothing.
    if (!r.mode.empty()) rels_xml += R"( TargetMode=")" + r.mode + "\"";
    rels_xml += "/>";
  }
  rels_xml += "</Relationships>";
  std::vector<wordlet_test::Entry> extra = parts;
  // With no relationships the part is left out. When there are some, parts must not hold an entry
  // of this name too, or the package gets it twice.
  if (!rels.empty()) extra.push_back({"word/_rels/document.xml.rels", rels_xml});
  const std::string doc = std::string(R"(<?xml version="1.0" encoding="UTF-8"?><w:document )") + kW + "><w:body>" +
                          body + "</w:body></w:document>";
  return wordlet_test::minimal_docx(doc, extra);
}

wordlet::Document open(const Package& package) {
  auto doc = wordlet::Document::from_bytes(package.to_bytes());
  if (!doc.ok()) {
    // ADD_FAILURE marks the test as failed but lets it run on, so a document must still be
    // returned: that of an empty package, which is taken to open.
    ADD_FAILURE() << doc.error().message();
    return std::move(wordlet::Document::from_bytes(Package{}.to_bytes())).value();
  }
  return std::move(doc).value();
}

wordlet::LayoutInput input_of(const Package& package) { return open(package).to_layout_input(); }

std::string paragraph(const std::string& text, const std::string& ppr, const std::string& rpr) {
  std::string p = "<w:p>";
  if (!ppr.empty()) p += "<w:pPr>" + ppr + "</w:pPr>";
  p += "<w:r>";
  if (!rpr.empty()) p += "<w:rPr>" + rpr + "</w:rPr>";
  // The attribute keeps leading and trailing spaces of the text, which XML consumers may otherwise
  // drop.
  p += R"(<w:t xml:space="preserve">)" + text + "</w:t></w:r></w:p>";
  return p;
}

std::string styles_xml(const std::string& inner) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><w:styles )") + kW + ">" + inner + "</w:styles>";
}

std::string numbering_xml(const std::string& inner) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><w:numbering )") + kW + ">" + inner + "</w:numbering>";
}

std::vector<uint8_t> encode_png_rgba(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
  wordlet_pdf::testing::PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.pixels = rgba;
  return wordlet_pdf::testing::make_png(spec);
}

// The pointers reach into page.items, so the page must outlive them and stay unchanged.
std::vector<const wordlet_layout::output::Text*> texts(const wordlet_layout::output::Page& page) {
  std::vector<const wordlet_layout::output::Text*> out;
  for (const auto& item : page.items) {
    if (const auto* t = std::get_if<wordlet_layout::output::Text>(&item)) out.push_back(t);
  }
  return out;
}

std::string page_text(const wordlet_layout::output::Page& page) {
  std::string out;
  for (const auto* t : texts(page)) out += t->text;
  return out;
}

}  // namespace wordlet_layout_test
