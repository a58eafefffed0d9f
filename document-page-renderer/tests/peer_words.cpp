/*
 * Reduces documents to counted entries so that two readings can be compared whatever their order
 * or layout. One path splits plain text into words; the other runs pandoc with a Lua filter that
 * prints one line per heading, list item, table row, cell piece and link, and counts equal lines.
 * Both then subtract count by count, and the result is printed as text that is empty when nothing
 * is lacking, which lets a test compare it with "" and show the difference on failure.
 */
#include "document-page-renderer/tests/peer_words.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <sstream>

#include "document-page-renderer/markdown_converters/pagelet-md/tests/pdf_fixtures.h"

namespace document_page_renderer::peer {

// A word is an unbroken run of letters and digits with at least one character that is not a digit:
// "Call 42, B12 or B12" gives Call 1, or 1 and B12 2. Case is kept. NFKC comes first so that a
// ligature such as "ﬁ" matches plain "fi". Bytes that are not UTF-8 become U+FFFD, which is no
// letter and so splits the word around it.
Words words(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  std::string normal;
  nfkc->normalize(icu::UnicodeString::fromUTF8(text), status).toUTF8String(normal);
  Words out;
  std::string word;
  bool letters = false;
  const auto flush = [&] {
    if (!word.empty() && letters) ++out[word];
    word.clear();
    letters = false;
  };
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(normal.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(normal.data(), i, n, c);
    if (c >= 0 && u_isalnum(c)) {
      word.append(normal, static_cast<size_t>(start), static_cast<size_t>(i - start));
      letters = letters || !u_isdigit(c);
    } else {
      flush();
    }
  }
  // Text that ends in a word has no separator after it to count that word.
  flush();
  return out;
}

// Compares counts, not mere presence: three of a word in `peer` and one in `ours` leaves two.
// Words found only in `ours` are ignored, so swap the arguments to look for additions.
Words missing(const Words& peer, const Words& ours) {
  Words out;
  for (const auto& [w, count] : peer) {
    const auto found = ours.find(w);
    const int have = found == ours.end() ? 0 : found->second;
    if (have < count) out[w] = count - have;
  }
  return out;
}

// Each word is followed by a space, the last one too, and by its count when above one: lamp once
// and rope twice give "lamp " and "ropex2 ". Expected strings in tests must include that final
// space.
std::string describe(const Words& words) {
  std::string out;
  for (const auto& [w, n] : words) out += w + (n > 1 ? "x" + std::to_string(n) : "") + " ";
  return out;
}

// Each word earns at most its count in `peer`, so repeats cannot make up for losses: rope 2 and
// lamp 1 against rope 1 and lamp 4 keep 2 of 3. An empty `peer` has nothing to lose and gives 1.
double recall(const Words& peer, const Words& ours) {
  double total = 0, kept = 0;
  for (const auto& [w, count] : peer) {
    const auto found = ours.find(w);
    total += count;
    kept += std::min(count, found == ours.end() ? 0 : found->second);
  }
  return total == 0 ? 1.0 : kept / total;
}

// The first letter of a printed line is its kind: H heading with level, L list item with depth, R
// row, C cell piece, K link. A cell spanning columns or rows leaves empty texts where it reaches,
// so columns stay aligned: below a first cell spanning two rows, a lone "b" prints "R |b".
// Trailing empty columns are dropped. A table holding another table prints no R lines, only C
// pieces, split at line breaks, raw HTML and "|", so a nested table matches its flattened form.
// Lists inside cells give pieces too, not L lines.
const char* const kStructureFilter = R"LUA(
local out = {}
local function norm(s)
  return (s:gsub('\194\160', ' '):gsub('%s+', ' '):gsub('^ ', ''):gsub(' $', ''))
end
local function add(s) out[#out + 1] = s end
local SPLIT = {}
-- A cell's content as a stream of texts and splits: paragraphs follow one another with a space,
-- tables, their cells, line breaks, raw HTML (such as <br/>) and "|" split.
local rows_of
local function inline_stream(inlines, stream)
  for _, il in ipairs(inlines) do
    if il.t == 'LineBreak' or il.t == 'RawInline' then stream[#stream + 1] = SPLIT
    elseif il.t == 'Str' then
      local s, a = il.text, 1
      while true do
        local i = s:find('|', a, true)
        if not i then stream[#stream + 1] = s:sub(a); break end
        stream[#stream + 1] = s:sub(a, i - 1); stream[#stream + 1] = SPLIT; a = i + 1
      end
    elseif il.t == 'Space' or il.t == 'SoftBreak' then stream[#stream + 1] = ' '
    elseif il.t == 'Note' then
    elseif il.t == 'Code' or il.t == 'Math' then stream[#stream + 1] = il.text
    elseif il.content then inline_stream(il.content, stream)
    end
  end
end
local function block_stream(blocks, stream)
  for _, b in ipairs(blocks) do
    if b.t == 'Para' or b.t == 'Plain' or b.t == 'Header' then inline_stream(b.content, stream); stream[#stream + 1] = ' '
    elseif b.t == 'LineBlock' then for _, l in ipairs(b.content) do inline_stream(l, stream); stream[#stream + 1] = SPLIT end
    elseif b.t == 'CodeBlock' then stream[#stream + 1] = b.text; stream[#stream + 1] = ' '
    elseif b.t == 'Table' then
      stream[#stream + 1] = SPLIT
      for _, row in ipairs(rows_of(b)) do
        for _, cell in ipairs(row.cells) do block_stream(cell.contents, stream); stream[#stream + 1] = SPLIT end
      end
    elseif b.t == 'BulletList' or b.t == 'OrderedList' then
      for _, item in ipairs(b.content) do block_stream(item, stream) end
    elseif b.content and type(b.content) == 'table' then block_stream(b.content, stream)
    end
  end
end
local function pieces_of(blocks)
  local stream, pieces, cur = {}, {}, {}
  block_stream(blocks, stream)
  local function flush() local t = norm(table.concat(cur)); if t ~= '' then pieces[#pieces + 1] = t end; cur = {} end
  for _, x in ipairs(stream) do if x == SPLIT then flush() else cur[#cur + 1] = x end end
  flush()
  return pieces
end
rows_of = function(tbl)
  local rows = {}
  local function addr(list) for _, r in ipairs(list or {}) do rows[#rows + 1] = r end end
  addr(tbl.head and tbl.head.rows)
  for _, body in ipairs(tbl.bodies or {}) do addr(body.head); addr(body.body) end
  addr(tbl.foot and tbl.foot.rows)
  return rows
end
local function has_table(blocks)
  local found = false
  pandoc.walk_block(pandoc.Div(blocks), {Table = function() found = true end})
  return found
end
local walk
local function walk_block(b, depth)
  if b.t == 'Header' then add('H' .. b.level .. ' ' .. norm(pandoc.utils.stringify(b.content)))
  elseif b.t == 'BulletList' or b.t == 'OrderedList' then
    for _, item in ipairs(b.content) do
      local first = nil
      for _, x in ipairs(item) do
        if not first and x.t ~= 'BulletList' and x.t ~= 'OrderedList' then first = x end
      end
      -- An item with nothing in it (a template's empty bullet) is no item a reader reads.
      local text = first and norm(pandoc.utils.stringify(first)) or ''
      if text ~= '' or #item > 1 then add('L' .. depth .. ' ' .. text) end
      walk(item, depth + 1)
    end
  elseif b.t == 'Table' then
    local rows = rows_of(b)
    local nested = false
    for _, row in ipairs(rows) do for _, cell in ipairs(row.cells) do nested = nested or has_table(cell.contents) end end
    local covered = {}  -- column -> rows a cell above still spans
    for _, row in ipairs(rows) do
      local texts = {}
      local function skip_covered()
        while (covered[#texts + 1] or 0) > 0 do
          covered[#texts + 1] = covered[#texts + 1] - 1
          texts[#texts + 1] = ''
        end
      end
      for _, cell in ipairs(row.cells) do
        skip_covered()
        local pieces = pieces_of(cell.contents)
        for _, p in ipairs(pieces) do add('C ' .. p) end
        local first = #texts + 1
        texts[#texts + 1] = table.concat(pieces, ' ')
        for _ = 2, (cell.col_span or 1) do texts[#texts + 1] = '' end
        if (cell.row_span or 1) > 1 then
          for c = first, #texts do covered[c] = cell.row_span - 1 end
        end
      end
      skip_covered()
      while #texts > 0 and texts[#texts] == '' do texts[#texts] = nil end
      if not nested then add('R ' .. table.concat(texts, '|')) end
    end
  elseif b.t == 'Div' or b.t == 'BlockQuote' then walk(b.content, depth)
  end
end
walk = function(blocks, depth) for _, b in ipairs(blocks) do walk_block(b, depth) end end
function Pandoc(doc)
  walk(doc.blocks, 1)
  pandoc.walk_block(pandoc.Div(doc.blocks), {Link = function(l)
    -- A reader names the places inside a document in its own way: such links are counted alone.
    add(l.target:sub(1, 1) == '#' and 'K #' or 'K ' .. l.target)
  end})
  return pandoc.Pandoc({pandoc.CodeBlock(table.concat(out, '\n'))})
end
)LUA";

// The format is part of the output name, so readings of one file in two formats do not overwrite
// each other. A failed pandoc run returns the same empty result as a document without structure.
Lines structure(const std::filesystem::path& path, const std::string& format, const std::filesystem::path& filter) {
  const std::filesystem::path out = path.string() + "." + format + ".structure";
  Lines lines;
  if (pagelet_test::run("pandoc -f " + format + " -t plain --wrap=none -L '" + filter.string() + "' '" + path.string() +
                        "' -o '" + out.string() + "' 2>/dev/null") != 0)
    return lines;
  std::istringstream in(pagelet_test::read_file(out));
  for (std::string line; std::getline(in, line);) {
    // The filter returns a code block, which pandoc's plain writer indents; the indent must go for
    // the kind letter to come first.
    const size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos) ++lines[line.substr(start)];
  }
  return lines;
}

// `kinds` is a set of first letters: "HL" compares headings and list items only. Reading line[0]
// relies on structure() storing no empty line. Three "K #" in `theirs` against two in `ours`
// leaves one.
Lines lacking(const Lines& theirs, const Lines& ours, std::string_view kinds) {
  Lines out;
  for (const auto& [line, n] : theirs) {
    if (kinds.find(line[0]) == std::string_view::npos) continue;
    const auto found = ours.find(line);
    const int have = found == ours.end() ? 0 : found->second;
    if (have < n) out[line] = n - have;
  }
  return out;
}

std::string show(const Lines& lines) {
  std::string out;
  for (const auto& [line, n] : lines) out += "  " + line + (n > 1 ? " (x" + std::to_string(n) + ")" : "") + "\n";
  return out;
}

}  // namespace document_page_renderer::peer
