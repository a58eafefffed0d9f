/*
 * Turns pictures, inline items and blocks into short one-line text, which GoogleTest prints when a
 * comparison fails. Each printer visits the variant inside an item and writes the kind followed by
 * its contents. Containers hand their children to a shared list printer, which calls back into the
 * inline printer, so nesting of any depth shows as nested brackets. Everything goes straight to
 * the stream given, and no state is kept between calls.
 */
#include "document-page-renderer/markdown_converters/wordlet-md/tests/printers.h"

#include "common/overload.h"

namespace wordlet_md {
namespace {

// An empty list still prints its brackets, so a wrapper without children can be told from an item
// that has none by nature.
void print_list(const Inlines& items, std::ostream* os) {
  *os << "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) *os << ", ";
    // Recurses through the overload declared in the header, which is why this helper can stand
    // ahead of its definition.
    PrintTo(items[i], os);
  }
  *os << "]";
}

}  // namespace

// The title is quoted when present, so an empty title prints as a pair of quotes and a missing one
// as none.
void PrintTo(const MdImage& image, std::ostream* os) {
  *os << "Image(src=\"" << image.src << "\", alt=\"" << image.alt << "\", title="
      << (image.title ? "\"" + *image.title + "\"" : std::string("none")) << (image.is_inline ? ", inline)" : ")");
}

// Must stay in the namespace of the type it prints, because GoogleTest finds it by
// argument-dependent lookup.
void PrintTo(const MdInline& item, std::ostream* os) {
  // There is no catch-all, so a new alternative in the variant does not compile until it has a
  // printer here.
  std::visit(qel::Overload{
                 [&](const MdInline::Text& t) { *os << "Text(\"" << t.text << "\")"; },
                 [&](const MdInline::Strong& s) { *os << "Strong", print_list(s.children, os); },
                 [&](const MdInline::Emphasis& e) { *os << "Emphasis", print_list(e.children, os); },
                 [&](const MdInline::Strikethrough& s) { *os << "Strike", print_list(s.children, os); },
                 [&](const MdInline::Code& c) { *os << "Code(\"" << c.text << "\")"; },
                 [&](const MdInline::Link& l) { *os << "Link(" << l.url << ")", print_list(l.children, os); },
                 [&](const MdInline::Image& i) { PrintTo(i.image, os); },
                 [&](const MdInline::LineBreak&) { *os << "LineBreak"; },
                 [&](const MdInline::FootnoteRef& f) { *os << "FootnoteRef(" << f.label << ")"; },
             },
             item.value);
}

void PrintTo(const MdBlock& block, std::ostream* os) {
  std::visit(qel::Overload{
                 [&](const MdBlock::Heading& b) { *os << "Heading" << b.level, print_list(b.inlines, os); },
                 [&](const MdBlock::Paragraph& b) { *os << "Paragraph", print_list(b.inlines, os); },
                 [&](const MdBlock::ListItem& b) {
                   *os << "ListItem(" << b.level << (b.ordered ? ", ordered)" : ")"), print_list(b.inlines, os);
                 },
                 [&](const MdBlock::Table& b) {
                   *os << "Table{";
                   // Each row ends in a semicolon and each cell is a bracketed list, so an empty
                   // cell shows as "[]" and a missing one can be spotted.
                   for (const auto& row : b.rows) {
                     *os << "row";
                     for (const auto& cell : row) print_list(cell, os);
                     *os << ";";
                   }
                   *os << "}";
                 },
                 [&](const MdBlock::Image& b) { PrintTo(b.image, os); },
                 [&](const MdBlock::ThematicBreak&) { *os << "ThematicBreak"; },
                 [&](const MdBlock::BlockQuote& b) { *os << "BlockQuote", print_list(b.inlines, os); },
                 [&](const MdBlock::CodeBlock& b) { *os << "CodeBlock(\"" << b.code << "\")"; },
             },
             block.value);
}

}  // namespace wordlet_md
