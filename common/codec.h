// Table-driven record codec: reads records from JSON values or JSON text with exact error texts,
// writes them as JSON text in declaration order or into a JSON value (keys then sorted).
//
// A record is declared next to its type with one constexpr function found by argument-dependent
// lookup:
//
//   struct Source { std::string file; std::string content; };
//   constexpr auto qel_record(qel::codec::tag<Source>) {
//     using namespace qel::codec;
//     return record<Source>("Source", required("file", &Source::file),
//                                     required("content", &Source::content));
//   }
//
// Presence rules: required(...), optional(...) (a std::optional field: absent from an object gives
// none, but its array position must be there), defaulted(..., fn) (absent takes fn(), or T{} without
// fn). `.also("second")` lets a field accept a second key. `record<R>(...).with_default(fn)` makes
// every absent field take its value from fn() (the record never fails for a missing field).
// A field may name its own value codec: required<ListOf<Usize>>("pages", &R::pages).
//
// Tagged unions are std::variant types whose alternatives are declared records:
//   constexpr auto qel_union(qel::codec::tag<MessageContent>) {
//     return qel::codec::internally_tagged<MessageContent>("MessageContent", "type", "text", "image");
//   }
//   qel::codec::externally_tagged<V>("ModelDownloadEntry", "normalHttp", ...) for unions keyed by
//   the variant name. Plain enumerations (read and written as their names):
//   constexpr auto qel_enum(qel::codec::tag<Status>) {
//     return qel::codec::enumeration<Status>("calling", "completed", "failed");
//   }
// Enumerators must have the values 0..n-1 in the order of the names.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/result.h"

namespace qel::codec {

using json::Kind;
using json::Reader;
using json::Scalar;
using json::TextWriter;
using json::Value;

template <class T>
struct tag {};

// Value codecs: `Codec<T>` for the built-in value types, declared records, unions and enums.
// A codec has `value_type`, `expected()`, `read(Reader&, value_type&)`, `write(TextWriter&, const
// value_type&)` and `to_value(const value_type&)`.
template <class T>
struct Codec;

// ---------------------------------------------------------------------------------------------
// Error texts shared by the codecs.

std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value_text(std::string_view found, std::string_view expected);
std::string invalid_length_text(size_t n, std::string_view expected);
std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
// "unknown variant `x`, expected one of `a`, `b`, `c`" (one name: "`a`", two: "`a` or `b`").
std::string unknown_variant_text(std::string_view name, const std::string_view* names, size_t count);
// "struct Source with 2 elements", "struct Settings with 1 element".
std::string with_elements(std::string_view expected, size_t count);
// The text that rejects an interface command whose argument did not read.
std::string invalid_args_text(std::string_view arg_key, std::string_view command, std::string_view message);

// Fails with the invalid-type text unless the next value is of kind `k`.
Status expect_kind(Reader& r, Kind k, std::string_view expected);

// ---------------------------------------------------------------------------------------------
// Scalars

struct StringCodec {
  using value_type = std::string;
  static std::string expected() { return "a string"; }
  static Status read(Reader& r, std::string& out);
  static void write(TextWriter& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return Value(v); }
};
template <>
struct Codec<std::string> : StringCodec {};

// The reason a path text holding a NUL is refused: the system would read it only up to there.
inline constexpr const char* kPathHoldsNul = "Path contains a NUL character";

template <>
struct Codec<std::filesystem::path> {
  using value_type = std::filesystem::path;
  static std::string expected() { return "path string"; }
  static Status read(Reader& r, std::filesystem::path& out);
  static void write(TextWriter& w, const std::filesystem::path& v) { w.string(v.native()); }
  static Value to_value(const std::filesystem::path& v) { return Value(v.native()); }
};

template <>
struct Codec<bool> {
  using value_type = bool;
  static std::string expected() { return "a boolean"; }
  static Status read(Reader& r, bool& out);
  static void write(TextWriter& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return Value(v); }
};

// Reads an integer within [min, max]; `name` is the expected text ("u8", "i64", "usize").
Status read_unsigned(Reader& r, uint64_t& out, uint64_t max, std::string_view name);
Status read_signed(Reader& r, int64_t& out, int64_t min, int64_t max, std::string_view name);
Status read_double(Reader& r, double& out, std::string_view name);

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T, class Name>
struct IntegerCodec {
  using value_type = T;
  static std::string expected() { return std::string(Name::value()); }
  static Status read(Reader& r, T& out) {
    if constexpr (std::is_signed_v<T>) {
      int64_t v = 0;
      QEL_TRY_VOID(read_signed(r, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), Name::value()));
      out = static_cast<T>(v);
    } else {
      uint64_t v = 0;
      QEL_TRY_VOID(read_unsigned(r, v, std::numeric_limits<T>::max(), Name::value()));
      out = static_cast<T>(v);
    }
    return Ok();
  }
  static void write(TextWriter& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.number(static_cast<int64_t>(v));
    else
      w.number(static_cast<uint64_t>(v));
  }
  static Value to_value(T v) { return Value(v); }
};

