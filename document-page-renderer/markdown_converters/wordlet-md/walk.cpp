#include "document-page-renderer/markdown_converters/wordlet-md/walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/unicode.h"
#include "document-page-renderer/markdown_converters/wordlet-md/paragraph.h"
#include "document-page-renderer/markdown_converters/wordlet/text_boxes.h"

// g++ 12 reports the members of blocks moved inside std::variant as maybe uninitialized when the
// block list grows; they are initialised by their constructors.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace wordlet_md {
namespace {

using wordlet_oxml::Paragraph;

constexpr uint32_t kMaxHeading = 6;
// A row is never widened by spans past this many cells, so that a crafted span cannot make the
// output gigabytes long (Word's own limit is 63 columns).
constexpr size_t kMaxSpannedColumns = 1024;
// The text boxes anchored in a paragraph, handed to `use` while the box depth allows.
template <class F>
void for_text_boxes(const Paragraph& p, F&& use) {
  if (!wordlet_oxml::TextBoxLevel::room()) return;
  std::vector<wordlet_oxml::BlockContent> boxes = wordlet_oxml::paragraph_text_boxes(p);
  if (boxes.empty()) return;
  const wordlet_oxml::TextBoxLevel deeper;
  for (const auto& block : boxes) use(block);
}

uint32_t level_from_outline(uint32_t outline_level) {
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{outline_level} + 1, kMaxHeading));
}

