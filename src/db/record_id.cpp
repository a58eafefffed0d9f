/*
 * Reads and writes a record's text key as the one-member object {"String": key}, so what write
 * produces is what read accepts.
 */
#include "src/db/record_id.h"

namespace qel::db {

Status TextKeyCodec::read(json::Reader& r, std::string& out) {
  QEL_TRY_VOID(codec::expect_kind(r, json::Kind::Object, expected()));
  QEL_TRY(json::Value key, r.take_value());
  // Checked before begin() is used, since an empty object has no first member; {"String": "a",
  // "x": 1} is refused here too.
  if (key.size() != 1) return Err(r.error(codec::invalid_value_text("map", "map with a single key")));
  static constexpr std::string_view kKinds[] = {"String"};
  auto idx = codec::detail::variant_named(key.begin().key(), kKinds, 1);
  if (!idx.ok()) return Err(r.error(std::move(idx).error().message));
  const json::Value& text = key.begin().value();
  if (!text.is_string()) return Err(r.error(codec::invalid_type_text(json::describe(text), "a string")));
  out = text.get<std::string>();
  return Ok();
}

void TextKeyCodec::write(json::TextWriter& w, const std::string& key) {
  w.begin_object();
  w.key("String");
  w.string(key);
  w.end_object();
}

json::Value TextKeyCodec::to_value(const std::string& key) { return json::Value{{"String", key}}; }

}  // namespace qel::db
