// Codec of a parsed URL: read from a JSON string that parses as an absolute URL, written as the
// URL's normalised text.
#pragma once

#include <string>

#include "common/codec.h"
#include "common/url.h"

namespace qel::codec {

template <>
struct Codec<qel::url::Url> {
  using value_type = qel::url::Url;
  static std::string expected() { return "a string representing an URL"; }
  // A string that does not parse fails with the parser's reason, ": " and the string quoted.
  static Status read(Reader& r, qel::url::Url& out);
  static void write(TextWriter& w, const qel::url::Url& v) { w.string(v.as_str()); }
  static Value to_value(const qel::url::Url& v) { return Value(v.as_str()); }
};

}  // namespace qel::codec
