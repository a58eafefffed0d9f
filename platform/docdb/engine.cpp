// Statement execution: evaluation of expressions in C++, compilation of conditions and orderings
// to SQLite SQL with bound arguments, and the record writes behind every statement.
#include "platform/docdb/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <unordered_map>

#include "common/log.h"

namespace qel::docdb {
namespace {

using ast::Expr;
using ast::Op;
using ast::Statement;
using EK = Expr::Kind;

constexpr const char* kLog = "docdb::engine";

std::string table_missing(const std::string& t) { return fmt::format("The table '{}' does not exist", t); }

// Renders a value for error texts: none becomes NONE, a record id its `table:key` form, and a
// string is put between single quotes as it stands, with no escaping. The result is meant for
// people and is not parsed back anywhere here.
std::string display(const Value& v) {
  if (v.is_none()) return "NONE";
  if (v.is_record_id()) return v.as_record_id().to_string();
  if (v.is_string()) return "'" + v.as_string() + "'";
  return v.to_json_text();
}

// ---------------------------------------------------------------- values and paths

const Value& none_value() {
  // A static value, so that a caller can bind a `const Value&` to "nothing there" without a copy
  // or a dangling reference; check_types does this for fields missing from the content.
  static const Value v;
  return v;
}

// Walks `path` from step `from` on and answers a copy of what it finds; a step into something that
// is not an object gives none. An array met before the path ends is mapped: for {a: [{b: 1}, {b:
// 2}]} the path a.b gives [1, 2]. An element that is no object gives none in its place, so the
// list keeps its length. An array at the very end of the path is returned whole.
Value get_path(const Value& v, const std::vector<std::string>& path, size_t from = 0) {
  const Value* cur = &v;
  for (size_t i = from; i < path.size(); ++i) {
    if (cur->is_array()) {
      Array out;
      // `i` is passed on unchanged because the array itself uses up no step of the path: the same
      // member name is looked up in each element, and arrays inside arrays fan out again through
      // the recursion.
      for (const auto& e : cur->as_array()) out.push_back(get_path(e, path, i));
      return Value(std::move(out));
    }
    if (!cur->is_object()) return Value();
    cur = &cur->get(path[i]);
  }
  return *cur;
}

// The writing counterpart of get_path, without its mapping over arrays. Setting none erases the
// last member, which is how an assignment of NONE removes a field. `path` must hold at least one
// step, since path[i] is read without a check.
void set_path(Object& o, const std::vector<std::string>& path, Value v, size_t i = 0) {
  if (i + 1 == path.size()) {
    if (v.is_none()) o.erase(path[i]);
    else o[path[i]] = std::move(v);
    return;
  }
  // Indexing creates a missing member, and whatever is not an object on the way is replaced by an
  // empty one: setting a.b = 1 on {a: 7} leaves {a: {b: 1}}, and the 7 is lost.
  Value& child = o[path[i]];
  if (!child.is_object()) child = Value(Object{});
  set_path(child.as_object(), path, std::move(v), i + 1);
}

// Makes a key of 20 characters out of 36 possible ones. The generator belongs to the thread, so no
// lock is needed. Nothing here looks whether the key is free; a clash would show up in store() as
// a failed UNIQUE constraint on the key column.
std::string generate_key() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<uint64_t>(std::random_device{}()) << 32)};
  std::string k(20, 'a');
  for (auto& c : k) c = alphabet[rng() % 36];
  return k;
}

bool valid_table_name(const std::string& t) {
  if (t.empty() || t.size() > 200) return false;
  // Read as unsigned char because std::isalnum is undefined for negative values, which bytes above
  // 127 have where plain char is signed.
  for (unsigned char c : t)
    if (!(std::isalnum(c) || c == '_')) return false;
  return true;
}

// Gatekeeper for json_path(), whose result is pasted into SQL text instead of being bound. Where
// this answers false, the compiler and sql_order() leave the expression to C++, while define()
// refuses the name.
bool json_path_ok(const std::vector<std::string>& path) {
  for (const auto& p : path) {
    if (p.empty() || p.size() > 200) return false;
    for (unsigned char c : p)
      if (!(std::isalnum(c) || c == '_')) return false;
  }
  return true;
}

// Gives an SQL literal with its quotes: {a, b} becomes '$.a.b'. Nothing is escaped here, so the
// parts must have passed json_path_ok() before, either in the caller or when the field was
// defined.
std::string json_path(const std::vector<std::string>& path) {
  std::string s = "'$";
  for (const auto& p : path) s += "." + p;
  return s + "'";
}

// Keys are stored as text, so the integer 5 and the string "5" name the same record. Floats,
// booleans, null, none and other kinds are refused.
Result<std::string> key_text(const Value& k) {
  if (k.is_string()) return k.as_string();
  if (k.is_int()) return std::to_string(k.as_int());
  return Err(fmt::format("Can not use {} as a record key", display(k)));
}

// ---------------------------------------------------------------- evaluation

struct Env {
  // Pointers to what an expression may read, none of them owned; they must outlive the eval()
  // call. Without a session a sub-query is an error, without params each named parameter is none,
  // and without a row each field is none.
  Session* s = nullptr;
  const Params* params = nullptr;
  const Value* row = nullptr;
  const Value* self = nullptr;  // $this inside a filtered array
};

// Declared ahead because the two call each other: eval() runs a sub-query through run_select(),
// which evaluates its projections and leftover conditions with eval().
Result<Value> run_select(Session& s, const ast::Select& q, const Params& params);
Result<Value> eval(const Expr& e, const Env& env);

// Tells whether an expression has the same value for every row, so that the compiler can evaluate
// it once and bind the result. A sub-query counts as dependent because it is handed the current
// row as $parent, and an array filter because its condition reads the elements.
bool row_free(const Expr& e) {
  switch (e.kind) {
    case EK::Field:
    case EK::Subquery:
    case EK::Knn: return false;
    // $this stands for the current row or array element; the other parameters keep one value for
    // the whole statement.
    case EK::Param: return e.name != "this";
    default: break;
  }
  if (e.lhs && !row_free(*e.lhs)) return false;
  if (e.rhs && !row_free(*e.rhs)) return false;
  for (const auto& a : e.args)
    if (!row_free(*a)) return false;
  return e.kind != EK::Filter;
}

// Case-insensitive substring test. The compiled form of the operator lowers the needle with the
// same lowercase() and the stored text through qel_lower, so both ways of running it fold case
// alike.
bool fuzzy_match(const std::string& hay, const std::string& needle) {
  return lowercase(hay).find(lowercase(needle)) != std::string::npos;
}

// "<", ">", "<=", ">=" hold between numbers, or between two values of one of the kinds
// string, datetime, record id and bytes; anything else is false.
bool ordered_compare(const Value& a, const Value& b, Op op) {
  const bool text_like = a.is_string() || a.is_datetime() || a.is_record_id() || a.is_bytes();
  // Integers and floats compare with each other, but text-like kinds need the same kind on both
  // sides: a string is neither before nor after a datetime, and both "<" and ">=" between them are
  // false.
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

// Membership by equality in an array, or substring search between two strings. Besides the
// operators, the "-=" of a SET clause uses it to find the elements to drop.
bool contains(const Value& hay, const Value& needle) {
  if (hay.is_array()) {
    for (const auto& e : hay.as_array())
      if (e == needle) return true;
    return false;
  }
  if (hay.is_string() && needle.is_string()) return hay.as_string().find(needle.as_string()) != std::string::npos;
  return false;
}

// All or nothing: one element that is no number fails the whole conversion. Numbers are narrowed
// to 32-bit floats, the precision vectors are stored in. An empty array gives an empty vector.
Result<std::vector<float>> as_vector(const Value& v) {
  if (!v.is_array()) return Err("Expected a vector of numbers but found " + display(v));
  std::vector<float> out;
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    if (!e.is_number()) return Err("Expected a vector of numbers but found " + display(v));
    out.push_back(static_cast<float>(e.as_number()));
  }
  return out;
}

// Sums in double so that long float vectors lose little precision. A vector of length zero has no
// direction; the answer is then 0 instead of a division by zero. Both arrays must hold `n`
// elements, which callers check beforehand.
double cosine(const float* a, const float* b, size_t n) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < n; ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Evaluates the arguments from left to right before it looks at the function name, so an error
// inside an argument is reported even when the function does not exist. Arguments of an unfitting
// kind mostly give none or false, and a wrong number of them is an error.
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
  // Gives the share of a single row, 1 or 0; the sum over a group is made in project(). For
  // count(x > 2) over rows with x = 1, 3 and 5 the shares are 0, 1 and 1, and the group shows 2.
  if (e.name == "count") return Value(int64_t{a.empty() || a[0].truthy() ? 1 : 0});
  if (e.name == "string::lowercase") {
    QEL_TRY_VOID(argc(1));
    return a[0].is_string() ? Value(lowercase(a[0].as_string())) : Value();
  }
  if (e.name == "string::starts_with") {
    QEL_TRY_VOID(argc(2));
    // rfind with position 0 can match at the very start only, so the search does not run on
    // through a long text as find() would.
    return Value(a[0].is_string() && a[1].is_string() && a[0].as_string().rfind(a[1].as_string(), 0) == 0);
  }
  if (e.name == "array::len") {
    QEL_TRY_VOID(argc(1));
    return a[0].is_array() ? Value(static_cast<int64_t>(a[0].as_array().size())) : Value();
  }
  if (e.name == "array::is_empty") {
    QEL_TRY_VOID(argc(1));
    return Value(a[0].is_array() && a[0].as_array().empty());
  }
  if (e.name == "vector::similarity::cosine") {
    QEL_TRY_VOID(argc(2));
    // A row without a vector gives none instead of failing the statement; two arrays that hold
    // something else than numbers, or that differ in length, are errors.
    if (!a[0].is_array() || !a[1].is_array()) return Value();
    QEL_TRY(auto x, as_vector(a[0]));
    QEL_TRY(auto y, as_vector(a[1]));
    // cosine() reads the same number of elements from both buffers, so unequal lengths have to be
    // turned away before the call.
    if (x.size() != y.size())
      return Err(fmt::format("Incorrect vector dimension ({}). Expected a vector of {} dimension.", y.size(), x.size()));
    return Value(cosine(x.data(), y.data(), x.size()));
  }
  if (e.name == "type::thing") {
    QEL_TRY_VOID(argc(2));
    if (!a[0].is_string()) return Err("Incorrect arguments for function type::thing(). Expected a table name");
    // Of a record id only the key is kept, so the first argument decides the table:
    // type::thing('b', a:1) gives b:1.
    if (a[1].is_record_id()) return Value(RecordId{a[0].as_string(), a[1].as_record_id().key});
    QEL_TRY(auto k, key_text(a[1]));
    return Value(RecordId{a[0].as_string(), k});
  }
  return Err(fmt::format("The function '{}' does not exist", e.name));
}

