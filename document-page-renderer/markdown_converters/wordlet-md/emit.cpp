/*
 * Writes the block model as Markdown in one pass over the blocks, then appends the note
 * definitions. Blocks are closed with an empty line, except list items, which end in a single
 * newline so that neighbours stay in one list; the vector of marker widths in emit_markdown
 * carries the nesting between them. Inline content is rendered recursively and escaped at its
 * leaves. Escaping of line starts comes after that, on the finished string, because only then is
 * it known what begins a line. Headings take a separate path that drops formatting.
 */
#include "document-page-renderer/markdown_converters/wordlet-md/emit.h"

#include <algorithm>

#include "common/overload.h"
#include "common/unicode.h"
#include "document-page-renderer/markdown_converters/pagelet-md/markdown_text.h"
#include "document-page-renderer/markdown_converters/wordlet-md/paragraph.h"

namespace wordlet_md {
namespace {

using pagelet_md::escape_inline_text;
using pagelet_md::escape_line_starts;
using qel::Overload;

// An empty `out` gives false, which is why the heading branch tests for emptiness itself before it
// adds a newline.
bool ends_with_blank_line(const std::string& out) { return out.size() >= 2 && out.ends_with("\n\n"); }

// Cells must come already escaped, since a raw "|" or line break in one would split the row. The
// cells "a" and "" give "| a |  |".
void write_row(std::string& out, const std::vector<std::string>& cells) {
  out += '|';
  for (const std::string& cell : cells) {
    out += ' ';
    out.append(qel::unicode::trim(cell));
    out += " |";
  }
  out += '\n';
}

void write_table(std::string& out, const MdBlock::Table& table, const DocxMarkdownOptions& options) {
  size_t columns = 0;
  // The widest row sets the column count and shorter ones are padded to it: rows of two and three
  // cells make a table of three columns. A table without rows or cells writes nothing at all.
  for (const auto& row : table.rows) columns = std::max(columns, row.size());
  if (table.rows.empty() || columns == 0) return;
  const auto rows = render_table_rows(table.rows, columns, options);
  // The first row becomes the header whatever it holds, because a pipe table cannot begin without
  // one. front() relies on the return above for empty tables.
  write_row(out, rows.front());
  out += '|';
  for (size_t i = 0; i < columns; ++i) out += " --- |";
  out += '\n';
  for (size_t i = 1; i < rows.size(); ++i) write_row(out, rows[i]);
  // Without this empty line the next block's text would be read as one more table row.
  out += '\n';
}

// The fence is three backticks, or one more than the longest run of backticks that begins a line
// of the code, which would close a shorter fence.
void write_code_block(std::string& out, const MdBlock::CodeBlock& code) {
  size_t longest = 0;
  // Each round looks at one line, with `at` at its start. Up to three leading spaces are skipped,
  // since a closing fence may be indented that far; backticks further into the line cannot close
  // the block and are not counted.
  for (size_t at = 0; at < code.code.size();) {
    size_t i = at;
    while (i < code.code.size() && i - at < 3 && code.code[i] == ' ') ++i;
    size_t run = 0;
    while (i + run < code.code.size() && code.code[i + run] == '`') ++run;
    longest = std::max(longest, run);
    const size_t end = code.code.find('\n', at);
    at = end == std::string::npos ? code.code.size() : end + 1;
  }
  // A code line that starts with four backticks gives a fence of five; runs of up to two leave the
  // usual three.
  const std::string fence(std::max<size_t>(3, longest + 1), '`');
  out += fence;
  if (code.language) out += *code.language;
  out += '\n';
  out += code.code;
  // The closing fence has to start its own line, so a missing final newline is added. Empty code
  // gets one empty line between the fences.
  if (code.code.empty() || code.code.back() != '\n') out += '\n';
  out += fence;
  out += "\n\n";
}

// A link's target as a reader takes it: as written, or between "<" and ">" when it holds white
// space, control characters, angle brackets or unbalanced parentheses.
std::string link_destination(std::string_view url) {
  bool plain = true;
  int depth = 0;
  for (const char ch : url) {
    // The cast matters where char is signed: bytes of non-ASCII UTF-8 would be negative there and
    // pass for control characters.
    if (static_cast<unsigned char>(ch) <= ' ' || ch == '<' || ch == '>') plain = false;
    if (ch == '(') ++depth;
    // A ")" ahead of its "(" rules out the plain form at once, even if the count evens out later:
    // "a)b(" ends at depth 0 but is still bracketed.
    if (ch == ')' && --depth < 0) plain = false;
  }
  // "a(b)" is returned as it is, while "a(b" ends at depth 1 and becomes "<a(b>".
  if (plain && depth == 0) return std::string(url);
  std::string out = "<";
  for (const char ch : url) {
    // A destination in angle brackets cannot contain a line break, so these are dropped rather
    // than escaped.
    if (ch == '\n' || ch == '\r') continue;
    if (ch == '<' || ch == '>') out += '\\';
    out += ch;
  }
  out += '>';
  return out;
}

// The heading's text, escaped as text; a run of "#" at its end after white space would be taken
// as the closing sequence.
std::string heading_markdown(const Inlines& inlines) {
  // Code loses its backticks here and so needs the same escaping as ordinary text. A line break
  // turns into a space because an ATX heading is a single line, and a picture leaves its
  // alternative text whether or not images are emitted.
  std::string out;
  for (const MdInline& item : inlines) {
    std::visit(Overload{
                   [&](const MdInline::Text& t) { out += escape_inline_text(t.text); },
                   [&](const MdInline::Code& c) { out += escape_inline_text(c.text); },
                   [&](const MdInline::Strong& s) { out += heading_markdown(s.children); },
                   [&](const MdInline::Emphasis& e) { out += heading_markdown(e.children); },
                   [&](const MdInline::Strikethrough& s) { out += heading_markdown(s.children); },
                   [&](const MdInline::Link& l) { out += heading_markdown(l.children); },
                   [&](const MdInline::Image& i) { out += escape_inline_text(i.image.alt); },
                   [&](const MdInline::LineBreak&) { out += ' '; },
                   [&](const MdInline::FootnoteRef& f) { out += "[^" + f.label + "]"; },
               },
               item.value);
  }
  return out;
}

// Trimming comes first, so that a closing run of "#" is really at the end of the string when it is
// looked for.
std::string heading_line_text(const Inlines& inlines) {
  std::string out = std::string(qel::unicode::trim(heading_markdown(inlines)));
  size_t hashes = out.size();
  while (hashes > 0 && out[hashes - 1] == '#') --hashes;
  // In "Part ##" the run follows a space, so the result is "Part \##" and the hashes stay text.
  // "C#" is left alone, because hashes directly after a word do not close a heading.
  if (hashes < out.size() && (hashes == 0 || out[hashes - 1] == ' ' || out[hashes - 1] == '\t')) out.insert(hashes, "\\");
  return out;
}

// The text of a block inside a note definition: no heading, list or quotation marks.
std::string definition_text(const MdBlock& block, const DocxMarkdownOptions& options) {
  // Code goes in without its fence; tables and thematic breaks contribute an empty string.
  return std::visit(Overload{
                        [&](const MdBlock::Heading& b) { return render_inlines(b.inlines, options); },
                        [&](const MdBlock::Paragraph& b) { return render_inlines(b.inlines, options); },
                        [&](const MdBlock::ListItem& b) { return render_inlines(b.inlines, options); },
                        [&](const MdBlock::BlockQuote& b) { return render_inlines(b.inlines, options); },
                        [&](const MdBlock::CodeBlock& b) { return b.code; },
                        [&](const MdBlock::Image& b) { return render_image(b.image, options); },
                        [&](const MdBlock::Table&) { return std::string(); },
                        [&](const MdBlock::ThematicBreak&) { return std::string(); },
                    },
                    block.value);
}

}  // namespace

// Markdown does not accept an emphasis marker that has white space on its inner side, so the
// marker has to sit directly against the text.
void wrap_marker(std::string& out, std::string_view marker, std::string_view text) {
  if (text.empty()) return;
  // `a` is the count of leading white space bytes and `b` the offset just past the last other
  // byte. For " hi " they are 1 and 3, which gives " **hi** " with the marker "**".
  const size_t a = text.size() - qel::unicode::trim_start(text).size();
  const size_t b = qel::unicode::trim_end(text).size();
  // Text of white space alone has `a` at its full size and `b` at 0; it is kept without markers,
  // which would otherwise enclose nothing.
  if (a >= b) {
    out.append(text);
    return;
  }
  out.append(text.substr(0, a));
  out.append(marker);
  out.append(text.substr(a, b - a));
  out.append(marker);
  out.append(text.substr(b));
}

std::string render_image(const MdImage& image, const DocxMarkdownOptions& options) {
  if (!options.emit_images) return {};
  std::string out = "![" + escape_inline_text(image.alt) + "](" + link_destination(image.src);
  // A title that is absent or only white space is left out altogether, not written as empty
  // quotes.
  if (image.title && !qel::unicode::trim(*image.title).empty()) out += " \"" + *image.title + "\"";
  out += ')';
  return out;
}

// Children are rendered before their marker goes round them, so bold around italic "a" gives
// "***a***". No neighbours are joined here: two bold items in a row would give "**a****b**", and
// preventing that is the work of merge_adjacent_inlines. A line break writes two spaces and a
// newline, so the result can span several lines.
std::string render_inlines(const Inlines& inlines, const DocxMarkdownOptions& options) {
  std::string out;
  for (const MdInline& item : inlines) {
    std::visit(Overload{
                   [&](const MdInline::Text& t) { out += escape_inline_text(t.text); },
                   [&](const MdInline::Strong& s) { wrap_marker(out, "**", render_inlines(s.children, options)); },
                   [&](const MdInline::Emphasis& e) { wrap_marker(out, "*", render_inlines(e.children, options)); },
                   [&](const MdInline::Strikethrough& s) {
                     wrap_marker(out, "~~", render_inlines(s.children, options));
                   },
                   [&](const MdInline::Code& c) {
                     out += '`';
                     for (char ch : c.text) {
                       if (ch == '`') out += '\\';
                       out += ch;
                     }
                     out += '`';
                   },
                   [&](const MdInline::Link& l) {
                     out += '[';
                     out += render_inlines(l.children, options);
                     out += "](";
                     out += link_destination(l.url);
                     out += ')';
                   },
                   [&](const MdInline::Image& i) { out += render_image(i.image, options); },
                   [&](const MdInline::LineBreak&) { out += "  \n"; },
                   [&](const MdInline::FootnoteRef& f) { out += "[^" + f.label + "]"; },
               },
               item.value);
  }
  return out;
}

// Unlike heading_markdown this is unescaped plain text, with line breaks as spaces.
std::string heading_text(const Inlines& inlines) { return inline_text(inlines, " "); }

// Runs on rendered Markdown, so a "|" inside a link target or code is covered too. A table row is
// one line of source, hence "<br/>" for each newline.
std::string escape_table_cell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '|')
      out += "\\|";
    else if (ch == '\n')
      out += "<br/>";
    else if (ch == '\t')
      out += ' ';
    else
      out += ch;
  }
  return out;
}

