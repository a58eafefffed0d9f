#include "document-page-renderer/markdown_converters/pagelet-md/pdf_markdown.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "common/text_direction.h"
#include "common/unicode.h"
#include "document-page-renderer/markdown_converters/pagelet-md/markdown_text.h"

namespace pagelet_md {
namespace {

using qel::unicode::trim;

// The White_Space characters of ASCII.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_space_at(std::string_view text, size_t i, size_t& next) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) {
    next = i + 1;
    return is_ascii_space(byte);
  }
  int32_t offset = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(text.data(), offset, static_cast<int32_t>(text.size()), c);
  next = static_cast<size_t>(offset);
  return c >= 0 && qel::unicode::is_white_space(static_cast<char32_t>(c));
}

std::optional<TextLine> line_from(std::span<const TextAtom*> group);

// An atom's text without white space at its ends; most atoms are one ASCII character, which
// needs no look at Unicode.
std::string_view trimmed(const std::string& text) {
  if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80) {
    return is_ascii_space(static_cast<unsigned char>(text[0])) ? std::string_view() : std::string_view(text);
  }
  return trim(text);
}

// One page's lines, from its sorted atoms.
std::vector<TextLine> page_lines(const std::vector<TextAtom>& atoms) {
  // The groups one after another in one list: group k is members[starts[k], starts[k + 1]).
  std::vector<const TextAtom*> members;
  std::vector<size_t> starts;
  members.reserve(atoms.size());
  float last_sum = -0.0f;  // tops of the last group's members, summed in member order
  for (const TextAtom& atom : atoms) {
    if (trimmed(atom.text).empty()) continue;
    const float tolerance = std::isnan(atom.height) ? 4.0f : std::max(0.6f * atom.height, 4.0f);
    if (!starts.empty()) {
      const float mean = last_sum / static_cast<float>(members.size() - starts.back());
      if (std::fabs(mean - atom.top) <= tolerance) {
        members.push_back(&atom);
        last_sum += atom.top;
        continue;
      }
    }
    starts.push_back(members.size());
    members.push_back(&atom);
    last_sum = -0.0f + atom.top;
  }
  std::vector<TextLine> lines;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : members.size();
    if (auto line = line_from(std::span(members).subspan(starts[k], end - starts[k]))) lines.push_back(std::move(*line));
  }
  return lines;
}

// The direction a piece of a line reads in.
using Direction = qel::unicode::TextDirection;
Direction direction_of(std::string_view text) { return qel::unicode::text_direction(text); }

// A line's pieces (atoms' texts and the spaces between them), in the order they stand from left to
// right, put in the order they are read. Right-to-left text is drawn from right to left: a run of
// it (with the numbers and neutral pieces between its letters) is reversed, except that numbers
// inside it keep their own left-to-right order. A line of mostly right-to-left letters is read
// from its right end, with its left-to-right runs (words and numbers) kept as drawn.
void reorder_for_reading(std::vector<std::string_view>& pieces) {
  std::vector<Direction> dirs;
  dirs.reserve(pieces.size());
  size_t rtl = 0, ltr = 0;
  for (const auto piece : pieces) {
    dirs.push_back(direction_of(piece));
    rtl += dirs.back() == Direction::RightToLeft;
    ltr += dirs.back() == Direction::LeftToRight;
  }
  if (rtl == 0) return;
  const auto reverse = [&](size_t from, size_t to) {
    std::reverse(pieces.begin() + static_cast<std::ptrdiff_t>(from), pieces.begin() + static_cast<std::ptrdiff_t>(to));
    std::reverse(dirs.begin() + static_cast<std::ptrdiff_t>(from), dirs.begin() + static_cast<std::ptrdiff_t>(to));
  };
  // Reverses every maximal run of pieces that `member` takes in, from one piece it takes as
  // strong up to the last such piece before one of the other kind; neutral pieces at a run's ends
  // stay outside it.
  const auto reverse_runs = [&](size_t from, size_t to, auto strong, auto breaks) {
    size_t i = from;
    while (i < to) {
      if (!strong(dirs[i])) {
        ++i;
        continue;
      }
      size_t last = i;
      size_t j = i + 1;
      for (; j < to && !breaks(dirs[j]); ++j) {
        if (strong(dirs[j])) last = j;
      }
      reverse(i, last + 1);
      i = last + 1;
    }
  };
  const auto is_rtl = [](Direction d) { return d == Direction::RightToLeft; };
  const auto is_ltr = [](Direction d) { return d == Direction::LeftToRight; };
  const auto is_number = [](Direction d) { return d == Direction::Number; };
  const auto is_ltr_or_number = [](Direction d) { return d == Direction::LeftToRight || d == Direction::Number; };
  if (rtl > ltr) {
    reverse(0, pieces.size());
    reverse_runs(0, pieces.size(), is_ltr_or_number, is_rtl);
    return;
  }
  // Mostly left to right: each right-to-left run is reversed, its numbers turned back.
  size_t i = 0;
  while (i < pieces.size()) {
    if (!is_rtl(dirs[i])) {
      ++i;
      continue;
    }
    size_t last = i;
    for (size_t j = i + 1; j < pieces.size() && !is_ltr(dirs[j]); ++j) {
      if (is_rtl(dirs[j])) last = j;
    }
    reverse(i, last + 1);
    reverse_runs(i, last + 1, is_number, [](Direction d) { return d == Direction::RightToLeft; });
    i = last + 1;
  }
}

