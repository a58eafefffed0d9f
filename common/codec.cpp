/*
 * Holds the non-template half of the codec: error text builders, scalar reads, and the name lookup
 * that enumerations and tagged unions share. A typed scalar read peeks at the kind, takes the
 * scalar, then checks it before assigning the output, so a rejected value leaves the output as it
 * was. The text builders know nothing of the reader; callers pass their result through the
 * reader's error function, which is where a position can be added.
 */
#include "common/codec.h"

#include <cmath>

#include <fmt/format.h>

namespace qel::codec {

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length_text(size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string missing_field_text(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field_text(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_variant_text(std::string_view name, const std::string_view* names, size_t count) {
  std::string list;
  if (count == 0) {
    list = "there are no variants";
  } else if (count == 1) {
    list = fmt::format("`{}`", names[0]);
  } else if (count == 2) {
    list = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    list = "one of ";
    for (size_t i = 0; i < count; ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", name, list);
}

// Only a count of exactly 1 drops the plural, so zero gives "with 0 elements".
std::string with_elements(std::string_view expected, size_t count) {
  return fmt::format("{} with {} element{}", expected, count, count == 1 ? "" : "s");
}

std::string invalid_args_text(std::string_view arg_key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", arg_key, command, message);
}

// Peeking leaves the value unread, so on success the caller must still take it, and on a mismatch
// the reader can still describe it.
Status expect_kind(Reader& r, Kind k, std::string_view expected) {
  QEL_TRY(Kind found, r.peek());
  if (found != k) return Err(r.invalid_type(expected));
  return Ok();
}

Status StringCodec::read(Reader& r, std::string& out) {
  QEL_TRY_VOID(expect_kind(r, Kind::String, expected()));
  QEL_TRY(Scalar s, r.scalar());
  out = std::move(s.s);
  return Ok();
}

Status Codec<std::filesystem::path>::read(Reader& r, std::filesystem::path& out) {
  QEL_TRY_VOID(expect_kind(r, Kind::String, expected()));
  QEL_TRY(Scalar s, r.scalar());
  // A std::string can carry a NUL in its middle, so the whole text is searched before a path is
  // built from it.
  if (s.s.find('\0') != std::string::npos) return Err(r.error(kPathHoldsNul));
  out = std::filesystem::path(std::move(s.s));
  return Ok();
}

Status Codec<bool>::read(Reader& r, bool& out) {
  QEL_TRY_VOID(expect_kind(r, Kind::Bool, expected()));
  QEL_TRY(Scalar s, r.scalar());
  out = s.b;
  return Ok();
}

// A Number may arrive as unsigned, signed or floating. With max 255, 256 and -1 are invalid
// values, while 1.0 is an invalid type even though it is whole.
Status read_unsigned(Reader& r, uint64_t& out, uint64_t max, std::string_view name) {
  QEL_TRY_VOID(expect_kind(r, Kind::Number, name));
  QEL_TRY(Scalar s, r.scalar());
  switch (s.type) {
    case Scalar::Type::Unsigned:
      if (s.u > max) return Err(r.error(invalid_value_text(s.describe(), name)));
      out = s.u;
      return Ok();
    case Scalar::Type::Signed: return Err(r.error(invalid_value_text(s.describe(), name)));
    default: return Err(r.error(invalid_type_text(s.describe(), name)));
  }
}

Status read_signed(Reader& r, int64_t& out, int64_t min, int64_t max, std::string_view name) {
  QEL_TRY_VOID(expect_kind(r, Kind::Number, name));
  QEL_TRY(Scalar s, r.scalar());
  switch (s.type) {
    case Scalar::Type::Unsigned:
      // The bound is tested while the number is still unsigned, so the cast below cannot overflow.
      // For i8, 200 exceeds 127 and fails here.
      if (s.u > static_cast<uint64_t>(max)) return Err(r.error(invalid_value_text(s.describe(), name)));
      out = static_cast<int64_t>(s.u);
      return Ok();
    case Scalar::Type::Signed:
      // Only the lower bound is tested, which relies on the reader reporting non-negative integers
      // as Unsigned.
      if (s.i < min) return Err(r.error(invalid_value_text(s.describe(), name)));
      out = s.i;
      return Ok();
    default: return Err(r.error(invalid_type_text(s.describe(), name)));
  }
}

// Integers are accepted too, but above 2^53 they may round: 9007199254740993 becomes
// 9007199254740992.
Status read_double(Reader& r, double& out, std::string_view name) {
  QEL_TRY_VOID(expect_kind(r, Kind::Number, name));
  QEL_TRY(Scalar s, r.scalar());
  switch (s.type) {
    case Scalar::Type::Unsigned: out = static_cast<double>(s.u); break;
    case Scalar::Type::Signed: out = static_cast<double>(s.i); break;
    default: out = s.f; break;
  }
  return Ok();
}

// JSON has no number for NaN or infinity, so they become null. Reading that null back as a plain
// double fails the kind check.
Value Codec<double>::to_value(double v) { return std::isfinite(v) ? Value(v) : Value(); }

Status Codec<float>::read(Reader& r, float& out) {
  double d = 0;
  QEL_TRY_VOID(read_double(r, d, "f32"));
  out = static_cast<float>(d);
  return Ok();
}

Status Codec<Value>::read(Reader& r, Value& out) {
  QEL_TRY(out, r.take_value());
  return Ok();
}

namespace {
// Compares exactly, case included, and the first match wins. Callers turn the index into an
// enumerator or a variant alternative, so the order of the names carries meaning.
std::optional<size_t> find_name(std::string_view name, const std::string_view* names, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}
}  // namespace

// With the names "calling", "completed", "failed", both "completed" and {"completed": null} return
// 1.
Result<size_t> read_unit_variant(Reader& r, const std::string_view* names, size_t count) {
  QEL_TRY(Kind k, r.peek());
  if (k == Kind::String) {
    QEL_TRY(Scalar s, r.scalar());
    auto i = detail::variant_named(s.s, names, count);
    // The lookup error is bare text, so it is raised again through the reader.
    if (!i.ok()) return Err(r.error(std::move(i).error().message));
    return *i;
  }
  if (k != Kind::Object) return Err(r.invalid_type("string or map"));
  QEL_TRY(Value buf, r.take_value());
  // Must come before begin() is dereferenced, since an empty object has no first member.
  if (buf.size() != 1) return Err(r.error(invalid_value_text("map", "map with a single key")));
  auto it = buf.begin();
  auto i = detail::variant_named(it.key(), names, count);
  if (!i.ok()) return Err(r.error(std::move(i).error().message));
  // Checked after the name, so an unknown name is reported first whatever its content.
  if (!it.value().is_null()) return Err(r.error(invalid_type_text(json::describe(it.value()), "unit")));
  return *i;
}

namespace detail {

Result<size_t> variant_named(std::string_view name, const std::string_view* names, size_t count) {
  auto i = find_name(name, names, count);
  if (!i) return Err(unknown_variant_text(name, names, count));
  return *i;
}

// A tag that is not a string, such as 3, is a type error rather than an unknown variant.
Result<size_t> variant_index(const Value& tag, const std::string_view* names, size_t count) {
  if (tag.is_string()) return variant_named(tag.get_ref<const std::string&>(), names, count);
  return Err(invalid_type_text(json::describe(tag), "variant identifier"));
}

}  // namespace detail
}  // namespace qel::codec
