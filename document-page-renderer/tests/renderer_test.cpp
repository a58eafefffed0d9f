// The page renderer on files written at test time: format detection, input checks, PDF pages
// against poppler's pdftoppm, limits, and the DOCX seam.
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <fstream>

#include "document-page-renderer/renderer.h"
#include "document-page-renderer/markdown_converters/pagelet-md/tests/pdf_fixtures.h"
#include "document-page-renderer/markdown_converters/wordlet/tests/test_support.h"

namespace document_page_renderer {
namespace {

using pagelet_test::simple_pdf;
using pagelet_test::TempDir;
using pagelet_test::text_at;
using pagelet_test::write_file;

// Defaulted equality lets one EXPECT_EQ check both sides together. Both start at zero, so a size
// that was not filled in stands out as 0 x 0.
struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// Reads the image header without decoding pixels. The result of the stb call is not looked at, so
// a caller that depends on a readable image has to check for a zero width, as
// PageSizesMatchPdftoppm does.
Size png_size(const std::string& png) {
  Size s;
  int channels = 0;
  stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()), &s.width, &s.height,
                        &channels);
  return s;
}

// Builds a plain grey RGB image in memory: three bytes of value 200 per pixel, with rows of width
// * 3 bytes and no padding. For 17 x 22 that is 1122 bytes before compression.
std::string make_png(int width, int height) {
  std::string out;
  std::vector<unsigned char> pixels(static_cast<size_t>(width * height * 3), 200);
  // The lambda captures nothing because stb takes a plain function pointer; the output string
  // travels through the context argument. Appending rather than assigning keeps the result right
  // however many chunks stb hands over.
  stbi_write_png_to_func([](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
                         &out, width, height, 3, pixels.data(), width * 3);
  return out;
}

TEST(PageRenderer, FormatFromTheExtension) {
  struct Case {
    std::string name;
    std::optional<DocumentFormat> format;
    std::string error;
  };
  // A set format means success is expected, and nullopt means the error text must match exactly.
  // The dot in "dir/a.b" must not count as an extension, and ".pdf" is a bare file name without
  // one. "trailing." does have an extension, an empty one, hence the message ending in a lone dot.
  // The byte 0xFF cannot occur in UTF-8, and such a name gets the same error as one with no
  // extension.
  const std::vector<Case> cases = {
      {"Report.PDF", DocumentFormat::Pdf, ""},
      {"dir/a.b/scan.pdf", DocumentFormat::Pdf, ""},
      {"letter.DocX", DocumentFormat::Docx, ""},
      {"archive.tar.Pdf", DocumentFormat::Pdf, ""},
      {"notes.txt", std::nullopt, "unsupported file extension: .txt"},
      {"old.DOC", std::nullopt, "unsupported file extension: .doc"},
      {"trailing.", std::nullopt, "unsupported file extension: ."},
      {"README", std::nullopt, "unable to determine document format from README"},
      {".pdf", std::nullopt, "unable to determine document format from .pdf"},
      {"odd.\xFF", std::nullopt, "unable to determine document format from odd.\xFF"},
  };
  for (const auto& c : cases) {
    auto got = detect_document_format(c.name);
    if (c.format) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
      EXPECT_EQ(got.value(), *c.format) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
    }
  }
}

