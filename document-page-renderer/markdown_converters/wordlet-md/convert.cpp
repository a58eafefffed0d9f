#include "document-page-renderer/markdown_converters/wordlet-md/convert.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.h"
#include "common/unicode.h"
#include "document-page-renderer/markdown_converters/wordlet-md/emit.h"
#include "document-page-renderer/markdown_converters/wordlet-md/unwrap.h"
#include "document-page-renderer/markdown_converters/wordlet-md/walk.h"

namespace wordlet_md {
namespace {

using wordlet::MarkdownConvertError;
using wordlet_opc::Package;
using wordlet_opc::Relationship;
using wordlet_opc::Relationships;

// The bytes of the part a relationship of `source` points to, and the part's name.
struct Target {
  std::string name;
  std::optional<std::string_view> bytes;
};

Target fetch(const Package& package, const std::string& source, const Relationship& rel) {
  Target t;
  t.name = wordlet_opc::resolve_part_target(source, rel.target);
  t.bytes = package.get_part(t.name);
  return t;
}

std::string after_last_slash(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Says in the log how many texts of `part` were not UTF-8 (kept with U+FFFD in their place).
void log_repaired_texts(const std::string& part) {
  if (const uint64_t repaired = wordlet_oxml::take_repaired_text_count(); repaired > 0) {
    QEL_WARN("wordlet_md", "{}: {} text(s) held bytes that are not UTF-8; they are kept with U+FFFD in place of those bytes",
             part, repaired);
  }
}

bool blank_paragraph(const MdBlock& block) {
  const auto* p = std::get_if<MdBlock::Paragraph>(&block.value);
  if (!p) return false;
  for (const MdInline& item : p->inlines) {
    if (std::holds_alternative<MdInline::LineBreak>(item.value)) continue;
    const auto* text = std::get_if<MdInline::Text>(&item.value);
    if (!text || !qel::unicode::is_blank(text->text)) return false;
  }
  return true;
}

// Hyperlink targets are kept raw by the relationships reader; the link needs the text they stand
// for ("&amp;" is "&"). A target with a malformed reference stays as written.
std::string decoded_target(const std::string& raw) {
  auto decoded = wordlet_oxml::unescape_xml(raw);
  return decoded ? std::move(*decoded) : raw;
}

}  // namespace

std::string image_content_type(std::string_view part_name) {
  const size_t dot = part_name.rfind('.');
  std::string ext(dot == std::string_view::npos ? part_name : part_name.substr(dot + 1));
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "tif" || ext == "tiff") return "image/tiff";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

qel::Result<DocxDocument, MarkdownConvertError> load_docx_document(Package package) {
  const std::optional<std::string> main = package.main_document_part();
  if (!main) return qel::Err(MarkdownConvertError::no_document_part());
  const std::optional<std::string_view> main_bytes = package.get_part(*main);
  if (!main_bytes) return qel::Err(MarkdownConvertError::no_document_part());

  // The records of every part read below share one budget; the part that passes it is named.
  wordlet_oxml::RecordBudget budget;
  const wordlet_oxml::RecordBudgetScope counted(budget);
  DocxDocument doc;
  wordlet_oxml::take_repaired_text_count();
  // The main part's text is taken out of the package (nothing reads it again), so that only one
  // copy of it is held while it is read.
  auto parsed = wordlet_oxml::parse_document(unwrap_wrapped_content(std::move(package.parts.find(*main)->second)));
  if (!parsed.ok()) return qel::Err(MarkdownConvertError::from(std::move(parsed).error(), *main));
  doc.document = std::move(parsed).value();
  log_repaired_texts(*main);

  const Relationships* rels = package.get_part_relationships(*main);
  // The part of the first relationship of `type`, read with `parse` into `slot`; nothing when a
  // link of the chain is missing.
  const auto read_linked = [&](std::string_view type, auto parse, auto& slot) -> qel::Result<void, MarkdownConvertError> {
    const Relationship* rel = rels ? rels->get_by_type(type) : nullptr;
    if (!rel) return {};
    const Target t = fetch(package, *main, *rel);
    if (!t.bytes) return {};
    auto parsed = parse(*t.bytes);
    if (!parsed.ok()) return qel::Err(MarkdownConvertError::from(std::move(parsed).error(), t.name));
    slot = std::move(parsed).value();
    return {};
  };
  doc.styles = wordlet_oxml::default_styles();
  if (auto st = read_linked(kRelStyles, wordlet_oxml::parse_styles, doc.styles); !st.ok()) return qel::Err(std::move(st).error());
  if (auto st = read_linked(kRelNumbering, wordlet_oxml::parse_numbering, doc.numbering); !st.ok()) {
    return qel::Err(std::move(st).error());
  }
  if (!rels) return doc;

  for (const Relationship& rel : rels->items) {
    const bool footnotes = rel.rel_type == kRelFootnotes;
    if (footnotes || rel.rel_type == kRelEndnotes) {
      auto& slot = footnotes ? doc.footnotes : doc.endnotes;
      const Target t = fetch(package, *main, rel);
      if (!t.bytes) {
        slot.reset();
        continue;
      }
      auto notes = wordlet_oxml::parse_notes(unwrap_wrapped_content(*t.bytes));
      if (!notes.ok()) return qel::Err(MarkdownConvertError::from(std::move(notes).error(), t.name));
      slot = std::move(notes).value();
      log_repaired_texts(t.name);
    } else if (rel.rel_type == kRelHyperlink) {
      if (rel.target_mode && *rel.target_mode == "External") doc.hyperlinks[rel.id] = decoded_target(rel.target);
    } else if (rel.rel_type == kRelImage) {
      const Target t = fetch(package, *main, rel);
      if (!t.bytes) continue;
      // Every relationship holds a copy of its picture, however many name the same part, and the
      // conversion's result a second one.
      if (auto st = wordlet_oxml::charge_records(2 * (t.bytes->size() + wordlet_oxml::kRecordAllocationOverhead)); !st.ok()) {
        return qel::Err(MarkdownConvertError::from(std::move(st).error(), t.name));
      }
      doc.images.push_back(ImageAsset{rel.id, after_last_slash(t.name), image_content_type(t.name), std::string(*t.bytes)});
    }
  }
  return doc;
}

void remove_empty_image_blocks(std::vector<MdBlock>& blocks) {
  std::erase_if(blocks, [](const MdBlock& block) {
    const auto* image = std::get_if<MdBlock::Image>(&block.value);
    return image && image->image.src.empty() && image->image.alt.empty();
  });
}

void apply_readability_heuristics(MdDocument& document) {
  std::vector<MdBlock> kept;
  kept.reserve(document.blocks.size());
  bool previous_blank = false;
  for (MdBlock& block : document.blocks) {
    const bool blank = blank_paragraph(block);
    if (!(blank && previous_blank)) kept.push_back(std::move(block));
    previous_blank = blank;
  }
  document.blocks = std::move(kept);
  remove_empty_image_blocks(document.blocks);
  document.warnings.push_back({"heuristics_applied", "Applied readability heuristics for Markdown normalization", 0});
}

MarkdownConversion convert_docx_to_markdown(const DocxDocument& document, const DocxMarkdownOptions& options) {
  MdDocument md = walk_document(document);
  apply_readability_heuristics(md);
  MarkdownConversion result;
  result.markdown = emit_markdown(md, options);
  result.warnings = std::move(md.warnings);
  if (options.report_image_assets && !document.images.empty() && !options.emit_images) {
    result.warnings.push_back({"images_not_emitted",
                               fmt::format("{} image asset(s) were extracted from the DOCX package", document.images.size()),
                               0});
  }
  result.images = document.images;
  return result;
}

}  // namespace wordlet_md
