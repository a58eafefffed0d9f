// The reading direction of a piece of text, by ICU's character directions.
#pragma once

#include <string_view>

namespace qel::unicode {

// The direction a piece of text reads in: that of its first character with a direction of its
// own (left to right: Latin and the like; right to left: Hebrew, Arabic, Syriac, Thaana and the
// like), else a number's when it holds digits, else neither. Bytes that are not UTF-8 are passed over.
enum class TextDirection { Neutral, LeftToRight, RightToLeft, Number };
TextDirection text_direction(std::string_view text);

}  // namespace qel::unicode