template <class T>
struct IntegerName {
  static constexpr std::string_view value() { return integer_name<T>(); }
};
struct UsizeName {
  static constexpr std::string_view value() { return "usize"; }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Codec<T> : IntegerCodec<T, IntegerName<T>> {};

// The platform word-sized unsigned integer; its texts say "usize".
using Usize = IntegerCodec<uint64_t, UsizeName>;

template <>
struct Codec<double> {
  using value_type = double;
  static std::string expected() { return "f64"; }
  static Status read(Reader& r, double& out) { return read_double(r, out, "f64"); }
  static void write(TextWriter& w, double v) { w.number(v); }
  static Value to_value(double v);
};

// A 32-bit float is written as text in its own shortest form and widened into a JSON value.
template <>
struct Codec<float> {
  using value_type = float;
  static std::string expected() { return "f32"; }
  static Status read(Reader& r, float& out);
  static void write(TextWriter& w, float v) { w.number_f32(v); }
  static Value to_value(float v) { return Codec<double>::to_value(static_cast<double>(v)); }
};

// Any JSON value, null included, taken unchanged.
template <>
struct Codec<Value> {
  using value_type = Value;
  static std::string expected() { return "any valid JSON value"; }
  static Status read(Reader& r, Value& out);
  static void write(TextWriter& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

// ---------------------------------------------------------------------------------------------
// Containers, each over an element codec.

template <class C>
struct OptionalOf {
  using value_type = std::optional<typename C::value_type>;
  static std::string expected() { return C::expected(); }
  static Status read(Reader& r, value_type& out) {
    QEL_TRY(Kind k, r.peek());
    if (k == Kind::Null) {
      QEL_TRY_VOID(r.scalar());
      out.reset();
      return Ok();
    }
    typename C::value_type v{};
    QEL_TRY_VOID(C::read(r, v));
    out = std::move(v);
    return Ok();
  }
  static void write(TextWriter& w, const value_type& v) {
    if (v)
      C::write(w, *v);
    else
      w.null();
  }
  static Value to_value(const value_type& v) { return v ? C::to_value(*v) : Value(); }
};
template <class T>
struct Codec<std::optional<T>> : OptionalOf<Codec<T>> {};

template <class C>
struct ListOf {
  using value_type = std::vector<typename C::value_type>;
  static std::string expected() { return "a sequence"; }
  static Status read(Reader& r, value_type& out) {
    QEL_TRY_VOID(expect_kind(r, Kind::Array, expected()));
    QEL_TRY_VOID(r.begin_array());
    out.clear();
    while (true) {
      QEL_TRY(bool more, r.has_element());
      if (!more) break;
      typename C::value_type v{};
      QEL_TRY_VOID(C::read(r, v));
      out.push_back(std::move(v));
    }
    return r.end_array(out.size());
  }
  static void write(TextWriter& w, const value_type& v) {
    w.begin_array();
    for (const auto& e : v) C::write(w, e);
    w.end_array();
  }
  static Value to_value(const value_type& v) {
    Value a = Value::array();
    for (const auto& e : v) a.push_back(C::to_value(e));
    return a;
  }
};
template <class T>
struct Codec<std::vector<T>> : ListOf<Codec<T>> {};

// A map from string keys; a repeated key (possible only in text) keeps the last value.
template <class C, template <class...> class M = std::map>
struct MapOf {
  using value_type = M<std::string, typename C::value_type>;
  static std::string expected() { return "a map"; }
  static Status read(Reader& r, value_type& out) {
    QEL_TRY_VOID(expect_kind(r, Kind::Object, expected()));
    QEL_TRY_VOID(r.begin_object());
    out.clear();
    while (true) {
      QEL_TRY(auto key, r.next_key());
      if (!key) break;
      std::string name(*key);
      typename C::value_type v{};
      QEL_TRY_VOID(C::read(r, v));
      out.insert_or_assign(std::move(name), std::move(v));
    }
    return r.end_object();
  }
  static void write(TextWriter& w, const value_type& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      C::write(w, e);
    }
    w.end_object();
  }
  static Value to_value(const value_type& v) {
    Value o = Value::object();
    for (const auto& [k, e] : v) o[k] = C::to_value(e);
    return o;
  }
};
template <class T>
struct Codec<std::map<std::string, T>> : MapOf<Codec<T>, std::map> {};
template <class T>
struct Codec<std::unordered_map<std::string, T>> : MapOf<Codec<T>, std::unordered_map> {};

// A fixed-size tuple: an array of exactly N elements ("a tuple of size N").
template <class... Cs>
struct TupleOf {
  using value_type = std::tuple<typename Cs::value_type...>;
  static constexpr size_t N = sizeof...(Cs);
  static std::string expected() { return "a tuple of size " + std::to_string(N); }
  static Status read(Reader& r, value_type& out) {
    QEL_TRY_VOID(expect_kind(r, Kind::Array, expected()));
    QEL_TRY_VOID(r.begin_array());
    return read_elements(r, out, std::index_sequence_for<Cs...>{});
  }
  static void write(TextWriter& w, const value_type& v) {
    w.begin_array();
    std::apply([&](const auto&... e) { (Cs::write(w, e), ...); }, v);
    w.end_array();
  }
  static Value to_value(const value_type& v) {
    Value a = Value::array();
    std::apply([&](const auto&... e) { (a.push_back(Cs::to_value(e)), ...); }, v);
    return a;
  }

