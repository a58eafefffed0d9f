#include "document-page-renderer/markdown_converters/wordlet-md/emit.h"

#include <algorithm>

#include "common/overload.h"
#include "common/unicode.h"
#include "document-page-renderer/markdown_converters/wordlet-md/paragraph.h"

namespace wordlet_md {
namespace {

using qel::Overload;

bool ends_with_blank_line(const std::string& out) { return out.size() >= 2 && out.ends_with("\n\n"); }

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
  for (const auto& row : table.rows) columns = std::max(columns, row.size());
  if (table.rows.empty() || columns == 0) return;
  const auto rows = render_table_rows(table.rows, columns, options);
  write_row(out, rows.front());
  out += '|';
  for (size_t i = 0; i < columns; ++i) out += " --- |";
  out += '\n';
  for (size_t i = 1; i < rows.size(); ++i) write_row(out, rows[i]);
  out += '\n';
}

void write_code_block(std::string& out, const MdBlock::CodeBlock& code) {
  out += "```";
  if (code.language) out += *code.language;
  out += '\n';
  out += code.code;
  if (code.code.empty() || code.code.back() != '\n') out += '\n';
  out += "```\n\n";
}

// The text of a block inside a note definition: no heading, list or quotation marks.
std::string definition_text(const MdBlock& block, const DocxMarkdownOptions& options) {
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

void wrap_marker(std::string& out, std::string_view marker, std::string_view text) {
  if (text.empty()) return;
  const size_t a = text.size() - qel::unicode::trim_start(text).size();
  const size_t b = qel::unicode::trim_end(text).size();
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
  std::string out = "![" + image.alt + "](" + image.src;
  if (image.title && !qel::unicode::trim(*image.title).empty()) out += " \"" + *image.title + "\"";
  out += ')';
  return out;
}

std::string render_inlines(const Inlines& inlines, const DocxMarkdownOptions& options) {
  std::string out;
  for (const MdInline& item : inlines) {
    std::visit(Overload{
                   [&](const MdInline::Text& t) { out += t.text; },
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
                     out += l.url;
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

std::string heading_text(const Inlines& inlines) { return inline_text(inlines, " "); }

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
  for (const MdBlock& block : document.blocks) {
    std::visit(Overload{
                   [&](const MdBlock::Heading& h) {
                     if (!out.empty() && (out.size() == 1 || !ends_with_blank_line(out))) out += '\n';
                     out.append(std::min<uint32_t>(h.level, 6), '#');
                     out += ' ';
                     out += heading_text(h.inlines);
                     out += "\n\n";
                   },
                   [&](const MdBlock::Paragraph& p) {
                     out += render_inlines(p.inlines, options);
                     out += "\n\n";
                   },
                   [&](const MdBlock::ListItem& l) {
                     out.append(2 * static_cast<size_t>(std::min(l.level, kMaxListIndentLevel)), ' ');
                     out += l.ordered ? "1. " : "- ";
                     out += render_inlines(l.inlines, options);
                     out += '\n';
                   },
                   [&](const MdBlock::Table& t) { write_table(out, t, options); },
                   [&](const MdBlock::Image& i) {
                     out += render_image(i.image, options);
                     out += "\n\n";
                   },
                   [&](const MdBlock::ThematicBreak&) { out += "---\n\n"; },
                   [&](const MdBlock::BlockQuote& q) {
                     out += "> ";
                     out += render_inlines(q.inlines, options);
                     out += "\n\n";
                   },
                   [&](const MdBlock::CodeBlock& c) { write_code_block(out, c); },
               },
               block.value);
  }
  if (document.footnotes.empty()) return out;
  if (!ends_with_blank_line(out)) out += '\n';
  for (const FootnoteDefinition& note : document.footnotes) {
    std::string joined;
    for (size_t i = 0; i < note.blocks.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += definition_text(note.blocks[i], options);
    }
    out += "[^" + note.label + "]: ";
    out.append(qel::unicode::trim(joined));
    out += '\n';
  }
  return out;
}

}  // namespace wordlet_md
