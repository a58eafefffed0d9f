// Cuts a Markdown text into chunks of at most a number of characters (Unicode code points), without
// overlap, each trimmed of surrounding white space and never empty, in the text's order.
//
// A table is cut between its rows only (a row is cut only when it alone is longer than a chunk),
// and a chunk that starts among a table's body rows begins with the table's header row and
// delimiter row, counted in its size, when they take at most half a chunk.
//
// Cut points are chosen from the largest structure that makes the pieces fit: headings (a section
// of a higher heading first), then blocks, lines, sentences, words, grapheme clusters and single
// characters, the smaller units used only inside a piece that would otherwise be too long.
// Neighbouring pieces are merged as long as the merged chunk fits. The text is read with every
// extension of the GitHub-flavoured Markdown parser turned on (tables, strikethrough, autolinks,
// task lists, footnotes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qel::vector_db {

// A size of 0 is taken as 1.
std::vector<std::string> split_markdown(std::string_view text, size_t max_chars);

}  // namespace qel::vector_db