// The number after "Heading" in an id such as Heading2 or Heading+2 (unsigned decimal, an
// optional plus sign, digits only).
std::optional<uint32_t> heading_number(std::string_view id) {
  constexpr std::string_view prefix = "Heading";
  if (!id.starts_with(prefix) || id.size() == prefix.size()) return std::nullopt;
  std::string_view rest = id.substr(prefix.size());
  if (rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

std::optional<uint32_t> heading_level(const Paragraph& p, const wordlet_oxml::Styles& styles) {
  if (!p.properties) return std::nullopt;
  const auto& props = *p.properties;
  if (props.outline_level) return level_from_outline(*props.outline_level);
  if (!props.style) return std::nullopt;
  if (auto n = heading_number(*props.style); n && *n >= 1 && *n <= kMaxHeading) return *n;
  const wordlet_oxml::Style* style = styles.find_style(*props.style);
  if (style && style->paragraph_properties && style->paragraph_properties->outline_level) {
    return level_from_outline(*style->paragraph_properties->outline_level);
  }
  return std::nullopt;
}

struct ListMembership {
  uint32_t level = 0;
  bool ordered = true;
};

// The numbering reference a paragraph is under: its own numPr, or where it has no numbering id,
// the first style of its style chain (through basedOn) that names one. The level is the
// paragraph's own, else the one given beside that numbering id, else 0. A numbering id of 0
// removes numbering, also one a style would give.
struct NumberingReference {
  uint32_t id = 0;
  uint32_t level = 0;
};

std::optional<NumberingReference> numbering_reference(const Paragraph& p, const wordlet_oxml::Styles& styles) {
  if (!p.properties) return std::nullopt;
  const auto& own = *p.properties;
  std::optional<uint32_t> id = own.numbering_id;
  std::optional<uint32_t> level = own.numbering_level;
  if (!id && own.style) {
    for (const wordlet_oxml::Style* style : styles.based_on_chain(*own.style)) {
      if (style->paragraph_properties && style->paragraph_properties->numbering_id) {
        id = style->paragraph_properties->numbering_id;
        if (!level) level = style->paragraph_properties->numbering_level;
        break;
      }
    }
  }
  if (!id || *id == 0) return std::nullopt;
  return NumberingReference{*id, level.value_or(0)};
}

std::optional<ListMembership> list_membership(const Paragraph& p, const DocxDocument& document) {
  if (!document.numbering) return std::nullopt;
  const auto reference = numbering_reference(p, document.styles);
  if (!reference) return std::nullopt;
  const wordlet_oxml::AbstractNumbering* abstract = document.numbering->abstract_numbering_for(reference->id);
  if (!abstract) return std::nullopt;
  const auto found = std::find_if(abstract->levels.begin(), abstract->levels.end(),
                                  [&](const wordlet_oxml::NumberingLevel& l) { return l.ilvl == reference->level; });
  if (found == abstract->levels.end()) return std::nullopt;
  return ListMembership{reference->level, found->number_format != wordlet_oxml::NumberFormat::Bullet};
}

std::string ascii_lower(std::string text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

size_t line_count(const std::string& text) {
  const size_t feeds = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  const size_t last = text.rfind('\n');
  const bool tail = last == std::string::npos ? !text.empty() : last + 1 < text.size();
  return feeds + (tail ? 1 : 0);
}

void append_images(std::vector<MdBlock>& blocks, std::vector<MdImage>& images) {
  for (auto& image : images) blocks.push_back(MdBlock::Image{std::move(image)});
}

MdBlock walk_table(const wordlet_oxml::Table& table, const DocxDocument& document, NoteReferences& refs);
void walk_paragraph_itself(const Paragraph& p, const DocxDocument& document, NoteReferences& refs,
                           std::vector<MdBlock>& blocks);

// A paragraph's blocks, then those of the text boxes anchored in it, where a reader finds them
// next to it.
void walk_paragraph(const Paragraph& p, const DocxDocument& document, NoteReferences& refs,
                    std::vector<MdBlock>& blocks) {
  walk_paragraph_itself(p, document, refs, blocks);
  for_text_boxes(p, [&](const wordlet_oxml::BlockContent& block) {
    if (const Paragraph* inner = block.paragraph()) walk_paragraph(*inner, document, refs, blocks);
    if (const auto* table = block.table()) blocks.push_back(walk_table(*table, document, refs));
  });
}

void walk_paragraph_itself(const Paragraph& p, const DocxDocument& document, NoteReferences& refs,
                           std::vector<MdBlock>& blocks) {
  const std::string style_name =
      ascii_lower(paragraph_style_name(p.properties ? p.properties->style : std::nullopt, document.styles)
                      .value_or(std::string()));
  const auto heading = heading_level(p, document.styles);
  const auto list = list_membership(p, document);

  Inlines inlines;
  std::vector<MdImage> early, late;
  convert_paragraph(p, document, refs, inlines, early, late);
  inlines = merge_adjacent_inlines(std::move(inlines));
  if (is_blank(inlines)) {
    // An empty list item is an item still: it shows its marker and takes its place in the count.
    if (list && !heading) blocks.push_back(MdBlock::ListItem{Inlines{}, list->level, list->ordered});
    append_images(blocks, late);
    return;
  }
  const bool indented = p.properties && p.properties->indent_left && *p.properties->indent_left >= 720;
  if (heading) {
    blocks.push_back(MdBlock::Heading{std::move(inlines), *heading});
  } else if (list) {
    blocks.push_back(MdBlock::ListItem{std::move(inlines), list->level, list->ordered});
  } else if (style_name.find("quote") != std::string::npos || indented) {
    blocks.push_back(MdBlock::BlockQuote{std::move(inlines)});
  } else if (style_name.find("code") != std::string::npos ||
             [&] {
               const std::string text = p.text();
               return line_count(text) > 1 && text.find('\t') != std::string::npos;
             }()) {
    blocks.push_back(MdBlock::CodeBlock{inline_plain_text(inlines), std::nullopt});
  } else {
    blocks.push_back(MdBlock::Paragraph{std::move(inlines)});
  }
  append_images(blocks, early);
  append_images(blocks, late);
}

void trim_cell_end(Inlines& cell) {
  while (!cell.empty()) {
    auto* text = std::get_if<MdInline::Text>(&cell.back().value);
    if (!text) return;
    const size_t kept = qel::unicode::trim_end(text->text).size();
    if (kept > 0) {
      text->text.resize(kept);
      return;
    }
    cell.pop_back();
  }
}

Inlines cell_inlines(const wordlet_oxml::TableCell& cell, const DocxDocument& document, NoteReferences& refs);

bool has_line_break(const Inlines& inlines) {
  return std::any_of(inlines.begin(), inlines.end(),
                     [](const MdInline& i) { return std::holds_alternative<MdInline::LineBreak>(i.value); });
}

// A table inside a cell, as lines of that cell. A row whose cells each fit on one line is one line,
// its cells' texts in reading order with " | " between them; in a row where a cell takes more lines
// (it holds a table itself), every cell stands on lines of its own, so that no cell's text runs
// into another's.
Inlines nested_table_lines(const wordlet_oxml::Table& table, const DocxDocument& document, NoteReferences& refs) {
  Inlines lines;
  const auto add_line = [&](Inlines& line) {
    if (line.empty()) return;
    if (!lines.empty()) lines.push_back(MdInline::LineBreak{});
    for (auto& i : line) lines.push_back(std::move(i));
    line.clear();
  };
  for (const auto& row : table.rows) {
    std::vector<Inlines> cells;
    for (const auto& cell : row.cells) {
      Inlines c = cell_inlines(cell, document, refs);
      if (!c.empty()) cells.push_back(std::move(c));
    }
    const bool one_line = std::none_of(cells.begin(), cells.end(), has_line_break);
    Inlines line;
    for (auto& c : cells) {
      if (!one_line) {
        add_line(c);
        continue;
      }
      if (!line.empty()) line.push_back(MdInline::Text{" | "});
      for (auto& i : c) line.push_back(std::move(i));
    }
    add_line(line);
  }
  return merge_adjacent_inlines(std::move(lines));
}

// A cell's paragraphs follow one another with a space between them; a nested table stands on
// lines of its own, with a line break before and after it.
Inlines cell_inlines(const wordlet_oxml::TableCell& cell, const DocxDocument& document, NoteReferences& refs) {
  Inlines c;
  bool after_table = false;
  const auto break_line = [&] {
    trim_cell_end(c);
    if (!c.empty()) c.push_back(MdInline::LineBreak{});
  };
  const auto add_table = [&](const wordlet_oxml::Table& nested) {
    Inlines lines = nested_table_lines(nested, document, refs);
    if (lines.empty()) return;
    break_line();
    for (auto& i : lines) c.push_back(std::move(i));
    after_table = true;
  };
  // A paragraph, then the text boxes anchored in it.
  const auto add_paragraph = [&](const Paragraph& p, const auto& self) -> void {
    Inlines inlines;
    std::vector<MdImage> early, late;
    convert_paragraph(p, document, refs, inlines, early, late);
    inlines = merge_adjacent_inlines(std::move(inlines));
    for (auto& image : early) inlines.push_back(MdInline::Image{std::move(image)});
    for (auto& image : late) inlines.push_back(MdInline::Image{std::move(image)});
    if (after_table && !inlines.empty()) {
      break_line();
      after_table = false;
    }
    for (auto& i : inlines) c.push_back(std::move(i));
    if (!c.empty()) c.push_back(MdInline::Text{" "});
    for_text_boxes(p, [&](const wordlet_oxml::BlockContent& block) {
      if (const Paragraph* inner = block.paragraph()) self(*inner, self);
      if (const auto* table = block.table()) add_table(*table);
    });
  };
  for (const auto& item : cell.content) {
    if (const auto* nested = item.table()) {
      add_table(*nested);
    } else if (const Paragraph* p = item.paragraph()) {
      add_paragraph(*p, add_paragraph);
    }
  }
  trim_cell_end(c);
  return c;
}

MdBlock walk_table(const wordlet_oxml::Table& table, const DocxDocument& document, NoteReferences& refs) {
  MdBlock::Table out;
  out.rows.reserve(table.rows.size());
  for (const auto& row : table.rows) {
    std::vector<Inlines> cells;
    cells.reserve(row.cells.size());
    // Grid columns a row leaves out before its first cell or after its last are empty cells, so
    // that its cells stand in their columns.
    const uint32_t before = row.properties ? row.properties->grid_before.value_or(0) : 0;
    const uint32_t after = row.properties ? row.properties->grid_after.value_or(0) : 0;
    for (uint32_t i = 0; i < before && cells.size() < kMaxSpannedColumns; ++i) cells.emplace_back();
    for (const auto& cell : row.cells) {
      cells.push_back(cell_inlines(cell, document, refs));
      // A cell spanning columns is followed by an empty cell for each further column it covers, so
      // that the cells after it stay in their columns (a cell continuing a vertical merge is
      // empty already).
      const uint32_t span = cell.properties && cell.properties->grid_span ? *cell.properties->grid_span : 1;
      for (uint32_t i = 1; i < span && cells.size() < kMaxSpannedColumns; ++i) cells.emplace_back();
    }
    for (uint32_t i = 0; i < after && cells.size() < kMaxSpannedColumns; ++i) cells.emplace_back();
    out.rows.push_back(std::move(cells));
  }
  return out;
}

void walk_notes(const NoteReferences& refs, const DocxDocument& document, std::vector<FootnoteDefinition>& out) {
  for (const auto& [label, ref] : refs) {
    const auto& [id, endnote] = ref;
    const auto& notes = endnote ? document.endnotes : document.footnotes;
    if (!notes) continue;
    const wordlet_oxml::Note* note = wordlet_oxml::find_note(*notes, id);
    if (!note) continue;
    std::vector<MdBlock> blocks;
    for (const Paragraph& p : note->paragraphs) {
      NoteReferences own;
      Inlines inlines;
      std::vector<MdImage> early, late;
      convert_paragraph(p, document, own, inlines, early, late);
      inlines = merge_adjacent_inlines(std::move(inlines));
      if (!is_blank(inlines)) blocks.push_back(MdBlock::Paragraph{std::move(inlines)});
      append_images(blocks, early);
      append_images(blocks, late);
    }
    if (!blocks.empty()) out.push_back(FootnoteDefinition{label, std::move(blocks)});
  }
}

}  // namespace

std::optional<std::string> paragraph_style_name(const std::optional<std::string>& style_id,
                                                const wordlet_oxml::Styles& styles) {
  if (!style_id) return std::nullopt;
  const wordlet_oxml::Style* style = styles.find_style(*style_id);
  if (style && style->name) return *style->name;
  return *style_id;
}

MdDocument walk_document(const DocxDocument& document) {
  // The records of the text boxes read during the walk share one budget.
  const wordlet_oxml::RecordBudgetScope text_box_budget;
  MdDocument out;
  NoteReferences refs;
  size_t skipped = 0;
  for (const auto& block : document.document.body.blocks) {
    if (const auto* table = block.table()) {
      out.blocks.push_back(walk_table(*table, document, refs));
    } else if (const Paragraph* p = block.paragraph()) {
      if (p->properties && p->properties->style && p->properties->style->starts_with("TOC")) {
        ++skipped;
        continue;
      }
      walk_paragraph(*p, document, refs, out.blocks);
    }
  }
  walk_notes(refs, document, out.footnotes);
  if (skipped > 0) {
    out.warnings.push_back(
        {"toc_skipped", fmt::format("Skipped {} table-of-contents paragraph(s) during normalization", skipped), 0});
  }
  return out;
}

}  // namespace wordlet_md
