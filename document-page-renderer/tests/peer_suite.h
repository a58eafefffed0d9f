// What the peer suites share: the fixtures' file and tool helpers, one documents folder per suite
// (made once, removed after the suite), LibreOffice run headless on a profile of the suite's own,
// and the pages of a PDF as pdfinfo counts them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "document-page-renderer/markdown_converters/pagelet-md/tests/pdf_fixtures.h"
#include "document-page-renderer/tests/peer_words.h"

namespace document_page_renderer::peer {

using pagelet_test::have_python_module;
using pagelet_test::have_tool;
using pagelet_test::read_file;
using pagelet_test::run;
using pagelet_test::TempDir;
using pagelet_test::write_file;

// "cd `dir` && " LibreOffice headless with its profile in `profile`, bounded to five minutes; the
// caller appends the conversion and the files.
std::string office_in(const std::filesystem::path& dir, const std::filesystem::path& profile);

// The page count pdfinfo gives for `pdf`; none when pdfinfo fails or gives none.
std::optional<long> pdf_pages(const std::filesystem::path& pdf);

// Texts of this machine's own that LibreOffice converts to DOCX and to PDF in `dir`/office: the
// first `max_changelogs` Debian changelogs (150 lines each), some manual pages as man sets them,
// pydoc's pages of some Python modules and LibreOffice's own templates. Their names in the office
// folder, without extension, with their kind ("changelog", "man", "pydoc", "template"); none
// without LibreOffice.
struct MachineText {
  std::string name, kind;
};
std::vector<MachineText> machine_texts(const std::filesystem::path& dir, const std::filesystem::path& profile,
                                       size_t max_changelogs);

// A suite whose documents stand in one folder, named `folder` at the suite's start.
template <class Suite>
class PeerSuite : public ::testing::Test {
 protected:
  static void make_folder(const std::string& folder) { dir_ = new TempDir(folder); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path file(const std::string& name) { return dir_->path / name; }
  static void need(const std::string& tool) {
    if (!have_tool(tool)) GTEST_SKIP() << tool << " not installed";
  }

  static inline TempDir* dir_ = nullptr;
};

}  // namespace document_page_renderer::peer
