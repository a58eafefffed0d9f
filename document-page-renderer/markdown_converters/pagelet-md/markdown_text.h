// Text written into Markdown so that a CommonMark reader (with GitHub's extensions: tables,
// strike-through, footnotes) reads it back as the same text: the characters that would start
// markup there are preceded by a backslash, and nothing else is changed.
#pragma once

#include <string>
#include <string_view>

namespace pagelet_md {

// Text inside a line. Escaped: every backslash before punctuation or at the text's end, backtick,
// "[" and "]"; "*", "_" and "~" unless they stand between white space (and "_" between letters or
// digits); "<" before a letter, "/", "!" or "?"; "&" that begins an entity reference. So "2 * 3",
// "snake_case" and "a < b" stay as they are, while "<topic>" and "*word*" are kept as text.
std::string escape_inline_text(std::string_view text);

// Rendered inline Markdown placed at the start of block lines (a paragraph, a list item's or a
// quotation's text, a note's definition): on every line, the spaces and tabs at its start are
// dropped (a reader drops them or takes four as code) and a marker that would open a block there is
// escaped: "-", "+" or "*" followed by white space, one to six "#" so followed, a number followed by
// "." or ")" and white space, ">", lines of "-" or "=" only and lines that could be a table's
// delimiter row (only "-", ":", "|" and white space).
std::string escape_line_starts(std::string_view rendered);

}  // namespace pagelet_md
