// One WordprocessingML paragraph as converter items: its inline list I (text with bold, italic and
// strike-through, links, pictures in line, line breaks, note references), the floating pictures met
// while I was still blank (E) and those met later together with page-break markers (R).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet-md/records.h"

namespace wordlet_md {

struct RunFormat {
  bool bold = false;
  bool italic = false;
  bool strike = false;
  bool hidden = false;
  bool operator==(const RunFormat&) const = default;
};

// Label ("fn3", "en1") -> (note id, endnote). Ordered by the labels' bytes.
using NoteReferences = std::map<std::string, std::pair<int32_t, bool>>;

void convert_paragraph(const wordlet_oxml::Paragraph& paragraph, const DocxDocument& document,
                       NoteReferences& note_references, Inlines& inlines, std::vector<MdImage>& early_images,
                       std::vector<MdImage>& late_images);
RunFormat effective_run_format(const wordlet_oxml::Run& run, const wordlet_oxml::Styles& styles);
// Joins adjacent texts, and the children of adjacent bold, italic or struck-through items.
Inlines merge_adjacent_inlines(Inlines inlines);
std::string inline_plain_text(const Inlines& inlines);
// The text of an inline list without markup: texts and code as written, pictures by their
// alternative text, note references as "[^label]" and each line break as `line_break`.
std::string inline_text(const Inlines& inlines, std::string_view line_break);
// Nothing but white space, and no picture among the items themselves.
bool is_blank(const Inlines& inlines);

}  // namespace wordlet_md
