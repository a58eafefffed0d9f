// The layout engine: sections, body blocks at their section's width, headings, headers and
// footers, pagination and the finishing of pages (fields, background, pictures, notes, fonts,
// properties).
#include "document-page-renderer/markdown_converters/wordlet-layout/src/engine.h"

#include <algorithm>
#include <charconv>

#include "document-page-renderer/markdown_converters/wordlet-layout/src/paginator.h"

namespace wordlet_layout {

namespace engine {

namespace {

using wordlet_oxml::SectionProperties;

// The section properties used when the body has none: US Letter with one-inch margins.
SectionProperties default_section_properties() {
  SectionProperties s;
  // Page measures are in twentieths of a point: 12240 by 15840 is 612 by 792 points, and a margin
  // of 1440 is 72 points, one inch.
  s.page_width = 12240;
  s.page_height = 15840;
  s.margin_top = s.margin_right = s.margin_bottom = s.margin_left = 1440;
  s.margin_gutter = 0;
  s.margin_header = s.margin_footer = 720;
  s.orientation = wordlet_oxml::PageOrientation::Portrait;
  return s;
}

// A section's equal columns: how many (at most 45, as Word allows) and the gap between them.
std::pair<uint32_t, double> section_columns(const SectionProperties& s) {
  // The single-column answer carries the same 36-point gap that the default of 720 twentieths
  // gives below, so both paths agree when the gap is not stated.
  if (!s.columns) return {1, 36};
  // A stated count of 0 becomes 1, so callers can count on at least one column.
  const uint32_t count = std::clamp<uint32_t>(s.columns->count.value_or(1), 1, 45);
  return {count, std::max(0.0, double(s.columns->space.value_or(720)) / 20.0)};
}

// The width a section's paragraphs and tables are laid out at: that of one of its columns.
double column_width(const SectionProperties& s) {
  // Column 0 stands for them all because the columns are equal. Body blocks must be laid out at
  // this width, not the page's text width, or their lines would be broken too long for a
  // multi-column section.
  const auto [count, space] = section_columns(s);
  return paginator::column_geometry(PageGeometry::from_section(s), count, space, 0).content_width();
}

// Takes over the blocks and the header and footer set, so callers pass them with std::move and
// must refill `blocks` before using it again. An absent title-page setting counts as false.
LayoutSection make_section(std::vector<LayoutBlock> blocks, std::optional<HeaderFooterSet> header_footer,
                           const SectionProperties& s, bool continuous_break) {
  LayoutSection section{std::move(blocks), std::move(header_footer), PageGeometry::from_section(s),
                        s.title_page.value_or(false), continuous_break};
  std::tie(section.columns, section.column_space) = section_columns(s);
  return section;
}

// A section whose break is continuous begins on the page where the previous section ends.
bool continuous(const SectionProperties& s) { return s.section_type == wordlet_oxml::SectionType::Continuous; }

// An unsigned decimal number with one optional leading plus sign, fitting in 32 bits.
std::optional<uint32_t> read_level(std::string_view text) {
  // std::from_chars does not accept a leading plus, so it is removed here. Just one goes: "+3"
  // reads as 3, while "++3" fails the digit check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone do not prove the number fits: 4294967296 passes the loop above, but from_chars
  // reports it as out of range and the text yields no level.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps outline levels within 1 to 9, so a style such as "Heading0" or "Heading10" is treated as
// body text.
std::optional<uint32_t> level_in_range(std::optional<uint32_t> n) {
  if (n && *n >= 1 && *n <= 9) return n;
  return std::nullopt;
}

// Step 2 of page finishing: the colour text of the background element, if usable.
std::optional<std::string> background_color(std::string_view xml) {
  // The prefixed attribute is tried first. For either key just the first occurrence is looked at,
  // and its value must be exactly six characters long, so a lone w:color="auto" gives no colour
  // under both keys.
  for (std::string_view key : {std::string_view("w:color=\""), std::string_view("color=\"")}) {
    const size_t at = xml.find(key);
    if (at == std::string_view::npos) continue;
    const size_t start = at + key.size();
    const size_t end = xml.find('"', start);
    if (end == std::string_view::npos) continue;
    if (end - start == 6) return std::string(xml.substr(start, 6));
  }
  return std::nullopt;
}

// Runs after pagination, because the total page count is not known before. The items already hold
// placeholder glyphs from layout; a page-number field takes its page's own number and the other
// kind takes the count.
void fill_page_fields(std::vector<output::Page>& pages, const font::FontManager& fonts) {
  const size_t count = pages.size();
  for (auto& page : pages) {
    for (auto& item : page.items) {
      auto* text = std::get_if<output::Text>(&item);
      if (!text || !text->field) continue;
      const std::string value =
          std::to_string(*text->field == output::FieldKind::PageNumber ? page.number : uint64_t(count));
      auto shaped = fonts.shape_text(text->font_id, value, text->font_size);
      // The text, glyphs and advances are replaced together or not at all, so a shaping failure
      // leaves the item consistent with itself.
      if (!shaped.ok()) continue;
      text->text = value;
      text->glyph_ids = std::move(shaped->glyph_ids);
      text->advances = std::move(shaped->advances);
    }
  }
}

void fill_background(std::vector<output::Page>& pages, const std::optional<std::string>& background) {
  if (!background) return;
  const auto color = background_color(*background);
  if (!color) return;
  const Color c = Color::from_hex(*color);
  // The rectangle goes ahead of the page's other items, so a renderer painting in list order puts
  // it beneath them.
  for (auto& page : pages) page.items.insert(page.items.begin(), output::Rect{0, 0, page.width, page.height, c});
}

void fill_images(std::vector<output::Page>& pages, const LayoutInput& input) {
  if (input.images.empty()) return;
  for (auto& page : pages) {
    for (auto& item : page.items) {
      auto* image = std::get_if<output::Image>(&item);
      // Pictures that already carry data are kept as they are. Those that name a relationship are
      // looked up, and one whose relationship is not among the input's images stays without data.
      if (!image || !image->data.empty() || !image->rel_id) continue;
      auto it = input.images.find(*image->rel_id);
      if (it == input.images.end()) continue;
      image->data = it->second.data;
      image->content_type = it->second.content_type;
    }
  }
}

// Finds the notes a page needs from the text items placed on it, lays them out at the text width,
// and stacks them so that the last line ends at the bottom margin. It needs finished pages, since
// which page a reference lands on is settled by pagination.
void fill_notes(std::vector<output::Page>& pages, const std::vector<PageGeometry>& geometries,
                const LayoutInput& input, font::FontManager& fonts, ListCounters& counters) {
  if (!input.footnotes) return;
  for (size_t i = 0; i < pages.size(); ++i) {
    output::Page& page = pages[i];
    // The notes area of a page follows the margins of the page's own section.
    const PageGeometry& g = i < geometries.size() ? geometries[i] : PageGeometry{};
    const double L = g.margin_left, B = g.margin_bottom, W = g.width - g.margin_left - g.margin_right;
    // Footnotes only: endnotes are set at the end of the document.
    std::vector<int32_t> ids;
    for (const auto& item : page.items) {
      const auto* t = std::get_if<output::Text>(&item);
      // A note referenced twice on one page is set once there, at the place of its first reference
      // in item order.
      if (t && t->note_ref && !t->endnote && std::find(ids.begin(), ids.end(), *t->note_ref) == ids.end())
        ids.push_back(*t->note_ref);
    }
    struct Laid {
      int32_t id;
      std::vector<ParagraphBlock> blocks;
    };
    std::vector<Laid> notes;
    for (int32_t id : ids) {
      const wordlet_oxml::Note* note = wordlet_oxml::find_note(*input.footnotes, id);
      if (!note) continue;
      Laid laid{id, {}};
      for (const auto& np : note->paragraphs) {
        // A note paragraph that cannot be laid out is dropped without failing the document, unlike
        // the endnotes, whose errors are passed on to the caller.
        auto block = layout_paragraph(np, W, input.styles, input, fonts, counters);
        if (block.ok()) laid.blocks.push_back(std::move(block).value());
      }
      notes.push_back(std::move(laid));
    }
    if (notes.empty()) continue;
    // The whole height must be known before anything is drawn, because the block of notes is
    // anchored at its bottom edge.
    double H = 0;
    for (const auto& n : notes) {
      for (const auto& b : n.blocks) H += b.content_height();
    }
    // The 6 points separate the rule from the first note. On a 792-point page with a 72-point
    // bottom margin and 24 points of notes, the rule is at 690, the text starts at 696 and ends at
    // 720, which is the margin.
    const double y = page.height - B - H - 6;
    page.items.emplace_back(paginator::stroke(L, y, L + 0.33 * W, y, 0.5, Color{0, 0, 0, 1}));
    double t = y + 6;
    for (const auto& n : notes) {
      for (const auto& b : n.blocks) {
        const std::string marker = std::to_string(n.id);
        auto font = fonts.resolve_font(std::string_view("serif"), false, false);
        // Without a serif font, or if shaping fails, just the marker is missing; the note's text
        // below is still placed.
        if (font.ok()) {
          auto shaped = fonts.shape_text(font.value(), marker, 4.64);
          if (shaped.ok()) {
            output::Text m;
            m.glyph_ids = std::move(shaped->glyph_ids);
            m.advances = std::move(shaped->advances);
            m.text = marker;
            m.x = L;
            // The marker's baseline sits 2.64 points above that of the paragraph's first line,
            // which makes it a superscript. A paragraph without lines has no ascent to add.
            m.y = t + (b.lines.empty() ? 0.0 : b.lines.front().ascent) - 2.64;
            m.font_size = 4.64;
            m.color = Color{0, 0, 0, 1};
            m.font_id = font.value();
            page.items.emplace_back(std::move(m));
          }
        }
        for (const auto& line : b.lines) {
          // Lines start 12 points in from the margin, leaving room for the marker at the margin
          // itself.
          double x = L + 12;
          for (const auto& item : line.items) {
            const TextRun* run = nullptr;
            if (const auto* tx = std::get_if<line_item::Text>(&item)) run = &tx->run;
            if (const auto* lb = std::get_if<line_item::Label>(&item)) run = &lb->run;
            if (!run) continue;
            output::Text text = paginator::text_item(*run, x, t + line.ascent - run->baseline_shift);
            // The copies on the page are plain text: a kept reference would look like a reference
            // made in the body, and a kept field would stay unfilled because the page fields have
            // been filled by now.
            text.note_ref.reset();
            text.field.reset();
            page.items.emplace_back(std::move(text));
            x += run->width;
          }
          t += line.height;
        }
      }
    }
  }
}

// The ids of the endnotes referenced in `blocks` (cells of tables included), in document order,
// each once.
void collect_endnote_ids(const std::vector<wordlet_oxml::BlockContent>& blocks, std::vector<int32_t>& ids) {
  // `ids` is carried through the recursion into cells, so the duplicate check also holds between a
  // table, tables nested in it and the text around it. The order of `ids` becomes the order in
  // which the endnotes are set.
  for (const auto& block : blocks) {
    if (const auto* table = block.table()) {
      for (const auto& row : table->rows) {
        for (const auto& cell : row.cells) collect_endnote_ids(cell.content, ids);
      }
      continue;
    }
    const auto* paragraph = block.paragraph();
    if (!paragraph) continue;
    for (const auto& run : paragraph->runs) {
      for (const auto& content : run.content) {
        const auto* ref = std::get_if<wordlet_oxml::EndnoteReference>(&content);
        if (ref && std::find(ids.begin(), ids.end(), ref->id) == ids.end()) ids.push_back(ref->id);
      }
    }
  }
}

// The endnotes referenced in the body, set after its last block from the top of a new page, each
// paragraph at the body's width and each note's first paragraph led by the note's mark.
LayoutResult<void> append_endnotes(const LayoutInput& input, double width, font::FontManager& fonts,
                                   ListCounters& counters, std::vector<LayoutBlock>& blocks) {
  if (!input.endnotes) return {};
  std::vector<int32_t> ids;
  collect_endnote_ids(input.body.blocks, ids);
  // Stays set until a paragraph has been laid out, so ids without a matching note do not use up
  // the page break.
  bool first = true;
  for (int32_t id : ids) {
    const wordlet_oxml::Note* note = wordlet_oxml::find_note(*input.endnotes, id);
    if (!note) continue;
    for (size_t i = 0; i < note->paragraphs.size(); ++i) {
      // A copy, because the input is read-only and the mark has to be added to the paragraph's own
      // runs.
      wordlet_oxml::Paragraph paragraph = note->paragraphs[i];
      if (i == 0) {
        wordlet_oxml::Run mark;
        mark.content.emplace_back(wordlet_oxml::EndnoteReference{id});
        paragraph.runs.insert(paragraph.runs.begin(), std::move(mark));
        // Links and raw elements refer to runs by index, and the mark now takes index 0. A link
        // from 2 to 4 must become 3 to 5, or it would cover the wrong runs.
        for (auto& link : paragraph.hyperlinks) {
          ++link.run_start;
          ++link.run_end;
        }
        for (auto& raw : paragraph.raw_elements) ++raw.position;
      }
      QEL_TRY(ParagraphBlock block, layout_paragraph(paragraph, width, input.styles, input, fonts, counters));
      // Has to be set before the block is handed over below, where it is moved away.
      if (first) block.page_break_before = true;
      first = false;
      paginator::append_page_parts(std::move(block), blocks);
    }
  }
  return {};
}

}  // namespace

// An id that starts with "Heading" is decided by the rest of the id alone: "Heading3" gives 3
// without a style lookup, and "HeadingX" gives none even if the style's name would fit. Both
// prefixes are matched with their exact case.
std::optional<uint32_t> heading_level(std::string_view style_id, const wordlet_oxml::Styles& styles) {
  if (style_id.size() >= 7 && style_id.substr(0, 7) == "Heading") return level_in_range(read_level(style_id.substr(7)));
  const wordlet_oxml::Style* style = styles.find_style(style_id);
  if (!style || !style->name) return std::nullopt;
  const std::string_view name = *style->name;
  if (name.size() >= 8 && name.substr(0, 8) == "heading ") return level_in_range(read_level(name.substr(8)));
  return std::nullopt;
}

LayoutResult<std::optional<HeaderFooterSet>> layout_header_footer(const SectionProperties& section,
                                                                  const LayoutInput& input,
                                                                  const wordlet_oxml::Styles& styles,
                                                                  font::FontManager& fonts, ListCounters& counters) {
  // Headers and footers span the section's whole text width, however many columns its body has.
  const double width = content_width(section);
  HeaderFooterSet set;
  bool found = false;
  using Kind = wordlet_oxml::HeaderFooterKind;
  auto lay = [&](const std::vector<wordlet_oxml::HeaderFooterReference>& refs,
                 const std::map<std::string, wordlet_oxml::HeaderFooter>& parts, std::vector<LayoutBlock>& first,
                 std::vector<LayoutBlock>& other, std::vector<LayoutBlock>& even) -> qel::Result<void, LayoutError> {
    for (const auto& ref : refs) {
      // Skipped before `found` is set, so a section whose sole references are unused even-page
      // ones ends up with no set.
      if (ref.kind == Kind::Even && !input.even_and_odd_headers) continue;
      auto it = parts.find(ref.relationship_id);
      if (it == parts.end()) continue;
      // Set as soon as a reference resolves, even to an empty part. An empty set and no set are
      // therefore different answers.
      found = true;
      auto& target = ref.kind == Kind::First ? first : ref.kind == Kind::Even ? even : other;
      const wordlet_oxml::HeaderFooter& part = it->second;
      // Tables stand before the paragraph their position names, or after the last one.
      auto table = part.tables.begin();
      // Runs one step past the last paragraph so that trailing tables are placed. With two
      // paragraphs and tables at positions 0 and 2, the order is table, paragraph, paragraph,
      // table. The table iterator moves forward only, so the tables are expected in ascending
      // position.
      for (size_t i = 0; i <= part.paragraphs.size(); ++i) {
        for (; table != part.tables.end() && table->position <= i; ++table) {
          QEL_TRY(TableBlock block, layout_table(table->table, width, styles, input, fonts, counters));
          target.emplace_back(std::move(block));
        }
        if (i == part.paragraphs.size()) break;
        QEL_TRY(ParagraphBlock block, layout_paragraph(part.paragraphs[i], width, styles, input, fonts, counters));
        target.emplace_back(std::move(block));
      }
    }
    return {};
  };
  QEL_TRY_VOID(lay(section.header_references, input.headers, set.first_header, set.default_header, set.even_header));
  QEL_TRY_VOID(lay(section.footer_references, input.footers, set.first_footer, set.default_footer, set.even_footer));
  set.even_pages = input.even_and_odd_headers;
  if (!found) return std::optional<HeaderFooterSet>();
  return std::optional<HeaderFooterSet>(std::move(set));
}

LayoutResult<output::LayoutOutput> layout_document(font::FontManager& fonts, const LayoutInput& input) {
  // 1. Embedded fonts.
  if (!input.embedded_fonts.empty()) {
    for (const auto& f : input.embedded_fonts) fonts.add_font_data(f.data);
    // A family resolved before the embedded fonts were added would otherwise keep its earlier face
    // and hide the embedded one.
    fonts.clear_resolution_cache();
  }
  // 2. Counters shared by every paragraph of the run.
  ListCounters counters;
  // 3. Body-level section properties.
  const SectionProperties body_section = input.body.section_properties.value_or(default_section_properties());
  const auto& elements = input.body.blocks;

  // Every element is laid out at the width of the section it belongs to: the one whose
  // section-ending paragraph comes at or after it, or the body-level section after the last one.
  std::vector<const SectionProperties*> own(elements.size(), &body_section);
  {
    // Walking backwards lets a section-ending paragraph set the section for itself and for what
    // precedes it. For A, B ending section 1, and C, the walk gives C the body section, then B and
    // A section 1.
    const SectionProperties* current = &body_section;
    for (size_t i = elements.size(); i-- > 0;) {
      const auto* p = elements[i].paragraph();
      if (p && p->properties && p->properties->section) current = &*p->properties->section;
      own[i] = current;
    }
  }

  // 4. The walk.
  std::vector<LayoutSection> sections;
  std::vector<LayoutBlock> blocks;
  for (size_t i = 0; i < elements.size(); ++i) {
    const double width = column_width(*own[i]);
    if (const auto* table = elements[i].table()) {
      QEL_TRY(TableBlock block, layout_table(*table, width, input.styles, input, fonts, counters));
      blocks.emplace_back(std::move(block));
      continue;
    }
    const auto* paragraph = elements[i].paragraph();
    if (!paragraph) continue;
    QEL_TRY(ParagraphBlock block, layout_paragraph(*paragraph, width, input.styles, input, fonts, counters));
    // 5. Headings.
    if (paragraph->properties && paragraph->properties->style) {
      if (auto level = heading_level(*paragraph->properties->style, input.styles)) {
        // The outline data goes in before the block is split into page parts and moved away.
        block.outline_level = level;
        block.outline_title = wordlet_oxml::paragraph_text(*paragraph);
      }
    }
    paginator::append_page_parts(std::move(block), blocks);
    // The paragraph carrying the section properties is the section's last, so its block is added
    // first and the section is closed after it.
    if (paragraph->properties && paragraph->properties->section) {
      const SectionProperties& s = *paragraph->properties->section;
      QEL_TRY(auto header_footer, layout_header_footer(s, input, input.styles, fonts, counters));
      sections.push_back(make_section(std::move(blocks), std::move(header_footer), s, continuous(s)));
      // The vector was moved from; assigning an empty one gives the next section a defined start.
      blocks = {};
    }
  }
  // 6. The last section, with the endnotes after its last block.
  QEL_TRY_VOID(append_endnotes(input, column_width(body_section), fonts, counters, blocks));
  // Laid out after the endnotes with the same counters, as the other sections' headers and footers
  // are laid out after their body blocks. Changing the order could change list numbers.
  QEL_TRY(auto header_footer, layout_header_footer(body_section, input, input.styles, fonts, counters));
  sections.push_back(make_section(std::move(blocks), std::move(header_footer), body_section, continuous(body_section)));
  // 7. Pagination.
  paginator::PaginationResult paginated = paginator::paginate(sections, fonts);
  // 8. Page finishing.
  output::LayoutOutput out;
  // Pages and outline are moved out, but the per-page geometries stay in `paginated` because the
  // notes pass still needs them.
  out.pages = std::move(paginated.pages);
  out.outline = std::move(paginated.outline);
  fill_page_fields(out.pages, fonts);
  fill_background(out.pages, input.background);
  fill_images(out.pages, input);
  fill_notes(out.pages, paginated.geometries, input, fonts, counters);
  // Comes after the notes, since laying them out can load fonts that no earlier step asked for,
  // and those belong in the output too.
  out.fonts = output::output_fonts(fonts);
  if (input.core_properties) {
    output::DocumentMetadata m;
    m.title = input.core_properties->title;
    m.subject = input.core_properties->subject;
    m.author = input.core_properties->creator;
    m.keywords = input.core_properties->keywords;
    out.metadata = std::move(m);
  }
  return out;
}

}  // namespace engine

LayoutResult<output::LayoutOutput> layout(const LayoutInput& input) {
  // The manager lives for this one call, so fonts embedded in one document are not offered to the
  // next.
  font::FontManager fonts;
  return engine::layout_document(fonts, input);
}

}  // namespace wordlet_layout