 private:
  template <size_t... Is>
  static Status read_elements(Reader& r, value_type& out, std::index_sequence<Is...>) {
    Status st;
    size_t taken = 0;
    bool short_array = false;
    auto one = [&](auto codec, auto& slot) -> bool {
      auto more = r.has_element();
      if (!more.ok()) {
        st = Err(std::move(more).error());
        return false;
      }
      if (!*more) {
        short_array = true;
        return false;
      }
      st = decltype(codec)::read(r, slot);
      ++taken;
      return st.ok();
    };
    (void)(one(Cs{}, std::get<Is>(out)) && ...);
    if (!st.ok()) return st;
    QEL_TRY_VOID(r.end_array(taken));
    if (short_array) return Err(r.error(invalid_length_text(taken, expected())));
    return Ok();
  }
};
template <class... Ts>
struct Codec<std::tuple<Ts...>> : TupleOf<Codec<Ts>...> {};

// ---------------------------------------------------------------------------------------------
// Records

enum class Presence : uint8_t { Required, Optional, Defaulted };

template <class R, class T, class C>
struct Field {
  using record_type = R;
  using value_type = T;
  using codec = C;
  static_assert(std::is_same_v<T, typename C::value_type>, "the field's codec reads another type");

  std::string_view key;
  T R::*member;
  Presence presence;
  T (*make_default)() = nullptr;
  std::string_view second_key = {};