// Rows are padded with empty cells up to `columns` but never cut, so a caller that passes less
// than the widest row gets uneven rows back.
std::vector<std::vector<std::string>> render_table_rows(const std::vector<std::vector<Inlines>>& rows, size_t columns,
                                                        const DocxMarkdownOptions& options) {
  std::vector<std::vector<std::string>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    cells.reserve(std::max(columns, row.size()));
    for (const Inlines& cell : row) cells.push_back(escape_table_cell(render_inlines(cell, options)));
    while (cells.size() < columns) cells.emplace_back();
    out.push_back(std::move(cells));
  }
  return out;
}

std::string emit_markdown(const MdDocument& document, const DocxMarkdownOptions& options) {
  std::string out;
  // The width of the marker of the last list item at each level above the current one: an item
  // is indented by the widths of its parents' markers, so that a reader nests it under them.
  std::vector<size_t> marker_widths;
  for (const MdBlock& block : document.blocks) {
    const bool list_item = std::holds_alternative<MdBlock::ListItem>(block.value);
    if (!list_item && !marker_widths.empty()) {
      // An empty line ends the list, so that what follows is not read as part of its last item.
      marker_widths.clear();
      // The last list item ended in a single newline, so one more makes the empty line.
      if (!ends_with_blank_line(out)) out += '\n';
    }
    std::visit(Overload{
                   [&](const MdBlock::Heading& h) {
                     if (!out.empty() && (out.size() == 1 || !ends_with_blank_line(out))) out += '\n';
                     // Markdown has six heading levels; a level of 9 is written with six hashes.
                     out.append(std::min<uint32_t>(h.level, 6), '#');
                     out += ' ';
                     out += heading_line_text(h.inlines);
                     out += "\n\n";
                   },
                   [&](const MdBlock::Paragraph& p) {
                     out += escape_line_starts(render_inlines(p.inlines, options));
                     out += "\n\n";
                   },
                   [&](const MdBlock::ListItem& l) {
                     const size_t level = std::min(l.level, kMaxListIndentLevel);
                     // Cuts the vector back to the parents of this item, or fills skipped levels
                     // with the width of a bullet. After a "1. " item at level 0 it holds {3}: an
                     // item at level 1 is indented by 3, one that jumps to level 2 by 3 + 2 = 5,
                     // and one at level 0 empties it.
                     marker_widths.resize(level, 2);
                     size_t indent = 0;
                     for (const size_t width : marker_widths) indent += width;
                     out.append(indent, ' ');
                     // Ordered items all get "1. " and readers count them up themselves. The
                     // constant width of three is what the next line records for the children.
                     out += l.ordered ? "1. " : "- ";
                     marker_widths.push_back(l.ordered ? 3 : 2);
                     out += escape_line_starts(render_inlines(l.inlines, options));
                     out += '\n';
                   },
                   [&](const MdBlock::Table& t) { write_table(out, t, options); },
                   [&](const MdBlock::Image& i) {
                     out += render_image(i.image, options);
                     out += "\n\n";
                   },
                   [&](const MdBlock::ThematicBreak&) { out += "---\n\n"; },
                   [&](const MdBlock::BlockQuote& q) {
                     // Only the first line carries the mark; after a hard line break the following
                     // line is still read as a continuation of the quoted paragraph.
                     out += "> ";
                     out += escape_line_starts(render_inlines(q.inlines, options));
                     out += "\n\n";
                   },
                   [&](const MdBlock::CodeBlock& c) { write_code_block(out, c); },
               },
               block.value);
  }
  if (document.footnotes.empty()) return out;
  // Needed after a closing list, whose last item left only one newline.
  if (!ends_with_blank_line(out)) out += '\n';
  for (const FootnoteDefinition& note : document.footnotes) {
    std::string joined;
    for (size_t i = 0; i < note.blocks.size(); ++i) {
      // Blocks are joined with spaces to keep the note in one paragraph.
      if (i > 0) joined += ' ';
      joined += definition_text(note.blocks[i], options);
    }
    out += "[^" + note.label + "]: ";
    // Trimmed before escaping, so that the first character checked is the one that really follows
    // the label.
    out += escape_line_starts(qel::unicode::trim(joined));
    out += '\n';
  }
  return out;
}

}  // namespace wordlet_md
