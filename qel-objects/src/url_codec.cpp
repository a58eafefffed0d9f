/*
 * Reads a URL by checking the JSON kind, taking the string and parsing it; out is assigned only
 * after all three succeed.
 */
#include "qel-objects/src/url_codec.h"

namespace qel::codec {

Status Codec<qel::url::Url>::read(Reader& r, qel::url::Url& out) {
  QEL_TRY_VOID(expect_kind(r, Kind::String, expected()));
  QEL_TRY(Scalar s, r.scalar());
  auto parsed = qel::url::Url::parse(s.s);
  if (!parsed.ok()) {
    std::string message = parsed.error().message + ": ";
    json::append_quoted(message, s.s);
    return Err(r.error(std::move(message)));
  }
  out = std::move(parsed).value();
  return Ok();
}

}  // namespace qel::codec
