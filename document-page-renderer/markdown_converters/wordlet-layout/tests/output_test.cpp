/*
 * Checks Color::from_hex by running a table of texts through it and comparing the whole colour,
 * alpha included.
 */
#include "document-page-renderer/markdown_converters/wordlet-layout/src/output.h"

#include <gtest/gtest.h>

namespace wordlet_layout::output {
namespace {

TEST(Color, FromHex) {
  struct Case {
    std::string text;
    Color expected;
  };
  // A pair of digits becomes its value over 255: 80 gives 128 / 255. The bad pair ZZ counts as 0
  // while the others are still read.
  const std::vector<Case> cases = {
      {"FF0000", {1, 0, 0, 1}},
      {"#00ff00", {0, 1, 0, 1}},
      {"##0000FF", {0, 0, 1, 1}},
      {"auto", {0, 0, 0, 1}},
      {"#FFF", {0, 0, 0, 1}},
      {"", {0, 0, 0, 1}},
      {"ZZ8000", {0, 128 / 255.0, 0, 1}},
      {"FF000080", {1, 0, 0, 1}},
      {"+F+0+a", {15 / 255.0, 0, 10 / 255.0, 1}},
      {"+-0000", {0, 0, 0, 1}},
      {"-10000", {0, 0, 0, 1}},
      {"1e2F3a", {0x1e / 255.0, 0x2f / 255.0, 0x3a / 255.0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(Color::from_hex(c.text), c.expected) << "'" << c.text << "'";
}

}  // namespace
}  // namespace wordlet_layout::output
