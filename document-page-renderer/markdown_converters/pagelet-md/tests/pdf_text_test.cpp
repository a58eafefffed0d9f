// Text atoms collected from PDFs written at test time.
#include <gtest/gtest.h>

#include <cmath>

#include "document-page-renderer/markdown_converters/pagelet-md/pdf_text.h"
#include "document-page-renderer/markdown_converters/pagelet-md/tests/pdf_fixtures.h"

namespace pagelet_md {
namespace {

using pagelet_test::PageSpec;
using pagelet_test::simple_pdf;
using pagelet_test::text_at;

// A load that fails is recorded as a non-fatal failure and yields an empty document, so the caller
// keeps running. Tests therefore assert the page count before they index into pages.
PdfDocument load_ok(const std::string& bytes) {
  auto r = load_pdf_document(bytes);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : PdfDocument{};
}

// One expected glyph. The top counts downwards from the displayed page top to the upper edge of
// the glyph box: with a page 792 high, a baseline at 700 and size 10, it is 792 - 700 - 10 = 82.
struct Box {
  std::string text;
  float left, top, width, height, font_size;
};

struct GeometryCase {
  std::string name;
  PageSpec page;
  std::vector<Box> atoms;
};

// Only the displayed height enters the top; the crop origin and the rotation leave the other
// coordinates alone. Turned by 90 degrees the height is 612, giving 612 - 710 = -98; the crop box
// is 742 - 50 = 692 high, giving 692 - 710 = -18. A rise of 5 lifts the box to 792 - 715 = 77. The
// doubling transform turns x 50, y 350 and size 10 into 100, 700 and 20, hence 792 - 720 = 72. A
// size of 0.5 keeps its true box but is reported as font size 1.
TEST(PdfText, GlyphBoxesInUserSpaceMeasuredFromTheDisplayedTop) {
  const std::vector<GeometryCase> cases = {
      // Courier: a glyph at 10 pt is 6 wide and 10 high.
      {"plain", {text_at(100, 700, 10, "AB")}, {{"A", 100, 82, 6, 10, 10}, {"B", 106, 82, 6, 10, 10}}},
      {"invisible text", {text_at(100, 700, 10, "A", "3 Tr")}, {{"A", 100, 82, 6, 10, 10}}},
      {"clipping text", {text_at(100, 700, 10, "A", "7 Tr")}, {{"A", 100, 82, 6, 10, 10}}},
      {"fill then stroke reports twice", {text_at(100, 700, 10, "A", "2 Tr")},
       {{"A", 100, 82, 6, 10, 10}, {"A", 100, 82, 6, 10, 10}}},
      // The displayed height of a page turned by 90 degrees is its width; coordinates stay those
      // of the content.
      {"rotated page", {text_at(100, 700, 10, "A"), "0 0 612 792", "/Rotate 90"}, {{"A", 100, -98, 6, 10, 10}}},
      {"crop box", {text_at(100, 700, 10, "A"), "0 0 612 792", "/CropBox [50 50 562 742]"},
       {{"A", 100, -18, 6, 10, 10}}},
      {"scaled by the transform", {"2 0 0 2 0 0 cm " + text_at(50, 350, 10, "A")}, {{"A", 100, 72, 12, 20, 20}}},
      {"text rise", {text_at(100, 700, 10, "A", "5 Ts")}, {{"A", 100, 77, 6, 10, 10}}},
      // Type 3 glyphs are 500 units wide whatever the font says; the pen still moves by 800.
      {"type 3 font", {"BT /F3 10 Tf 100 700 Td (AB) Tj ET"}, {{"A", 100, 82, 5, 10, 10}, {"B", 108, 82, 5, 10, 10}}},
      {"size below one", {text_at(100, 700, 0.5, "A")}, {{"A", 100, 91.5f, 0.3f, 0.5f, 1}}},
      {"same top in left order", {text_at(200, 700, 10, "B") + " " + text_at(100, 700, 10, "A")},
       {{"A", 100, 82, 6, 10, 10}, {"B", 200, 82, 6, 10, 10}}},
      {"same place in drawing order", {text_at(100, 700, 10, "B") + " " + text_at(100, 700, 10, "A")},
       {{"B", 100, 82, 6, 10, 10}, {"A", 100, 82, 6, 10, 10}}},
      {"higher lines first", {text_at(100, 600, 10, "L") + " " + text_at(300, 700, 10, "U")},
       {{"U", 300, 82, 6, 10, 10}, {"L", 100, 182, 6, 10, 10}}},
      {"space glyphs are atoms", {text_at(100, 700, 10, "A B")},
       {{"A", 100, 82, 6, 10, 10}, {" ", 106, 82, 6, 10, 10}, {"B", 112, 82, 6, 10, 10}}},
      {"image only", {"q 100 0 0 100 50 600 cm BI /W 2 /H 2 /CS /G /BPC 8 ID \x01\xff\xff\x01 EI Q"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PdfDocument doc = load_ok(simple_pdf({c.page}));
    ASSERT_EQ(doc.pages.size(), 1u);
    const auto& atoms = doc.pages[0].atoms;
    // Must stop the test on a mismatch, since the loop below indexes both lists with one counter.
    ASSERT_EQ(atoms.size(), c.atoms.size());
    for (size_t i = 0; i < atoms.size(); ++i) {
      EXPECT_EQ(atoms[i].text, c.atoms[i].text) << i;
      // Compared with a tolerance because the values are floats that went through arithmetic; 0.3,
      // for one, has no exact binary form.
      EXPECT_NEAR(atoms[i].left, c.atoms[i].left, 1e-3) << i;
      EXPECT_NEAR(atoms[i].top, c.atoms[i].top, 1e-3) << i;
      EXPECT_NEAR(atoms[i].width, c.atoms[i].width, 1e-3) << i;
      EXPECT_NEAR(atoms[i].height, c.atoms[i].height, 1e-3) << i;
      EXPECT_NEAR(atoms[i].font_size, c.atoms[i].font_size, 1e-3) << i;
    }
  }
}

TEST(PdfText, PagesInOrderAndNoPagesAtAll) {
  // The middle page draws nothing, yet it keeps its place, so page indexes still match the file.
  const PdfDocument doc = load_ok(simple_pdf({{text_at(72, 700, 12, "one")}, {""}, {text_at(72, 700, 12, "3")}}));
  ASSERT_EQ(doc.pages.size(), 3u);
  EXPECT_EQ(doc.pages[0].atoms.size(), 3u);
  EXPECT_TRUE(doc.pages[1].atoms.empty());
  EXPECT_EQ(doc.pages[2].atoms.at(0).text, "3");

  // A PDF with no pages loads successfully and is not an error. No title entry was written either,
  // so the title is absent and not an empty string.
  const PdfDocument empty = load_ok(simple_pdf({}));
  EXPECT_TRUE(empty.pages.empty());
  EXPECT_FALSE(empty.title.has_value());
}

// Breaks both ways to the object offsets: the final pointer leads far past the end of the file,
// and the table it should lead to loses its keyword. The text must still be found.
TEST(PdfText, DamagedCrossReferenceIsRepaired) {
  std::string bytes = simple_pdf({{text_at(72, 700, 12, "fine")}});
  const size_t at = bytes.rfind("startxref\n");
  bytes = bytes.substr(0, at) + "startxref\n99999\n%%EOF\n";
  // The trailing "0 " keeps this from matching inside "startxref", which is now followed by 99999.
  const size_t table = bytes.find("xref\n0 ");
  // The replacement has the same length, so the bytes behind it stay at their offsets and nothing
  // else is damaged.
  bytes.replace(table, 4, "xerf");
  const PdfDocument doc = load_ok(bytes);
  ASSERT_EQ(doc.pages.size(), 1u);
  EXPECT_EQ(doc.pages[0].atoms.size(), 4u);
}

// Empty input, text without a PDF header, and a header with no objects behind it share one
// message. The last check covers the other source of errors: an I/O error passes on the system's
// own text.
TEST(PdfText, UnreadableInputIsInvalid) {
  for (const std::string& bytes : {std::string(), std::string("hello"), std::string("%PDF-1.4\n%%EOF")}) {
    auto r = load_pdf_document(bytes);
    ASSERT_FALSE(r.ok()) << bytes;
    EXPECT_EQ(r.error().message(), "failed to load PDF: invalid or unsupported PDF");
  }
  EXPECT_EQ(PdfConvertError::from_io(std::make_error_code(std::errc::no_such_file_or_directory)).message(),
            std::make_error_code(std::errc::no_such_file_or_directory).message());
}

// An empty user password means that anyone may open the file, so it loads as if it were not
// encrypted. A real one gives a message of its own, distinct from that for damaged input.
TEST(PdfText, EncryptedWithEmptyUserPasswordOpensAndARealOneFails) {
  if (!pagelet_test::have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
  pagelet_test::TempDir dir("crypt");
  pagelet_test::write_file(dir.path / "in.pdf", simple_pdf({{text_at(72, 700, 12, "secret")}}));
  // Put before each command because the file names in them are relative to the temporary folder.
  const std::string cd = "cd '" + dir.path.string() + "' && ";
  ASSERT_EQ(pagelet_test::run(cd + "qpdf --encrypt '' owner 256 -- in.pdf open.pdf"), 0);
  ASSERT_EQ(pagelet_test::run(cd + "qpdf --encrypt user owner 256 -- in.pdf locked.pdf"), 0);
  // The flag is there because qpdf can refuse to write 40-bit encryption without it.
  ASSERT_EQ(pagelet_test::run(cd + "qpdf --allow-weak-crypto --encrypt user owner 40 -- in.pdf locked40.pdf"), 0);

  const PdfDocument open = load_ok(pagelet_test::read_file(dir.path / "open.pdf"));
  ASSERT_EQ(open.pages.size(), 1u);
  EXPECT_EQ(open.pages[0].atoms.size(), 6u);
  for (const char* name : {"locked.pdf", "locked40.pdf"}) {
    auto locked = load_pdf_document(pagelet_test::read_file(dir.path / name));
    ASSERT_FALSE(locked.ok()) << name;
    EXPECT_EQ(locked.error().message(), "failed to load PDF: encrypted PDFs are not supported yet");
  }
}

// An absent title and a blank one differ: "(   )" trims down to an empty string, while an info
// dictionary without /Title, or no dictionary at all, gives no value.
TEST(PdfText, TitleIsAPdfTextStringTrimmedAndPresentEvenWhenEmpty) {
  struct Case {
    std::optional<std::string> info;
    std::optional<std::string> title;
  };
  // The doubled backslash reaches the file as the PDF escape for a newline, which is trimmed along
  // with the spaces. In the UTF-16 case D83D and DE23 join into the single character U+1F623, four
  // bytes in UTF-8.
  const std::vector<Case> cases = {
      {"/Title (  Quarterly report \\n)", "Quarterly report"},
      {"/Title <FEFF004800690020D83DDE23>", "Hi \xF0\x9F\x98\xA3"},   // UTF-16BE with a surrogate pair
      {"/Title <EFBBBFC3A9>", "\xC3\xA9"},                              // UTF-8 behind its mark
      {"/Title <80E9>", "\xE2\x80\xA2\xC3\xA9"},                        // PDFDocEncoding: bullet, e acute
      {"/Title (   )", ""},
      {"/Author (x)", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const PdfDocument doc = load_ok(simple_pdf({{""}}, c.info));
    EXPECT_EQ(doc.title, c.title) << c.info.value_or("no info");
  }
}

// Input that cannot be decoded turns into U+FFFD (EF BF BD) and does not fail the call. Strings
// holding zero bytes are built with an explicit length, as the plain constructor would stop at the
// first zero: the five-byte case is the mark, one whole unit for "A" and a single byte left over.
TEST(PdfText, TextStringDecoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {std::string("\xFE\xFF\x00\x41\xD8\x00", 6), "A\xEF\xBF\xBD"},  // lone high surrogate
      {std::string("\xFE\xFF\x00\x41\x00", 5), "A\xEF\xBF\xBD"},      // odd trailing byte
      {std::string("\xFE\xFF\xDC\x00", 4), "\xEF\xBF\xBD"},           // lone low surrogate
      {"\xEF\xBB\xBF\xFF", "\xEF\xBF\xBD"},                           // bad UTF-8 after the mark
      {"\x18\x9F", "\xCB\x98\xEF\xBF\xBD"},                           // breve; 0x9F is undefined
      {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_pdf_text_string(in), out);
}

}  // namespace
}  // namespace pagelet_md
