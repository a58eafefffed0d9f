// Expression evaluation in C++: the reference meaning of every expression of the statement
// language. Conditions compiled to SQL (compile.cpp) must give the same answers; whatever they
// cannot express is evaluated here, row by row.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <random>

#include "platform/docdb/engine_stages.h"
#include "platform/docdb/vector_math.h"

namespace qel::docdb::engine {

using ast::Expr;
using ast::Op;
using EK = Expr::Kind;

// ---------------------------------------------------------------- values and paths

std::string table_missing(const std::string& t) { return fmt::format("The table '{}' does not exist", t); }

// The quotes inside a text are not escaped, so the result suits messages and does not always read
// back as a literal.
std::string display(const Value& v) {
  if (v.is_none()) return "NONE";
  if (v.is_record_id()) return v.as_record_id().to_string();
  if (v.is_string()) return "'" + v.as_string() + "'";
  return v.to_json_text();
}

// One shared constant, so that code answering a reference or pointer can refer to a none that
// outlives the call.
const Value& none_value() {
  static const Value v;
  return v;
}

// Walks by pointer and copies only the value it ends on. With path a.b over {a: [{b: 1}, {c: 2}]},
// the array is met at i = 1 and each element is asked for b, giving [1, none]: an element without
// the member keeps its place. A path that ends on the array answers it whole.
Value get_path(const Value& v, const std::vector<std::string>& path, size_t from) {
  const Value* cur = &v;
  for (size_t i = from; i < path.size(); ++i) {
    if (cur->is_array()) {
      Array out;
      for (const auto& e : cur->as_array()) out.push_back(get_path(e, path, i));
      return Value(std::move(out));
    }
    if (!cur->is_object()) return Value();
    cur = &cur->get(path[i]);
  }
  return *cur;
}

// `path` must have a name at index `i`; the recursion ends on the last one.
void set_path(Object& o, const std::vector<std::string>& path, Value v, size_t i) {
  if (i + 1 == path.size()) {
    if (v.is_none()) o.erase(path[i]);
    else o[path[i]] = std::move(v);
    return;
  }
  Value& child = o[path[i]];
  // A scalar or array in the way is replaced by an empty object, so what it held is lost.
  if (!child.is_object()) child = Value(Object{});
  set_path(child.as_object(), path, std::move(v), i + 1);
}

std::string generate_key() {
  // The first 9 characters are the time of making in milliseconds (base 36, digits before letters
  // as in byte order), so keys made together sit together in the table's key index: a batch of
  // inserts changes a few of its pages instead of one page anywhere per row. The other 11 are
  // random.
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // One generator per thread needs no lock. random_device gives 32 bits a draw, so a second draw,
  // shifted up, fills the upper half of the seed.
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<uint64_t>(std::random_device{}()) << 32)};
  std::string k(20, '0');
  auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  // Written from the last digit back, with '0' left in front: 37 ms gives "000000011". The fixed
  // width is what makes byte order equal time order; nine base-36 digits last for over 3,000 years
  // from the epoch.
  for (int i = 8; i >= 0; --i, ms /= 36) k[static_cast<size_t>(i)] = alphabet[ms % 36];
  for (size_t i = 9; i < k.size(); ++i) k[i] = alphabet[rng() % 36];
  return k;
}

bool valid_table_name(const std::string& t) {
  if (t.empty() || t.size() > 200) return false;
  // unsigned char matters: isalnum on a negative char is undefined, and bytes of UTF-8 text can be
  // negative. A name may begin with a digit.
  for (unsigned char c : t)
    if (!(std::isalnum(c) || c == '_')) return false;
  return true;
}

// Refusing quotes and dots keeps a name from ending the SQL literal json_path builds or from being
// read as two path steps. An empty path passes and stands for the whole document, '$'.
bool json_path_ok(const std::vector<std::string>& path) {
  for (const auto& p : path) {
    if (p.empty() || p.size() > 200) return false;
    for (unsigned char c : p)
      if (!(std::isalnum(c) || c == '_')) return false;
  }
  return true;
}