std::optional<TextLine> line_from(std::span<const TextAtom*> group) {
  if (group.empty()) return std::nullopt;
  // By left, stable. A line's atoms mostly come in that order already: then nothing is sorted (and
  // no buffer is made for it). A NaN left is no order at all, so a line with one is always sorted.
  bool in_order = true;
  for (size_t i = 0; i < group.size() && in_order; ++i)
    in_order = !std::isnan(group[i]->left) && (i == 0 || !(group[i]->left < group[i - 1]->left));
  if (!in_order)
    std::stable_sort(group.begin(), group.end(), [](const TextAtom* a, const TextAtom* b) { return a->left < b->left; });
  std::string joined;
  float previous_right = 0;
  float height = 0;
  bool have_height = false;
  // While every piece is one ASCII character other than white space, the joined text has single
  // spaces between pieces only and is its own normal form.
  bool plain = true;
  for (size_t i = 0; i < group.size(); ++i) {
    const TextAtom& atom = *group[i];
    if (i > 0) {
      const float gap = atom.left - previous_right;
      if (gap > std::max(0.2f * atom.font_size, 1.5f)) joined += ' ';
    }
    const std::string_view piece = trimmed(atom.text);
    plain = plain && piece.size() == 1 && static_cast<unsigned char>(piece[0]) < 0x80;
    joined.append(piece);
    previous_right = atom.left + atom.width;
    if (!std::isnan(atom.height) && (!have_height || atom.height > height)) {
      height = atom.height;
      have_height = true;
    }
  }
  if (!plain) {
    std::vector<std::string_view> pieces;
    float right = 0;
    bool any_right_to_left = false;
    for (size_t i = 0; i < group.size(); ++i) {
      const TextAtom& atom = *group[i];
      if (i > 0 && atom.left - right > std::max(0.2f * atom.font_size, 1.5f)) pieces.emplace_back(" ");
      pieces.push_back(trimmed(atom.text));
      any_right_to_left = any_right_to_left || direction_of(pieces.back()) == Direction::RightToLeft;
      right = atom.left + atom.width;
    }
    if (any_right_to_left) {
      reorder_for_reading(pieces);
      joined.clear();
      for (const auto piece : pieces) joined.append(piece);
    }
  }
  TextLine line;
  line.text = plain ? std::move(joined) : normalize_text(joined);
  if (line.text.empty()) return std::nullopt;
  line.top = group.front()->top;
  line.left = group.front()->left;
  line.height = height;
  return line;
}

void store_paragraph(std::string& buffer, std::vector<std::string>& blocks) {
  if (buffer.empty()) return;
  const std::string_view trimmed = trim(buffer);
  if (!trimmed.empty()) blocks.emplace_back(trimmed);
  buffer.clear();
}

void write_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(ch)));
        else
          out += ch;
    }
  }
  out += '"';
}

}  // namespace

std::string normalize_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t next = i;
    if (is_space_at(text, i, next)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, next - i));
    }
    i = next;
  }
  return out;
}

std::optional<TextLine> build_line(std::vector<TextAtom> group) {
  std::vector<const TextAtom*> pointers;
  pointers.reserve(group.size());
  for (const TextAtom& atom : group) pointers.push_back(&atom);
  return line_from(pointers);
}

void assemble_page(const PdfPageText& page, size_t number, AssembledPdf& out) {
  if (page.atoms.empty()) {
    out.warnings.push_back({"page_without_text", fmt::format("page {} produced no text atoms", number), 1});
  }
  std::string buffer;
  const TextLine* previous = nullptr;
  const std::vector<TextLine> lines = page_lines(page.atoms);
  for (const TextLine& line : lines) {
    if (previous) {
      const float gap = line.top - (previous->top + previous->height);
      const bool continues =
          gap <= std::max(1.2f * previous->height, 10.0f) && std::fabs(line.left - previous->left) <= 18.0f;
      if (continues) {
        if (!buffer.empty()) buffer += ' ';
      } else {
        store_paragraph(buffer, out.blocks);
      }
    }
    buffer += line.text;
    previous = &line;
  }
  store_paragraph(buffer, out.blocks);
}

AssembledPdf assemble_pages(const PdfDocument& document) {
  AssembledPdf out;
  for (size_t p = 0; p < document.pages.size(); ++p) assemble_page(document.pages[p], p + 1, out);
  out.title = document.title;
  return out;
}

std::string render_markdown(const AssembledPdf& assembled, const PdfMarkdownOptions& options) {
  std::string out;
  if (options.front_matter && assembled.title) {
    out += "---\ntitle: ";
    write_json_string(out, *assembled.title);
    out += "\n---\n\n";
  }
  for (size_t i = 0; i < assembled.blocks.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += escape_line_starts(escape_inline_text(assembled.blocks[i]));
  }
  if (out.empty() && options.rule_if_empty) out += "---";
  out += '\n';
  return out;
}

PdfResult<MarkdownConversion> convert_pdf_to_markdown(std::string_view bytes, const PdfMarkdownOptions& options) {
  // Page by page, so no more than one page's atoms are held at a time; the result is that of
  // loading the whole document and assembling its pages.
  AssembledPdf assembled;
  size_t number = 0;
  auto title = visit_pdf_pages(bytes, [&](PdfPageText& page) { assemble_page(page, ++number, assembled); });
  if (!title.ok()) return qel::Err(std::move(title).error());
  assembled.title = std::move(title).value();
  MarkdownConversion result;
  result.markdown = render_markdown(assembled, options);
  result.warnings = std::move(assembled.warnings);
  return result;
}

}  // namespace pagelet_md
