/*
 * Opens a DOCX package as a Document, gathers from it what a layout run needs and turns laid-out
 * pages into PNG images. Opening rewrites the main part's markup with prepare_part_xml_within,
 * parses it, merges drop caps and then reads styles, numbering and core properties, with records_
 * as the budget for the records made. Both layout methods first call read_layout_input, which
 * collects fonts, pictures, headers, footers, notes and a copy of the body and refuses a document
 * that is too large before the engine runs. page_count, render_pages and render_page each start
 * from a fresh layout(), while render_laid_out_page reuses one. Gathering charges a copy of
 * records_, so laying out leaves the opened document and its count unchanged.
 */
#include "document-page-renderer/markdown_converters/wordlet-layout/src/document.h"

#include <algorithm>
#include <limits>

#include "common/unicode.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/engine.h"
#include "document-page-renderer/markdown_converters/wordlet-pdf/src/image.h"
#include "document-page-renderer/markdown_converters/wordlet-pdf/src/raster.h"
#include "document-page-renderer/markdown_converters/wordlet/notes.h"
#include "document-page-renderer/markdown_converters/wordlet/reading.h"

namespace wordlet {

using wordlet_oxml::BlockContent;
using wordlet_oxml::Paragraph;

namespace {

// The trailing slash belongs to the base, because relationship_type only appends the last segment.
// gather_layout_input compares the resulting strings whole, so a relationship type with another
// base matches none of its cases.
constexpr std::string_view kRelationshipBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test has to come first: the subtraction is unsigned and would wrap for an `s` shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<uint8_t> to_bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The part a relationship of `source` points to, when the package holds it.
std::optional<std::pair<std::string, std::string_view>> target_part(const wordlet_opc::Package& package,
                                                                     std::string_view source,
                                                                     const wordlet_opc::Relationship& rel) {
  // The target is resolved against the part that owns the relationship. The name is returned as a
  // string of its own but the bytes only as a view, so the result must not be kept longer than the
  // package.
  std::string name = wordlet_opc::resolve_part_target(source, rel.target);
  auto bytes = package.part(name);
  if (!bytes) return std::nullopt;
  return std::pair{std::move(name), *bytes};
}

// Whether a settings part turns on separate headers and footers for even pages
// (w:evenAndOddHeaders); a part that cannot be read turns nothing on.
bool even_and_odd_headers(std::string_view settings) {
  wordlet_oxml::XmlReader reader(settings);
  for (;;) {
    auto event = wordlet_oxml::next_event(reader);
    if (!event.ok() || event->is_eof()) return false;
    // The first such element decides, whether written with an end tag or self-closing. A value
    // that cannot be read counts as off.
    if ((event->is_start() || event->is_empty()) && wordlet_oxml::xml_name_matches(event->name(), "evenAndOddHeaders")) {
      auto on = wordlet_oxml::read_on_off(*event);
      return on.ok() && *on;
    }
  }
}

// The part of the first relationship of `type` from `source`.
std::optional<std::pair<std::string, std::string_view>> related_part(const wordlet_opc::Package& package,
                                                                     std::string_view source, std::string_view type) {
  const wordlet_opc::Relationships* rels = package.get_part_relationships(source);
  if (!rels) return std::nullopt;
  const wordlet_opc::Relationship* rel = rels->by_type(relationship_type(type));
  if (!rel) return std::nullopt;
  return target_part(package, source, *rel);
}

// A drawing may carry its picture id inline, in an anchor, or in both, and `f` is called for each
// that is present. It gets the id by reference, which is how take_part_images replaces it in
// place.
template <class F>
void for_each_drawing(Paragraph& p, F&& f) {
  for (auto& run : p.runs) {
    for (auto& content : run.content) {
      auto* d = std::get_if<wordlet_oxml::Drawing>(&content);
      if (!d) continue;
      if (d->inline_) f(d->inline_.mutate().embed);
      if (d->anchor) f(d->anchor.mutate().embed);
    }
  }
}

template <class F>
void for_each_paragraph_drawing(std::vector<Paragraph>& paragraphs, F&& f) {
  for (auto& p : paragraphs) for_each_drawing(p, f);
}

// The drawings of the paragraphs of a table's cells, nested tables included.
template <class F>
void for_each_table_drawing(wordlet_oxml::Table& table, F&& f) {
  for (auto& row : table.rows) {
    for (auto& cell : row.cells) {
      for (auto& block : cell.content) {
        if (auto* p = std::get_if<Paragraph>(&block.value)) {
          for_each_drawing(*p, f);
        } else if (auto* t = std::get_if<wordlet_oxml::Table>(&block.value)) {
          for_each_table_drawing(*t, f);
        }
      }
    }
  }
}

// A part's text prepared for reading while the package keeps its own: the copy takes its bytes
// from `budget` until it goes. None when it would pass what the budget has left.
struct PreparedText {
  std::optional<std::string> xml;
  wordlet_oxml::RecordBudget* budget = nullptr;
  ~PreparedText() {
    // `budget` is set only when the text was kept and charged, so `xml` also tells whether there
    // is anything to give back.
    if (xml) budget->give_back(xml->size());
  }
};

PreparedText prepared_text(std::string_view bytes, wordlet_oxml::RecordBudget& budget) {
  PreparedText text;
  // What the budget has left is passed as the ceiling, so a text that is too long is given up
  // while it is being made instead of being built whole and then refused.
  text.xml = prepare_part_xml_within(bytes, budget.limit() - budget.used());
  if (text.xml && budget.take(text.xml->size())) {
    text.budget = &budget;
  } else {
    // The text was not charged, so it must go here; otherwise the destructor would return bytes
    // that were never taken.
    text.xml.reset();
  }
  return text;
}

// Pictures of a header or footer part are looked up in that part's own relationships: its drawings
// are given keys of their own, and the pictures they find enter the image map under those keys.
void take_part_images(const wordlet_opc::Package& package, const std::string& part_name,
                      wordlet_oxml::HeaderFooter& content, std::map<std::string, ImageData>& images) {
  const wordlet_opc::Relationships* rels = package.get_part_relationships(part_name);
  const std::string image_type = relationship_type("image");
  auto take = [&](std::string& embed) {
    if (embed.empty()) return;
    // Relationship ids are unique only within one part, so the part name goes in front: rId1 used
    // in /word/header1.xml becomes /word/header1.xml#rId1 and cannot meet the main part's rId1 in
    // the shared map.
    const std::string key = header_footer_image_key(part_name, embed);
    // A picture used several times in the part, or a part read again through a second
    // relationship, finds its key taken and is not copied again.
    if (rels && !images.count(key)) {
      for (const auto& rel : rels->items) {
        if (rel.id != embed || rel.rel_type != image_type) continue;
        if (auto found = target_part(package, part_name, rel))
          images[key] = ImageData{to_bytes(found->second), image_content_type(found->first)};
        break;
      }
    }
    // The id is replaced even when no picture was found. Left as it was, it could pick up a main
    // part picture that happens to have the same id. Each id may pass through here only once per
    // parsed part, since a second pass would put the part name in front again.
    embed = key;
  };
  for_each_paragraph_drawing(content.paragraphs, take);
  for (auto& t : content.tables) for_each_table_drawing(t.table, take);
}

// Only the frame kinds "drop" and "margin" count; a frame with another kind, or with none, is an
// ordinary paragraph to merge_drop_caps.
bool is_drop_cap_paragraph(const BlockContent& block) {
  const Paragraph* p = block.paragraph();
  if (!p || !p->properties || !p->properties->frame || !p->properties->frame->drop_cap) return false;
  const std::string& kind = *p->properties->frame->drop_cap;
  return kind == "drop" || kind == "margin";
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that passed is_hex: whatever is not a digit or a lower-case letter is
// computed as upper case. For example 'B' gives 1 + 10 = 11.
uint8_t hex_value(char c) {
  if (c >= '0' && c <= '9') return uint8_t(c - '0');
  if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
  return uint8_t(c - 'A' + 10);
}

}  // namespace

std::string header_footer_image_key(std::string_view part_name, std::string_view rel_id) {
  return std::string(part_name) + "#" + std::string(rel_id);
}

std::string relationship_type(std::string_view last_segment) {
  return std::string(kRelationshipBase) + std::string(last_segment);
}

std::string image_content_type(std::string_view part_name) {
  // A name without a dot is compared whole. The extension is lowered first, so "PHOTO.JPG" gives
  // image/jpeg.
  const size_t dot = part_name.rfind('.');
  const std::string ext = qel::unicode::to_lower(dot == std::string_view::npos ? part_name : part_name.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "tif" || ext == "tiff") return "image/tiff";
  return "image/png";
}

std::optional<std::vector<uint8_t>> deobfuscate_embedded_font(std::string_view stem, std::string_view data) {
  if (data.size() < 32) return std::nullopt;
  while (!stem.empty() && stem.front() == '{') stem.remove_prefix(1);
  while (!stem.empty() && stem.back() == '}') stem.remove_suffix(1);
  std::string digits;
  for (char c : stem) {
    if (is_hex(c)) digits.push_back(c);
  }
  // Characters that are not hex digits were skipped, so hyphens between the groups do no harm.
  // Exactly 32 digits must remain, two for each of the 16 key bytes: a stem such as "font1" leaves
  // only "f1" and gives none.
  if (digits.size() != 32) return std::nullopt;
  uint8_t g[16];
  for (size_t i = 0; i < 16; ++i) g[i] = uint8_t(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
  const uint8_t key[16] = {g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6],
                           g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]};
  std::vector<uint8_t> out = to_bytes(data);
  // Only the first 32 bytes are changed, the 16-byte key being used twice over them; the rest of
  // the file passes through as it is. The size test at the top keeps this loop inside the buffer.
  for (size_t i = 0; i < 32; ++i) out[i] ^= key[i % 16];
  return out;
}

void merge_drop_caps(std::vector<BlockContent>& blocks) {
  // The bound is written as i + 1 < size because size - 1 would wrap on an empty list. The last
  // block has nothing after it to merge into and is not examined.
  for (size_t i = 0; i + 1 < blocks.size(); ++i) {
    if (!is_drop_cap_paragraph(blocks[i])) continue;
    const Paragraph& d = *blocks[i].paragraph();
    // A drop cap without text stays a paragraph of its own, as does one followed by something
    // other than a paragraph.
    if (wordlet_oxml::paragraph_text(d).empty()) continue;
    Paragraph* n = std::get_if<Paragraph>(&blocks[i + 1].value);
    if (!n) continue;
    const Paragraph drop = d;
    // The merged paragraph takes over the drop cap's frame, so the mark survives the removal of
    // its paragraph, but a frame it already has wins.
    if (!n->properties || !n->properties->frame) n->properties.mutate().frame = drop.properties->frame;
    std::vector<wordlet_oxml::Run> runs = drop.runs;
    runs.insert(runs.end(), std::make_move_iterator(n->runs.begin()), std::make_move_iterator(n->runs.end()));
    n->runs = std::move(runs);
    // Hyperlinks and raw elements refer to runs by index, so they move by the number of runs put
    // in front. With one drop-cap run, a hyperlink over runs 2 to 4 becomes 3 to 5; without this
    // it would cover the wrong text.
    const size_t shift = drop.runs.size();
    for (auto& h : n->hyperlinks) {
      h.run_start += shift;
      h.run_end += shift;
    }
    for (auto& raw : n->raw_elements) raw.position += shift;
    // After the erase the merged paragraph sits at index i, and the loop's increment steps past
    // it. It may now carry the drop-cap frame itself, so looking at it again could merge it into
    // the paragraph that follows.
    blocks.erase(blocks.begin() + long(i));
  }
}

std::string prepare_part_xml(std::string_view xml) {
  // With the largest possible limit no size check can fail, so the optional always holds a text
  // and may be dereferenced.
  return *prepare_part_xml_within(xml, std::numeric_limits<uint64_t>::max());
}

// Scans the tags once and copies the input in raw slices between the places that change, so all
// other markup, spacing and entities stay byte for byte as they were.
std::optional<std::string> prepare_part_xml_within(std::string_view xml, uint64_t max_bytes) {
  // Used when the reader fails partway: the partly rewritten `out` is thrown away, and the caller
  // gets the whole input or, if that is longer than the limit, none.
  const auto unchanged = [&]() -> std::optional<std::string> {
    if (xml.size() > max_bytes) return std::nullopt;
    return std::string(xml);
  };
  wordlet_oxml::XmlReader reader(xml);
  std::string out;
  out.reserve(std::min<uint64_t>(xml.size(), max_bytes));
  // Offset of the first input byte not yet dealt with: everything before it was either appended to
  // `out` or left out on purpose.
  size_t copied = 0;
  bool over = false;  // the text would pass max_bytes: nothing more is appended
  const auto fits = [&](uint64_t more) {
    over = over || more > max_bytes - out.size();
    return !over;
  };
  // Appends what lies between `copied` and `from`, then skips to `to`. If `copied` is 10 and a
  // deletion spans 40 to 95, bytes 10 to 39 are appended and copying goes on from 95.
  auto drop = [&](size_t from, size_t to) {
    if (fits(from - copied)) out.append(xml.substr(copied, from - copied));
    copied = to;
  };
  auto is = [](const wordlet_oxml::Event& ev, std::string_view name) {
    return wordlet_oxml::xml_name_matches(ev.name(), name);
  };
  while (!over) {
    // The position before next() is where the event starts and the one after it is where it ends;
    // together they give the range to cut. It must therefore be read on every turn, before the
    // event is fetched.
    const size_t before = reader.position();
    auto ev = reader.next();
    if (!ev.ok()) return unchanged();
    if (ev->is_eof()) break;
    const bool wrapper = ev->is_start() || ev->is_end() || ev->is_empty();
    if (!wrapper) continue;
    if (ev->is_empty() && is(*ev, "p")) {
      // This writes out the text in front of the tag and has to come before the new tags are
      // appended, or they would land ahead of it.
      drop(before, reader.position());
      if (fits(ev->content.size() + ev->name().size() + 4)) {
        out += '<';
        out += ev->content;
        out += "></";
        out += ev->name();
        out += '>';
      }
    } else if (is(*ev, "sdt") || is(*ev, "sdtContent") || is(*ev, "smartTag") || is(*ev, "ins")) {
      // Only the tag itself is cut. Its start and end arrive as separate events, so the content
      // between them stays and is scanned in turn, which also deals with wrappers nested in one
      // another.
      drop(before, reader.position());
    } else if (is(*ev, "sdtPr") || is(*ev, "sdtEndPr") || is(*ev, "smartTagPr") || is(*ev, "del")) {
      if (ev->is_start()) {
        const std::string name(ev->name());
        // Moves the reader past the matching end tag, so the range cut below covers the whole
        // element with its content. Nothing inside is looked at.
        if (!reader.skip_to_end(name).ok()) return unchanged();
      }
      // Reached with a range for a skipped element or for a self-closing one, which has no content
      // to skip. An end tag met on its own is left in the text.
      if (!ev->is_end()) drop(before, reader.position());
    }
  }
  // The text after the last cut still has to be counted; without any cut that is the whole input.
  if (over || !fits(xml.size() - copied)) return std::nullopt;
  out.append(xml.substr(copied));
  return out;
}

DocumentResult<Document> Document::from_bytes(std::string_view bytes) {
  auto package = wordlet_opc::Package::from_bytes(bytes);
  if (!package.ok()) return qel::Err(DocumentError::from(std::move(package).error()));
  return from_package(std::move(package).value());
}

DocumentResult<Document> Document::from_package(wordlet_opc::Package package) {
  Document doc;
  auto main = package.main_document_part();
  if (!main) return qel::Err(DocumentError::no_document_part());
  auto main_bytes = package.part(*main);
  if (!main_bytes) return qel::Err(DocumentError::no_document_part());
  // Holds the scope under which records are counted, one part at a time. Each emplace below ends
  // the previous scope before the next part is parsed, so what is read is counted under its own
  // part's name.
  std::optional<wordlet_oxml::RecordBudgetScope> counted(std::in_place, doc.records_, *main);
  // The prepared text takes the place of the part's own (nothing reads that again), which goes
  // once it is made: while both live, the new one may take no more than the budget.
  std::optional<std::string> prepared;
  {
    // From here on the package's entry for the main part no longer holds its text, so later code
    // must use body_ and not read that part again. Its relationships are still looked up by name,
    // for which main_part_name_ is kept.
    const std::string original = std::move(package.parts.find(*main)->second);
    prepared = prepare_part_xml_within(original, doc.records_.limit());
  }
  if (!prepared) return qel::Err(DocumentError::from(wordlet_oxml::record_budget_refusal()));
  auto parsed = wordlet_oxml::parse_document(*prepared);
  prepared.reset();
  if (!parsed.ok()) return qel::Err(DocumentError::from(std::move(parsed).error()));
  doc.body_ = std::move(parsed->body);
  doc.background_ = std::move(parsed->background);
  merge_drop_caps(doc.body_.blocks);
  if (auto styles = related_part(package, *main, "styles")) {
    counted.emplace(doc.records_, styles->first);
    auto s = wordlet_oxml::parse_styles(styles->second);
    // Styles or numbering that are present but cannot be parsed make opening fail. Absent styles
    // are replaced by the defaults, and absent numbering leaves the field empty.
    if (!s.ok()) return qel::Err(DocumentError::from(std::move(s).error()));
    doc.styles_ = std::move(s).value();
  } else {
    doc.styles_ = wordlet_oxml::default_styles();
  }
  if (auto numbering = related_part(package, *main, "numbering")) {
    counted.emplace(doc.records_, numbering->first);
    auto n = wordlet_oxml::parse_numbering(numbering->second);
    if (!n.ok()) return qel::Err(DocumentError::from(std::move(n).error()));
    doc.numbering_ = std::move(n).value();
  }
  if (auto core = package.part("/docProps/core.xml")) {
    auto c = wordlet_oxml::parse_core_properties(*core);
    // Core properties that cannot be parsed are passed over, and the document still opens.
    if (c.ok()) doc.core_properties_ = std::move(c).value();
  }
  // Moved out only now because the lookups of styles and numbering above still need the name as
  // the source of their relationships.
  doc.main_part_name_ = std::move(*main);
  doc.package_ = std::move(package);
  return doc;
}

LayoutInput Document::to_layout_input() const {
  LayoutInput in;
  // Without a place for a refusal, gathering runs to its end and leaves out the header, footer and
  // notes parts that the budget does not admit.
  gather_layout_input(in, nullptr);
  return in;
}

namespace {

// What laying a document out holds, besides the document: the pages, lines and shaped runs it
// makes grow with the paragraphs, runs, cells and text it is given (measured: about 1.6 KiB per
// empty paragraph, 3.5 KiB per one-letter run among 40,000 and 11 KiB among 200,000 in one
// paragraph, 2.6 KiB per empty cell, 160 bytes per letter of running text).
constexpr uint64_t kLayoutBytesPerParagraph = 2 << 10;
constexpr uint64_t kLayoutBytesPerRunItem = 12 << 10;
constexpr uint64_t kLayoutBytesPerCell = 3 << 10;
constexpr uint64_t kLayoutBytesPerTextByte = 192;
// The package, the document's records, their copy for the layout and the estimated layout
// together: a document past this is refused before it is laid out.
constexpr uint64_t kMaxLaidOutDocumentBytes = uint64_t{960} << 20;

// Walks the content and adds up fixed costs without laying anything out. A paragraph with one run
// of ten ASCII letters counts 2048 + 12288 + 10 * 192 = 16256 bytes; an empty cell holding one
// empty paragraph counts 3072 + 2048 = 5120, so 10,000 such cells come to about 49 MiB.
struct LayoutEstimate {
  uint64_t bytes = 0;
  void paragraphs(const std::vector<Paragraph>& list) {
    for (const Paragraph& p : list) paragraph(p);
  }
  void paragraph(const Paragraph& p) {
    bytes += kLayoutBytesPerParagraph;
    for (const auto& run : p.runs) {
      for (const auto& item : run.content) {
        bytes += kLayoutBytesPerRunItem;
        // The size is in bytes of the stored text, so letters that take several bytes count more
        // than once. Items other than text cost only the flat amount.
        if (const auto* text = std::get_if<wordlet_oxml::RunText>(&item)) bytes += text->text.size() * kLayoutBytesPerTextByte;
      }
    }
  }
  void blocks(const std::vector<BlockContent>& list) {
    for (const BlockContent& block : list) {
      if (const Paragraph* p = block.paragraph()) paragraph(*p);
      if (const wordlet_oxml::Table* t = block.table()) {
        for (const auto& row : t->rows) {
          for (const auto& cell : row.cells) {
            bytes += kLayoutBytesPerCell;
            // Cells hold blocks again, so nested tables are counted by recursion.
            blocks(cell.content);
          }
        }
      }
    }
  }
};

uint64_t package_bytes(const wordlet_opc::Package& package) {
  uint64_t bytes = 0;
  for (const auto& [name, part] : package.parts) bytes += name.size() + part.size();
  return bytes;
}

}  // namespace

DocumentResult<LayoutInput> Document::read_layout_input() const {
  LayoutInput in;
  std::optional<DocumentError> refused;
  // The refusal has to be looked at before anything else, since gathering returns early and leaves
  // `in` only partly filled.
  gather_layout_input(in, &refused);
  if (refused) return qel::Err(std::move(*refused));
  LayoutEstimate estimate;
  estimate.blocks(in.body.blocks);
  for (const auto* parts : {&in.headers, &in.footers}) {
    for (const auto& [id, part] : *parts) estimate.paragraphs(part.paragraphs);
  }
  for (const auto* notes : {&in.footnotes, &in.endnotes}) {
    if (!*notes) continue;
    for (const auto& note : **notes) estimate.paragraphs(note.paragraphs);
  }
  // The records count twice, once for the opened document and once for the copy of them in `in`.
  const uint64_t held = package_bytes(package_) + 2 * records_.used() + estimate.bytes;
  if (held > kMaxLaidOutDocumentBytes) {
    return qel::Err(DocumentError::other(
        "the document is too large to lay out: its package, its records and the pages made of it would take "
        "about " +
        std::to_string(held >> 20) + " MiB, more than the limit of " + std::to_string(kMaxLaidOutDocumentBytes >> 20) +
        " MiB"));
  }
  return in;
}

void Document::gather_layout_input(LayoutInput& in, std::optional<DocumentError>* refused) const {
  // Headers, footers and notes are read on top of the records of the opened document, and the
  // body is copied into the input: both count against the document's budget. Without `refused`
  // a part past it is left out as a damaged one is.
  wordlet_oxml::RecordBudget budget = records_;
  // Charges a copy of `bytes` made from `part`; false once the budget refuses it.
  const auto copied = [&](std::string_view part, uint64_t bytes) {
    // charge_records is given no budget, so the scope is what ties the charge to `budget`; it must
    // be alive when the charge is made.
    const wordlet_oxml::RecordBudgetScope counted(budget, std::string(part));
    auto charged = wordlet_oxml::charge_records(bytes + wordlet_oxml::kRecordAllocationOverhead);
    // Without `refused` the answer is true even when the charge fails, so to_layout_input still
    // makes the copy.
    if (charged.ok() || !refused) return true;
    *refused = DocumentError::from(std::move(charged).error());
    return false;
  };
  // 1. Embedded fonts, in the order of their part names.
  std::vector<const std::string*> names;
  for (const auto& [name, bytes] : package_.parts) names.push_back(&name);
  // Sorting makes the order of the fonts independent of how the package stores its parts. The
  // pointers refer to the map's own keys, which hold still because the package is not changed
  // here.
  std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  for (const std::string* name : names) {
    const std::string lower = qel::unicode::to_lower(*name);
    if (lower.find("/word/fonts/") == std::string::npos && lower.find("/word/font") == std::string::npos) continue;
    const size_t slash = name->rfind('/');
    std::string_view stem = slash == std::string::npos ? std::string_view(*name) : std::string_view(*name).substr(slash + 1);
    // Cut at the first dot: /word/fonts/font1.odttf gives "font1". The stem keeps its original
    // case, while the extension is tested on the lowered name.
    stem = stem.substr(0, stem.find('.'));
    const std::string_view data = package_.parts.at(*name);
    if (!copied(*name, data.size())) return;
    if (ends_with(lower, ".odttf")) {
      if (auto font = deobfuscate_embedded_font(stem, data)) in.embedded_fonts.push_back({std::string(stem), *font});
    } else if (ends_with(lower, ".ttf") || ends_with(lower, ".otf") || ends_with(lower, ".ttc")) {
      in.embedded_fonts.push_back({std::string(stem), to_bytes(data)});
    }
  }
  // A header, footer or notes part read by `parse` under the budget; none when its text could not
  // be prepared. A refusal of the budget, when the caller asks for it, is kept in `refused` and
  // stops the reading.
  bool stopped = false;
  const auto read_part = [&](const std::string& part_name, std::string_view bytes, auto parse)
      -> std::optional<decltype(parse(std::string_view()))> {
    const wordlet_oxml::RecordBudgetScope counted(budget, part_name);
    // Lives until the lambda returns, so the text's bytes go back to the budget once the part is
    // parsed and only the records made from it stay charged.
    const PreparedText text = prepared_text(bytes, budget);
    if (!text.xml) {
      if (refused) {
        *refused = DocumentError::from(wordlet_oxml::record_budget_refusal());
        stopped = true;
      }
      return std::nullopt;
    }
    auto read = parse(*text.xml);
    // A parse error counts as a refusal only when the budget caused it. Other errors are handed
    // back inside the result, and the caller skips the damaged part while the rest is still read.
    if (!read.ok() && budget.refused() && refused) {
      *refused = DocumentError::from(read.error());
      stopped = true;
    }
    return read;
  };
  // 2. Relationships of the main part.
  if (const wordlet_opc::Relationships* rels = package_.get_part_relationships(main_part_name_)) {
    const std::string image = relationship_type("image"), header = relationship_type("header"),
                      footer = relationship_type("footer"), footnotes = relationship_type("footnotes"),
                      endnotes = relationship_type("endnotes"), hyperlink = relationship_type("hyperlink"),
                      settings = relationship_type("settings");
    for (const auto& rel : rels->items) {
      if (rel.rel_type == hyperlink) {
        // Only external targets are kept, since they are addresses to be used as written; other
        // hyperlinks are dropped without trying to find a part.
        if (rel.target_mode && *rel.target_mode == "External") in.hyperlinks[rel.id] = rel.target;
        continue;
      }
      if (rel.rel_type == settings) {
        if (auto found = target_part(package_, main_part_name_, rel)) {
          in.even_and_odd_headers = even_and_odd_headers(found->second);
        }
        continue;
      }
      if (rel.rel_type != image && rel.rel_type != header && rel.rel_type != footer && rel.rel_type != footnotes &&
          rel.rel_type != endnotes)
        continue;
      auto found = target_part(package_, main_part_name_, rel);
      // A relationship whose part the package does not hold is skipped and does not fail the
      // layout.
      if (!found) continue;
      const auto& [part_name, bytes] = *found;
      if (rel.rel_type == image) {
        // Every relationship holds a copy of its picture, however many name the same part.
        if (!copied(part_name, bytes.size())) return;
        in.images[rel.id] = ImageData{to_bytes(bytes), image_content_type(part_name)};
      } else if (rel.rel_type == header || rel.rel_type == footer) {
        auto content = read_part(part_name, bytes, wordlet_oxml::parse_header_footer);
        if (stopped) return;
        if (!content || !content->ok()) continue;
        // Has to run before the content is moved into the map on the next line, because it
        // rewrites the picture ids inside that content.
        take_part_images(package_, part_name, content->value(), in.images);
        (rel.rel_type == header ? in.headers : in.footers)[rel.id] = std::move(*content).value();
      } else {
        auto notes = read_part(part_name, bytes, wordlet_oxml::parse_notes);
        if (stopped) return;
        if (!notes) continue;
        // Notes that cannot be parsed also clear the field, so nothing from an earlier
        // relationship of the same kind remains.
        auto& field = rel.rel_type == footnotes ? in.footnotes : in.endnotes;
        if (notes->ok())
          field = std::move(*notes).value();
        else
          field.reset();
      }
    }
  }
  // 3. Theme.
  if (auto theme = package_.part("/word/theme/theme1.xml")) {
    auto t = wordlet_oxml::parse_theme(*theme);
    // A theme that is absent or damaged leaves the input's initial value in place.
    if (t.ok()) in.theme = std::move(t).value();
  }
  // 4. Copies of the document, as large as what its parts took when they were read.
  if (!copied(main_part_name_, records_.used())) return;
  // The copies are made only after their charge was accepted, so a refused document is not
  // duplicated first.
  in.body = body_;
  in.background = background_;
  in.styles = styles_;
  in.numbering = numbering_;
  in.core_properties = core_properties_;
}

DocumentResult<wordlet_layout::output::LayoutOutput> Document::layout() const {
  QEL_TRY(const LayoutInput input, read_layout_input());
  auto out = wordlet_layout::layout(input);
  if (!out.ok()) return qel::Err(DocumentError::from(std::move(out).error()));
  return std::move(out).value();
}

DocumentResult<wordlet_layout::output::LayoutOutput> Document::layout_with(wordlet_layout::font::FontManager& fonts) const {
  QEL_TRY(const LayoutInput input, read_layout_input());
  auto out = wordlet_layout::engine::layout_document(fonts, input);
  if (!out.ok()) return qel::Err(DocumentError::from(std::move(out).error()));
  return std::move(out).value();
}

DocumentResult<size_t> Document::page_count() const {
  // Counting pages costs a whole layout; a caller that also needs the pages should call layout()
  // once and count them there.
  QEL_TRY(auto out, layout());
  return out.pages.size();
}

DocumentResult<std::vector<std::vector<uint8_t>>> Document::render_pages(double dpi) const {
  QEL_TRY(auto out, layout());
  return wordlet_pdf::raster::render_pages_to_png(out, dpi);
}

DocumentResult<std::optional<std::vector<uint8_t>>> Document::render_page(size_t page_index, double dpi) const {
  // The whole document is laid out for this one page. To paint several pages, lay out once and
  // pass the result to render_laid_out_page with one painter.
  QEL_TRY(auto out, layout());
  wordlet_pdf::raster::PagePainter painter(out.fonts);
  return render_laid_out_page(out, page_index, dpi, painter);
}

DocumentResult<std::optional<std::vector<uint8_t>>> Document::render_laid_out_page(
    const wordlet_layout::output::LayoutOutput& layout, size_t page_index, double dpi,
    wordlet_pdf::raster::PagePainter& painter) {
  using Image = std::optional<std::vector<uint8_t>>;
  // Written as !(dpi > 0) so that NaN, which fails every comparison, is answered with no page like
  // zero and negative values.
  if (page_index >= layout.pages.size() || !(dpi > 0)) return Image();
  const auto& page = layout.pages[page_index];
  // A page whose JPEG pictures cannot be decoded is not drawn without them.
  for (const auto& item : page.items) {
    const auto* picture = std::get_if<wordlet_layout::output::Image>(&item);
    // The signature test below reads the first two bytes, so shorter data has to be passed over
    // here.
    if (picture == nullptr || picture->data.size() < 2) continue;
    // The leading bytes FF D8 are tested as well because the content type comes from the part
    // name's extension: a JPEG stored under a .png name is still recognised.
    const bool jpeg = picture->content_type.find("jpeg") != std::string::npos ||
                      picture->content_type.find("jpg") != std::string::npos ||
                      (picture->data[0] == 0xFF && picture->data[1] == 0xD8);
    // The decoder's state matters only once a JPEG is found, so pages without one are painted even
    // when the decoder reports an error.
    if (jpeg && !wordlet_pdf::image::jpeg_decoder_error().empty()) {
      return qel::Err(DocumentError::other(wordlet_pdf::image::jpeg_decoder_error()));
    }
  }
  const wordlet_pdf::raster::Pixmap* pixmap = painter.paint(page, dpi);
  if (pixmap == nullptr) {
    // The size is worked out again only for the message, so that a resolution too high for the
    // page can be recognised from it.
    const auto [w, h] = wordlet_pdf::raster::page_pixel_size(page, dpi);
    return qel::Err(DocumentError::other("a page image of " + std::to_string(w) + " by " + std::to_string(h) +
                                         " pixels cannot be created"));
  }
  auto png = painter.encode(*pixmap);
  if (!png) return qel::Err(DocumentError::other("the page image could not be encoded as PNG"));
  return Image(std::move(*png));
}

}  // namespace wordlet