  // Accept a second key for this field (either key fills it; a repeat under either key fails).
  constexpr Field also(std::string_view second) const {
    Field f = *this;
    f.second_key = second;
    return f;
  }
};

template <class C, class T>
using CodecFor = std::conditional_t<std::is_void_v<C>, Codec<T>, C>;

template <class C = void, class R, class T>
constexpr Field<R, T, CodecFor<C, T>> required(std::string_view key, T R::*m) {
  return {key, m, Presence::Required};
}
template <class T>
inline constexpr bool is_std_optional = false;
template <class T>
inline constexpr bool is_std_optional<std::optional<T>> = true;

template <class C = void, class R, class T>
constexpr Field<R, T, CodecFor<C, T>> optional(std::string_view key, T R::*m) {
  static_assert(is_std_optional<T>, "an optional field holds a std::optional");
  return {key, m, Presence::Optional};
}
template <class C = void, class R, class T>
constexpr Field<R, T, CodecFor<C, T>> defaulted(std::string_view key, T R::*m, T (*make)() = nullptr) {
  return {key, m, Presence::Defaulted, make};
}

template <class R, class... Fs>
struct RecordSpec {
  std::string_view name;
  std::tuple<Fs...> fields;
  R (*make_default)() = nullptr;

  constexpr RecordSpec with_default(R (*make)()) const {
    RecordSpec s = *this;
    s.make_default = make;
    return s;
  }
};

template <class R, class... Fs>
constexpr RecordSpec<R, Fs...> record(std::string_view name, Fs... fields) {
  static_assert((std::is_same_v<R, typename Fs::record_type> && ...), "a field of another record");
  return {name, std::tuple<Fs...>(fields...)};
}

template <class T>
concept DeclaredRecord = requires { qel_record(tag<T>{}); };

namespace detail {

// How a record is named in its texts: "struct Source", or "struct variant MessageContent::Text".
struct Names {
  std::string_view owner;  // union type name for a variant, else empty
  std::string_view name;
  size_t count;
  std::string expected() const {
    return owner.empty() ? "struct " + std::string(name)
                         : "struct variant " + std::string(owner) + "::" + std::string(name);
  }
  std::string array_text() const { return with_elements(expected(), count); }
};

template <class Tuple, class F, size_t... Is>
Status for_each_field(const Tuple& t, F&& f, std::index_sequence<Is...>) {
  Status st;
  (void)((st = f(std::get<Is>(t), Is), st.ok()) && ...);
  return st;
}

template <class Tuple, class F, size_t... Is>
Status at_field(const Tuple& t, size_t idx, F&& f, std::index_sequence<Is...>) {
  Status st;
  (void)((idx == Is ? (st = f(std::get<Is>(t)), true) : false) || ...);
  return st;
}

template <class Tuple, size_t... Is>
size_t find_field(const Tuple& t, std::string_view key, std::index_sequence<Is...>) {
  size_t found = sizeof...(Is);
  if constexpr (sizeof...(Is) > 0) {  // a record without fields finds none
    (void)((std::get<Is>(t).key == key || (!std::get<Is>(t).second_key.empty() && std::get<Is>(t).second_key == key)
                ? (found = Is, true)
                : false) ||
           ...);
  }
  return found;
}

template <class R, class F>
void set_default(R& out, const F& f) {
  using T = typename F::value_type;
  out.*(f.member) = f.make_default ? f.make_default() : T{};
}

template <class R, class Decl>
Status read_array_form(Reader& r, R& out, const Decl& decl, const Names& names) {
  constexpr size_t N = std::tuple_size_v<decltype(decl.fields)>;
  auto seq = std::make_index_sequence<N>{};
  QEL_TRY_VOID(r.begin_array());
  bool exhausted = false;
  size_t taken = 0;
  std::optional<size_t> missing;
  QEL_TRY_VOID(for_each_field(
      decl.fields,
      [&](const auto& f, size_t i) -> Status {
        if (missing) return Ok();
        if (!exhausted) {
          QEL_TRY(bool more, r.has_element());
          exhausted = !more;
        }
        if (!exhausted) {
          ++taken;
          using C = typename std::decay_t<decltype(f)>::codec;
          return C::read(r, out.*(f.member));
        }
        if (f.presence == Presence::Defaulted)
          set_default(out, f);
        else if (!decl.make_default)
          missing = i;
        return Ok();
      },
      seq));
  QEL_TRY_VOID(r.end_array(taken));
  if (missing) return Err(r.error(invalid_length_text(*missing, names.array_text())));
  return Ok();
}

template <class R, class Decl>
Status read_object_form(Reader& r, R& out, const Decl& decl) {
  constexpr size_t N = std::tuple_size_v<decltype(decl.fields)>;
  auto seq = std::make_index_sequence<N>{};
  QEL_TRY_VOID(r.begin_object());
  std::array<bool, N> seen{};
  while (true) {
    QEL_TRY(auto key, r.next_key());
    if (!key) break;
    size_t idx = find_field(decl.fields, *key, seq);
    if (idx == N) {
      QEL_TRY_VOID(r.skip());
      continue;
    }
    if (seen[idx]) {
      std::string_view primary;
      (void)at_field(decl.fields, idx, [&](const auto& f) -> Status { primary = f.key; return Ok(); }, seq);
      return Err(r.error(duplicate_field_text(primary)));
    }
    QEL_TRY_VOID(at_field(
        decl.fields, idx,
        [&](const auto& f) -> Status {
          using C = typename std::decay_t<decltype(f)>::codec;
          return C::read(r, out.*(f.member));
        },
        seq));
    seen[idx] = true;
  }
  QEL_TRY_VOID(r.end_object());
  return for_each_field(
      decl.fields,
      [&](const auto& f, size_t i) -> Status {
        if (seen[i]) return Ok();
        switch (f.presence) {
          case Presence::Optional:
            out.*(f.member) = typename std::decay_t<decltype(f)>::value_type{};
            return Ok();
          case Presence::Defaulted:
            set_default(out, f);
            return Ok();
          case Presence::Required:
            if (decl.make_default) return Ok();
            return Err(r.error(missing_field_text(f.key)));
        }
        return Ok();
      },
      seq);
}

// Reads a record whose kind (array or object) was already peeked.
template <class R, class Decl>
Status read_record_body(Reader& r, Kind kind, R& out, const Decl& decl, const Names& names) {
  if (decl.make_default) out = decl.make_default();
  return kind == Kind::Array ? read_array_form(r, out, decl, names) : read_object_form(r, out, decl);
}

template <class R, class Decl>
void write_fields(TextWriter& w, const R& v, const Decl& decl) {
  std::apply(
      [&](const auto&... f) {
        ((w.key(f.key), std::decay_t<decltype(f)>::codec::write(w, v.*(f.member))), ...);
      },
      decl.fields);
}

template <class R, class Decl>
void fields_to_value(Value& o, const R& v, const Decl& decl) {
  std::apply(
      [&](const auto&... f) {
        ((o[std::string(f.key)] = std::decay_t<decltype(f)>::codec::to_value(v.*(f.member))), ...);
      },
      decl.fields);
}

template <class R>
struct RecordInfo {
  static constexpr auto decl = qel_record(tag<R>{});
  static constexpr size_t count = std::tuple_size_v<decltype(decl.fields)>;
  static Names names(std::string_view owner = {}) { return Names{owner, decl.name, count}; }
};

}  // namespace detail

template <DeclaredRecord R>
struct Codec<R> {
  using value_type = R;
  using Info = detail::RecordInfo<R>;
  static std::string expected() { return Info::names().expected(); }
  static Status read(Reader& r, R& out) {
    QEL_TRY(Kind k, r.peek());
    if (k != Kind::Array && k != Kind::Object) return Err(r.invalid_type(expected()));
    return detail::read_record_body(r, k, out, Info::decl, Info::names());
  }
  static void write(TextWriter& w, const R& v) {
    w.begin_object();
    detail::write_fields(w, v, Info::decl);
    w.end_object();
  }
  static Value to_value(const R& v) {
    Value o = Value::object();
    detail::fields_to_value(o, v, Info::decl);
    return o;
  }
};

// ---------------------------------------------------------------------------------------------
// Plain enumerations (variants without fields), written as their names.

template <class E, size_t N>
struct EnumSpec {
  std::array<std::string_view, N> names;
};

template <class E, class... S>
constexpr EnumSpec<E, sizeof...(S)> enumeration(S... names) {
  return {{std::string_view(names)...}};
}

template <class T>
concept DeclaredEnum = requires { qel_enum(tag<T>{}); };

// Reads a variant name given as a string or as a one-member object (content must be null).
// Returns the index into `names`.
Result<size_t> read_unit_variant(Reader& r, const std::string_view* names, size_t count);

template <DeclaredEnum E>
struct Codec<E> {
  using value_type = E;
  static constexpr auto decl = qel_enum(tag<E>{});
  static std::string expected() { return "string or map"; }
  static Status read(Reader& r, E& out) {
    QEL_TRY(size_t i, read_unit_variant(r, decl.names.data(), decl.names.size()));
    out = static_cast<E>(i);
    return Ok();
  }
  static std::string_view name(E v) { return decl.names[static_cast<size_t>(v)]; }
  static void write(TextWriter& w, E v) { w.string(name(v)); }
  static Value to_value(E v) { return Value(std::string(name(v))); }
};

// ---------------------------------------------------------------------------------------------
// Tagged unions over std::variant whose alternatives are declared records.

template <class V, size_t N>
struct UnionSpec {
  std::string_view name;
  std::string_view tag_key;  // empty: keyed by the variant name (externally tagged)
  std::array<std::string_view, N> variants;
};

template <class V, class... S>
constexpr UnionSpec<V, sizeof...(S)> internally_tagged(std::string_view name, std::string_view tag_key, S... variants) {
  static_assert(sizeof...(S) == std::variant_size_v<V>, "one name per alternative");
  return {name, tag_key, {std::string_view(variants)...}};
}
template <class V, class... S>
constexpr UnionSpec<V, sizeof...(S)> externally_tagged(std::string_view name, S... variants) {
  static_assert(sizeof...(S) == std::variant_size_v<V>, "one name per alternative");
  return {name, {}, {std::string_view(variants)...}};
}

template <class T>
concept DeclaredUnion = requires { qel_union(tag<T>{}); };

namespace detail {
// Which variant a name denotes, or the unknown-variant text.
Result<size_t> variant_named(std::string_view name, const std::string_view* names, size_t count);
// Which variant a tag value names; the tag must be a string.
Result<size_t> variant_index(const Value& tag, const std::string_view* names, size_t count);
}  // namespace detail

template <DeclaredUnion V>
struct Codec<V> {
  using value_type = V;
  static constexpr auto decl = qel_union(tag<V>{});
  static constexpr size_t N = std::variant_size_v<V>;
  static constexpr bool internal = !decl.tag_key.empty();

