// Text of an HTTP body: encoding labels as the WHATWG Encoding Standard names them, the charset of
// a media type, and decoding to UTF-8.
//
//   std::string text = charset::decode_body_text(response.body, response.header("Content-Type"));
//
// Order of choice: a byte-order mark at the start (UTF-8, UTF-16BE, UTF-16LE; dropped), else the
// encoding the Content-Type's "charset" parameter names, else UTF-8 (no Content-Type, one that does
// not parse as a media type, no charset, or a label that names no encoding). Labels follow the
// standard's table, so "latin1", "iso-8859-1" and "us-ascii" all name windows-1252. Decoding is
// ICU's; byte sequences that are invalid in the chosen encoding become U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::charset {

// The standard's name of the encoding a label names ("Latin1 " -> "windows-1252"), or none.
// Leading and trailing ASCII white space is ignored and letters compare without case.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The value of the "charset" parameter of a media type text ("text/html; charset=\"utf-8\"" ->
// "utf-8"), parsed by the WHATWG MIME Sniffing rules; none when the text is no media type or has
// no such parameter.
std::optional<std::string> media_type_charset(std::string_view content_type);

// `bytes` decoded from the encoding with the standard's name `encoding` (as encoding_for_label
// gives it) into UTF-8, without byte-order-mark handling.
std::string decode(std::string_view bytes, std::string_view encoding);

// `bytes` decoded as described at the top of this file.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace qel::charset
