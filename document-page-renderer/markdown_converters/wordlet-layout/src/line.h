// Line breaking: a paragraph's inline items cut into words at Unicode line-break opportunities and
// filled greedily into lines, with tab stops, leaders and the line-spacing rule.
#pragma once

#include <vector>

#include "common/result.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/blocks.h"

namespace wordlet_layout::line {

// Tab leaders are cut to this many glyphs, whatever the stop position says.
inline constexpr size_t kMaxLeaderGlyphs = 10000;

// The lines of a paragraph; never an error (a leader that cannot be made is left out).
qel::Result<std::vector<LayoutLine>, wordlet::LayoutError> break_lines(const std::vector<InlineItem>& items,
                                                                       const LineParams& params,
                                                                       const font::FontManager& fonts);

// Byte offsets after which the UTF-8 text may or must break, in increasing order, the last being
// the end of the text; empty for an empty text.
std::vector<size_t> break_opportunities(std::string_view text);

// The piece of a shaped run between byte offsets `start` and `end` of its text: the glyphs whose
// clusters begin in that range (a ligature goes with the piece holding its first character), or,
// for a run without clusters (one glyph per character), its glyphs taken by the share of
// characters.
TextRun slice_run(const TextRun& run, size_t start, size_t end);

}  // namespace wordlet_layout::line
