// Helpers of the layout tests: a font manager over the Debian font packages only, and layout
// inputs made from small hand-written WordprocessingML packages.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet-layout/src/document.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/engine.h"
#include "document-page-renderer/markdown_converters/wordlet/tests/test_support.h"

namespace wordlet_layout_test {

namespace fs = std::filesystem;

// The folders of the metric-compatible fonts the set-up script installs.
std::vector<fs::path> test_font_folders();
bool test_fonts_installed();
// A manager over those folders only, so results do not depend on other installed fonts.
wordlet_layout::font::FontManager test_fonts();

#define SKIP_WITHOUT_TEST_FONTS() \
  if (!wordlet_layout_test::test_fonts_installed()) GTEST_SKIP() << "the Debian font packages of the set-up script are missing"

// A package: the document with `body` inside w:body, and optional further word/ parts, each
// reached through a relationship of the main part (id, type segment, target, target mode).
struct Rel {
  std::string id;
  std::string type;  // last segment: "styles", "image", "header", ...
  std::string target;
  std::string mode;  // "" or "External"
};
struct Package {
  std::string body;
  std::vector<Rel> rels;
  std::vector<wordlet_test::Entry> parts;  // full zip entry names
  std::string to_bytes() const;
};

// The package opened into a document; the test fails when it does not open.
wordlet::Document open(const Package& package);
wordlet::LayoutInput input_of(const Package& package);

// Common WordprocessingML snippets.
std::string paragraph(const std::string& text, const std::string& ppr = "", const std::string& rpr = "");
std::string styles_xml(const std::string& inner);
std::string numbering_xml(const std::string& inner);
extern const char* const kW;  // the main namespace declaration attribute

// An 8-bit RGBA PNG of the given pixels.
std::vector<uint8_t> encode_png_rgba(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height);

// All text items of a page, in order.
std::vector<const wordlet_layout::output::Text*> texts(const wordlet_layout::output::Page& page);
// The texts of a page's text items, joined.
std::string page_text(const wordlet_layout::output::Page& page);

}  // namespace wordlet_layout_test
