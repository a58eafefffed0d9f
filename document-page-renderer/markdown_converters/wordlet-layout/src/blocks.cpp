/*
 * Sums the height of a laid-out paragraph and turns a section's page settings into page geometry
 * in points, from which the content width is taken.
 */
#include "document-page-renderer/markdown_converters/wordlet-layout/src/blocks.h"

namespace wordlet_layout {

double ParagraphBlock::content_height() const {
  double h = first_line_offset;
  for (const auto& line : lines) h += line.height;
  return h;
}

PageGeometry PageGeometry::from_section(const wordlet_oxml::SectionProperties& s) {
  PageGeometry g;
  // Twips are twentieths of a point, so 12240 becomes 612. A value the section leaves out keeps
  // the default of PageGeometry.
  auto set = [](double& field, const std::optional<int32_t>& twips) {
    if (twips) field = double(*twips) / 20.0;
  };
  set(g.width, s.page_width);
  set(g.height, s.page_height);
  set(g.margin_top, s.margin_top);
  set(g.margin_right, s.margin_right);
  set(g.margin_bottom, s.margin_bottom);
  set(g.margin_left, s.margin_left);
  set(g.header_distance, s.margin_header);
  set(g.footer_distance, s.margin_footer);
  return g;
}

double content_width(const wordlet_oxml::SectionProperties& section) {
  return PageGeometry::from_section(section).content_width();
}

}  // namespace wordlet_layout