TEST(PageRenderer, InputFileChecks) {
  TempDir dir("input");
  // A directory with a PDF name: its extension looks right, so the check has to look at the file
  // type to turn it down.
  std::filesystem::create_directory(dir.path / "scan.pdf");
  write_file(dir.path / "real.pdf", "x");
  std::filesystem::create_symlink(dir.path / "real.pdf", dir.path / "link.pdf");
  // The link itself exists but its target does not. The check must follow links, so this ends in
  // the same "no such file" cause as a name that is absent altogether.
  std::filesystem::create_symlink(dir.path / "gone.pdf", dir.path / "dangling.pdf");

  EXPECT_TRUE(check_input_file(dir.path / "real.pdf").ok());
  EXPECT_TRUE(check_input_file(dir.path / "link.pdf").ok());
  auto folder = check_input_file(dir.path / "scan.pdf");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message, "input document is not a file: " + (dir.path / "scan.pdf").string());
  EXPECT_TRUE(folder.error().causes.empty());
  for (const char* name : {"missing.pdf", "dangling.pdf"}) {
    auto missing = check_input_file(dir.path / name);
    ASSERT_FALSE(missing.ok()) << name;
    EXPECT_EQ(missing.error().message, "failed to access input document " + (dir.path / name).string());
    // The expected cause is taken from the standard library's own text for the error code, so the
    // test does not depend on how a platform words it.
    EXPECT_EQ(missing.error().causes, std::vector<std::string>{std::make_error_code(std::errc::no_such_file_or_directory).message()});
  }
}

TEST(PageRenderer, PdfPagesCountAndRenderOnWhite) {
  TempDir dir("pdf");
  const auto path = dir.path / "two.pdf";
  // Two pages, so that index 1 is the last valid one and index 2 the first beyond the end.
  write_file(path, simple_pdf({{text_at(72, 700, 12, "one")}, {text_at(72, 700, 12, "two")}}));
  const RenderRequest request{path, 150.0f, DocumentFormat::Pdf};
  auto count = page_count(request);
  ASSERT_TRUE(count.ok()) << count.error().chain();
  EXPECT_EQ(count.value(), 2u);

  auto page = render_document_page(request, 1);
  ASSERT_TRUE(page.ok()) << page.error().chain();
  EXPECT_EQ(page->page_index, 1u);
  // US Letter is 612 x 792 points at 72 points per inch: 612 / 72 * 150 = 1275 and 792 / 72 * 150
  // = 1650. The reported size and the size in the PNG header are checked separately because they
  // could drift apart.
  EXPECT_EQ(page->width, 1275u);
  EXPECT_EQ(page->height, 1650u);
  EXPECT_EQ(png_size(page->png), (Size{1275, 1650}));
  int w = 0, h = 0, n = 0;
  // stb allocates the pixels, so its own free function is the deleter. The last argument, 3,
  // forces RGB whatever the file holds, which is what makes w * h * 3 the right bound for the loop
  // below.
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(page->png.data()), static_cast<int>(page->png.size()), &w,
                            &h, &n, 3),
      &stbi_image_free);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels.get()[0], 255);  // white corner
  bool ink = false;
  // One colour channel below 128 is enough to count as ink, and the scan stops there. A page left
  // blank would stay at 255 throughout and fail.
  for (size_t i = 0; i < size_t(w) * h * 3 && !ink; ++i) ink = pixels.get()[i] < 128;
  EXPECT_TRUE(ink) << "the text was painted";

  // Indexes count from zero while messages count from one, so index 2 is reported as page 3.
  auto beyond = render_document_page(request, 2);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message, "Requested page 3 is outside the rendered document");
}

TEST(PageRenderer, PdfLoadFailures) {
  TempDir dir("bad");
  write_file(dir.path / "junk.pdf", "not a pdf at all");
  const RenderRequest missing{dir.path / "missing.pdf", 150.0f, DocumentFormat::Pdf};
  auto m = page_count(missing);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message, "failed to read PDF bytes " + missing.path.string());
  // A file that cannot be read keeps the reason as a separate cause, unlike a file that is read
  // but not parsed, where the reason is part of the message and the causes are empty.
  ASSERT_EQ(m.error().causes.size(), 1u);

  const RenderRequest junk{dir.path / "junk.pdf", 150.0f, DocumentFormat::Pdf};
  // Rendering and counting both have to load the document first, so the same junk must give the
  // same form of error through either call.
  auto rendered = render_document_page(junk, 0);
  auto counted = page_count(junk);
  ASSERT_FALSE(rendered.ok());
  ASSERT_FALSE(counted.ok());
  for (const RenderError& e : {rendered.error(), counted.error()}) {
    EXPECT_TRUE(e.message.starts_with("failed to load PDF " + junk.path.string() + ": ")) << e.message;
    EXPECT_TRUE(e.causes.empty());
  }
}

