// The entry points: opening, page counts, page images and their errors.
#include <stb_image.h>

#include "document-page-renderer/markdown_converters/wordlet-layout/tests/layout_support.h"

namespace wordlet_layout_test {
namespace {

// Reads the size from the image header without decoding the pixels. An unreadable image gives -1
// by -1, which no expected size can equal, so the comparison fails.
std::pair<int, int> png_size(const std::vector<uint8_t>& png) {
  int w = 0, h = 0, n = 0;
  if (!stbi_info_from_memory(png.data(), int(png.size()), &w, &h, &n)) return {-1, -1};
  return {w, h};
}

TEST(DocumentEntryPoints, AnEmptyBodyGivesOnePage) {
  const wordlet::Document doc = open(Package{});
  auto pages = doc.render_pages(72);
  ASSERT_TRUE(pages.ok()) << pages.error().message();
  ASSERT_EQ(pages->size(), 1u);
  // At 72 dpi a pixel is a point, so this is 8.5 by 11 inches, the page used when the body names
  // no size.
  EXPECT_EQ(png_size(pages->front()), std::pair(612, 792));
  auto count = doc.page_count();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count.value(), 1u);
}

TEST(DocumentEntryPoints, PageImagesAndTheirAbsence) {
  Package pkg;
  // The first paragraph asks for a break as well, yet four paragraphs make four pages: no blank
  // page is put in front.
  for (int i = 0; i < 4; ++i) pkg.body += paragraph("Page " + std::to_string(i + 1), "<w:pageBreakBefore/>");
  const wordlet::Document doc = open(pkg);
  auto count = doc.page_count();
  ASSERT_TRUE(count.ok());
  ASSERT_EQ(count.value(), 4u);
  struct Case {
    size_t index;
    double dpi;
    std::optional<std::pair<int, int>> size;
  };
  // The sizes are inches times dpi: 8.5 and 11 at 150 give 1275 and 1650. An index past the last
  // page, or a dpi of zero or less, is a successful call without an image, not an error.
  const std::vector<Case> cases = {
      {0, 150, std::pair(1275, 1650)}, {3, 100, std::pair(850, 1100)}, {4, 150, std::nullopt},
      {size_t(-1), 150, std::nullopt}, {0, 0, std::nullopt},           {0, -72, std::nullopt},
  };
  for (const Case& c : cases) {
    auto page = doc.render_page(c.index, c.dpi);
    ASSERT_TRUE(page.ok()) << page.error().message();
    if (!c.size) {
      EXPECT_FALSE(page->has_value()) << c.index << " at " << c.dpi;
      continue;
    }
    ASSERT_TRUE(page->has_value()) << c.index;
    EXPECT_EQ(png_size(**page), *c.size);
  }
  auto none = doc.render_pages(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(DocumentEntryPoints, APageTooLargeToPaintIsAnErrorOfThatPage) {
  // 31680 twips = 22 inches; at 1600 dpi a side passes the rasteriser's 32767 pixels.
  Package pkg;
  pkg.body = paragraph("big") + R"(<w:sectPr><w:pgSz w:w="31680" w:h="31680"/></w:sectPr>)";
  const wordlet::Document doc = open(pkg);
  auto page = doc.render_page(0, 1600);
  ASSERT_FALSE(page.ok());
  // 22 inches times 1600 is 35200.
  EXPECT_EQ(page.error().message(), "a page image of 35200 by 35200 pixels cannot be created");
  auto pages = doc.render_pages(1600);
  // Unlike render_page, the call for all pages succeeds and leaves out the page that cannot be
  // painted; as it is the only one, the list is empty.
  ASSERT_TRUE(pages.ok());
  EXPECT_TRUE(pages->empty());
}

TEST(DocumentEntryPoints, OpeningFailuresKeepTheirTexts) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  // A package without relationships and one whose relationships lead to a part that is absent end
  // in the same message.
  const std::vector<Case> cases = {
      {"not a zip", "OPC package error: ZIP error: Not a zip archive"},
      {wordlet_test::make_zip({{"[Content_Types].xml", wordlet_test::kContentTypes}}),
       "document has no main document part"},
      {wordlet_test::make_zip({{"[Content_Types].xml", wordlet_test::kContentTypes},
                               {"_rels/.rels", wordlet_test::kPackageRels}}),
       "document has no main document part"},
  };
  for (const Case& c : cases) {
    auto doc = wordlet::Document::from_bytes(c.bytes);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().message(), c.message);
  }
  auto bad = wordlet::Document::from_bytes(wordlet_test::minimal_docx("<w:document><w:body><w:p></w:body>"));
  ASSERT_FALSE(bad.ok());
  // Only the start is compared, since the text after it comes from the XML parser.
  EXPECT_EQ(bad.error().message().rfind("OXML parsing error: XML error: ", 0), 0u) << bad.error().message();
}

TEST(DocumentEntryPoints, ALayoutFailureReadsLayoutError) {
  const wordlet::Document doc = open(Package{paragraph("text")});
  // Has no directories to search, so opening succeeds and the failure first appears in layout.
  wordlet_layout::font::FontManager no_fonts(std::vector<fs::path>{});
  auto out = doc.layout_with(no_fonts);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "layout error: font not found: No font found for family 'Calibri'");
}

}  // namespace
}  // namespace wordlet_layout_test