// Evaluates an expression tree for one row. What is missing gives none instead of an error: an
// absent field, an unknown parameter, an index out of range. Errors from sub-expressions end the
// evaluation at once through QEL_TRY.
Result<Value> eval(const Expr& e, const Env& env) {
  switch (e.kind) {
    case EK::Literal: return e.value;
    case EK::Param: {
      Value base;
      if (e.name == "this") {
        // Inside an array filter $this is the element being tested; elsewhere it is the whole row.
        base = env.self ? *env.self : (env.row ? *env.row : Value());
      } else if (env.params) {
        auto it = env.params->find(e.name);
        if (it != env.params->end()) base = it->second;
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
    case EK::Binary: {
      QEL_TRY(auto l, eval(*e.lhs, env));
      // Short-circuits, so an error on the right side does not surface once the left side has
      // settled the answer. The result is a boolean, not the operand that decided it.
      if (e.op == Op::And && !l.truthy()) return Value(false);
      if (e.op == Op::Or && l.truthy()) return Value(true);
      QEL_TRY(auto r, eval(*e.rhs, env));
      switch (e.op) {
        case Op::And:
        case Op::Or: return Value(r.truthy());
        case Op::Eq: return Value(l == r);
        case Op::Ne: return Value(!(l == r));
        case Op::Lt:
        case Op::Gt:
        case Op::Le:
        case Op::Ge: return Value(ordered_compare(l, r, e.op));
        // The extra test makes IN stricter than CONTAINS: 'a' IN 'abc' is false, while 'abc'
        // CONTAINS 'a' is true.
        case Op::In: return Value(contains(r, l) && r.is_array());
        case Op::Contains: return Value(contains(l, r));
        case Op::Fuzzy: return Value(l.is_string() && r.is_string() && fuzzy_match(l.as_string(), r.as_string()));
      }
      return Value();
    }
    case EK::Subquery: {
      if (!env.s) return Err("A sub-query is not allowed here");
      Params p = env.params ? *env.params : Params{};
      // Set in a copy of the parameters, so the outer statement's own $parent is untouched and a
      // nested sub-query sees the row of the query directly around it.
      p["parent"] = env.row ? *env.row : Value();
      return run_select(*env.s, *e.select, p);
    }
    case EK::Index: {
      QEL_TRY(auto v, eval(*e.lhs, env));
      if (!v.is_array() || e.index < 0 || static_cast<size_t>(e.index) >= v.as_array().size()) return Value();
      return v.as_array()[static_cast<size_t>(e.index)];
    }
    case EK::Member: {
      QEL_TRY(auto v, eval(*e.lhs, env));
      // Goes through get_path(), so a member taken from a list gives the list of that member's
      // values.
      return get_path(v, {e.name});
    }
    case EK::Filter: {
      QEL_TRY(auto v, eval(*e.lhs, env));
      if (!v.is_array()) return Value();
      Array out;
      for (const auto& el : v.as_array()) {
        // Both the row and $this are pointed at the element, so a bare field name in the filter
        // means a member of the element, and the fields of the outer row are hidden there.
        Env inner = env;
        inner.self = &el;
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
        // A member whose value is none is left out of the object. An array literal keeps none as
        // an element, since dropping it would shift the positions after it.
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
    // plan_where() takes this operator out when it is a top-level AND term of WHERE. In another
    // place, such as under OR, it ends up here and fails.
    case EK::Knn: return Err("The nearest-neighbour operator <| |> can only be a condition of WHERE");
  }
  return Value();
}

// ---------------------------------------------------------------- SQL compilation

struct Binder {
  // Collects the values of one SQL statement and hands out numbered placeholders: the first add()
  // gives ?1, the second ?2. As each placeholder names its position, pieces of SQL may be put
  // together in another order than they were made, and one may appear twice. The whole list must
  // be bound with the text.
  std::vector<sql::Arg> args;
  std::string add(sql::Arg a) {
    args.push_back(std::move(a));
    return "?" + std::to_string(args.size());
  }
};

struct Unsupported {};

// A compiled operand: either a constant value or SQL giving the value (val) and its JSON type
// name (type: 'null', 'true', 'false', 'integer', 'real', 'text', 'array', 'object'; NULL = none).
struct Operand {
  // Either `is_const` is set and `c` counts, or the SQL texts count. The type travels beside the
  // value because json_extract gives SQL NULL for both a JSON null and a missing member, and 1 for
  // both true and the number 1; only json_type tells them apart.
  bool is_const = false;
  Value c;
  std::string val, type;
  std::string doc_path;  // "doc, '$.a'" for document fields (json_each / json_array_length)
  bool is_id = false;
};

struct Compiler {
  // Translates conditions into SQL that must pick the same rows as eval() would. `b` is the binder
  // of the plan being built, so placeholders go on from those already used there. `self` is set
  // while the condition of an array filter is compiled and describes the element; `alias_counter`
  // gives each json_each its own name.
  Session& s;
  const TableDef& t;
  const Params& params;
  Binder& b;
  const Operand* self = nullptr;
  int alias_counter = 0;

  // Evaluates without a row, so it may be given just expressions for which row_free() holds; a
  // field would silently read as none.
  Result<Value> constant(const Expr& e) {
    Env env;
    env.s = &s;
    env.params = &params;
    return eval(e, env);
  }

  // Errors with kind "unsupported" mean "evaluate this in C++ instead".
  static Unexpected<Error> unsupported() { return Err("not compilable", "unsupported"); }

  // SQL truth of "x holds a string" (not a record id, datetime or bytes, which are tagged texts).
  static std::string is_string(const Operand& x) {
    // Tagged values begin with char(1) followed by a tag character, such as "r" for a record id. A
    // plain string that itself begins with char(1) is stored with that character doubled, which is
    // why the two-character form counts as a string too.
    return "(" + x.type + " = 'text' AND (substr(" + x.val + ", 1, 1) <> char(1) OR substr(" + x.val +
           ", 1, 2) = char(1, 1)))";
  }

  // Translates the operand of a comparison or call. The order of the tests matters: the array
  // element comes first, then whatever can be folded to a constant, then stored fields and the few
  // functions that have an SQL form.
  Result<Operand> operand(const Expr& e) {
    if (e.kind == EK::Param && e.name == "this" && self) {
      if (!e.path.empty()) return unsupported();
      return *self;
    }
    if (row_free(e)) {
      QEL_TRY(auto v, constant(e));
      Operand o;
      o.is_const = true;
      o.c = std::move(v);
      return o;
    }
    if (e.kind == EK::Field) {
      if (self) return unsupported();  // fields of array elements
      if (e.path.size() == 1 && e.path[0] == "id") {
        // The id is not part of the stored document, since store() removes it. It is put together
        // from the table name and the key column in the tagged text form of a record id. `is_id`
        // lets equality compare the bare key column instead, which has a unique index.
        Operand o;
        o.is_id = true;
        o.val = "(" + b.add(std::string("\x01r" + t.name + ":")) + " || key)";
        o.type = "'text'";
        return o;
      }
      // Packed vectors live in a BLOB column of their own and not in the JSON document, so
      // json_extract would not find them.
      if (t.packed_field(e.path[0]) || !json_path_ok(e.path)) return unsupported();
      Operand o;
      const std::string p = json_path(e.path);
      // The text json_extract(doc, '$.a') is the same one that index_columns() writes into an
      // index. SQLite uses an index on an expression only where the query has that same
      // expression, so the two must be changed together.
      o.val = "json_extract(doc, " + p + ")";
      o.type = "json_type(doc, " + p + ")";
      o.doc_path = "doc, " + p;
      return o;
    }
    if (e.kind == EK::Call && e.args.size() == 1 && e.name == "string::lowercase") {
      QEL_TRY(auto x, operand(*e.args[0]));
      if (x.is_const) return unsupported();
      Operand o;
      // For anything but a string both texts give SQL NULL, which stands for none, as
      // string::lowercase does in call().
      o.val = "(CASE WHEN " + is_string(x) + " THEN qel_lower(" + x.val + ") END)";
      o.type = "(CASE WHEN " + is_string(x) + " THEN 'text' END)";
      return o;
    }
    if (e.kind == EK::Call && e.args.size() == 1 && e.name == "array::len") {
      const Expr& arg = *e.args[0];
      if (arg.kind == EK::Filter) {
        // Counts the elements that pass a filter without decoding the list. The list must be a
        // plain document field, because json_each needs the document and a path.
        QEL_TRY(auto list, operand(*arg.lhs));
        if (list.doc_path.empty()) return unsupported();
        const std::string alias = "j" + std::to_string(++alias_counter);
        Operand el;
        el.val = alias + ".value";
        el.type = alias + ".type";
        const Operand* saved = self;
        self = &el;
        // Not wrapped in QEL_TRY, which would return before `self` is put back and leave it
        // pointing at the local `el` after this function has ended.
        auto cond = condition(*arg.rhs);
        self = saved;
        if (!cond.ok()) return Err(cond.error());
        Operand o;
        o.val = "(SELECT count(*) FROM json_each(" + list.doc_path + ") AS " + alias + " WHERE " + *cond + ")";
        o.type = "'integer'";
        return o;
      }
      QEL_TRY(auto x, operand(arg));
      if (x.is_const || x.doc_path.empty()) return unsupported();
      Operand o;
      // json_array_length gives 0 for a value that is not an array, whereas array::len gives none
      // for it; the CASE keeps the two apart.
      o.val = "(CASE WHEN " + x.type + " = 'array' THEN json_array_length(" + x.doc_path + ") END)";
      o.type = "(CASE WHEN " + x.type + " = 'array' THEN 'integer' END)";
      return o;
    }
    if (e.kind == EK::Call && (e.name == "array::is_empty" || e.name == "string::starts_with")) {
      // A condition used as a value, as in array::is_empty(tags) = false. compare_const() tests
      // booleans by their type name, hence the 'true' and 'false'. The condition's text can be
      // repeated because its placeholders are numbered, and one that comes out as SQL NULL falls
      // to ELSE and counts as false.
      QEL_TRY(auto cond, condition(e));
      Operand o;
      o.val = "(CASE WHEN " + cond + " THEN 1 ELSE 0 END)";
      o.type = "(CASE WHEN " + cond + " THEN 'true' ELSE 'false' END)";
      return o;
    }
    return unsupported();
  }

  // Mirrors the operator for a constant on the left, so that a single routine handles both forms:
  // 5 < age becomes age > 5. Equality and inequality stay as they are.
  static Op flip(Op op) {
    switch (op) {
      case Op::Lt: return Op::Gt;
      case Op::Gt: return Op::Lt;
      case Op::Le: return Op::Ge;
      case Op::Ge: return Op::Le;
      default: return op;
    }
  }
  static const char* sql_op(Op op) {
    switch (op) {
      case Op::Eq: return "=";
      case Op::Lt: return "<";
      case Op::Gt: return ">";
      case Op::Le: return "<=";
      case Op::Ge: return ">=";
      default: return "=";
    }
  }

  // x OP constant
  std::string compare_const(const Operand& x, Op op, const Value& v) {
    // Inequality is the negation of equality, with unknown counted as "not equal". For a != 5 on a
    // record without `a`, the comparison is NULL, coalesce makes it 0 and NOT gives 1: the row is
    // kept, as eval() keeps it, where a plain <> would lose it.
    if (op == Op::Ne) return "NOT coalesce(" + compare_const(x, Op::Eq, v) + ", 0)";
    const bool eq = op == Op::Eq;
    if (x.is_id) {
      if (eq) {
        // A constant that is no record id, or is one of another table, cannot equal an id of this
        // table, so the test is settled without looking at a row.
        if (!v.is_record_id() || v.as_record_id().table != t.name) return "0";
        return "key = " + b.add(v.as_record_id().key);
      }
      if (!v.is_record_id()) return "0";
      return "(" + x.val + " " + sql_op(op) + " " + b.add(storage_text(v)) + ")";
    }
    switch (v.kind()) {
      // A missing member has no JSON type at all, while a stored null has the type 'null'. IS is
      // used so that the test gives 0 or 1 and not NULL. Ordering against none, null or a boolean
      // is false, as in ordered_compare().
      case Value::Kind::None: return eq ? "(" + x.type + " IS NULL)" : "0";
      case Value::Kind::Null: return eq ? "(" + x.type + " IS 'null')" : "0";
      case Value::Kind::Bool:
        if (!eq) return "0";
        return "(" + x.type + " IS '" + (v.as_bool() ? "true" : "false") + "')";
      case Value::Kind::Int:
      case Value::Kind::Float: {
        // The type test keeps booleans out: json_extract gives 1 for a stored true, which would
        // otherwise equal the number 1.
        const std::string arg = v.is_int() ? b.add(v.as_int()) : b.add(v.as_float());
        return "(" + x.val + " " + sql_op(op) + " " + arg + " AND " + x.type + " IN ('integer', 'real'))";
      }
      case Value::Kind::String:
      case Value::Kind::RecordId:
      case Value::Kind::Datetime:
      case Value::Kind::Bytes: {
        // Tags are part of the compared text, so for equality a string cannot match a datetime or
        // record id. The test for 'text' is still needed because json_extract gives a list as its
        // JSON text, and a stored [1] would otherwise equal the string "[1]".
        std::string sql = "(" + x.val + " " + sql_op(op) + " " + b.add(storage_text(v)) + " AND " + x.type + " = 'text'";
        if (!eq) {
          // Order only within the same kind: tagged kinds share their two-byte prefix, strings
          // carry none (or the escaped "\x01\x01").
          if (v.is_string())
            sql += " AND " + is_string(x);
          else
            sql += " AND substr(" + x.val + ", 1, 2) = " + b.add(storage_text(v).substr(0, 2));
        }
        return sql + ")";
      }
      case Value::Kind::Array:
      case Value::Kind::Object:
        if (!eq) return "0";
        return "(" + x.type + " IN ('array', 'object') AND " + x.val + " = " + b.add(to_storage(v).dump()) + ")";
    }
    return "0";
  }

  // x IN [constants]
  std::string member_of(const Operand& x, const Array& arr) {
    if (x.is_id) {
      // The keys travel as one bound JSON text that json_each unfolds, so the SQL and its number
      // of placeholders stay the same however long the list is. Ids of other tables can match
      // nothing here and are dropped; with none left the condition is plainly false.
      nlohmann::json keys = nlohmann::json::array();
      for (const auto& v : arr)
        if (v.is_record_id() && v.as_record_id().table == t.name) keys.push_back(v.as_record_id().key);
      if (keys.empty()) return "0";
      return "key IN (SELECT value FROM json_each(" + b.add(keys.dump()) + "))";
    }
    // Sorts the constants by how they are compared and joins the parts with OR. For x IN ['a', 1,
    // 2, null], 'a' goes to the texts, 1 and 2 to the numbers, and null becomes a type test of its
    // own through compare_const().
    nlohmann::json texts = nlohmann::json::array(), numbers = nlohmann::json::array();
    std::vector<std::string> parts;
    for (const auto& v : arr) {
      switch (v.kind()) {
        case Value::Kind::String:
        case Value::Kind::RecordId:
        case Value::Kind::Datetime:
        case Value::Kind::Bytes: texts.push_back(storage_text(v)); break;
        case Value::Kind::Int: numbers.push_back(v.as_int()); break;
        case Value::Kind::Float:
          // JSON has no form for infinity or NaN; the library would write null, and a null inside
          // an IN list turns a plain "no" into SQL NULL.
          if (std::isfinite(v.as_float())) numbers.push_back(v.as_float());
          break;
        default: parts.push_back(compare_const(x, Op::Eq, v)); break;
      }
    }
    if (!texts.empty())
      parts.push_back("(" + x.val + " IN (SELECT value FROM json_each(" + b.add(texts.dump()) + ")) AND " + x.type +
                      " = 'text')");
    if (!numbers.empty())
      parts.push_back("(" + x.val + " IN (SELECT value FROM json_each(" + b.add(numbers.dump()) + ")) AND " + x.type +
                      " IN ('integer', 'real'))");
    if (parts.empty()) return "0";
    if (parts.size() == 1) return parts[0];
    std::string s = "(";
    for (size_t i = 0; i < parts.size(); ++i) s += (i ? " OR " : "") + parts[i];
    return s + ")";
  }

  // constant IN x (x an array field), or x CONTAINS constant (also a text in a text field)
  Result<std::string> has_element(const Operand& list, const Value& v, bool text_too) {
    // json_each needs a document and a path, so just plain document fields qualify; computed
    // values and elements of another list go back to C++.
    if (list.doc_path.empty()) return unsupported();
    const std::string alias = "j" + std::to_string(++alias_counter);
    Operand el;
    el.val = alias + ".value";
    el.type = alias + ".type";
    std::string sql = "(" + list.type + " = 'array' AND EXISTS (SELECT 1 FROM json_each(" + list.doc_path + ") AS " +
                      alias + " WHERE " + compare_const(el, Op::Eq, v) + "))";
    // CONTAINS may also mean a substring of a text field, so both readings are offered and the
    // stored type decides for each row. For IN the flag is false, because eval() accepts nothing
    // but an array on its right.
    if (text_too && v.is_string())
      sql = "(" + sql + " OR (" + is_string(list) + " AND instr(" + list.val + ", " + b.add(v.as_string()) + ") > 0))";
    return sql;
  }

  // Translates a condition into an SQL truth value, or answers "unsupported" so that plan_where()
  // keeps the term for eval(). Other errors, such as one from evaluating a constant, are real and
  // fail the statement.
  Result<std::string> condition(const Expr& e) {
    if (row_free(e) && !(e.kind == EK::Param && e.name == "this" && self)) {
      // A condition that reads nothing of the row is decided once, here. In ($all OR age > 3) with
      // $all = true the first part becomes 1, and SQLite need not look at age.
      QEL_TRY(auto v, constant(e));
      return std::string(v.truthy() ? "1" : "0");
    }
    if (e.kind == EK::Binary) {
      if (e.op == Op::And || e.op == Op::Or) {
        // Both sides must compile, otherwise the whole AND or OR is handed back. plan_where() has
        // split the top-level ANDs before, so one untranslatable term does not keep its neighbours
        // out of SQL.
        QEL_TRY(auto l, condition(*e.lhs));
        QEL_TRY(auto r, condition(*e.rhs));
        return "(" + l + (e.op == Op::And ? " AND " : " OR ") + r + ")";
      }
      QEL_TRY(auto l, operand(*e.lhs));
      QEL_TRY(auto r, operand(*e.rhs));
      switch (e.op) {
        case Op::Eq:
        case Op::Ne:
        case Op::Lt:
        case Op::Gt:
        case Op::Le:
        case Op::Ge:
          // Comparisons compile between one row value and one constant. Two fields compared with
          // each other go to C++, where the kinds are known on both sides.
          if (!l.is_const && r.is_const) return compare_const(l, e.op, r.c);
          if (l.is_const && !r.is_const) return compare_const(r, flip(e.op), l.c);
          return unsupported();
        case Op::In:
        case Op::Contains: {
          // IN has the item on its left and CONTAINS on its right; after these two lines the rest
          // need not care which one was written.
          const Operand& item = e.op == Op::In ? l : r;
          const Operand& list = e.op == Op::In ? r : l;
          if (!item.is_const && list.is_const) {
            if (!list.c.is_array()) return std::string("0");
            return member_of(item, list.c.as_array());
          }
          if (item.is_const && !list.is_const) return has_element(list, item.c, e.op == Op::Contains);
          return unsupported();
        }
        case Op::Fuzzy:
          if (!l.is_const && r.is_const) {
            // The needle is lowered once here and bound, while the stored text is lowered by
            // qel_lower for each row.
            if (!r.c.is_string()) return std::string("0");
            return "(" + is_string(l) + " AND instr(qel_lower(" + l.val + "), " + b.add(lowercase(r.c.as_string())) +
                   ") > 0)";
          }
          return unsupported();
        default: return unsupported();
      }
    }
    if (e.kind == EK::Call && e.name == "array::is_empty" && e.args.size() == 1) {
      QEL_TRY(auto x, operand(*e.args[0]));
      if (x.is_const || x.doc_path.empty()) return unsupported();
      return "(" + x.type + " = 'array' AND json_array_length(" + x.doc_path + ") = 0)";
    }
    if (e.kind == EK::Call && e.name == "string::starts_with" && e.args.size() == 2) {
      QEL_TRY(auto x, operand(*e.args[0]));
      QEL_TRY(auto p, operand(*e.args[1]));
      if (x.is_const || !p.is_const) return unsupported();
      if (!p.c.is_string()) return std::string("0");
      const std::string pre = storage_text(p.c);
      return "(" + is_string(x) + " AND substr(" + x.val + ", 1, " + b.add(static_cast<int64_t>(pre.size())) +
             ") = " + b.add(pre) + ")";
    }
    // Whatever has no translation, for example a bare field used as a condition, is left to
    // eval(), which applies the truth rules of Value.
    return unsupported();
  }
};

// ---------------------------------------------------------------- rows

struct Row {
  // SQLite hands out row ids from 1 upwards by itself, and the code here uses 0 for a record that
  // is not stored yet: store() inserts for 0 and updates otherwise.
  int64_t rid = 0;
  std::string key;
  Value rec;
  std::vector<Value> extra;  // values of extra SQL columns (precomputed projections)
};

// What a row read needs besides the record itself.
struct ReadShape {
  // SQL expressions read after the fixed columns; their values arrive in Row::extra in the same
  // order.
  std::vector<std::string> extra_columns;
  bool vectors = true;  // decode packed vectors into the record
};

// The order of t.fields decides the order of the vector columns. row_columns(), read_row() and
// store() each call this and match by position, so they agree as long as the definition does not
// change in between. `names`, when given, is filled in parallel with the result.
std::vector<const FieldDef*> packed_fields(const TableDef& t, std::vector<std::string>* names = nullptr) {
  std::vector<const FieldDef*> out;
  for (const auto& [n, f] : t.fields)
    if (f.packed()) {
      out.push_back(&f);
      if (names) names->push_back(n);
    }
  return out;
}

// Fixes the layout that read_row() relies on: rid is column 0, key 1, doc 2 and the packed vectors
// follow from 3.
std::string row_columns(const TableDef& t) {
  std::string c = "rid, key, doc";
  for (const auto* f : packed_fields(t)) c += ", \"" + f->column() + "\"";
  return c;
}

// Turns the current result row into a record: the document, then the packed vectors, then the id.
// The statement must have been built with row_columns() and the extra columns of the same `shape`.
Result<Row> read_row(const sql::Stmt& st, const TableDef& t, const ReadShape& shape) {
  Row r;
  r.rid = st.int_at(0);
  r.key = st.text_at(1);
  Value doc;
  // The JSON parser throws on text it cannot read; the exception is caught here and becomes an
  // error that names the record.
  try {
    doc = from_storage(nlohmann::json::parse(st.text_at(2)));
  } catch (const std::exception& e) {
    return Err(fmt::format("Stored record `{}` is damaged: {}", RecordId{t.name, r.key}.to_string(), e.what()));
  }
  if (!doc.is_object()) doc = Value(Object{});
  std::vector<std::string> names;
  const auto packed = packed_fields(t, &names);
  // When the query needs no vectors their columns are skipped undecoded, which spares building one
  // Value per element.
  for (size_t i = 0; i < packed.size() && shape.vectors; ++i) {
    const int col = static_cast<int>(3 + i);
    // A NULL column means that the record has no such vector; the member is then missing from the
    // record, not null.
    if (st.null_at(col)) continue;
    Array a;
    for (float f : unpack_floats(st.blob_at(col))) a.push_back(Value(static_cast<double>(f)));
    doc.as_object()[names[i]] = Value(std::move(a));
  }
  doc.as_object()["id"] = Value(RecordId{t.name, r.key});
  r.rec = std::move(doc);
  for (size_t i = 0; i < shape.extra_columns.size(); ++i) {
    // The packed columns are selected even when they are not decoded, so the extras start behind
    // them: with two packed fields the first extra is column 5.
    const int col = static_cast<int>(3 + packed.size() + i);
    switch (sqlite3_column_type(st.get(), col)) {
      case SQLITE_INTEGER: r.extra.emplace_back(st.int_at(col)); break;
      case SQLITE_FLOAT: r.extra.emplace_back(sqlite3_column_double(st.get(), col)); break;
      // An SQL NULL, such as qel_cosine gives for a row without a vector, becomes none, and
      // project() then leaves the member out.
      default: r.extra.emplace_back(); break;
    }
  }
  return r;
}

Result<std::vector<Row>> fetch(Session& s, const TableDef& t, const std::string& where, const std::vector<sql::Arg>& args,
                               const std::string& tail = {}, const ReadShape& shape = {}) {
  // `where` and `tail` are SQL text whose placeholders refer to positions in `args`. Rows are
  // gathered completely before returning, so that callers can change the table afterwards without
  // a read still running over it.
  std::string q = "SELECT " + row_columns(t);
  for (const auto& c : shape.extra_columns) q += ", " + c;
  q += " FROM " + t.sql();
  if (!where.empty()) q += " WHERE " + where;
  q += tail;
  std::vector<Row> out;
  // With a plan text attached to the session, the query is described and not run: SQLite's steps
  // are appended to it and no row comes back. The same arguments are bound as for the real read.
  if (s.plan) {
    QEL_TRY(auto ex, sql::Stmt::prepare(s.conn, "EXPLAIN QUERY PLAN " + q));
    QEL_TRY_VOID(ex.bind_all(args));
    for (;;) {
      QEL_TRY(bool more, ex.step());
      if (!more) break;
      *s.plan += ex.text_at(3) + "\n";
    }
    return out;
  }
  QEL_TRY(auto st, sql::Stmt::prepare(s.conn, q));
  QEL_TRY_VOID(st.bind_all(args));
  for (;;) {
    QEL_TRY(bool more, st.step());
    if (!more) break;
    QEL_TRY(auto r, read_row(st, t, shape));
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::optional<Row>> fetch_key(Session& s, const TableDef& t, const std::string& key) {
  QEL_TRY(auto rows, fetch(s, t, "key = ?1", {key}));
  if (rows.empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows[0]));
}

// ---------------------------------------------------------------- tables and definitions

Status check_ns(const Session& s) {
  if (s.ns.empty()) return Err("Specify a namespace to use");
  if (s.db.empty()) return Err("Specify a database to use");
  return Ok();
}

// For statements that insist on an existing table, as UPDATE does. SELECT and DELETE look the
// table up themselves and treat a missing one as empty.
Result<const TableDef*> require_table(Session& s, const std::string& name) {
  QEL_TRY_VOID(check_ns(s));
  const TableDef* t = s.catalog().find(s.ns, s.db, name);
  if (!t) return Err(table_missing(name), "table_missing");
  return t;
}

Result<int64_t> catalog_row(Session& s, const std::string& kind, const std::string& table, const std::string& name,
                            const nlohmann::json& def) {
  // Inserts the definition or replaces the stored one of the same name. The conflict branch
  // changes `def` alone, so a redefinition keeps its id, and what refers to that id stays valid.
  QEL_TRY(auto st, sql::Stmt::prepare(s.conn,
                                      "INSERT INTO docdb_catalog(kind, ns, db, tbl, name, def) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
                                      "ON CONFLICT(kind, ns, db, tbl, name) DO UPDATE SET def = excluded.def RETURNING id"));
  QEL_TRY_VOID(st.bind_all({kind, s.ns, s.db, table, name, def.dump()}));
  QEL_TRY(bool row, st.step());
  if (!row) return Err("storage: catalog row not written");
  return st.int_at(0);
}

// Finds the table or creates it in the catalog and in SQLite. The answer points into the session's
// changeable catalog, so callers such as define() can add fields and indexes through it. execute()
// undoes both sides when the statement fails.
Result<TableDef*> ensure_table(Session& s, const std::string& name) {
  QEL_TRY_VOID(check_ns(s));
  if (!valid_table_name(name)) return Err(fmt::format("Invalid table name '{}'", name));
  if (s.catalog().find(s.ns, s.db, name)) return &s.mutable_catalog().tables[Catalog::key(s.ns, s.db, name)];
  QEL_TRY(int64_t id, catalog_row(s, "table", name, "", nlohmann::json::object()));
  TableDef t;
  t.id = id;
  t.ns = s.ns;
  t.db = s.db;
  t.name = name;
  // `rid` as INTEGER PRIMARY KEY is SQLite's own row id, so store() can learn it from
  // sqlite3_last_insert_rowid(), and the vector indexes use it as their label. UNIQUE on `key` is
  // what makes a second record with the same id fail.
  QEL_TRY_VOID(sql::exec(s.conn, "CREATE TABLE IF NOT EXISTS " + t.sql() +
                                     " (rid INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, doc TEXT NOT NULL)"));
  auto& slot = s.mutable_catalog().tables[Catalog::key(s.ns, s.db, name)];
  slot = std::move(t);
  return &slot;
}

// Lists the indexed expressions in the form the compiler writes, for example json_extract(doc,
// '$.email') for the field email; with another spelling SQLite would not use the index for a
// condition.
std::string index_columns(const IndexDef& ix) {
  std::string c;
  for (const auto& f : ix.fields) c += (c.empty() ? "" : ", ") + std::string("json_extract(doc, ") + json_path({f}) + ")";
  return c;
}

Status write_index_sql(Session& s, const TableDef& t, const IndexDef& ix) {
  // Dropped first because a changed definition reuses its id, and an index built from the old
  // fields may still be there.
  QEL_TRY_VOID(sql::exec(s.conn, "DROP INDEX IF EXISTS \"" + ix.sql_name() + "\""));
  // Vector indexes are kept outside SQLite's own indexes; define() announces them through
  // docdb_hnsw and the session.
  if (ix.kind == ast::Define::IndexKind::Hnsw) return Ok();
  std::vector<std::string> fields;
  for (const auto& f : ix.fields)
    if (f != "id" && !t.packed_field(f)) fields.push_back(f);
  if (fields.empty()) return Ok();  // the record key is unique and indexed already
  IndexDef sqlix = ix;
  sqlix.fields = fields;
  auto st = sql::exec(s.conn, std::string("CREATE ") + (ix.kind == ast::Define::IndexKind::Unique ? "UNIQUE " : "") +
                                  "INDEX \"" + ix.sql_name() + "\" ON " + t.sql() + " (" + index_columns(sqlix) + ")");
  if (!st.ok() && ix.kind == ast::Define::IndexKind::Unique)
    return Err(fmt::format("Database index `{}` cannot be built: the table holds duplicate values", ix.name));
  return st;
}

Result<Value> define(Session& s, const ast::Define& d) {
  // Field names end up in the SQL text of indexes and paths: only plain names are accepted.
  for (const auto& f : d.what == ast::Define::What::Index ? d.fields : std::vector<std::string>{d.name})
    if (d.what != ast::Define::What::Table && !json_path_ok({f}))
      return Err(fmt::format("Invalid field name '{}': use letters, digits and '_'", f));
  // Defining a field or an index on a table that does not exist creates the table.
  QEL_TRY(TableDef * t, ensure_table(s, d.table));
  if (d.what == ast::Define::What::Table) return Value(Array{});
  if (d.what == ast::Define::What::Field) {
    auto prev = t->fields.find(d.name);
    // Compared with the new type before anything is written: once a field is packed, its vectors
    // sit in a BLOB column, and changing the type would leave them there unread.
    const bool was_packed = prev != t->fields.end() && prev->second.packed();
    if (was_packed && d.type != "array<float>")
      return Err(fmt::format("The field `{}` holds packed vectors and cannot change its type", d.name));
    FieldDef f;
    f.type = d.type;
    QEL_TRY(f.id, catalog_row(s, "field", d.table, d.name, {{"type", d.type}}));
    // Runs just the first time a field becomes packed; when the same definition is applied again
    // the column exists already and ADD COLUMN would fail.
    if (f.packed() && !was_packed && d.name != "id") {
      QEL_TRY_VOID(sql::exec(s.conn, "ALTER TABLE " + t->sql() + " ADD COLUMN \"" + f.column() + "\" BLOB"));
      // Move vectors already stored as JSON into the packed column.
      const std::string path = json_path({d.name});
      QEL_TRY(auto st, sql::Stmt::prepare(s.conn, "SELECT rid, json_extract(doc, " + path + ") FROM " + t->sql() +
                                                      " WHERE json_type(doc, " + path + ") = 'array'"));
      // The rows to move are collected first, so that the updates below do not change the table
      // while the query is still stepping through it.
      std::vector<std::pair<int64_t, std::string>> moves;
      for (;;) {
        QEL_TRY(bool more, st.step());
        if (!more) break;
        moves.emplace_back(st.int_at(0), st.text_at(1));
      }
      for (const auto& [rid, text] : moves) {
        // An array holding something else than numbers fails the whole definition, and execute()
        // then rolls back the new column together with the vectors moved so far.
        QEL_TRY(auto v, as_vector(from_storage(nlohmann::json::parse(text, nullptr, false))));
        QEL_TRY(auto up, sql::Stmt::prepare(s.conn, "UPDATE " + t->sql() + " SET \"" + f.column() +
                                                        "\" = ?1, doc = json_remove(doc, " + path + ") WHERE rid = ?2"));
        QEL_TRY_VOID(up.bind_all({pack_floats(v), rid}));
        QEL_TRY_VOID(up.step());
      }
    }
    t->fields[d.name] = f;
    return Value(Array{});
  }
  IndexDef ix;
  ix.name = d.name;
  ix.fields = d.fields;
  ix.kind = d.index_kind;
  ix.dimension = d.dimension;
  ix.efc = d.efc;
  ix.m = d.m;
  if (auto same = t->indexes.find(d.name); same != t->indexes.end()) {
    const IndexDef& was = same->second;
    // The schema is applied on every start: an unchanged definition keeps its built index.
    if (was.fields == ix.fields && was.kind == ix.kind && was.dimension == ix.dimension && was.efc == ix.efc &&
        was.m == ix.m)
      return Value(Array{});
  }
  // Indexed by the value of the enum, so the names must stand in the same order as its members.
  const char* kinds[] = {"plain", "unique", "hnsw"};
  QEL_TRY(ix.id, catalog_row(s, "index", d.table, d.name,
                             {{"fields", ix.fields},
                              {"kind", kinds[static_cast<int>(ix.kind)]},
                              {"dimension", ix.dimension},
                              {"efc", ix.efc},
                              {"m", ix.m}}));
  QEL_TRY_VOID(write_index_sql(s, *t, ix));
  if (ix.kind == ast::Define::IndexKind::Hnsw) {
    // The first definition starts at version 0 and each changed one adds 1, so a vector index made
    // for an older definition can be told from the present one. The id is also noted in the
    // session for the rebuilding.
    QEL_TRY(auto st, sql::Stmt::prepare(s.conn, "INSERT INTO docdb_hnsw(index_id, version) VALUES(?1, 0) "
                                                "ON CONFLICT(index_id) DO UPDATE SET version = version + 1"));
    QEL_TRY_VOID(st.bind_all({ix.id}));
    QEL_TRY_VOID(st.step());
    s.hnsw_built.push_back(ix.id);
  }
  t->indexes[d.name] = ix;
  return Value(Array{});
}

// ---------------------------------------------------------------- writes

struct Target {
  // What a statement works on: one record when `key` is set, otherwise the whole table.
  std::string table;
  std::optional<std::string> key;
};

Result<Target> resolve_target(Session& s, const Expr& e, const Params& params) {
  // A single bare word is taken as a table name and not evaluated as a field. The rest is
  // evaluated: person:1 or a record id gives table and key, and a parameter holding the string
  // 'person' gives the whole table.
  if (e.kind == EK::Field && e.path.size() == 1) return Target{e.path[0], std::nullopt};
  Env env;
  env.s = &s;
  env.params = &params;
  QEL_TRY(auto v, eval(e, env));
  if (v.is_record_id()) return Target{v.as_record_id().table, v.as_record_id().key};
  if (v.is_string()) return Target{v.as_string(), std::nullopt};
  return Err(fmt::format("Can not execute statement using value {}", display(v)));
}

// Checks the content against the defined fields; members without a definition pass unchecked. A
// missing member is tested as none, so a field defined as string has to be present.
Status check_types(const TableDef& t, const std::string& key, const Object& content) {
  for (const auto& [name, f] : t.fields) {
    if (name == "id") continue;
    auto it = content.find(name);
    const Value& v = it == content.end() ? none_value() : it->second;
    bool ok = false;
    if (f.type == "string") ok = v.is_string();
    else if (f.packed()) {
      // A packed field may be missing, but null is not accepted in its place; an array must hold
      // numbers throughout.
      ok = v.is_none();
      if (v.is_array()) {
        ok = true;
        for (const auto& e : v.as_array()) ok = ok && e.is_number();
      }
      if (ok && v.is_array()) {
        // The vector index works with one fixed dimension, so a vector of another length is
        // refused here, before the row is written.
        for (const auto& [in, ix] : t.indexes)
          if (ix.kind == ast::Define::IndexKind::Hnsw && ix.fields[0] == name &&
              v.as_array().size() != static_cast<size_t>(ix.dimension))
            return Err(fmt::format("Incorrect vector dimension ({}). Expected a vector of {} dimension.",
                                   v.as_array().size(), ix.dimension));
      }
    }
    if (!ok)
      return Err(fmt::format("Found {} for field `{}`, with record `{}`, but expected a {}", display(v), name,
                             RecordId{t.name, key}.to_string(), f.type),
                 "field_type");
  }
  return Ok();
}

// Turns SQLite's constraint text into an error a caller can use. It answers an error in each case,
// which is why store() reads error() from it without asking first.
Status explain_unique(Session& s, const TableDef& t, const Object& content, const Error& e) {
  const std::string& m = e.message;
  // For a column SQLite reports "UNIQUE constraint failed: <table>.key", whereas an index on
  // expressions is reported by the index name, which the loop below looks for.
  if (m.find(".key") != std::string::npos && m.find("UNIQUE") != std::string::npos)
    return Err("record exists", "record_exists");
  for (const auto& [n, ix] : t.indexes) {
    if (m.find("'" + ix.sql_name() + "'") == std::string::npos && m.find(ix.sql_name() + ")") == std::string::npos)
      continue;
    auto it = content.find(ix.fields[0]);
    const Value v = it == content.end() ? Value() : it->second;
    // Stays "?" when the record holding the value cannot be found; the lookup just improves the
    // message, and its failure must not hide the original error.
    std::string holder = "?";
    Binder b;
    static const Params no_params;
    Compiler c{s, t, no_params, b};
    // Filled in by hand because there is no parsed expression to compile. The search for the
    // holder then follows the same equality rules as a WHERE condition.
    Operand field;
    field.val = "json_extract(doc, " + json_path({ix.fields[0]}) + ")";
    field.type = "json_type(doc, " + json_path({ix.fields[0]}) + ")";
    if (auto rows = fetch(s, t, c.compare_const(field, Op::Eq, v), b.args, " LIMIT 1"); rows.ok() && !rows->empty())
      holder = RecordId{t.name, (*rows)[0].key}.to_string();
    return Err(fmt::format("Database index `{}` already contains {}, with record `{}`", ix.name, display(v), holder),
               "unique_index");
  }
  return Err(e);
}

// Stores `content` (without "id") as the record `key`; rid 0 inserts, otherwise updates that row.
Result<int64_t> store(Session& s, const TableDef& t, const std::string& key, Object content, int64_t rid) {
  // The id is carried by the key column alone; read_row() adds it again from there.
  content.erase("id");
  QEL_TRY_VOID(check_types(t, key, content));
  std::vector<std::string> names;
  const auto packed = packed_fields(t, &names);
  std::vector<sql::Arg> vec_args;
  // Kept beside the packed bytes because the vector indexes are told of the change further down,
  // after `content` has lost its vectors.
  std::vector<std::optional<std::vector<float>>> vecs;
  for (size_t i = 0; i < packed.size(); ++i) {
    auto it = content.find(names[i]);
    // Without a vector the column is set to NULL, also on an update, so the record's old vector
    // does not survive. An updating caller must therefore pass the complete record, not just the
    // changed members.
    if (it == content.end() || !it->second.is_array()) {
      vec_args.emplace_back(std::monostate{});
      vecs.emplace_back();
      if (it != content.end()) content.erase(it);
      continue;
    }
    QEL_TRY(auto v, as_vector(it->second));
    vec_args.emplace_back(pack_floats(v));
    vecs.emplace_back(std::move(v));
    // Taken out of the document, so that the vector is stored once, in its own column.
    content.erase(it);
  }
  const Value full(content);
  const std::string doc = to_storage(full).dump();
  std::string q;
  std::vector<sql::Arg> args;
  // Placeholders for two packed fields: the insert uses ?1 for the key, ?2 for the document and
  // ?3, ?4 for the vectors; the update uses ?1 for the document, ?2, ?3 for the vectors and ?4 for
  // the rid. An update does not touch the key.
  if (rid == 0) {
    q = "INSERT INTO " + t.sql() + " (key, doc";
    std::string vals = "?1, ?2";
    args = {key, doc};
    for (size_t i = 0; i < packed.size(); ++i) {
      q += ", \"" + packed[i]->column() + "\"";
      args.push_back(vec_args[i]);
      vals += ", ?" + std::to_string(args.size());
    }
    q += ") VALUES (" + vals + ")";
  } else {
    q = "UPDATE " + t.sql() + " SET doc = ?1";
    args = {doc};
    for (size_t i = 0; i < packed.size(); ++i) {
      args.push_back(vec_args[i]);
      q += ", \"" + packed[i]->column() + "\" = ?" + std::to_string(args.size());
    }
    args.push_back(rid);
    q += " WHERE rid = ?" + std::to_string(args.size());
  }
  QEL_TRY(auto st, sql::Stmt::prepare(s.conn, q));
  QEL_TRY_VOID(st.bind_all(args));
  auto stepped = st.step();
  if (!stepped.ok()) {
    if (stepped.error().kind == "constraint") {
      auto why = explain_unique(s, t, content, stepped.error());
      // explain_unique() does not know which key was being written, so the message naming the
      // record is made here.
      if (why.error().kind == "record_exists")
        return Err(fmt::format("Database record `{}` already exists", RecordId{t.name, key}.to_string()),
                   "record_exists");
      return Err(why.error());
    }
    return Err(stepped.error());
  }
  // Read before another insert can run on this connection, since SQLite remembers just the latest
  // row id.
  const int64_t out_rid = rid == 0 ? sqlite3_last_insert_rowid(s.conn) : rid;
  // Index changes are queued in the session after the row has been written, not applied here, so
  // execute() can drop them again when the statement fails. A record without a vector queues a
  // removal, which covers an update that took the vector away.
  for (size_t i = 0; i < packed.size(); ++i) {
    const IndexDef* ix = t.hnsw_on(names[i]);
    if (!ix) continue;
    HnswOp op;
    op.index_id = ix->id;
    op.label = static_cast<uint64_t>(out_rid);
    if (vecs[i]) op.vec = *vecs[i];
    else op.remove = true;
    s.hnsw_ops.push_back(std::move(op));
  }
  // Restore the full record in the answer (vectors included).
  return out_rid;
}

Status erase(Session& s, const TableDef& t, const Row& r) {
  QEL_TRY(auto st, sql::Stmt::prepare(s.conn, "DELETE FROM " + t.sql() + " WHERE rid = ?1"));
  QEL_TRY_VOID(st.bind_all({r.rid}));
  QEL_TRY_VOID(st.step());
  // Each vector index of the table gets a removal, whether or not this row had a vector; otherwise
  // a later search could still offer the deleted rid.
  for (const auto& [n, ix] : t.indexes) {
    if (ix.kind != ast::Define::IndexKind::Hnsw) continue;
    HnswOp op;
    op.index_id = ix.id;
    op.label = static_cast<uint64_t>(r.rid);
    op.remove = true;
    s.hnsw_ops.push_back(std::move(op));
  }
  return Ok();
}

// The record as a later read answers it: none members dropped, packed vectors as floats.
Value with_id(Object o, const TableDef& t, const std::string& key) {
  o.erase("id");
  // Going to the storage form and back applies the same normalising as a real write and read
  // would.
  Value v = from_storage(to_storage(Value(std::move(o))));
  for (auto& [name, field] : v.as_object()) {
    if (!t.packed_field(name) || !field.is_array()) continue;
    // Packed vectors lose precision when stored: 0.1 comes back as about 0.10000000149. Narrowing
    // here makes the answer of the write equal to a later SELECT.
    for (auto& x : field.as_array())
      if (x.is_number()) x = Value(static_cast<double>(static_cast<float>(x.as_number())));
  }
  v.as_object()["id"] = Value(RecordId{t.name, key});
  return v;
}

// Computes the new content of a record. CONTENT replaces the old record as a whole, while SET
// starts from a copy of it; `before` is null for a record that does not exist yet. With CONTENT,
// its expressions can still read the old fields.
Result<Object> content_object(Session& s, const Statement& st, const Params& params, const Value* before) {
  Env env;
  env.s = &s;
  env.params = &params;
  env.row = before;
  if (st.content) {
    QEL_TRY(auto v, eval(*st.content, env));
    if (v.is_none()) return Object{};
    if (!v.is_object()) return Err(fmt::format("Can not use {} in a CONTENT clause", display(v)));
    return v.as_object();
  }
  Object o = before && before->is_object() ? before->as_object() : Object{};
  for (const auto& item : st.sets) {
    // A fresh snapshot for each item, so later items see what earlier ones did: SET a = 1, b = a
    // gives b = 1.
    const Value cur_record(o);
    Env e2 = env;
    e2.row = &cur_record;
    QEL_TRY(auto v, eval(*item.value, e2));
    const Value cur = get_path(cur_record, item.path);
    Value next;
    switch (item.kind) {
      case ast::SetItem::Kind::Assign: next = v; break;
      case ast::SetItem::Kind::Add:
        // "+=" follows the kind of the current value. On a list, [1] += [2, 3] gives [1, 2, 3] and
        // [1] += 4 gives [1, 4]. Two integers stay an integer, and one float makes the sum a
        // float.
        if (cur.is_array()) {
          Array a = cur.as_array();
          if (v.is_array()) a.insert(a.end(), v.as_array().begin(), v.as_array().end());
          else a.push_back(v);
          next = Value(std::move(a));
        } else if (cur.is_number() && v.is_number()) {
          next = cur.is_int() && v.is_int() ? Value(cur.as_int() + v.as_int()) : Value(cur.as_number() + v.as_number());
        } else if (cur.is_string() && v.is_string()) {
          next = Value(cur.as_string() + v.as_string());
        } else if (cur.is_none()) {
          // A missing field starts out as the added value itself when that is a number, a string
          // or a list; something else, such as a record id, begins a list of one element.
          next = (v.is_number() || v.is_string() || v.is_array()) ? v : Value(Array{v});
        } else {
          return Err(fmt::format("Cannot add {} to {}", display(v), display(cur)));
        }
        break;
      case ast::SetItem::Kind::Sub:
        if (cur.is_array()) {
          Array a;
          for (const auto& x : cur.as_array()) {
            // Every equal element goes, not just the first: [1, 2, 2, 3] -= 2 leaves [1, 3], and
            // [1, 2, 2, 3] -= [1, 3] leaves [2, 2].
            const bool drop = v.is_array() ? contains(v, x) : x == v;
            if (!drop) a.push_back(x);
          }
          next = Value(std::move(a));
        } else if (cur.is_number() && v.is_number()) {
          next = cur.is_int() && v.is_int() ? Value(cur.as_int() - v.as_int()) : Value(cur.as_number() - v.as_number());
        } else if (cur.is_none()) {
          next = Value();
        } else {
          return Err(fmt::format("Cannot subtract {} from {}", display(v), display(cur)));
        }
        break;
    }
    if (item.path.size() == 1 && item.path[0] == "id") {
      // Assigning the id its present value is harmless and is skipped; another value would ask for
      // a different record.
      if (!(next == cur)) return Err("The `id` field of a record cannot be changed");
      continue;
    }
    set_path(o, item.path, std::move(next));
  }
  return o;
}

// The key a CONTENT's "id" member asks for (none when it has none).
Result<std::optional<std::string>> content_key(const Object& c, const std::string& table) {
  auto it = c.find("id");
  if (it == c.end() || it->second.is_none()) return std::optional<std::string>();
  const Value& id = it->second;
  if (id.is_record_id()) {
    // Accepting an id of another table would silently store the record under the same key in this
    // one.
    if (id.as_record_id().table != table)
      return Err(fmt::format("Found {} for the `id` field, but the record belongs to table '{}'", display(id), table));
    return std::optional<std::string>(id.as_record_id().key);
  }
  // A plain string or integer is taken as the key itself: id: 5 asks for the key "5".
  QEL_TRY(auto k, key_text(id));
  return std::optional<std::string>(k);
}

Value answer(ast::ReturnMode mode, const Value& before, const Value& after) {
  switch (mode) {
    case ast::ReturnMode::None: return Value();
    case ast::ReturnMode::Before: return before;
    default: return after;
  }
}

Result<Value> run_create(Session& s, const Statement& st, const Params& params) {
  // The key comes from the target, else from the content's id, else it is generated. When target
  // and content both give one, they have to agree.
  QEL_TRY(auto target, resolve_target(s, *st.target, params));
  QEL_TRY(auto content, content_object(s, st, params, nullptr));
  QEL_TRY(auto asked, content_key(content, target.table));
  std::string key;
  if (target.key) {
    if (asked && *asked != *target.key)
      return Err(fmt::format("Found {} for the `id` field, but a specific record has been specified",
                             display(content["id"])));
    key = *target.key;
  } else {
    key = asked ? *asked : generate_key();
  }
  QEL_TRY(TableDef * t, ensure_table(s, target.table));
  // Row id 0 asks for an insert, so a key that is already taken fails with "record_exists" and
  // nothing is overwritten.
  QEL_TRY(int64_t rid, store(s, *t, key, content, 0));
  (void)rid;
  Array out;
  // Before a CREATE there was no record, so for the old state the answer is an empty list, the
  // same as for no answer at all.
  if (st.ret != ast::ReturnMode::None && st.ret != ast::ReturnMode::Before) {
    content.erase("id");
    out.push_back(with_id(std::move(content), *t, key));
  }
  return Value(std::move(out));
}

Result<Value> run_insert(Session& s, const Statement& st, const Params& params) {
  QEL_TRY(auto target, resolve_target(s, *st.target, params));
  Env env;
  env.s = &s;
  env.params = &params;
  QEL_TRY(auto rows, eval(*st.content, env));
  Array list;
  // A single object is treated as a list of one. When one element fails, the statement ends with
  // its error, and the savepoint in execute() also removes the records inserted before it.
  if (rows.is_object()) list.push_back(rows);
  else if (rows.is_array()) list = rows.as_array();
  else return Err(fmt::format("Can not execute INSERT statement using value {}", display(rows)));
  QEL_TRY(TableDef * t, ensure_table(s, target.table));
  Array out;
  for (auto& r : list) {
    if (!r.is_object()) return Err(fmt::format("Can not execute INSERT statement using value {}", display(r)));
    Object content = r.as_object();
    QEL_TRY(auto asked, content_key(content, t->name));
    const std::string key = asked ? *asked : generate_key();
    QEL_TRY(int64_t rid, store(s, *t, key, content, 0));
    (void)rid;
    content.erase("id");
    if (st.ret != ast::ReturnMode::None) out.push_back(with_id(std::move(content), *t, key));
  }
  return Value(std::move(out));
}

Result<std::vector<Row>> matching_rows(Session& s, const TableDef& t, const Target& target, const ast::ExprP& where,
                                       const Params& params);

// Both statements share the path from the old row to the new content. UPSERT works on exactly one
// key and creates table and record when missing; UPDATE needs the table, takes the rows that
// match, and changes nothing when there are none.
Result<Value> run_upsert_update(Session& s, const Statement& st, const Params& params, bool upsert) {
  QEL_TRY(auto target, resolve_target(s, *st.target, params));
  const TableDef* t = nullptr;
  if (upsert) {
    if (!target.key) return Err("UPSERT needs a record id: table:key or type::thing(table, key)");
    QEL_TRY(TableDef * made, ensure_table(s, target.table));
    t = made;
  } else {
    QEL_TRY(t, require_table(s, target.table));
  }
  std::vector<Row> rows;
  if (upsert) {
    QEL_TRY(auto existing, fetch_key(s, *t, *target.key));
    if (existing) {
      rows.push_back(std::move(*existing));
    } else {
      // A row with rid 0 stands for the record to be made; it steers the code below to an empty
      // start and store() to an insert.
      Row fresh;
      fresh.key = *target.key;
      rows.push_back(std::move(fresh));
    }
    if (st.where) {
      // A condition that the existing record does not meet leaves it alone.
      if (rows[0].rid != 0) {
        Env env;
        env.s = &s;
        env.params = &params;
        env.row = &rows[0].rec;
        QEL_TRY(auto keep, eval(*st.where, env));
        if (!keep.truthy()) return Value(Array{});
      }
    }
  } else {
    // The rows are chosen completely before the first one is written, so a change made by this
    // statement cannot bring in or drop further rows.
    QEL_TRY(rows, matching_rows(s, *t, target, st.where, params));
  }
  Array out;
  for (auto& r : rows) {
    const Value before = r.rid ? r.rec : Value();
    QEL_TRY(auto content, content_object(s, st, params, r.rid ? &r.rec : nullptr));
    QEL_TRY(auto asked, content_key(content, t->name));
    // An update may repeat the record's own id but cannot move the record to another key.
    if (asked && *asked != r.key)
      return Err(fmt::format("Found {} for the `id` field, but a specific record has been specified",
                             display(content["id"])));
    QEL_TRY(int64_t rid, store(s, *t, r.key, content, r.rid));
    (void)rid;
    content.erase("id");
    const Value after = with_id(std::move(content), *t, r.key);
    if (st.ret != ast::ReturnMode::None) out.push_back(answer(st.ret, before, after));
  }
  return Value(std::move(out));
}

Result<Value> run_delete(Session& s, const Statement& st, const Params& params) {
  QEL_TRY(auto target, resolve_target(s, *st.target, params));
  QEL_TRY_VOID(check_ns(s));
  const TableDef* t = s.catalog().find(s.ns, s.db, target.table);
  if (!t) return Value(Array{});  // nothing to delete
  // The rows are read in full before the first is deleted; their contents are needed for RETURN
  // BEFORE, the one mode that answers something here.
  QEL_TRY(auto rows, matching_rows(s, *t, target, st.where, params));
  Array out;
  for (const auto& r : rows) {
    QEL_TRY_VOID(erase(s, *t, r));
    if (st.ret == ast::ReturnMode::Before) out.push_back(r.rec);
  }
  return Value(std::move(out));
}

// ---------------------------------------------------------------- SELECT

std::vector<ast::ExprP> and_terms(const ast::ExprP& e) {
  // Flattens nested ANDs, so that each term can be placed by itself: a AND (b AND c) gives a, b
  // and c in that order. An OR stays whole, and a missing condition gives an empty list.
  if (!e) return {};
  if (e->kind == EK::Binary && e->op == Op::And) {
    auto l = and_terms(e->lhs), r = and_terms(e->rhs);
    l.insert(l.end(), r.begin(), r.end());
    return l;
  }
  return {e};
}

struct Plan {
  // A WHERE clause split by who evaluates it. `where` goes to SQLite along with the values in `b`,
  // whose positions its placeholders name, and `residual` is tested afterwards by filter_rows().
  // `has_knn` is kept apart from `knn` because a search may find nothing and still be a search.
  std::string where;
  std::vector<ast::ExprP> residual;           // conditions evaluated in C++
  std::unordered_map<int64_t, float> knn;     // rid -> distance, when a KNN condition is present
  bool has_knn = false;
  Binder b;
};

// Builds the plan from the top-level AND terms: a nearest-neighbour term is searched right away
// and becomes a list of row ids, a translatable term becomes SQL, and the others remain for C++.
// Splitting is sound because a row must pass every one of them.
Result<Plan> plan_where(Session& s, const TableDef& t, const Target& target, const ast::ExprP& where,
                        const Params& params) {
  Plan p;
  std::vector<std::string> conds;
  if (target.key) conds.push_back("key = " + p.b.add(*target.key));
  Compiler c{s, t, params, p.b};
  for (const auto& term : and_terms(where)) {
    if (term->kind == EK::Knn) {
      if (p.has_knn) return Err("Only one nearest-neighbour condition is allowed");
      if (term->lhs->kind != EK::Field || term->lhs->path.size() != 1)
        return Err("The nearest-neighbour operator needs a field on its left");
      const std::string& field = term->lhs->path[0];
      Env env;
      env.s = &s;
      env.params = &params;
      QEL_TRY(auto qv, eval(*term->rhs, env));
      QEL_TRY(auto q, as_vector(qv));
      p.has_knn = true;
      nlohmann::json rids = nlohmann::json::array();
      const IndexDef* ix = t.hnsw_on(field);
      // Without a vector index that can be used, the exact search below compares the query with
      // each stored vector.
      auto h = ix ? s.impl.vectors(ix->id) : nullptr;
      if (h) {
        if (q.size() != h->dim())
          return Err(fmt::format("Incorrect vector dimension ({}). Expected a vector of {} dimension.", q.size(), h->dim()));
        // The labels of the index are row ids, as store() queued them. The search does not know
        // the other conditions, which then narrow the k hits further; the answer may hold fewer
        // than k rows.
        for (const auto& [label, dist] : h->search(q, static_cast<size_t>(term->k), static_cast<size_t>(term->ef))) {
          p.knn[static_cast<int64_t>(label)] = dist;
          rids.push_back(label);
        }
      } else {
        const FieldDef* f = t.packed_field(field);
        if (!f) return Err(fmt::format("The field `{}` holds no vectors of type array<float>", field));
        // Distance is 1 minus cosine similarity, so an equal direction gives 0 and comes first.
        // qel_cosine answers NULL for vectors of another length, and "d IS NOT NULL" leaves those
        // out.
        QEL_TRY(auto st, sql::Stmt::prepare(s.conn, "SELECT rid, 1.0 - qel_cosine(\"" + f->column() + "\", ?1) AS d FROM " +
                                                        t.sql() + " WHERE \"" + f->column() +
                                                        "\" IS NOT NULL AND d IS NOT NULL ORDER BY d LIMIT ?2"));
        QEL_TRY_VOID(st.bind_all({pack_floats(q), term->k}));
        for (;;) {
          QEL_TRY(bool more, st.step());
          if (!more) break;
          p.knn[st.int_at(0)] = static_cast<float>(sqlite3_column_double(st.get(), 1));
          rids.push_back(st.int_at(0));
        }
      }
      // With no hits the list is "[]", and the condition then lets no row through, as it should.
      conds.push_back("rid IN (SELECT value FROM json_each(" + p.b.add(rids.dump()) + "))");
      continue;
    }
    auto sqlc = c.condition(*term);
    if (sqlc.ok()) {
      conds.push_back(*sqlc);
    } else if (sqlc.error().kind == "unsupported") {
      p.residual.push_back(term);
    } else {
      return Err(sqlc.error());
    }
  }
  for (size_t i = 0; i < conds.size(); ++i) p.where += (i ? " AND " : "") + conds[i];
  return p;
}

// Applies the conditions that SQLite could not, in the order written, and stops at the first that
// fails for a row. The order of the rows is kept.
Result<std::vector<Row>> filter_rows(Session& s, std::vector<Row> rows, const std::vector<ast::ExprP>& residual,
                                     const Params& params) {
  if (residual.empty()) return rows;
  std::vector<Row> out;
  for (auto& r : rows) {
    bool keep = true;
    Env env;
    env.s = &s;
    env.params = &params;
    env.row = &r.rec;
    for (const auto& term : residual) {
      QEL_TRY(auto v, eval(*term, env));
      if (!v.truthy()) {
        keep = false;
        break;
      }
    }
    if (keep) out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<Row>> matching_rows(Session& s, const TableDef& t, const Target& target, const ast::ExprP& where,
                                       const Params& params) {
  QEL_TRY(auto plan, plan_where(s, t, target, where, params));
  // Read with the default shape, vectors included. An update writes the complete record back, and
  // store() would clear a vector that is missing from it. Ordering by rid makes the statement go
  // through the records in a fixed order.
  QEL_TRY(auto rows, fetch(s, t, plan.where, plan.b.args, " ORDER BY rid"));
  return filter_rows(s, std::move(rows), plan.residual, params);
}

// The member name for a projection without an alias: the path joined by dots, "count", or the
// expression as it was written.
std::string default_name(const Expr& e) {
  if (e.kind == EK::Field) {
    std::string n;
    for (const auto& p : e.path) n += (n.empty() ? "" : ".") + p;
    return n;
  }
  if (e.kind == EK::Call && e.name == "count") return "count";
  return e.text;
}

// Finds out whether an expression evaluated in C++ reads a packed vector, so that run_select()
// decodes vectors just when needed.
bool mentions_packed(const Expr& e, const TableDef& t) {
  if (e.kind == EK::Field) return t.packed_field(e.path[0]) != nullptr;
  if (e.kind == EK::Subquery) return false;
  if (e.lhs && mentions_packed(*e.lhs, t)) return true;
  if (e.rhs && mentions_packed(*e.rhs, t)) return true;
  for (const auto& a : e.args)
    if (mentions_packed(*a, t)) return true;
  return false;
}

bool is_count(const Expr& e) { return e.kind == EK::Call && e.name == "count"; }

// Builds one answer row. For a group, `row` is its first record and `group` holds all of them:
// count() adds up over the group, and other expressions read the first record. `pre` gives for
// each field its position in `extra`, or -1 when it must be evaluated here.
Result<Value> project(Session& s, const ast::Select& q, const Value& row, const Params& params,
                      const std::vector<const Value*>* group, const std::vector<int>* pre = nullptr,
                      const std::vector<Value>* extra = nullptr) {
  if (q.star) return row;
  Object out;
  Env env;
  env.s = &s;
  env.params = &params;
  env.row = &row;
  for (size_t i = 0; i < q.fields.size(); ++i) {
    const auto& p = q.fields[i];
    Value v;
    if (pre && extra && (*pre)[i] >= 0) {
      v = (*extra)[static_cast<size_t>((*pre)[i])];
    } else if (group && is_count(*p.expr)) {
      int64_t n = 0;
      for (const Value* r : *group) {
        Env ge = env;
        // count(expr) is evaluated once per record of the group and gives 1 or 0 each time; an
        // empty group adds nothing and shows 0.
        ge.row = r;
        QEL_TRY(auto c, eval(*p.expr, ge));
        n += c.is_int() ? c.as_int() : 0;
      }
      v = Value(n);
    } else {
      QEL_TRY(v, eval(*p.expr, env));
    }
    if (!p.alias.empty()) {
      if (!v.is_none()) out[p.alias] = std::move(v);
    } else if (p.expr->kind == EK::Field) {
      // A path is rebuilt as nested objects, so selecting a.b answers {a: {b: ...}} and not a
      // member called "a.b".
      set_path(out, p.expr->path, std::move(v));
    } else if (!v.is_none()) {
      out[default_name(*p.expr)] = std::move(v);
    }
  }
  return Value(std::move(out));
}

// ORDER BY in SQL when every key is a plain stored field that no projection renames.
std::optional<std::string> sql_order(const ast::Select& q, const TableDef& t) {
  std::string o;
  for (const auto& ord : q.order) {
    const Expr& e = *ord.expr;
    // Packed fields are not in the document, and names outside the plain character set cannot go
    // into the SQL text; for both the sorting is done in C++.
    if (e.kind != EK::Field || !json_path_ok(e.path) || t.packed_field(e.path[0])) return std::nullopt;
    for (const auto& p : q.fields)
      if (p.alias == e.path[0]) return std::nullopt;
    const std::string dir = ord.desc ? " DESC" : " ASC";
    // The id has no place in the document, so the key column stands in for it; all ids of one
    // table share the same table name.
    if (e.path.size() == 1 && e.path[0] == "id") o += (o.empty() ? "" : ", ") + std::string("key") + dir;
    else o += (o.empty() ? "" : ", ") + std::string("json_extract(doc, ") + json_path(e.path) + ")" + dir;
  }
  // An empty text means there is nothing to sort by, which SQL can serve as well; nullopt means
  // that SQL cannot do the ordering.
  return o;
}

// Runs a query in stages: plan the conditions, choose what SQLite can sort, limit and compute,
// read the rows, then filter, group, project, sort and limit whatever is left. The answer is a
// list in every case, also for a single record.
Result<Value> run_select(Session& s, const ast::Select& q, const Params& params) {
  QEL_TRY(auto target, resolve_target(s, *q.from, params));
  QEL_TRY_VOID(check_ns(s));
  // A table that was never written or defined reads as empty.
  const TableDef* t = s.catalog().find(s.ns, s.db, target.table);
  if (!t) {
    if (q.group_all) {
      // count() over nothing is 0, as for an empty table.
      std::vector<const Value*> none;
      QEL_TRY(auto v, project(s, q, Value(Object{}), params, &none));
      return Value(Array{v});
    }
    return Value(Array{});
  }
  QEL_TRY(auto plan, plan_where(s, *t, target, q.where, params));

  Env env;
  env.s = &s;
  env.params = &params;
  std::optional<int64_t> limit;
  if (q.limit) {
    QEL_TRY(auto lv, eval(*q.limit, env));
    if (!lv.is_number() || lv.as_number() < 0)
      return Err(fmt::format("Found {} but the LIMIT clause must evaluate to a positive integer", display(lv)));
    // A fraction is cut off, so 2.7 limits to 2 rows; 0 is allowed and gives none.
    limit = static_cast<int64_t>(lv.as_number());
  }
  const bool grouped = q.group_all || !q.group_by.empty();
  const auto order_sql = sql_order(q, *t);
  // SQLite may sort and limit just when no later stage drops or merges rows. With a condition left
  // for C++, LIMIT 10 in SQL could read ten rows of which eight fail, although more matching ones
  // follow.
  const bool sql_sorted = order_sql.has_value() && plan.residual.empty() && !grouped;
  std::string tail;
  if (sql_sorted) {
    // The row id settles ties, so equal keys come back in the same order each time.
    tail = " ORDER BY " + (order_sql->empty() ? std::string() : *order_sql + ", ") + "rid";
    // After a nearest-neighbour search the rows may still be sorted by distance. Limiting here
    // would keep the lowest row ids instead of the nearest ones, so the cut waits until the end.
    if (limit && !plan.has_knn) tail += " LIMIT " + plan.b.add(*limit);
  } else {
    tail = " ORDER BY rid";
  }
  // Cosine similarities of packed vectors with a constant vector are computed by SQLite over the
  // float32 blobs; vectors are decoded only when something else reads them.
  ReadShape shape;
  std::vector<int> pre(q.fields.size(), -1);
  for (size_t i = 0; i < q.fields.size() && !grouped; ++i) {
    const Expr& e = *q.fields[i].expr;
    if (e.kind != EK::Call || e.name != "vector::similarity::cosine" || e.args.size() != 2) continue;
    const Expr& f = *e.args[0];
    if (f.kind != EK::Field || f.path.size() != 1 || !t->packed_field(f.path[0]) || !row_free(*e.args[1])) continue;
    QEL_TRY(auto qv, eval(*e.args[1], env));
    // A query value that is no vector is left to eval(), which answers none for it.
    if (!qv.is_array()) continue;
    QEL_TRY(auto vec, as_vector(qv));
    // This expression stands before the WHERE clause in the text though its value was added later;
    // the numbered placeholder still finds it.
    shape.extra_columns.push_back("qel_cosine(\"" + t->packed_field(f.path[0])->column() + "\", " +
                                  plan.b.add(pack_floats(vec)) + ")");
    pre[i] = static_cast<int>(shape.extra_columns.size() - 1);
  }
  // Vectors are decoded for SELECT * and for each expression that C++ evaluates on them:
  // projections not computed above, leftover conditions, ordering and grouping.
  shape.vectors = q.star;
  for (size_t i = 0; i < q.fields.size(); ++i)
    if (pre[i] < 0 && mentions_packed(*q.fields[i].expr, *t)) shape.vectors = true;
  for (const auto& e : plan.residual) shape.vectors = shape.vectors || mentions_packed(*e, *t);
  for (const auto& o : q.order) shape.vectors = shape.vectors || mentions_packed(*o.expr, *t);
  for (const auto& g : q.group_by) shape.vectors = shape.vectors || mentions_packed(*g, *t);
  QEL_TRY(auto fetched, fetch(s, *t, plan.where, plan.b.args, tail, shape));
  QEL_TRY(auto rows, filter_rows(s, std::move(fetched), plan.residual, params));
  if (plan.has_knn && q.order.empty()) {
    // Without an ORDER BY, the hits of a nearest-neighbour search come nearest first; equal
    // distances keep the order of their row ids.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return plan.knn[a.rid] < plan.knn[b.rid]; });
  }

  std::vector<Value> out;
  if (grouped) {
    // Each group keeps its key values and pointers to its records inside `rows`, so `rows` must
    // not be changed until the groups have been projected.
    std::vector<std::pair<Array, std::vector<const Value*>>> groups;
    for (const auto& r : rows) {
      Array key;
      Env ge = env;
      ge.row = &r.rec;
      for (const auto& g : q.group_by) {
        QEL_TRY(auto v, eval(*g, ge));
        key.push_back(std::move(v));
      }
      // Groups are found by comparing the key lists one after the other, so the cost grows with
      // rows times groups.
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return Value(g.first) == Value(key); });
      if (it == groups.end()) groups.push_back({std::move(key), {&r.rec}});
      else it->second.push_back(&r.rec);
    }
    // Sorting by key gives the groups an order that does not depend on which record was met first.
    std::sort(groups.begin(), groups.end(),
              [](const auto& a, const auto& b) { return compare(Value(a.first), Value(b.first)) < 0; });
    // GROUP ALL answers one row even when nothing matched, so count() shows 0 instead of an empty
    // list. GROUP BY over no rows stays empty.
    if (groups.empty() && q.group_all) groups.push_back({Array{}, {}});
    for (const auto& g : groups) {
      const Value first = g.second.empty() ? Value(Object{}) : *g.second.front();
      QEL_TRY(auto v, project(s, q, first, params, &g.second));
      out.push_back(std::move(v));
    }
  } else {
    out.reserve(rows.size());
    for (const auto& r : rows) {
      QEL_TRY(auto v, project(s, q, r.rec, params, nullptr, &pre, &r.extra));
      out.push_back(std::move(v));
    }
  }
  if (!sql_sorted && !q.order.empty()) {
    // Sort on the projected rows (aliases), falling back to the stored record for other fields.
    std::vector<std::pair<std::vector<Value>, size_t>> keyed;
    for (size_t i = 0; i < out.size(); ++i) {
      std::vector<Value> keys;
      for (const auto& ord : q.order) {
        Env ke = env;
        ke.row = &out[i];
        QEL_TRY(auto v, eval(*ord.expr, ke));
        // out[i] and rows[i] belong together only without grouping; a group has no single stored
        // record to fall back on.
        if (v.is_none() && !grouped && i < rows.size()) {
          ke.row = &rows[i].rec;
          QEL_TRY(v, eval(*ord.expr, ke));
        }
        keys.push_back(std::move(v));
      }
      keyed.emplace_back(std::move(keys), i);
    }
    // Compares key by key, and the first difference decides. The stable sort leaves rows with
    // equal keys in the order they had before.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      for (size_t k = 0; k < q.order.size(); ++k) {
        const int c = compare(a.first[k], b.first[k]);
        if (c != 0) return q.order[k].desc ? c > 0 : c < 0;
      }
      return false;
    });
    // The keys were sorted together with the old positions, so each row is moved once into its
    // final place.
    std::vector<Value> sorted;
    sorted.reserve(out.size());
    for (auto& [k, i] : keyed) sorted.push_back(std::move(out[i]));
    out = std::move(sorted);
  }
  // Cuts here whatever SQLite was not allowed to cut: rows sorted or filtered in C++, groups, and
  // nearest-neighbour hits.
  if (limit && (!sql_sorted || plan.has_knn) && out.size() > static_cast<size_t>(*limit)) out.resize(static_cast<size_t>(*limit));
  return Value(Array(std::make_move_iterator(out.begin()), std::make_move_iterator(out.end())));
}

}  // namespace

bool is_read_only(const ast::Statement& st) { return st.kind == Statement::Kind::Select; }

// Entry point for one parsed statement. A SELECT runs straight away; a write needs a write session
// and is wrapped in a savepoint, so that a failure leaves database, catalog and queued index
// changes as they were, while earlier statements of the same transaction stay.
Result<Value> execute(Session& s, const ast::Statement& st, const Params& params) {
  try {
    if (st.kind == Statement::Kind::Select) return run_select(s, *st.select, params);
    if (!s.write) return Err("A write statement needs a write session");
    // Each statement is atomic: its partial changes are undone when it fails.
    QEL_TRY_VOID(sql::exec(s.conn, "SAVEPOINT docdb_stmt"));
    // Statements just append to these lists, so remembering the lengths is enough to take their
    // entries off again.
    const size_t ops = s.hnsw_ops.size(), built = s.hnsw_built.size();
    // A full copy, because define() and ensure_table() change the pending catalog in place.
    // Without a pending catalog the pointer stays null, and putting it back discards one that the
    // statement began.
    const auto saved_catalog = s.pending ? std::make_shared<Catalog>(*s.pending) : nullptr;
    Result<Value> r = Value();
    switch (st.kind) {
      case Statement::Kind::Define: r = define(s, st.define); break;
      case Statement::Kind::Create: r = run_create(s, st, params); break;
      case Statement::Kind::Insert: r = run_insert(s, st, params); break;
      case Statement::Kind::Upsert: r = run_upsert_update(s, st, params, true); break;
      case Statement::Kind::Update: r = run_upsert_update(s, st, params, false); break;
      case Statement::Kind::Delete: r = run_delete(s, st, params); break;
      default: r = Err("This statement cannot run here");
    }
    if (r.ok()) {
      QEL_TRY_VOID(sql::exec(s.conn, "RELEASE docdb_stmt"));
      return r;
    }
    (void)sql::exec(s.conn, "ROLLBACK TO docdb_stmt");
    (void)sql::exec(s.conn, "RELEASE docdb_stmt");
    // SQLite has undone its part: ROLLBACK TO reverts the changes but leaves the savepoint open,
    // which is why RELEASE comes after it. What is kept in memory has to follow by hand.
    s.hnsw_ops.resize(ops);
    s.hnsw_built.resize(built);
    s.pending = saved_catalog;
    return r;
  } catch (const std::exception& e) {
    QEL_ERROR(kLog, "statement failed unexpectedly: {}", e.what());
    return Err(std::string("Internal error: ") + e.what());
  }
}

// Stores the raw bytes of the floats, 4 each and in the machine's own order: 3 elements give 12
// bytes. The empty case skips memcpy, which must not be given null pointers even for a length of
// 0.
sql::Blob pack_floats(const std::vector<float>& v) {
  sql::Blob b;
  b.data.resize(v.size() * sizeof(float));
  if (!v.empty()) std::memcpy(b.data.data(), v.data(), b.data.size());
  return b;
}

// Reverse of pack_floats(). Bytes at the end that do not fill a float are ignored: 10 bytes give 2
// elements.
std::vector<float> unpack_floats(const std::vector<uint8_t>& b) {
  std::vector<float> v(b.size() / sizeof(float));
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(float));
  return v;
}