TEST(PageRenderer, PdfPageTooLargeFailsBeforePainting) {
  TempDir dir("huge");
  const auto path = dir.path / "huge.pdf";
  // The second field is the page box: 14400 points at 150 dpi are 14400 / 72 * 150 = 30000 pixels
  // a side, the size the cause must name.
  write_file(path, simple_pdf({{text_at(72, 700, 12, "big"), "0 0 14400 14400"}}));
  auto page = render_document_page({path, 150.0f, DocumentFormat::Pdf}, 0);
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().message, "failed to render PDF page 1 from " + path.string());
  ASSERT_EQ(page.error().causes.size(), 1u);
  EXPECT_NE(page.error().causes[0].find("30000 x 30000"), std::string::npos) << page.error().causes[0];

  // A resolution of zero leaves no pixels to paint. It must come back as an ordinary render error
  // for the page, with the same message as the oversized page.
  auto zero = render_document_page({path, 0.0f, DocumentFormat::Pdf}, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message, "failed to render PDF page 1 from " + path.string());
  // 31457 points at 150 dpi round up to 65536 pixels: one more than a side may have.
  write_file(path, simple_pdf({{"", "0 0 31457 100"}}));
  // 31457 * 150 / 72 is 65535.4 and 100 * 150 / 72 is 208.3. Both sides round up, which gives the
  // 65536 x 209 expected in the cause. Rounding down would bring the width to 65535 and let the
  // page through.
  auto wide = render_document_page({path, 150.0f, DocumentFormat::Pdf}, 0);
  ASSERT_FALSE(wide.ok());
  EXPECT_NE(wide.error().causes.at(0).find("65536 x 209"), std::string::npos) << wide.error().causes[0];
}

TEST(PageRenderer, EncryptedPdfNeedsItsPassword) {
  if (!pagelet_test::have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
  TempDir dir("locked");
  write_file(dir.path / "in.pdf", simple_pdf({{text_at(72, 700, 12, "x")}}));
  // The user password is not empty, so the file cannot be opened without one. RenderRequest is
  // given none here, and the failure must surface as a load error, not as a page count.
  ASSERT_EQ(pagelet_test::run("cd '" + dir.path.string() + "' && qpdf --encrypt user owner 256 -- in.pdf locked.pdf"), 0);
  const RenderRequest request{dir.path / "locked.pdf", 150.0f, DocumentFormat::Pdf};
  auto count = page_count(request);
  ASSERT_FALSE(count.ok());
  EXPECT_TRUE(count.error().message.starts_with("failed to load PDF " + request.path.string() + ": "));
}

// Pages show their crop box, as viewers do; pdftoppm is told to use it too.
TEST(PageRenderer, PageSizesMatchPdftoppm) {
  if (!pagelet_test::have_tool("pdftoppm")) GTEST_SKIP() << "pdftoppm not installed";
  TempDir dir("sizes");
  // Each pair is a page box and extra page entries. The fractional boxes exercise rounding, the
  // quarter turns swap width and height, and the crop box starts away from the origin, so its size
  // is the difference of its corners: 490.25 x 679.85 points.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"0 0 612 792", ""}, {"0 0 595.28 841.89", ""}, {"0 0 612 792", "/Rotate 90"},
      {"0 0 612 792", "/CropBox [10.5 20.25 500.75 700.1]"}, {"0 0 300 123.4", "/Rotate 270"}};
  std::vector<pagelet_test::PageSpec> specs;
  for (const auto& [box, extra] : pages) specs.emplace_back(text_at(20, 40, 12, "size"), box, extra);
  const auto path = dir.path / "sizes.pdf";
  write_file(path, simple_pdf(specs));
  // pdftoppm pads page numbers to the width of the highest one. With five pages the files are
  // ref-1.png to ref-5.png; with ten or more they would start at ref-01.png and the name built
  // below would no longer match.
  ASSERT_EQ(pagelet_test::run("cd '" + dir.path.string() + "' && pdftoppm -r 150 -cropbox -png sizes.pdf ref"), 0);
  for (size_t i = 0; i < pages.size(); ++i) {
    auto page = render_document_page({path, 150.0f, DocumentFormat::Pdf}, i);
    ASSERT_TRUE(page.ok()) << page.error().chain();
    const Size reference = png_size(pagelet_test::read_file(dir.path / ("ref-" + std::to_string(i + 1) + ".png")));
    // Stops at once when the reference image is absent or unreadable, instead of reporting a
    // misleading size difference against zero.
    ASSERT_GT(reference.width, 0) << i;
    // One pixel of slack allows for different rounding: 595.28 points at 150 dpi are 1240.17
    // pixels, which may become 1240 or 1241.
    EXPECT_NEAR(int(page->width), reference.width, 1) << i;
    EXPECT_NEAR(int(page->height), reference.height, 1) << i;
  }
}

