// Document text by extension over files made at test time (reportlab, python-docx, openpyxl,
// xlwt, a presentation written part by part) and small files written here.
#include "src/vector_db/extraction/document_text.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "src/commands/tests/temp_folder.h"
#include "src/vector_db/extraction/office_markdown.h"

namespace qel::vector_db {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder with its own copy of the files, so a test may change them or add
// to them freely.
class DocumentText : public commands::testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // The macro is joined to its neighbours as adjacent string literals, so the build has to
    // define it as a quoted path. The single quotes keep spaces in either path from splitting an
    // argument in the shell.
    const std::string command = "/usr/bin/python3 '" QEL_OFFICE_FIXTURES "' '" + dir.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Each stream is a temporary that closes at the end of its statement, so the content is on
    // disk before a test reads it.
    std::ofstream(dir / "notes.txt") << "some notes";
    // A trailing dot gives an empty extension and README has none at all; the two fail with
    // different messages.
    std::ofstream(dir / "data.") << "x";
    std::ofstream(dir / "README") << "x";
    std::ofstream(dir / "tiny.csv") << "\n a,b \n";
    std::ofstream(dir / "page.HTML") << "<h1>Title</h1><p>Body <b>bold</b></p>";
    // The byte 0xff occurs nowhere in valid UTF-8, so the file fails at decoding although its
    // extension is accepted.
    std::ofstream(dir / "bad.csv", std::ios::binary) << "ok\xff";
  }
  // Folds a failure into the returned string, which lets one table hold expected texts and
  // expected errors alike.
  std::string text(const std::string& name) {
    auto t = extract_document_text(dir / name);
    return t.ok() ? *t : "error: " + t.error().message;
  }
};

TEST_F(DocumentText, ByExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"Report.PDF", "Quarterly report: revenue grew by twelve percent."},
      {"scan.pdf", "error: Markdown extraction produced too little content for " + (dir / "scan.pdf").string()},
      {"twenty.docx", "abcde fghij klmno pqrst"},
      // A picture reaches the text with its name and description.
      {"picture.docx",
       "Quarterly figures follow below.\n\n![Revenue chart](image1.png \"Bar chart of revenue by quarter\")\n\n"
       "End of report."},
      {"nineteen.docx", "error: Markdown extraction produced too little content for " + (dir / "nineteen.docx").string()},
      {"dashed.docx", "A paragraph between two dashed lines"},
      {"foreign.docx", "error: failed to convert DOCX " + (dir / "foreign.docx").string() +
                           " to Markdown: invalid value: invalid ST_Border: dashBigGap (in part /word/document.xml)"},
      {"notes.txt", "error: Extension invalid: txt"},
      {"data.", "error: Extension invalid: "},
      {"README", "error: Extension (i.e. .pdf) is required!"},
      {"tiny.csv", "a,b"},  // no minimum outside DOCX and PDF
      {"page.HTML", "# Title\n\nBody **bold**"},
      {"bad.csv", "error: stream did not contain valid UTF-8"},
      {"slides.pptx", "## Slide 1\n\nFirst slide title\n\n## Slide 2\n\nSecond slide\n\nTom & Jerry"},
      {"sheet.xlsx", "## Cities\n\n| City | River |\n| --- | --- |\n| Vienna | Danube |\n| Pipe\\|town | 3 |\n\n## Empty"},
      {"legacy.xls", "## Sheet 1\n\n| City | River |\n| --- | --- |\n| Paris | Seine |"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(text(name), expected) << name;
  // Only the prefix is compared here: rfind with position 0 matches at the start of the string or
  // not at all.
  EXPECT_EQ(text("missing.docx").rfind("error: ", 0), 0u);
}

TEST_F(DocumentText, OcrCapability) {
  EXPECT_TRUE(is_ocr_capable("/d/Scan.DOCX"));
  EXPECT_TRUE(is_ocr_capable("a.pdf"));
  EXPECT_FALSE(is_ocr_capable("scan.doc"));
  EXPECT_FALSE(is_ocr_capable("README"));
  // A name that is just a dot and letters counts as a file name without an extension.
  EXPECT_FALSE(is_ocr_capable(".pdf"));
}

TEST_F(DocumentText, TheLegacyToolsRunWithATimeLimit) {
  // A spreadsheet tool that never ends is stopped at the limit.
  fs::create_directories(dir / "bin");
  // With exec the sleep takes over the shell's process, so stopping the tool leaves no child
  // behind that still holds its output open.
  std::ofstream(dir / "bin" / "xls2csv") << "#!/bin/sh\nexec sleep 60\n";
  fs::permissions(dir / "bin" / "xls2csv", fs::perms::owner_all);
  // The folder with the script goes in front of the old PATH, so it is found before an installed
  // xls2csv, while sleep can still be found further on. The old value is put back before the first
  // assertion, since a failing ASSERT would leave the test early.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (dir / "bin").string().append(":").append(path).c_str(), 1);
  auto hung = spreadsheet_to_markdown(dir / "legacy.xls", {.tool_time_limit = std::chrono::milliseconds(200)});
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().message, "xls2csv did not finish within 200 ms");
}

}  // namespace
}  // namespace qel::vector_db