namespace {
// Makes lowercase() usable from SQL, so that a compiled condition folds case just as eval() does.
// Anything but text gives NULL.
void sql_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_null(ctx);
    return;
  }
  // The text is fetched before its length because asking for it may convert the value, and the
  // byte count belongs to the converted form.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string out = lowercase(std::string(p, static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  // SQLITE_TRANSIENT makes SQLite take a copy, since `out` is gone when this function returns.
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void sql_cosine(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_BLOB || sqlite3_value_type(argv[1]) != SQLITE_BLOB) {
    sqlite3_result_null(ctx);
    return;
  }
  const int na = sqlite3_value_bytes(argv[0]), nb = sqlite3_value_bytes(argv[1]);
  // Vectors of different length, empty ones and bytes that are not whole floats give NULL instead
  // of an error, so one odd row does not fail a scan over the table.
  if (na != nb || na == 0 || na % 4 != 0) {
    sqlite3_result_null(ctx);
    return;
  }
  const size_t n = static_cast<size_t>(na) / 4;
  // Copied into float arrays because SQLite does not promise that a blob's address is aligned for
  // floats.
  std::vector<float> a(n), b(n);
  std::memcpy(a.data(), sqlite3_value_blob(argv[0]), static_cast<size_t>(na));
  std::memcpy(b.data(), sqlite3_value_blob(argv[1]), static_cast<size_t>(nb));
  sqlite3_result_double(ctx, cosine(a.data(), b.data(), n));
}
}  // namespace

// SQLite keeps such functions per connection, so this has to run on each connection before SQL
// from the compiler or the vector search is prepared on it. Both are marked deterministic: equal
// arguments give equal results, which lets SQLite reuse a result.
void register_functions(sqlite3* db) {
  sqlite3_create_function_v2(db, "qel_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sql_lower, nullptr,
                             nullptr, nullptr);
  sqlite3_create_function_v2(db, "qel_cosine", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sql_cosine, nullptr,
                             nullptr, nullptr);
}

}  // namespace qel::docdb