// A stand-in for DOCX page layout with a fixed number of pages.
class FakeDocx final : public DocxPageRenderer {
 public:
  // Holds a pointer to the fake rather than copies of its fields, so a change a test makes later
  // also shows in a document that is already open. The fake must therefore outlive any use of its
  // documents.
  struct Doc final : DocxPageDocument {
    const FakeDocx* owner;
    explicit Doc(const FakeDocx* o) : owner(o) {}
    qel::Result<size_t> page_count() override {
      if (owner->count_fails) return qel::Err("layout error: font not found: Calibri");
      return owner->pages;
    }
    qel::Result<std::optional<std::string>> render_page(size_t index, double) override {
      // Checked before the range, so an index set as unpaintable fails even if it lies beyond the
      // last page.
      if (index == owner->unpaintable) return qel::Err("rasterisation failed");
      // An empty optional means "no such page" and is not an error at this level; the renderer
      // turns it into the out-of-range message. An Err is reserved for a page that exists but
      // could not be painted.
      if (index >= owner->pages) return std::optional<std::string>();
      return std::optional<std::string>(owner->png);
    }
  };
  qel::Result<std::unique_ptr<DocxPageDocument>> open(std::string_view bytes) const override {
    // Counted before the bytes are looked at, so failed opens count too.
    // KeptDocxIsOpenedOncePerFile relies on this for its total of 6.
    ++opens;
    if (bytes == "broken") return qel::Err("OPC package error: ZIP error: Not a zip archive");
    return std::unique_ptr<DocxPageDocument>(new Doc(this));
  }
  // Mutable because open is const in the interface, yet the tests need to count calls.
  mutable int opens = 0;
  size_t pages = 2;
  // Beyond the page indexes the tests ask for, so no page fails to paint until a test sets this.
  size_t unpaintable = 99;
  bool count_fails = false;
  std::string png;
};