  static std::string expected() {
    return internal ? "internally tagged enum " + std::string(decl.name) : std::string("string or map");
  }

  static Status read(Reader& r, V& out) {
    QEL_TRY(Kind k, r.peek());
    return internal ? read_internal(r, k, out) : read_external(r, k, out);
  }

  static void write(TextWriter& w, const V& v) {
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          w.begin_object();
          if constexpr (internal) {
            w.key(decl.tag_key);
            w.string(decl.variants[v.index()]);
            detail::write_fields(w, alt, detail::RecordInfo<A>::decl);
          } else {
            w.key(decl.variants[v.index()]);
            Codec<A>::write(w, alt);
          }
          w.end_object();
        },
        v);
  }

  static Value to_value(const V& v) {
    return std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          Value o = Value::object();
          std::string name(decl.variants[v.index()]);
          if constexpr (internal) {
            detail::fields_to_value(o, alt, detail::RecordInfo<A>::decl);
            o[std::string(decl.tag_key)] = name;
          } else {
            o[name] = Codec<A>::to_value(alt);
          }
          return o;
        },
        v);
  }

 private:
  // Reads alternative `idx` from a buffered value with the record rules of that variant.
  template <size_t... Is>
  static Status read_alternative(size_t idx, Value& body, bool content, V& out, std::index_sequence<Is...>) {
    Status st;
    (void)((idx == Is ? (st = read_as<Is>(body, content, out), true) : false) || ...);
    return st;
  }
  template <size_t I>
  static Status read_as(Value& body, bool content, V& out) {
    using A = std::variant_alternative_t<I, V>;
    using Info = detail::RecordInfo<A>;
    json::ValueReader<true> inner(body, content);
    A alt{};
    Kind k = body.is_array() ? Kind::Array : Kind::Object;
    QEL_TRY_VOID(detail::read_record_body(inner, k, alt, Info::decl, Info::names(decl.name)));
    out.template emplace<I>(std::move(alt));
    return Ok();
  }

  static Status read_internal(Reader& r, Kind k, V& out) {
    if (k != Kind::Array && k != Kind::Object) return Err(r.invalid_type(expected()));
    QEL_TRY(Value buf, r.take_value());
    Status st = read_internal_buffered(buf, out);
    if (!st.ok()) return Err(r.error(std::move(st).error().message));
    return Ok();
  }

  static Status read_internal_buffered(Value& buf, V& out) {
    size_t idx = 0;
    Value body;
    if (buf.is_object()) {
      auto it = buf.find(decl.tag_key);
      if (it == buf.end()) return Err(missing_field_text(decl.tag_key));
      QEL_TRY(idx, detail::variant_index(*it, decl.variants.data(), N));
      buf.erase(it);
      body = std::move(buf);
    } else {
      if (buf.empty()) return Err(missing_field_text(decl.tag_key));
      QEL_TRY(idx, detail::variant_index(buf[0], decl.variants.data(), N));
      body = Value::array();
      for (size_t i = 1; i < buf.size(); ++i) body.push_back(std::move(buf[i]));
    }
    return read_alternative(idx, body, true, out, std::make_index_sequence<N>{});
  }

  static Status read_external(Reader& r, Kind k, V& out) {
    if (k == Kind::String) {
      QEL_TRY(Scalar s, r.scalar());
      auto idx = detail::variant_named(s.s, decl.variants.data(), N);
      if (!idx.ok()) return Err(r.error(std::move(idx).error().message));
      return Err(r.error("invalid type: unit variant, expected struct variant"));
    }
    if (k != Kind::Object) return Err(r.invalid_type(expected()));
    QEL_TRY(Value buf, r.take_value());
    if (buf.size() != 1) return Err(r.error(invalid_value_text("map", "map with a single key")));
    auto it = buf.begin();
    auto idx = detail::variant_named(it.key(), decl.variants.data(), N);
    if (!idx.ok()) return Err(r.error(std::move(idx).error().message));
    Value& body = it.value();
    if (!body.is_object()) return Err(r.error(invalid_type_text(json::describe(body), "struct variant")));
    Status st = read_alternative(*idx, body, false, out, std::make_index_sequence<N>{});
    if (!st.ok()) return Err(r.error(std::move(st).error().message));
    return Ok();
  }
};

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads with a caller-made reader (nested readers, custom sources).
template <class T>
Status read(Reader& r, T& out) {
  return Codec<T>::read(r, out);
}

