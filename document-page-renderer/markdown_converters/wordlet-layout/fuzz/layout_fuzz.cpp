// Fuzz target over opening and laying out documents: the input is tried as a whole .docx file and,
// as the main document part of a package holding a small styles and numbering part, laid out with
// the Debian fonts, its first page painted at a low resolution.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "document-page-renderer/markdown_converters/wordlet-layout/src/document.h"
#include "document-page-renderer/markdown_converters/wordlet-pdf/src/raster.h"

namespace {

constexpr std::string_view kRelBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Sizes are half-points: 20 is 10 pt and 32 is 16 pt. Fuzzed paragraphs can name Heading1 to reach
// style inheritance and keep-with-next.
constexpr std::string_view kStyles =
    R"(<w:styles xmlns:w="w"><w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val="20"/></w:rPr></w:rPrDefault></w:docDefaults>)"
    R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/>)"
    R"(<w:pPr><w:keepNext/></w:pPr><w:rPr><w:b/><w:sz w:val="32"/></w:rPr></w:style></w:styles>)";

// Number 1 leads to abstract number 0, so input that refers to it gets labels on two levels, the
// second repeating the first level's number.
constexpr std::string_view kNumbering =
    R"(<w:numbering xmlns:w="w"><w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:numFmt w:val="decimal"/>)"
    R"(<w:lvlText w:val="%1."/></w:lvl><w:lvl w:ilvl="1"><w:numFmt w:val="lowerRoman"/><w:lvlText w:val="%1.%2"/></w:lvl>)"
    R"(</w:abstractNum><w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num></w:numbering>)";

// Fixed folders keep the result independent of other installed fonts, and a new manager per call
// carries no font state from one input to the next. Page 0 is painted only once a page is known to
// exist.
void lay_out(const wordlet::Document& doc) {
  static const std::vector<std::filesystem::path> kFolders = {"/usr/share/fonts/truetype/liberation2",
                                                              "/usr/share/fonts/truetype/dejavu"};
  wordlet_layout::font::FontManager fonts(kFolders);
  auto out = doc.layout_with(fonts);
  if (!out.ok() || out->pages.empty()) return;
  (void)wordlet_pdf::raster::render_page_to_png(*out, 0, 8);
}

wordlet_opc::Relationship relationship(std::string id, std::string_view type, std::string target) {
  return {std::move(id), std::string(kRelBase) + std::string(type), std::move(target), std::nullopt};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Zip archives begin with these two letters. Input shorter than that just compares unequal, as
  // substr clamps the length.
  if (bytes.substr(0, 2) == "PK") {
    if (auto doc = wordlet::Document::from_bytes(bytes); doc.ok()) lay_out(doc.value());
    return 0;
  }
  wordlet_opc::Package package;
  package.parts["/word/document.xml"] = std::string(bytes);
  package.parts["/word/styles.xml"] = std::string(kStyles);
  package.parts["/word/numbering.xml"] = std::string(kNumbering);
  package.package_relationships.items.push_back(relationship("rId1", "officeDocument", "word/document.xml"));
  // Relationship ids are scoped to their source, so rId1 may appear here and at package level.
  // These targets are relative to the folder of the main part, hence no "word/" in front.
  wordlet_opc::Relationships main;
  main.items.push_back(relationship("rId1", "styles", "styles.xml"));
  main.items.push_back(relationship("rId2", "numbering", "numbering.xml"));
  package.part_relationships["/word/document.xml"] = std::move(main);
  if (auto doc = wordlet::Document::from_package(std::move(package)); doc.ok()) lay_out(doc.value());
  return 0;
}