TEST(PageRenderer, DocxPagesThroughTheLayoutSeam) {
  TempDir dir("docx");
  const auto path = dir.path / "doc.docx";
  write_file(path, "package bytes");
  const RenderRequest request{path, 150.0f, DocumentFormat::Docx};

  // The layout in use: a document of two pages (a page break before the second paragraph), one
  // US Letter page image each at 150 dpi.
  const std::string doc =
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
      R"(<w:p><w:r><w:t>one</w:t></w:r></w:p><w:p><w:pPr><w:pageBreakBefore/></w:pPr><w:r><w:t>two</w:t></w:r></w:p>)"
      R"(</w:body></w:document>)";
  // Without a renderer argument the calls below go through the real layout, so the file must be a
  // genuine package here.
  write_file(path, wordlet_test::minimal_docx(doc));
  EXPECT_EQ(page_count(request).value(), 2u);
  auto laid = render_document_page(request, 1);
  ASSERT_TRUE(laid.ok()) << laid.error().chain();
  EXPECT_EQ(laid->width, 1275u);
  EXPECT_EQ(laid->height, 1650u);
  EXPECT_EQ(png_size(laid->png), (Size{1275, 1650}));
  EXPECT_EQ(render_document_page(request, 2).error().message, "Requested page 3 is outside the rendered document");

  // Pages divided by page breaks inside a paragraph and in a paragraph of their own: three pages,
  // each of which paints.
  const std::string breaks =
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
      R"(<w:p><w:r><w:t>one</w:t></w:r><w:r><w:br w:type="page"/></w:r><w:r><w:t>two</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:br w:type="page"/></w:r></w:p><w:p><w:r><w:t>three</w:t></w:r></w:p>)"
      R"(</w:body></w:document>)";
  write_file(path, wordlet_test::minimal_docx(breaks));
  EXPECT_EQ(page_count(request).value(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(render_document_page(request, i).ok()) << "page " << i + 1;
  EXPECT_EQ(render_document_page(request, 3).error().message, "Requested page 4 is outside the rendered document");
  // Back to bytes that are not a package: from here on the fake is passed in, and it gives meaning
  // to the content "broken" alone.
  write_file(path, "package bytes");

  FakeDocx docx;
  docx.png = make_png(17, 22);
  EXPECT_EQ(page_count(request, docx).value(), 2u);
  auto page = render_document_page(request, 1, docx);
  ASSERT_TRUE(page.ok()) << page.error().chain();
  // The renderer hands on the PNG it got unchanged. The width and height come from that image, 17
  // x 22, and not from the page size or the 150 dpi in the request.
  EXPECT_EQ(page->png, docx.png);
  EXPECT_EQ(page->width, 17u);
  EXPECT_EQ(page->height, 22u);

  EXPECT_EQ(render_document_page(request, 2, docx).error().message, "Requested page 3 is outside the rendered document");
  // Page index 0 now fails to paint and stays that way to the end of the test, which is why the
  // later PNG check uses index 1.
  docx.unpaintable = 0;
  const RenderError failed = render_document_page(request, 0, docx).error();
  EXPECT_EQ(failed.message, "failed to render DOCX page 1 from " + path.string());
  // The layout's own text becomes the cause, while the message names the page and the file.
  EXPECT_EQ(failed.causes, std::vector<std::string>{"rasterisation failed"});
  docx.count_fails = true;
  EXPECT_EQ(page_count(request, docx).error().chain(),
            "failed to count DOCX pages " + path.string() + ": layout error: font not found: Calibri");
  docx.png = "not a png";
  // count_fails is still set at this point, so reaching the decoding error also shows that
  // rendering a page does not depend on a successful page count.
  EXPECT_EQ(render_document_page(request, 1, docx).error().message, "failed to decode PNG for page 2");

  write_file(path, "broken");
  // chain() joins the message and its causes with ": ", so this one comparison covers both parts.
  EXPECT_EQ(page_count(request, docx).error().chain(),
            "failed to load DOCX " + path.string() + ": OPC package error: ZIP error: Not a zip archive");
  const RenderRequest missing{dir.path / "none.docx", 150.0f, DocumentFormat::Docx};
  EXPECT_EQ(page_count(missing, docx).error().message, "failed to read DOCX bytes " + missing.path.string());
}

// A body of several pages: paragraphs of mixed runs (sizes, bold, italic, colour, two families),
// a table, explicit page breaks, and a header with the page number. `mark` changes one word.
std::string multi_page_docx(char mark) {
  std::string body;
  const std::string words = "layout engines place words on lines and lines on pages while measuring every glyph ";
  for (int i = 0; i < 40; ++i) {
    body += "<w:p>";
    // True for paragraphs 12, 25 and 38. Three forced breaks mean at least four pages whatever the
    // fonts measure, which the test using this document requires.
    if (i % 13 == 12) body += "<w:pPr><w:pageBreakBefore/></w:pPr>";
    // Sizes are in half points, so the values 18, 22, 26, 30 and 34 cycle through 9 to 17 points.
    // The text ends in a space, which xml:space="preserve" keeps between this run and the next.
    body += "<w:r><w:rPr><w:sz w:val=\"" + std::to_string(18 + (i % 5) * 4) + "\"/></w:rPr><w:t xml:space=\"preserve\">" +
            words + words + "</w:t></w:r>";
    // Paragraph 20 alone carries the mark; the others get 'x'. One character replaces another, so
    // the XML keeps its length. The paragraph must fall on the page with index 1, since that is
    // the page the test compares before and after the change.
    body += "<w:r><w:rPr><w:b/><w:i/><w:color w:val=\"1F4E79\"/><w:rFonts w:ascii=\"Liberation Sans\"/></w:rPr><w:t>" +
            std::string(1, i == 20 ? mark : 'x') + " Paragraph " + std::to_string(i) + "</w:t></w:r></w:p>";
    if (i == 7) {
      body += "<w:tbl><w:tblPr><w:tblBorders><w:top w:val=\"single\" w:sz=\"8\"/><w:insideH w:val=\"single\" w:sz=\"4\"/>"
              "</w:tblBorders></w:tblPr><w:tblGrid><w:gridCol w:w=\"3000\"/><w:gridCol w:w=\"4000\"/></w:tblGrid>";
      for (int r = 0; r < 3; ++r) {
        body += "<w:tr><w:tc><w:p><w:r><w:t>cell " + std::to_string(r) + "</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>" +
                words + "</w:t></w:r></w:p></w:tc></w:tr>";
      }
      body += "</w:tbl>";
    }
  }
  return wordlet_test::minimal_docx(wordlet_test::document_xml(body));
}

// Every page of a document laid out once and kept (as an OCR pass renders them) is the same PNG,
// byte for byte, as the page rendered the old way, the document opened and laid out anew for it.
TEST(PageRenderer, KeptDocxLayoutGivesTheSamePageImages) {
  TempDir dir("docx-kept");
  const auto path = dir.path / "long.docx";
  write_file(path, multi_page_docx('x'));
  for (const float dpi : {96.0f, 150.0f}) {
    const RenderRequest request{path, dpi, DocumentFormat::Docx};
    const auto fresh_count = page_count(request);
    ASSERT_TRUE(fresh_count.ok()) << fresh_count.error().chain();
    // The page list further down goes up to index 3, which would read past the end of `fresh` with
    // fewer than four pages.
    ASSERT_GE(*fresh_count, 4u);
    std::vector<std::string> fresh;
    for (size_t i = 0; i < *fresh_count; ++i) {
      auto page = render_document_page(request, i);
      ASSERT_TRUE(page.ok()) << page.error().chain();
      fresh.push_back(std::move(page->png));
    }
    // Declared after the fresh pages are rendered and ended with each turn of the loop, so the
    // reference pages for the next resolution are again laid out without a keeper.
    const KeepDocxLayout keep;
    EXPECT_EQ(page_count(request).value(), *fresh_count);
    // Out of order and twice, as a page list may ask.
    for (const size_t i : {size_t{2}, size_t{0}, size_t{2}, size_t{1}, size_t{3}}) {
      auto page = render_document_page(request, i);
      ASSERT_TRUE(page.ok()) << page.error().chain();
      EXPECT_EQ(page->png, fresh[i]) << "page " << i + 1 << " at " << dpi << " dpi";
    }
    // A second pass in order, over all pages this time, shows that the jumps above left nothing
    // behind in the kept layout.
    for (size_t i = 0; i < *fresh_count; ++i) EXPECT_EQ(render_document_page(request, i).value().png, fresh[i]);
    EXPECT_EQ(render_document_page(request, *fresh_count).error().message,
              "Requested page " + std::to_string(*fresh_count + 1) + " is outside the rendered document");
  }

  // A file changed on disk (same size, one letter different) is opened and laid out again.
  const RenderRequest request{path, 96.0f, DocumentFormat::Docx};
  const KeepDocxLayout keep;
  // Rendering here puts the old content into the keeper, so the next render has something stale to
  // reject.
  const std::string before = render_document_page(request, 1).value().png;
  write_file(path, multi_page_docx('y'));
  const std::string after = render_document_page(request, 1).value().png;
  const KeepDocxLayout inner;  // a second holder changes nothing
  EXPECT_NE(after, before);
  EXPECT_EQ(after, render_document_page(request, 1).value().png);
}

// How often the document is opened: once per call without a keeper; once for a count and every
// page with one; again when the file changes; once per call after the last keeper ended.
TEST(PageRenderer, KeptDocxIsOpenedOncePerFile) {
  TempDir dir("docx-opens");
  const auto path = dir.path / "doc.docx";
  write_file(path, "package bytes");
  const RenderRequest request{path, 150.0f, DocumentFormat::Docx};
  FakeDocx docx;
  docx.png = make_png(17, 22);
  EXPECT_EQ(page_count(request, docx).value(), 2u);
  EXPECT_TRUE(render_document_page(request, 0, docx).ok());
  // One open for the count and one for the page, as no keeper is alive.
  EXPECT_EQ(docx.opens, 2);
  {
    const KeepDocxLayout keep;
    EXPECT_EQ(page_count(request, docx).value(), 2u);
    EXPECT_TRUE(render_document_page(request, 0, docx).ok());
    EXPECT_TRUE(render_document_page(request, 1, docx).ok());
    // The count opens the document for the third time, and both pages then reuse it.
    EXPECT_EQ(docx.opens, 3);
    // Same length as before, so a changed size cannot be what gives the change away.
    write_file(path, "package bytez");
    EXPECT_TRUE(render_document_page(request, 1, docx).ok());
    EXPECT_TRUE(render_document_page(request, 0, docx).ok());
    // The first render after the write opens the new content; the second finds it kept.
    EXPECT_EQ(docx.opens, 4);
    // Another renderer does not share the kept document.
    FakeDocx other;
    other.png = docx.png;
    EXPECT_TRUE(render_document_page(request, 0, other).ok());
    EXPECT_EQ(other.opens, 1);
    // A document that fails to open is not kept.
    write_file(path, "broken");
    EXPECT_FALSE(page_count(request, docx).ok());
    EXPECT_FALSE(page_count(request, docx).ok());
    // Both failed counts opened the file afresh: 4 + 2 = 6. Keeping a failure would stop at 5.
    EXPECT_EQ(docx.opens, 6);
  }
  // Restores content the fake can open. The keeper ended with the block above, so the two renders
  // cost one open each: 6 + 2 = 8.
  write_file(path, "package bytes");
  EXPECT_TRUE(render_document_page(request, 0, docx).ok());
  EXPECT_TRUE(render_document_page(request, 0, docx).ok());
  EXPECT_EQ(docx.opens, 8);
}

TEST(PageRenderer, ErrorConstructors) {
  EXPECT_EQ(pdf_load_error("/d/a.pdf", "no objects found").message, "failed to load PDF /d/a.pdf: no objects found");
  EXPECT_TRUE(pdf_load_error("/d/a.pdf", "x").causes.empty());
  // Takes the zero-based index and adds one for the reader.
  EXPECT_EQ(page_out_of_range_error(0).message, "Requested page 1 is outside the rendered document");
  // Takes the extension without its dot and puts the dot in itself, which is also how the empty
  // extension of "trailing." comes out as a lone dot.
  EXPECT_EQ(unsupported_extension_error("odt").message, "unsupported file extension: .odt");
}

}  // namespace
}  // namespace document_page_renderer
