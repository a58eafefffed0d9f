/*
 * Splits a Markdown text by recursion over ever finer cut positions. Constructing a Splitter
 * counts code points, parses the Markdown once into cut levels and table spans, and opens the text
 * for ICU's break iterators. `run` then calls `split` on the whole text at level 0; it merges
 * neighbouring pieces while they fit and goes to a finer level for a piece that does not.
 * Positions are byte offsets into the text, while sizes are code points, with `chars_before_`
 * linking the two. `run` moves the result out, so a Splitter serves one run.
 */
#include "src/vector_db/text_splitter.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "common/unicode.h"

namespace qel::vector_db {
namespace {

// Depths 1 to 6 fill levels 0 to 5; top-level blocks, all blocks and line starts follow as levels
// 6, 7 and 8.
constexpr int kHeadingLevels = 6;

// Offsets (bytes) where a cut may go, per level, each a superset of the one before:
// H1 .. H6 sections, top-level blocks, every block, line starts.
// A pipe table: a chunk that starts among its body rows repeats its header row (and the
// delimiter row under it), so that the cells keep their column names.
struct TableSpan {
  size_t body_begin = 0;  // the first body row's line
  size_t end = 0;         // after the table's last line
  std::string header;     // the header and delimiter rows, without the last line feed
  // Code points in `header`, kept because each size check of a piece inside the table needs it.
  size_t header_chars = 0;
};

// Each level is sorted and without duplicates, and the tables are in text order; the binary
// searches in Splitter rely on both.
struct MarkdownCuts {
  std::vector<std::vector<size_t>> levels;
  std::vector<TableSpan> tables;
};

// In UTF-8 the bytes 0x80 to 0xBF continue a character, so the other bytes mark where one starts.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Clamps to the text and steps back to the start of a character, so that a cut never splits one.
size_t snap_to_char(std::string_view text, size_t at) {
  at = std::min(at, text.size());
  while (at > 0 && at < text.size() && is_continuation(static_cast<unsigned char>(text[at]))) --at;
  return at;
}

MarkdownCuts markdown_cuts(std::string_view text) {
  static std::once_flag registered;
  // The extensions must be registered before they are looked up by name, and call_once keeps
  // concurrent first calls from registering them twice.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  std::vector<size_t> line_starts{0};
  for (size_t i = 0; i < text.size(); ++i) {
    // A carriage return counts only when no line feed follows, so "\r\n" ends one line, not two:
    // "a\r\nb" has line starts 0 and 3.
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')))
      line_starts.push_back(i + 1);
  }
  auto offset_of = [&](int line, int column) -> size_t {
    if (line < 1) return 0;
    const size_t l = std::min(static_cast<size_t>(line - 1), line_starts.size() - 1);
    return snap_to_char(text, line_starts[l] + static_cast<size_t>(std::max(column, 1) - 1));
  };

  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_FOOTNOTES);
  for (const char* name : {"table", "strikethrough", "autolink", "tagfilter", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser, ext);
  }
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* document = cmark_parser_finish(parser);

  auto line_end = [&](int line) -> size_t {  // the offset of the line feed ending `line`
    if (line < 1 || static_cast<size_t>(line) >= line_starts.size()) return text.size();
    // As lines count from 1, this index holds the start of the line after `line`; the loop then
    // walks back over its line ending.
    size_t at = line_starts[static_cast<size_t>(line)];
    while (at > line_starts[static_cast<size_t>(line) - 1] && (text[at - 1] == '\n' || text[at - 1] == '\r')) --at;
    return at;
  };
  MarkdownCuts cuts;
  std::vector<std::pair<int, size_t>> headings;  // depth, start
  std::vector<size_t> top_blocks, all_blocks;
  cmark_iter* iter = cmark_iter_new(document);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    // A block is also visited on exit; taking only the entry records it once.
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    const auto type = cmark_node_get_type(node);
    if (node == document || (type & CMARK_NODE_TYPE_MASK) != CMARK_NODE_TYPE_BLOCK) continue;
    const std::string_view type_name = cmark_node_get_type_string(node);
    // A table row is cut only when it alone is longer than a chunk, never at its cells.
    if (type_name == "table_cell") continue;
    const int start_line = cmark_node_get_start_line(node);
    const size_t at = offset_of(start_line, cmark_node_get_start_column(node));
    if (type_name == "table" && start_line >= 1) {
      const int end_line = cmark_node_get_end_line(node);
      TableSpan table;
      table.header = std::string(text.substr(at, line_end(start_line + 1) - std::min(at, line_end(start_line + 1))));
      table.body_begin = offset_of(start_line + 2, 1);
      table.end = line_end(end_line);
      table.header_chars = unicode::char_count(table.header);
      // A table without body rows is left out, as no chunk can start among its rows. The line test
      // is needed because `offset_of` clamps a missing third line to the last one.
      if (end_line >= start_line + 2 && table.body_begin < table.end) cuts.tables.push_back(std::move(table));
    }
    if (type == CMARK_NODE_HEADING) headings.emplace_back(cmark_node_get_heading_level(node), at);
    if (cmark_node_parent(node) == document) top_blocks.push_back(at);
    all_blocks.push_back(at);
  }
  cmark_iter_free(iter);
  cmark_node_free(document);
  cmark_parser_free(parser);

