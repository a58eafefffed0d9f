/*
 * Scans the text forward and stops at the first strongly directional character, remembering digits
 * seen on the way in case none turns up.
 */
#include "common/text_direction.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace qel::unicode {

TextDirection text_direction(std::string_view text) {
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(text.size());
  bool number = false;
  while (i < n) {
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    // U8_NEXT has already moved `i` past the ill-formed bytes, so this cannot loop in place.
    if (c < 0) continue;
    switch (u_charDirection(c)) {
      case U_LEFT_TO_RIGHT:
        return TextDirection::LeftToRight;
      case U_RIGHT_TO_LEFT:
      case U_RIGHT_TO_LEFT_ARABIC:
        return TextDirection::RightToLeft;
      case U_EUROPEAN_NUMBER:
      case U_ARABIC_NUMBER:
        number = true;
        break;
      default:
        break;
    }
  }
  return number ? TextDirection::Number : TextDirection::Neutral;
}

}  // namespace qel::unicode