// Reads from a borrowed JSON value: the value is left unchanged, strings are copied.
template <class T>
Result<T> from_value(const Value& v) {
  json::ValueReader<false> r(v);
  T out{};
  QEL_TRY_VOID(Codec<T>::read(r, out));
  return out;
}

// Reads from an owned JSON value: strings and nested values are moved out of it.
template <class T>
Result<T> from_value(Value&& v) {
  Value owned = std::move(v);
  json::ValueReader<true> r(owned);
  T out{};
  QEL_TRY_VOID(Codec<T>::read(r, out));
  return out;
}

// Reads from JSON text with the strict text reader: members in text order, repeated keys refused,
// only white space after the value, every error text ending in " at line L column C". The first
// form takes a text reader the caller set up (its options).
template <class T>
Result<T> from_text(json::TextReader& r) {
  T out{};
  QEL_TRY_VOID(Codec<T>::read(r, out));
  QEL_TRY_VOID(r.finish());
  return out;
}

template <class T>
Result<T> from_text(std::string_view text) {
  json::TextReader r(text);
  return from_text<T>(r);
}

// JSON text with the members in declaration order.
template <class T>
std::string to_text(const T& v, bool pretty = false) {
  TextWriter w(pretty);
  Codec<T>::write(w, v);
  return w.take();
}

// A JSON value; its objects present their keys in ascending byte order.
template <class T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace qel::codec