  std::vector<size_t> acc;
  // `acc` is never reset, which makes each level contain the ones before it. Duplicates are
  // removed because one offset can come from several sources: a top-level heading is also a block
  // and a line start.
  auto add_level = [&](const std::vector<size_t>& more) {
    acc.insert(acc.end(), more.begin(), more.end());
    std::sort(acc.begin(), acc.end());
    acc.erase(std::unique(acc.begin(), acc.end()), acc.end());
    cuts.levels.push_back(acc);
  };
  for (int depth = 1; depth <= kHeadingLevels; ++depth) {
    std::vector<size_t> these;
    for (const auto& [d, at] : headings)
      if (d == depth) these.push_back(at);
    add_level(these);
  }
  add_level(top_blocks);
  add_level(all_blocks);
  add_level(line_starts);
  return cuts;
}

class Splitter {
 public:
  // A limit of 0 would let no piece fit, not even a single character.
  Splitter(std::string_view text, size_t max_chars) : text_(text), max_(std::max<size_t>(max_chars, 1)) {
    chars_before_.resize(text.size() + 1);
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      // Holds the number of code points that start before byte `i`, so the size of any range is
      // one subtraction. For "aéb" the entries are 0, 1, 2, 2, 3, and "é" in bytes 1 to 3 measures
      // 2 - 1 = 1.
      chars_before_[i] = count;
      if (!is_continuation(static_cast<unsigned char>(text[i]))) ++count;
    }
    chars_before_[text.size()] = count;
    cuts_ = markdown_cuts(text);
    UErrorCode status = U_ZERO_ERROR;
    utext_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    // Not fatal: `cuts_inside` then goes straight to single code points after the Markdown levels.
    if (U_FAILURE(status)) utext_ = nullptr;
  }
  ~Splitter() {
    if (utext_) utext_close(utext_);
  }

  std::vector<std::string> run() {
    split(0, text_.size(), 0);
    return std::move(out_);
  }

 private:
  // Level numbers after the Markdown ones.
  size_t sentence_level() const { return cuts_.levels.size(); }
  // With 9 Markdown levels, sentences are level 9 and code points level 12.
  size_t last_level() const { return cuts_.levels.size() + 3; }  // sentence, word, grapheme, code point

  std::pair<size_t, size_t> trimmed(size_t begin, size_t end) const {
    std::string_view piece = text_.substr(begin, end - begin);
    std::string_view t = unicode::trim(piece);
    // A piece of white space only becomes an empty range, which has size 0 and is not emitted.
    if (t.empty()) return {begin, begin};
    const size_t b = begin + static_cast<size_t>(t.data() - piece.data());
    return {b, b + t.size()};
  }
  size_t trimmed_chars(size_t begin, size_t end) const {
    auto [b, e] = trimmed(begin, end);
    return chars_before_[e] - chars_before_[b];
  }
  // The header a chunk starting at `at` repeats: that of the table among whose body rows it
  // starts, when the header takes at most half a chunk.
  const TableSpan* header_at(size_t at) const {
    // Tables come in text order and do not overlap.
    auto it = std::upper_bound(cuts_.tables.begin(), cuts_.tables.end(), at,
                               [](size_t a, const TableSpan& t) { return a < t.body_begin; });
    if (it == cuts_.tables.begin()) return nullptr;
    // The search found the first table whose body starts after `at`, so the one before it is the
    // only table that can contain `at`.
    --it;
    // The extra 1 is the line feed after the header. With a limit of 100, a header of 49
    // characters is repeated (2 * 50 = 100) and one of 50 is not.
    return at < it->end && 2 * (it->header_chars + 1) <= max_ ? &*it : nullptr;
  }
  // The size of the chunk a piece makes, with the header it repeats.
  size_t piece_chars(size_t begin, size_t end) const {
    auto [b, e] = trimmed(begin, end);
    if (e == b) return 0;
    // Looked up at the trimmed start, as `emit` does. The two must agree, or a chunk could come
    // out longer than the size measured here.
    const TableSpan* table = header_at(b);
    return chars_before_[e] - chars_before_[b] + (table ? table->header_chars + 1 : 0);
  }

  // Gives the cuts strictly between `begin` and `end`, in ascending order. Leaving out both ends
  // means that no piece is empty and that each cut really shortens the piece.
  std::vector<size_t> cuts_inside(size_t begin, size_t end, size_t level) const {
    std::vector<size_t> out;
    if (level < cuts_.levels.size()) {
      const auto& all = cuts_.levels[level];
      for (auto it = std::upper_bound(all.begin(), all.end(), begin); it != all.end() && *it < end; ++it)
        out.push_back(*it);
      return out;
    }
    const size_t unit = level - cuts_.levels.size();
    if (unit == 3 || !utext_) {  // single code points
      for (size_t i = begin + 1; i < end; ++i)
        if (!is_continuation(static_cast<unsigned char>(text_[i]))) out.push_back(i);
      return out;
    }
    const UBreakIteratorType kind = unit == 0 ? UBRK_SENTENCE : unit == 1 ? UBRK_WORD : UBRK_CHARACTER;
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* it = ubrk_open(kind, "", nullptr, 0, &status);
    // No cuts are returned on failure, and `split` moves on to the next finer level.
    if (U_FAILURE(status)) return out;
    ubrk_setUText(it, utext_, &status);
    if (U_SUCCESS(status)) {
      // The iterator reads the UTF-8 through `utext_`, so its boundaries are byte offsets and need
      // no conversion.
      for (int32_t at = ubrk_following(it, static_cast<int32_t>(begin)); at != UBRK_DONE && static_cast<size_t>(at) < end;
           at = ubrk_next(it))
        out.push_back(static_cast<size_t>(at));
    }
    ubrk_close(it);
    return out;
  }

  void emit(size_t begin, size_t end) {
    auto [b, e] = trimmed(begin, end);
    if (e <= b) return;
    if (const TableSpan* table = header_at(b))
      out_.push_back(table->header + "\n" + std::string(text_.substr(b, e - b)));
    else
      out_.emplace_back(text_.substr(b, e - b));
  }

  void split(size_t begin, size_t end, size_t level) {
    if (piece_chars(begin, end) <= max_) {
      emit(begin, end);
      return;
    }
    std::vector<size_t> cuts;
    // Skips levels without a cut inside this piece, such as heading levels in a text without
    // headings.
    for (; level <= last_level(); ++level) {
      cuts = cuts_inside(begin, end, level);
      if (!cuts.empty()) break;
    }
    if (cuts.empty()) {  // one code point: cannot be cut further
      emit(begin, end);
      return;
    }
    // With `end` as the last cut, the loop handles the final piece like the others.
    cuts.push_back(end);
    size_t cur_begin = begin, cur_end = cuts.front();
    // A piece still too long here is a single gap between neighbouring cuts, since merging happens
    // only when the result fits. It goes one level finer, and as the level grows with each call,
    // the recursion ends.
    auto flush = [&] {
      if (piece_chars(cur_begin, cur_end) <= max_)
        emit(cur_begin, cur_end);
      else
        split(cur_begin, cur_end, level + 1);
    };
    // Greedy merging: with a limit of 10 and pieces of 4, 4 and 5 characters, the first two join
    // to 8, adding the third would make 13, so 8 is flushed and 5 starts the next chunk.
    for (size_t i = 1; i < cuts.size(); ++i) {
      if (piece_chars(cur_begin, cuts[i]) <= max_) {
        cur_end = cuts[i];
      } else {
        flush();
        // The next chunk starts exactly where the last one ended, so no text is lost or repeated.
        cur_begin = cur_end;
        cur_end = cuts[i];
      }
    }
    flush();
  }

  std::string_view text_;
  size_t max_;
  std::vector<size_t> chars_before_;
  MarkdownCuts cuts_;
  UText* utext_ = nullptr;
  std::vector<std::string> out_;
};

}  // namespace

// The Splitter only views `text`, which must stay valid during the call; the returned chunks are
// copies of their own.
std::vector<std::string> split_markdown(std::string_view text, size_t max_chars) {
  return Splitter(text, max_chars).run();
}

}  // namespace qel::vector_db
