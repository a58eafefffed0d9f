// Paragraph layout with a choice the public operation does not offer.
#pragma once

#include "document-page-renderer/markdown_converters/wordlet-layout/src/engine.h"

namespace wordlet_layout::engine {

// As layout_paragraph; with `follow_notes` off the notes the paragraph references are not
// measured (its footnote_refs stay empty).
LayoutResult<ParagraphBlock> layout_paragraph_with(const wordlet_oxml::Paragraph& paragraph, double available_width,
                                                   const wordlet_oxml::Styles& styles, const LayoutInput& input,
                                                   font::FontManager& fonts, ListCounters& counters,
                                                   bool follow_notes,
                                                   std::optional<double> note_width = std::nullopt);

}  // namespace wordlet_layout::engine
