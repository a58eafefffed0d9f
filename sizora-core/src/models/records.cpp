/*
 * Peeks at the next value's kind first, so a number or null fails before `read_unit_variant`
 * matches names.
 */
#include "sizora-core/src/models/records.h"

namespace qel::codec {

Status read_catalogue_value_set(Reader& r, size_t& index, const std::string_view* names, size_t count) {
  QEL_TRY(Kind k, r.peek());
  if (k != Kind::String && k != Kind::Object) return Err(r.error("expected value"));
  QEL_TRY(index, read_unit_variant(r, names, count));
  return Ok();
}

}  // namespace qel::codec
