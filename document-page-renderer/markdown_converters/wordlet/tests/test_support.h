// Helpers for the package tests: zip archives built in memory with libzip.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace wordlet_test {

struct Entry {
  std::string name;
  std::string data;
  bool store = false;  // stored instead of deflated
};

// The bytes of a zip archive holding the entries in the given order.
std::string make_zip(const std::vector<Entry>& entries);

// A minimal DOCX: content types, package relationships naming word/document.xml, the document
// and any extra entries.
std::string minimal_docx(const std::string& document_xml, std::vector<Entry> extra = {});

// Wraps body content in a document element declaring the usual prefixes.
std::string document_xml(const std::string& body_inner);

extern const char* const kContentTypes;
extern const char* const kPackageRels;

}  // namespace wordlet_test

#include "document-page-renderer/markdown_converters/wordlet/reading.h"

namespace wordlet_test {

// Runs `read(reader, start)` right after the first Start or Empty tag of `xml`, as the readers
// are called by their parents.
template <class F>
auto read_after_first_tag(std::string_view xml, F read) {
  wordlet_oxml::XmlReader reader(xml);
  while (true) {
    auto ev = reader.next();
    if (!ev.ok() || ev->is_start() || ev->is_empty() || ev->is_eof()) return read(reader, ev.value());
  }
}

}  // namespace wordlet_test

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "document-page-renderer/markdown_converters/wordlet/wordlet.h"

namespace wordlet_test {

// A package with its parts loaded the way the converter and the page layout load them: the main
// document, then the parts its relationships name.
struct LoadedDocx {
  wordlet_opc::Package package;
  std::string main_part;
  wordlet_oxml::DocumentPart document;
  wordlet_oxml::Styles styles;
  std::optional<wordlet_oxml::Numbering> numbering;
  std::vector<wordlet_oxml::Note> footnotes;
  std::vector<wordlet_oxml::HeaderFooter> headers;
  std::vector<wordlet_oxml::HeaderFooter> footers;
  std::optional<wordlet_oxml::CoreProperties> core;
  std::optional<wordlet_oxml::Theme> theme;

  // The target part name of the main document's relationship with `id`.
  std::string target_of(const std::string& id) const;
};

// Loads every part; a failure is returned as its message.
qel::Result<LoadedDocx> load_docx(const std::filesystem::path& path);

// Every paragraph of the body, table cells included, in document order.
std::vector<const wordlet_oxml::Paragraph*> all_paragraphs(const wordlet_oxml::Body& body);

struct FaultCase {
  std::string input;
  std::string message;
};

// Runs `read` on every case's input and expects it to fail with the case's message.
template <class F>
void expect_faults(const std::vector<FaultCase>& cases, F read) {
  for (const auto& c : cases) {
    auto r = read(c.input);
    if (r.ok()) {
      ADD_FAILURE() << "no fault for: " << c.input;
      continue;
    }
    EXPECT_EQ(r.error().message(), c.message) << c.input;
  }
}

// A fresh folder under the system's temp folder, removed by the destructor.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& tag);
  ~TempDir();
};

bool have_tool(const std::string& name);

}  // namespace wordlet_test
