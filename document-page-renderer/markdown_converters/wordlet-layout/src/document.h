// A DOCX document opened from the bytes of a .docx file, laid out anew for every render call and
// painted into PNG page images.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/input.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/output.h"
#include "document-page-renderer/markdown_converters/wordlet-pdf/src/raster.h"
#include "document-page-renderer/markdown_converters/wordlet/opc.h"

namespace wordlet {

template <class T>
using DocumentResult = qel::Result<T, DocumentError>;

class Document {
 public:
  // Reads the package and assembles the document; the bytes are not kept.
  static DocumentResult<Document> from_bytes(std::string_view bytes);
  // Assembles a document from a package read already: main part, body, styles (the built-in ones
  // when the package has none), numbering and core properties.
  static DocumentResult<Document> from_package(wordlet_opc::Package package);

  // Everything one layout run reads, gathered anew from the package.
  LayoutInput to_layout_input() const;
  // The same, or the refusal of a part whose records pass what is left of the document's record
  // budget (the copy of the body counts as much as the body).
  DocumentResult<LayoutInput> read_layout_input() const;

  // The whole document laid out with the installed fonts, or with the fonts of `fonts`.
  DocumentResult<wordlet_layout::output::LayoutOutput> layout() const;
  DocumentResult<wordlet_layout::output::LayoutOutput> layout_with(wordlet_layout::font::FontManager& fonts) const;
  // The number of laid-out pages (nothing is painted).
  DocumentResult<size_t> page_count() const;
  // Every page that paints, in page order, as PNG files.
  DocumentResult<std::vector<std::vector<uint8_t>>> render_pages(double dpi) const;
  // Page `page_index` as a PNG file; none past the last page or at a resolution of 0 dpi or less.
  // A page that exists but cannot be painted or encoded is an error.
  DocumentResult<std::optional<std::vector<uint8_t>>> render_page(size_t page_index, double dpi) const;

  // Page `page_index` of a document laid out already, painted by `painter` (made for the layout's
  // fonts): the same answers, and the same bytes, as render_page.
  static DocumentResult<std::optional<std::vector<uint8_t>>> render_laid_out_page(
      const wordlet_layout::output::LayoutOutput& layout, size_t page_index, double dpi,
      wordlet_pdf::raster::PagePainter& painter);

  const wordlet_opc::Package& package() const { return package_; }
  const std::string& main_part_name() const { return main_part_name_; }
  const wordlet_oxml::Body& body() const { return body_; }
  const std::optional<std::string>& background() const { return background_; }
  const wordlet_oxml::Styles& styles() const { return styles_; }
  const std::optional<wordlet_oxml::Numbering>& numbering() const { return numbering_; }
  const std::optional<wordlet_oxml::CoreProperties>& core_properties() const { return core_properties_; }

 private:
  wordlet_opc::Package package_;
  std::string main_part_name_;
  wordlet_oxml::Body body_;
  std::optional<std::string> background_;
  wordlet_oxml::Styles styles_;
  std::optional<wordlet_oxml::Numbering> numbering_;
  std::optional<wordlet_oxml::CoreProperties> core_properties_;
  void gather_layout_input(LayoutInput& in, std::optional<DocumentError>* refused) const;

  wordlet_oxml::RecordBudget records_;  // what the parts read when the document was opened took
};

// Drop-cap paragraphs merged into the paragraphs they introduce.
void merge_drop_caps(std::vector<wordlet_oxml::BlockContent>& blocks);

// WordprocessingML made ready for reading: content controls, insertions and smart tags replaced by
// their content, deletions removed, and empty paragraphs written as <w:p/> spelt out with an end
// tag (the reader keeps a self-closing paragraph as foreign markup). The input unchanged when it is
// not well-formed.
std::string prepare_part_xml(std::string_view xml);
// The same, or none once the prepared text would pass `max_bytes` (it is not made further).
std::optional<std::string> prepare_part_xml_within(std::string_view xml, uint64_t max_bytes);

// The font file of an obfuscated embedded font part, keyed by the GUID of its file stem; none when
// the stem holds no GUID or the part is shorter than 32 bytes.
std::optional<std::vector<uint8_t>> deobfuscate_embedded_font(std::string_view stem, std::string_view data);

// The picture type a part name's extension stands for ("image/png" when unknown).
std::string image_content_type(std::string_view part_name);

// The key under which a picture of a header or footer part is kept in LayoutInput::images.
std::string header_footer_image_key(std::string_view part_name, std::string_view rel_id);

// Relationship types of the transitional namespace, by their last segment ("styles", "image").
std::string relationship_type(std::string_view last_segment);

}  // namespace wordlet