// Does no checking or escaping, so the path must have passed json_path_ok. The single quotes are
// part of the answer: {a, b} gives '$.a.b' ready to paste into SQL.
std::string json_path(const std::vector<std::string>& path) {
  std::string s = "'$";
  for (const auto& p : path) s += "." + p;
  return s + "'";
}

// Integers become their decimal text, so the number 7 and the text '7' name the same record.
// Floats, booleans, none and containers are refused.
Result<std::string> key_text(const Value& k) {
  if (k.is_string()) return k.as_string();
  if (k.is_int()) return std::to_string(k.as_int());
  if (k.is_uint()) return std::to_string(k.as_uint());
  return Err(fmt::format("Can not use {} as a record key", display(k)));
}

// The record id a text names as the statement language writes one: "table:key", the key plain,
// between backticks or between ⟨ ⟩, with backslash escapes inside the quotes as in statements.
Result<RecordId> record_id_of_text(const std::string& text) {
  auto refused = [&] { return Err(fmt::format("Could not read '{}' as a record id", text)); };
  const size_t colon = text.find(':');
  // Only the first colon separates: "a:b:c" is table a with key b:c. An empty table name is
  // refused.
  if (colon == std::string::npos || colon == 0) return refused();
  RecordId id{text.substr(0, colon), ""};
  std::string_view rest = std::string_view(text).substr(colon + 1);
  std::string_view close;
  if (rest.starts_with("`")) close = "`";
  else if (rest.starts_with("⟨")) close = "⟩";
  if (close.empty()) {
    if (rest.empty()) return refused();
    id.key = std::string(rest);
    return id;
  }
  // Starts past the opening quote. ⟨ takes several bytes in UTF-8, hence its size rather than 1.
  size_t i = close == "`" ? 1 : std::string_view("⟨").size();
  for (;;) {
    if (i >= rest.size()) return refused();
    // The closing quote counts as the end only when nothing follows it. This test must come before
    // the next one, which would refuse every closing quote.
    if (rest.substr(i) == close) return id;
    if (rest.substr(i, close.size()) == close) return refused();  // text after the closing quote
    // A backslash as the very last byte is not an escape; it is added as it is, and the next round
    // refuses the text because the quote never closed.
    if (rest[i] == '\\' && i + 1 < rest.size()) {
      ++i;
      if (close == "`") {
        switch (rest[i]) {
          case 'n': id.key += '\n'; break;
          case 't': id.key += '\t'; break;
          case 'r': id.key += '\r'; break;
          case '0': id.key += '\0'; break;
          default: id.key += rest[i];
        }
        ++i;
      } else {
        // An escaped ⟩ is taken with all its bytes, since taking one would leave the rest to be
        // read separately. For any other character one byte is enough: its remaining bytes follow
        // through the plain branch.
        const size_t n = rest.substr(i, close.size()) == close ? close.size() : 1;
        id.key += rest.substr(i, n);
        i += n;
      }
      continue;
    }
    id.key += rest[i++];
  }
}

// [[1]] is deeper than 1 level but not than 2. The count falls with each container and stops the
// recursion at 0, so hostile depth costs no stack; `levels` must start at 0 or more.
bool nests_deeper(const Value& v, int levels) {
  if (v.is_array()) {
    if (levels == 0) return true;
    for (const auto& e : v.as_array())
      if (nests_deeper(e, levels - 1)) return true;
  } else if (v.is_object()) {
    if (levels == 0) return true;
    for (const auto& [k, e] : v.as_object())
      if (nests_deeper(e, levels - 1)) return true;
  }
  return false;
}

bool contains(const Value& hay, const Value& needle) {
  if (hay.is_array()) {
    for (const auto& e : hay.as_array())
      if (e == needle) return true;
    return false;
  }
  // An empty needle is found in every string. A string never contains a number: there is no
  // conversion.
  if (hay.is_string() && needle.is_string()) return hay.as_string().find(needle.as_string()) != std::string::npos;
  return false;
}

