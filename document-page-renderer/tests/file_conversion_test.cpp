// The converters' file entries used by document ingestion.
#include <gtest/gtest.h>

#include "document-page-renderer/file_conversion.h"
#include "document-page-renderer/markdown_converters/pagelet-md/tests/pdf_fixtures.h"
#include "document-page-renderer/markdown_converters/wordlet-md/tests/docx_fixtures.h"

namespace document_page_renderer {
namespace {

using pagelet_test::TempDir;
using pagelet_test::write_file;

// Converts a one-paragraph document, then checks that three broken inputs fail at different
// stages: no file, a package without a document, and a package without its content types.
TEST(FileConversion, DocxFile) {
  TempDir dir("docx");
  write_file(dir.path / "a.docx", wordlet_md_test::docx_bytes(wordlet_md_test::p(wordlet_md_test::r("Hello"))));
  auto converted = docx_file_to_markdown(dir.path / "a.docx", {false, true});
  ASSERT_TRUE(converted.ok()) << converted.error().message();
  EXPECT_EQ(converted->markdown, "Hello\n\n");

  auto missing = docx_file_to_markdown(dir.path / "none.docx", {false, true});
  ASSERT_FALSE(missing.ok());
  // An unreadable file is reported as a package error, with the system's cause behind the I/O
  // prefix.
  EXPECT_EQ(missing.error().kind, wordlet::MarkdownConvertError::Kind::Opc);
  EXPECT_TRUE(missing.error().message().starts_with("I/O error: ")) << missing.error().message();

  // A readable archive that declares its types and relationships but holds no document, so the
  // failure comes after the package itself was accepted.
  write_file(dir.path / "nomain.docx",
             wordlet_test::make_zip({{"[Content_Types].xml", wordlet_test::kContentTypes},
                                     {"_rels/.rels", wordlet_test::kPackageRels}}));
  EXPECT_EQ(docx_file_to_markdown(dir.path / "nomain.docx", {}).error().message(),
            "DOCX package has no main document part");
  write_file(dir.path / "nocontenttypes.docx", wordlet_test::make_zip({{"_rels/.rels", wordlet_test::kPackageRels}}));
  EXPECT_EQ(docx_file_to_markdown(dir.path / "nocontenttypes.docx", {}).error().message(),
            "part not found: [Content_Types].xml");
}

// Unlike the DOCX converter, this one reports a missing file under an Io kind of its own, and its
// text ends in a single newline.
TEST(FileConversion, PdfFile) {
  TempDir dir("pdf");
  write_file(dir.path / "a.pdf", pagelet_test::simple_pdf({{pagelet_test::text_at(72, 700, 12, "Hello")}}));
  auto converted = pdf_file_to_markdown(dir.path / "a.pdf", {});
  ASSERT_TRUE(converted.ok()) << converted.error().message();
  EXPECT_EQ(converted->markdown, "Hello\n");

  auto missing = pdf_file_to_markdown(dir.path / "none.pdf", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, pagelet_md::PdfConvertError::Kind::Io);
  // The expected text is taken from the standard library, because its wording differs between
  // platforms.
  EXPECT_EQ(missing.error().message(), std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
}  // namespace document_page_renderer
