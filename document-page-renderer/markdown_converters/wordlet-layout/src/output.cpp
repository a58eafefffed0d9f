/*
 * Parses hexadecimal color text into channel values from 0 to 1 and copies the fonts of a font
 * manager into the list an output carries, in which they are then looked up by id.
 */
#include "document-page-renderer/markdown_converters/wordlet-layout/src/output.h"

#include <algorithm>

namespace wordlet_layout::output {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One byte from two characters: two hex digits, or '+' and one digit; anything else is 0.
int hex_pair(char hi, char lo) {
  // A second character that is not a digit yields -1, which is raised to 0: "+7" gives 7 and "+g"
  // gives 0.
  if (hi == '+') return std::max(0, hex_digit(lo));
  const int a = hex_digit(hi), b = hex_digit(lo);
  return (a < 0 || b < 0) ? 0 : a * 16 + b;
}

}  // namespace

Color Color::from_hex(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() < 6) return Color{0, 0, 0, 1};
  // "FF8000" gives 255/255 = 1, 128/255 = about 0.502 and 0.
  return Color{hex_pair(text[0], text[1]) / 255.0, hex_pair(text[2], text[3]) / 255.0,
               hex_pair(text[4], text[5]) / 255.0, 1.0};
}

std::vector<OutputFont> output_fonts(const font::FontManager& manager) {
  std::vector<OutputFont> out;
  out.reserve(manager.fonts().size());
  for (const font::LoadedFont& f : manager.fonts()) {
    out.push_back(OutputFont{f.name, f.data, f.id, f.face_index, f.bold, f.italic});
  }
  return out;
}

const OutputFont* find_font(const std::vector<OutputFont>& fonts, uint32_t font_id) {
  for (const OutputFont& f : fonts) {
    if (f.font_id == font_id) return &f;
  }
  return nullptr;
}

}  // namespace wordlet_layout::output
