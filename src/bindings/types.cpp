/*
 * Turns the type text of a command into a TypeExpr tree and checks JSON values against such a
 * tree. parse_type runs the recursive parse_at over the whole text; read_value then walks the tree
 * and the JSON reader side by side, handing scalars and records to their codecs. Values are read
 * only to be checked: the result is a status, and what was read is dropped.
 */
#include "src/bindings/types.h"

#include <filesystem>

#include "common/json.h"
#include "common/url.h"

namespace qel::app::type_bindings {

namespace {

struct Word {
  std::string_view text;
  TypeKind kind;
  // The exact number of arguments the word takes between "<" and ">"; with 0, no bracket may
  // follow.
  size_t args;
};
constexpr Word kWords[] = {
    {"text", TypeKind::Text, 0},   {"str", TypeKind::Str, 0},      {"bool", TypeKind::Bool, 0},
    {"u8", TypeKind::U8, 0},       {"u32", TypeKind::U32, 0},      {"u64", TypeKind::U64, 0},
    {"usize", TypeKind::Usize, 0}, {"f64", TypeKind::F64, 0},      {"json", TypeKind::Json, 0},
    {"url", TypeKind::Url, 0},     {"path", TypeKind::Path, 0},    {"unit", TypeKind::Unit, 0},
    {"opt", TypeKind::Optional, 1}, {"list", TypeKind::List, 1},   {"pair", TypeKind::Pair, 2},
    {"result", TypeKind::Result, 2},
};

// Parses one type from `pos` and leaves `pos` just behind it. In "pair<u8,list<text>>" the outer
// call stops at the first "<", the call for u8 stops at ",", and the call for list takes the inner
// ">" itself, so the outer one finds its own. Blanks are not skipped: "pair<u8, text>" fails on
// the word " text".
Result<TypeExpr> parse_at(std::string_view text, size_t& pos) {
  size_t start = pos;
  while (pos < text.size() && text[pos] != '<' && text[pos] != '>' && text[pos] != ',') ++pos;
  std::string_view word = text.substr(start, pos - start);
  TypeExpr t;
  if (!word.empty() && word[0] == '@') {
    const RecordSpec* r = find_record(word.substr(1));
    if (!r) return Err("unknown record " + std::string(word));
    t.kind = TypeKind::Record;
    t.record = r->name;
    return t;
  }
  const Word* w = nullptr;
  for (const Word& c : kWords) {
    if (c.text == word) w = &c;
  }
  if (!w) return Err("unknown type word `" + std::string(word) + "`");
  t.kind = w->kind;
  if (w->args == 0) return t;
  if (pos >= text.size() || text[pos] != '<') return Err("`" + std::string(word) + "` needs <...>");
  for (size_t i = 0; i < w->args; ++i) {
    ++pos;  // '<' or ','
    QEL_TRY(TypeExpr arg, parse_at(text, pos));
    t.args.push_back(std::move(arg));
    // The last argument must be followed by ">", the ones before it by ",", so too few and too
    // many arguments both fail here.
    char want = i + 1 == w->args ? '>' : ',';
    if (pos >= text.size() || text[pos] != want) return Err("expected `" + std::string(1, want) + "` in " + std::string(text));
  }
  ++pos;  // '>'
  return t;
}

// A URL argument: a string that parses as an absolute URL.
Status read_url(json::Reader& r) {
  auto read = commands::detail::read_url(r);
  if (!read.ok()) return Err(std::move(read).error());
  return Ok();
}

template <class C>
Status read_with(json::Reader& r) {
  typename C::value_type out{};
  return C::read(r, out);
}

}  // namespace

Result<TypeExpr> parse_type(std::string_view text) {
  size_t pos = 0;
  QEL_TRY(TypeExpr t, parse_at(text, pos));
  // Catches what parse_at leaves over, such as the ">" in "u8>" or the brackets in "u8<text>".
  if (pos != text.size()) return Err("trailing text in type " + std::string(text));
  return t;
}

Status read_value(json::Reader& r, const TypeExpr& type) {
  switch (type.kind) {
    case TypeKind::Text:
    case TypeKind::Str: return read_with<codec::Codec<std::string>>(r);
    case TypeKind::Bool: return read_with<codec::Codec<bool>>(r);
    case TypeKind::U8: return read_with<codec::Codec<uint8_t>>(r);
    case TypeKind::U32: return read_with<codec::Codec<uint32_t>>(r);
    case TypeKind::U64: return read_with<codec::Codec<uint64_t>>(r);
    case TypeKind::Usize: return read_with<codec::Usize>(r);
    case TypeKind::F64: return read_with<codec::Codec<double>>(r);
    case TypeKind::Json: return read_with<codec::Codec<json::Value>>(r);
    case TypeKind::Url: return read_url(r);
    case TypeKind::Path: return read_with<codec::Codec<std::filesystem::path>>(r);
    case TypeKind::Optional: {
      QEL_TRY(json::Kind k, r.peek());
      // peek only tells the kind, so the null itself still has to be taken from the reader.
      if (k == json::Kind::Null) return r.scalar().ok() ? Ok() : Err(r.error("unreadable null"));
      return read_value(r, type.args[0]);
    }
    case TypeKind::List: {
      QEL_TRY_VOID(codec::expect_kind(r, json::Kind::Array, "a sequence"));
      QEL_TRY_VOID(r.begin_array());
      size_t taken = 0;
      while (true) {
        QEL_TRY(bool more, r.has_element());
        if (!more) break;
        QEL_TRY_VOID(read_value(r, type.args[0]));
        ++taken;
      }
      return r.end_array(taken);
    }
    case TypeKind::Pair: {
      QEL_TRY_VOID(codec::expect_kind(r, json::Kind::Array, "a tuple of size 2"));
      QEL_TRY_VOID(r.begin_array());
      size_t taken = 0;
      for (const TypeExpr& element : type.args) {
        QEL_TRY(bool more, r.has_element());
        // A short array is closed first, then refused with the count it had: [1] reports length 1.
        if (!more) {
          QEL_TRY_VOID(r.end_array(taken));
          return Err(r.error(codec::invalid_length_text(taken, "a tuple of size 2")));
        }
        QEL_TRY_VOID(read_value(r, element));
        ++taken;
      }
      return r.end_array(taken);
    }
    case TypeKind::Unit:
    case TypeKind::Result: return Err(r.error("a command's answer type is not read from the interface"));
    case TypeKind::Record: {
      const RecordSpec* record = find_record(type.record);
      // A record without a codec, such as Secrets, is taken as any JSON value.
      if (record && record->codec) return record->codec->read(r);
      return read_with<codec::Codec<json::Value>>(r);
    }
  }
  return Err(r.error("unknown type"));
}

}  // namespace qel::app::type_bindings
