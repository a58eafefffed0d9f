// Words of a text as the peer comparisons count them, and what one count lacks of another.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace document_page_renderer::peer {

using Words = std::map<std::string, int>;

// Words: maximal runs of letters and digits after compatibility normalisation (ligatures split);
// runs of digits alone are not words.
Words words(const std::string& text);
// The peer's words that ours lack, with how many are missing.
Words missing(const Words& peer, const Words& ours);
// The share of the peer's words (counted with repeats) that ours hold as often: 1 when the peer has none.
double recall(const Words& peer, const Words& ours);
std::string describe(const Words& words);

// A pandoc filter (Lua) writing one line per thing a reader finds in a document: "H<level> text"
// per heading, "L<depth> text" per list item outside tables (its first paragraph; empty items left out), "K target" per
// link ("K #" for every link to a place inside the document), "R
// cell|cell|..." per row of a table without tables in its cells (cells in their columns, spans
// as empty cells), "C text" per piece of text in a table cell at any depth (pieces end at
// paragraphs, line breaks, "|" and cells).
extern const char* const kStructureFilter;
using Lines = std::map<std::string, int>;
// The filter's lines for the document at `path` read as `format`, with the filter saved at
// `filter`; empty when pandoc fails.
Lines structure(const std::filesystem::path& path, const std::string& format, const std::filesystem::path& filter);
// The lines of `theirs` whose kind (first letter) is in `kinds` that `ours` lacks, with how many.
Lines lacking(const Lines& theirs, const Lines& ours, std::string_view kinds);
std::string show(const Lines& lines);

}  // namespace document_page_renderer::peer