// Packed floats are copied as they are; a plain array is narrowed element by element to float, and
// one element that is not a number fails the whole vector. An empty array gives an empty vector,
// not an error.
Result<std::vector<float>> as_vector(const Value& v) {
  if (v.is_floats()) return v.as_floats().values;
  if (!v.is_array()) return Err("Expected a vector of numbers but found " + display(v));
  const Array& a = v.as_array();
  std::vector<float> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // Most vectors come as floats (a query's embedding): those are taken without asking the kind
    // twice.
    if (const double* f = std::get_if<double>(&a[i].storage())) {
      out[i] = static_cast<float>(*f);
      continue;
    }
    if (!a[i].is_number()) return Err("Expected a vector of numbers but found " + display(v));
    out[i] = static_cast<float>(a[i].as_number());
  }
  return out;
}

double cosine(const float* a, const float* b, size_t n) { return vmath::cosine(a, b, n); }

// The pointer leads into `params` and lasts only as long as that entry. Unlike eval(), this does
// not unpack, so a caller can meet packed floats here. $this is left out because its value comes
// from Env, not from the parameters.
const Value* param_ref(const Expr& e, const Params& params) {
  if (e.kind != EK::Param || e.name == "this" || !e.path.empty()) return nullptr;
  auto it = params.find(e.name);
  return it == params.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- evaluation

bool row_free(const Expr& e) {
  switch (e.kind) {
    case EK::Field:
    // A sub-query is handed the current row as $parent, so it counts as reading the row whatever
    // it contains.
    case EK::Subquery:
    case EK::Knn: return false;
    // $parent counts as constant: within the sub-query that sees it, it is an ordinary parameter
    // with one value for all rows.
    case EK::Param: return e.name != "this";
    default: break;
  }
  if (e.lhs && !row_free(*e.lhs)) return false;
  if (e.rhs && !row_free(*e.rhs)) return false;
  for (const auto& a : e.args)
    if (!row_free(*a)) return false;
  // A filter is never treated as constant, even when its list and condition both are.
  return e.kind != EK::Filter;
}

namespace {

bool fuzzy_match(const std::string& hay, const std::string& needle) {
  return lowercase(hay).find(lowercase(needle)) != std::string::npos;
}

// "<", ">", "<=", ">=" hold between numbers, or between two values of one of the kinds
// string, datetime, record id and bytes; anything else is false.
bool ordered_compare(const Value& a, const Value& b, Op op) {
  const bool text_like = a.is_string() || a.is_datetime() || a.is_record_id() || a.is_bytes();
  // Numbers are tested apart from the kind check so that an integer compares with a float. Because
  // unlike kinds answer false, both 1 < 'a' and 1 >= 'a' are false: negating one operator does not
  // give its opposite.
  const bool comparable = (a.is_number() && b.is_number()) || (a.kind() == b.kind() && text_like);
  if (!comparable) return false;
  const int c = compare(a, b);
  switch (op) {
    case Op::Lt: return c < 0;
    case Op::Gt: return c > 0;
    case Op::Le: return c <= 0;
    case Op::Ge: return c >= 0;
    default: return false;
  }
}

// Arguments are evaluated before the name is looked at, so an argument's error surfaces ahead of a
// wrong count or an unknown function.
Result<Value> call(const Expr& e, const Env& env) {
  std::vector<Value> a;
  for (const auto& x : e.args) {
    QEL_TRY(auto v, eval(*x, env));
    a.push_back(std::move(v));
  }
  auto argc = [&](size_t n) -> Status {
    if (a.size() != n)
      return Err(fmt::format("Incorrect arguments for function {}(). Expected {} argument{}", e.name, n, n == 1 ? "" : "s"));
    return Ok();
  };
  // Per row this is 1 or 0, not a length: count() is 1, and count(x) is 1 when x is truthy.
  if (e.name == "count") return Value(int64_t{a.empty() || a[0].truthy() ? 1 : 0});
  if (e.name == "string::lowercase") {
    QEL_TRY_VOID(argc(1));
    return a[0].is_string() ? Value(lowercase(a[0].as_string())) : Value();
  }
  if (e.name == "string::starts_with") {
    QEL_TRY_VOID(argc(2));
    // rfind from position 0 can match only at the start, so a long text is not searched through.
    return Value(a[0].is_string() && a[1].is_string() && a[0].as_string().rfind(a[1].as_string(), 0) == 0);
  }
  if (e.name == "array::len") {
    QEL_TRY_VOID(argc(1));
    return a[0].is_array() ? Value(static_cast<int64_t>(a[0].as_array().size())) : Value();
  }
  if (e.name == "array::is_empty") {
    QEL_TRY_VOID(argc(1));
    // A missing field answers false here, whereas array::len answers none for it.
    return Value(a[0].is_array() && a[0].as_array().empty());
  }
  if (e.name == "vector::similarity::cosine") {
    QEL_TRY_VOID(argc(2));
    // Rows without the vector answer none instead of failing the statement; arrays of unequal
    // length or with other elements are still errors.
    if (!a[0].is_array() || !a[1].is_array()) return Value();
    QEL_TRY(auto x, as_vector(a[0]));
    QEL_TRY(auto y, as_vector(a[1]));
    if (x.size() != y.size())
      return Err(fmt::format("Incorrect vector dimension ({}). Expected a vector of {} dimension.", y.size(), x.size()));
    return Value(cosine(x.data(), y.data(), x.size()));
  }
  if (e.name == "type::thing" && a.size() == 1) {
    if (a[0].is_record_id()) return a[0];
    if (!a[0].is_string()) return Err("Incorrect arguments for function type::thing(). Expected a record id");
    QEL_TRY(auto id, record_id_of_text(a[0].as_string()));
    return Value(std::move(id));
  }
  if (e.name == "type::thing") {
    QEL_TRY_VOID(argc(2));
    if (!a[0].is_string()) return Err("Incorrect arguments for function type::thing(). Expected a table name");
    // Only the key of a record id is used: type::thing('a', b:7) is a:7.
    if (a[1].is_record_id()) return Value(RecordId{a[0].as_string(), a[1].as_record_id().key});
    QEL_TRY(auto k, key_text(a[1]));
    return Value(RecordId{a[0].as_string(), k});
  }
  return Err(fmt::format("The function '{}' does not exist", e.name));
}

}  // namespace

Result<Value> eval(const Expr& e, const Env& env) {
  switch (e.kind) {
    case EK::Literal: return e.value;
    case EK::Param: {
      Value base;
      if (e.name == "this") {
        // Inside a filter $this is the element, elsewhere the row, and none when there is neither.
        // A parameter that was not given is likewise none, not an error.
        base = env.self ? *env.self : (env.row ? *env.row : Value());
      } else if (env.params) {
        auto it = env.params->find(e.name);
        if (it != env.params->end()) base = unpacked(it->second);  // expressions see plain arrays
      }
      return e.path.empty() ? base : get_path(base, e.path);
    }
    case EK::Field: return env.row ? get_path(*env.row, e.path) : Value();
    case EK::RecordLit: {
      QEL_TRY(auto k, eval(*e.lhs, env));
      QEL_TRY(auto key, key_text(k));
      return Value(RecordId{e.name, key});
    }
    case EK::Call: return call(e, env);
    case EK::Logical: {
      // AND answers false at the first false operand, OR true at the first true one; the operands
      // after the deciding one are not evaluated, so their errors do not surface.
      const bool is_and = e.op == Op::And;
      for (const auto& x : e.args) {
        QEL_TRY(auto v, eval(*x, env));
        // For AND, a falsy operand makes false != true, so it answers false; for OR, a truthy one
        // makes true != false, so it answers true. The answer is a boolean, not the operand
        // itself.
        if (v.truthy() != is_and) return Value(!is_and);
      }
      return Value(is_and);
    }
    case EK::Binary: {
      QEL_TRY(auto l, eval(*e.lhs, env));
      QEL_TRY(auto r, eval(*e.rhs, env));
      switch (e.op) {
        case Op::And:
        case Op::Or: return Err("AND and OR are Logical expressions");
        case Op::Eq: return Value(l == r);
        case Op::Ne: return Value(!(l == r));
        case Op::Lt:
        case Op::Gt:
        case Op::Le:
        case Op::Ge: return Value(ordered_compare(l, r, e.op));
        // contains() also looks for substrings, so the array test is needed: 'a' IN 'abc' is false
        // while 'abc' CONTAINS 'a' is true.
        case Op::In: return Value(contains(r, l) && r.is_array());
        case Op::Contains: return Value(contains(l, r));
        case Op::Fuzzy: return Value(l.is_string() && r.is_string() && fuzzy_match(l.as_string(), r.as_string()));
      }
      return Value();
    }
    case EK::Subquery: {
      if (!env.s) return Err("A sub-query is not allowed here");
      // Works on a copy, so setting $parent does not reach the outer statement. In nested
      // sub-queries the innermost $parent replaces the outer one.
      Params p = env.params ? *env.params : Params{};
      p["parent"] = env.row ? *env.row : Value();
      return run_select(*env.s, *e.select, p);
    }
    case EK::Index: {
      QEL_TRY(auto v, eval(*e.lhs, env));
      // A negative index does not count from the end; like one past the end, it gives none.
      if (!v.is_array() || e.index < 0 || static_cast<size_t>(e.index) >= v.as_array().size()) return Value();
      return v.as_array()[static_cast<size_t>(e.index)];
    }
    case EK::Member: {
      QEL_TRY(auto v, eval(*e.lhs, env));
      return get_path(v, {e.name});
    }
    case EK::Filter: {
      QEL_TRY(auto v, eval(*e.lhs, env));
      if (!v.is_array()) return Value();
      Array out;
      for (const auto& el : v.as_array()) {
        Env inner = env;
        inner.self = &el;
        // The element also becomes the row, so in items[WHERE n = 1] the bare name n is read from
        // the element. The outer row's fields cannot be reached by bare name there. Both pointers
        // lead into `v`, which outlives the loop.
        inner.row = &el;
        QEL_TRY(auto keep, eval(*e.rhs, inner));
        if (keep.truthy()) out.push_back(el);
      }
      return Value(std::move(out));
    }
    case EK::ObjectLit: {
      Object o;
      for (size_t i = 0; i < e.keys.size(); ++i) {
        QEL_TRY(auto v, eval(*e.args[i], env));
        // A none member is left out of the object, whereas an array literal keeps none so that
        // later elements hold their positions.
        if (!v.is_none()) o[e.keys[i]] = std::move(v);
      }
      return Value(std::move(o));
    }
    case EK::ArrayLit: {
      Array a;
      for (const auto& x : e.args) {
        QEL_TRY(auto v, eval(*x, env));
        a.push_back(std::move(v));
      }
      return Value(std::move(a));
    }
    // A nearest-neighbour search picks rows; it has no value of its own (see plan_where).
    case EK::Knn: return Err("The nearest-neighbour operator <| |> can only be a condition of WHERE");
  }
  return Value();
}

Result<Target> resolve_target(Session& s, const Expr& e, const Params& params) {
  // A bare name is the table itself and is not evaluated as a field.
  if (e.kind == EK::Field && e.path.size() == 1) return Target{e.path[0], std::nullopt};
  Env env;
  env.s = &s;
  env.params = &params;
  QEL_TRY(auto v, eval(e, env));
  if (v.is_record_id()) return Target{v.as_record_id().table, v.as_record_id().key};
  // A text names a whole table even when it looks like a record id: 'a:1' is not split here.
  // type::thing('a:1') gives the record id that selects one record.
  if (v.is_string()) return Target{v.as_string(), std::nullopt};
  return Err(fmt::format("Can not execute statement using value {}", display(v)));
}

}  // namespace qel::docdb::engine
