// Compilation of conditions to SQLite SQL, so that SQLite (and its expression indexes on
// json_extract(doc, '$.field')) picks the rows instead of C++ reading every record.
//
// Only forms whose answer SQL gives exactly as eval() does are compiled: a field or the record id
// compared with a constant, IN / CONTAINS against constants, `~` against a constant text, and a few
// functions of one field. Anything else answers unsupported(): the caller keeps that term and
// evaluates it in C++ on each fetched row (a residual condition). Typed comparison is the reason
// for most of the SQL below: in the statement language a string never equals a number or a record
// id, and "<" only orders values of one kind, while SQLite compares across types freely; so every
// comparison also checks the JSON type (and, for texts, the tag prefix).
#include <fmt/format.h>

#include <cmath>

#include "platform/docdb/engine_stages.h"

namespace qel::docdb::engine {

using ast::Expr;
using ast::Op;
using EK = Expr::Kind;

namespace {

Op flip(Op op) {
  switch (op) {
    case Op::Lt: return Op::Gt;
    case Op::Gt: return Op::Lt;
    case Op::Le: return Op::Ge;
    case Op::Ge: return Op::Le;
    default: return op;
  }
}

const char* sql_op(Op op) {
  switch (op) {
    case Op::Eq: return "=";
    case Op::Lt: return "<";
    case Op::Gt: return ">";
    case Op::Le: return "<=";
    case Op::Ge: return ">=";
    default: return "=";
  }
}

std::string join_range(const std::vector<std::string>& parts, size_t lo, size_t hi, const char* op) {
  if (hi - lo == 1) return parts[lo];
  const size_t mid = lo + (hi - lo) / 2;
  return "(" + join_range(parts, lo, mid, op) + op + join_range(parts, mid, hi, op) + ")";
}

// Whether a text equal to the SQL value of an operand shows that the value is a JSON text: SQL
// gives an array or object as its JSON text, which begins with '[' or '{'; numbers, booleans and
// null never equal a text. So for any other text, "x = text" needs no check of x's JSON type,
// and an index on x answers the comparison alone.
bool only_strings_equal(const std::string& text) { return text.empty() || (text[0] != '[' && text[0] != '{'); }

}  // namespace

std::string join_balanced(const std::vector<std::string>& parts, const char* op) {
  return parts.empty() ? std::string() : join_range(parts, 0, parts.size(), op);
}

Result<Value> Compiler::constant(const Expr& e) {
  Env env;
  env.s = &s;
  env.params = &params;
  return eval(e, env);
}

Unexpected<Error> Compiler::unsupported() { return Err("not compilable", "unsupported"); }

// Stored texts are tagged (value.h): "\x01r..." is a record id, "\x01d..." a datetime, "\x01b..."
// bytes, and a real string that starts with \x01 is stored as "\x01\x01...". So a JSON text is a
// string exactly when it does not start with \x01, or starts with the escaped pair.
std::string Compiler::is_string(const Operand& x) {
  return "(" + x.type + " = 'text' AND (substr(" + x.val + ", 1, 1) <> char(1) OR substr(" + x.val +
         ", 1, 2) = char(1, 1)))";
}

Result<Operand> Compiler::operand(const Expr& e) {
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
      // The record id is not in the document: it is the key column, compared in its tagged form.
      Operand o;
      o.is_id = true;
      o.val = "(" + b.add(std::string("\x01r" + t.name + ":")) + " || key)";
      o.type = "'text'";
      return o;
    }
    // Packed vectors live in their own column, and arrays kept as rows in their own table, not
    // in the JSON document.
    if (t.packed_field(e.path[0]) || t.rows_field(e.path[0]) || !json_path_ok(e.path)) return unsupported();
    Operand o;
    const std::string p = json_path(e.path);
    o.val = "json_extract(doc, " + p + ")";
    o.type = "json_type(doc, " + p + ")";
    o.doc_path = "doc, " + p;
    return o;
  }
  if (e.kind == EK::Call && e.args.size() == 1 && e.name == "string::lowercase") {
    QEL_TRY(auto x, operand(*e.args[0]));
    if (x.is_const) return unsupported();
    Operand o;
    o.val = "(CASE WHEN " + is_string(x) + " THEN qel_lower(" + x.val + ") END)";
    o.type = "(CASE WHEN " + is_string(x) + " THEN 'text' END)";
    return o;
  }
  if (e.kind == EK::Call && e.args.size() == 1 && e.name == "array::len") {
    const Expr& arg = *e.args[0];
    if (const FieldDef* f = rows_operand(arg)) {
      // The count of the record's rows, where the field holds an array.
      const std::string marked = rows_marked(arg.path[0]);
      Operand o;
      o.val = "(CASE WHEN " + marked + " THEN (SELECT count(*) FROM " + t.side_sql(*f) + " WHERE rid = " + t.sql() +
              ".rid) END)";
      o.type = "(CASE WHEN " + marked + " THEN 'integer' END)";
      return o;
    }
    if (arg.kind == EK::Filter) {
      // array::len(list[WHERE cond]): count the elements of the stored array meeting cond.
      QEL_TRY(auto list, operand(*arg.lhs));
      if (list.doc_path.empty()) return unsupported();
      const std::string alias = "j" + std::to_string(++alias_counter);
      Operand el;
      el.val = alias + ".value";
      el.type = alias + ".type";
      const Operand* saved = self;
      self = &el;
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
    o.val = "(CASE WHEN " + x.type + " = 'array' THEN json_array_length(" + x.doc_path + ") END)";
    o.type = "(CASE WHEN " + x.type + " = 'array' THEN 'integer' END)";
    return o;
  }
  if (e.kind == EK::Call && (e.name == "array::is_empty" || e.name == "string::starts_with")) {
    QEL_TRY(auto cond, condition(e));
    Operand o;
    o.val = "(CASE WHEN " + cond + " THEN 1 ELSE 0 END)";
    o.type = "(CASE WHEN " + cond + " THEN 'true' ELSE 'false' END)";
    return o;
  }
  return unsupported();
}

std::string Compiler::compare_const(const Operand& x, Op op, const Value& v) {
  // "!=" is "not =" where a missing field counts as unequal (SQL NULL would drop the row).
  if (op == Op::Ne) return "NOT coalesce(" + compare_const(x, Op::Eq, v) + ", 0)";
  const bool eq = op == Op::Eq;
  if (x.is_id) {
    // Equality on the key column lets SQLite use its unique index.
    if (eq) {
      if (!v.is_record_id() || v.as_record_id().table != t.name) return "0";
      return "key = " + b.add(v.as_record_id().key);
    }
    if (!v.is_record_id()) return "0";
    return "(" + x.val + " " + sql_op(op) + " " + b.add(storage_text(v)) + ")";
  }
  switch (v.kind()) {
    case Value::Kind::None: return eq ? "(" + x.type + " IS NULL)" : "0";
    case Value::Kind::Null: return eq ? "(" + x.type + " IS 'null')" : "0";
    case Value::Kind::Bool:
      if (!eq) return "0";
      // A JSON boolean reads as 1 or 0: the value term, implied by the kind, lets an index on the
      // field serve the comparison.
      return "(" + x.val + " = " + (v.as_bool() ? "1" : "0") + " AND " + x.type + " IS '" +
             (v.as_bool() ? "true" : "false") + "')";
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::UInt: {
      // SQLite reads a stored integer above INT64_MAX as a real, so such a constant is bound as one.
      const std::string arg = v.is_int() ? b.add(v.as_int()) : b.add(v.as_number());
      return "(" + x.val + " " + sql_op(op) + " " + arg + " AND " + x.type + " IN ('integer', 'real'))";
    }
    case Value::Kind::String:
    case Value::Kind::RecordId:
    case Value::Kind::Datetime:
    case Value::Kind::Bytes: {
      // Equal tagged texts are equal values of the same kind, so "=" needs no kind check.
      const std::string text = storage_text(v);
      if (eq && only_strings_equal(text)) return "(" + x.val + " = " + b.add(text) + ")";
      std::string sql = "(" + x.val + " " + sql_op(op) + " " + b.add(text) + " AND " + x.type + " = 'text'";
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
    case Value::Kind::Floats: {
      // Stored containers are canonical JSON text (sorted keys), so equal values are equal texts.
      // A value too deep to be stored equals nothing stored.
      if (!eq) return "0";
      auto stored = to_storage(v);
      if (!stored.ok()) return "0";
      return "(" + x.type + " IN ('array', 'object') AND " + x.val + " = " + b.add(stored->dump()) + ")";
    }
  }
  return "0";
}

namespace {

// The JSON array text of `texts` (as nlohmann::json would write it), written directly when every
// text is printable ASCII with nothing to escape, the common case of names and keys.
std::string json_texts(const std::vector<std::string>& texts) {
  size_t bytes = 2;
  for (const auto& t : texts) {
    for (const char c : t)
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& one : texts) list.push_back(one);
        return list.dump();
      }
    bytes += t.size() + 3;
  }
  std::string out;
  out.reserve(bytes);
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += texts[i];
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

std::string Compiler::member_of(const Operand& x, const Array& arr) {
  if (x.is_id) {
    nlohmann::json keys = nlohmann::json::array();
    for (const auto& v : arr)
      if (v.is_record_id() && v.as_record_id().table == t.name) keys.push_back(v.as_record_id().key);
    if (keys.empty()) return "0";
    return "key IN (SELECT value FROM json_each(" + b.add(keys.dump()) + "))";
  }
  // One bound JSON array per kind, so the list is a single argument whatever its length.
  std::vector<std::string> texts;
  nlohmann::json numbers = nlohmann::json::array();
  bool texts_only_strings = true;
  std::vector<std::string> parts;
  for (const auto& v : arr) {
    switch (v.kind()) {
      case Value::Kind::String:
      case Value::Kind::RecordId:
      case Value::Kind::Datetime:
      case Value::Kind::Bytes:
        texts.push_back(storage_text(v));
        texts_only_strings = texts_only_strings && only_strings_equal(texts.back());
        break;
      case Value::Kind::Int: numbers.push_back(v.as_int()); break;
      case Value::Kind::UInt: numbers.push_back(v.as_uint()); break;
      case Value::Kind::Float:
        if (std::isfinite(v.as_float())) numbers.push_back(v.as_float());
        break;
      default: parts.push_back(compare_const(x, Op::Eq, v)); break;
    }
  }
  if (!texts.empty())
    parts.push_back("(" + x.val + " IN (SELECT value FROM json_each(" + b.add(json_texts(texts)) + "))" +
                    (texts_only_strings ? std::string(")") : " AND " + x.type + " = 'text')"));
  if (!numbers.empty())
    parts.push_back("(" + x.val + " IN (SELECT value FROM json_each(" + b.add(numbers.dump()) + ")) AND " + x.type +
                    " IN ('integer', 'real'))");
  if (parts.empty()) return "0";
  if (parts.size() == 1) return parts[0];
  std::string s = "(";
  for (size_t i = 0; i < parts.size(); ++i) s += (i ? " OR " : "") + parts[i];
  return s + ")";
}

Result<std::string> Compiler::has_element(const Operand& list, const Value& v, bool text_too) {
  if (list.doc_path.empty()) return unsupported();
  const std::string alias = "j" + std::to_string(++alias_counter);
  Operand el;
  el.val = alias + ".value";
  el.type = alias + ".type";
  std::string sql = "(" + list.type + " = 'array' AND EXISTS (SELECT 1 FROM json_each(" + list.doc_path + ") AS " +
                    alias + " WHERE " + compare_const(el, Op::Eq, v) + "))";
  if (text_too && v.is_string())
    sql = "(" + sql + " OR (" + is_string(list) + " AND instr(" + list.val + ", " + b.add(v.as_string()) + ") > 0))";
  return sql;
}

const FieldDef* Compiler::rows_operand(const Expr& e) const {
  if (self || e.kind != EK::Field || e.path.size() != 1) return nullptr;
  return t.rows_field(e.path[0]);
}

std::string Compiler::rows_marked(const std::string& field) {
  return "(doc ->> " + json_path({field}) + " IS char(1, 97))";
}

Result<std::string> Compiler::rows_have(const std::string& field, const Value& v, bool text_too) {
  const FieldDef* f = t.rows_field(field);
  auto val = exact_element_arg(v);
  if (!f || !val) return unsupported();
  std::string sql =
      keyed ? "EXISTS (SELECT 1 FROM " + t.side_sql(*f) + " WHERE val = " + b.add(std::move(*val)) +
                  " AND rid = " + t.sql() + ".rid)"
            : "rid IN (SELECT rid FROM " + t.side_sql(*f) + " WHERE val = " + b.add(std::move(*val)) + ")";
  if (text_too && v.is_string()) {
    // A text stored in the field (not an array) contains a text as its part.
    Operand x;
    const std::string p = json_path({field});
    x.val = "json_extract(doc, " + p + ")";
    x.type = "json_type(doc, " + p + ")";
    sql = "(" + sql + " OR (" + is_string(x) + " AND instr(" + x.val + ", " + b.add(v.as_string()) + ") > 0))";
  }
  return sql;
}

std::string Compiler::holds_nothing(const FieldDef& f, int state) {
  const std::string st = std::to_string(state);
  if (keyed)
    return "EXISTS (SELECT 1 FROM " + t.empty_sql(f) + " WHERE state = " + st + " AND rid = " + t.sql() + ".rid)";
  return "rid IN (SELECT rid FROM " + t.empty_sql(f) + " WHERE state = " + st + ")";
}

Result<std::string> Compiler::condition(const Expr& e) {
  if (row_free(e) && !(e.kind == EK::Param && e.name == "this" && self)) {
    QEL_TRY(auto v, constant(e));
    return std::string(v.truthy() ? "1" : "0");
  }
  if (e.kind == EK::Logical) {
    // All operands compile, or the whole chain is evaluated in C++.
    std::vector<std::string> parts;
    parts.reserve(e.args.size());
    for (const auto& x : e.args) {
      QEL_TRY(auto one, condition(*x));
      parts.push_back(std::move(one));
    }
    return join_balanced(parts, e.op == Op::And ? " AND " : " OR ");
  }
  if (e.kind == EK::Binary && (e.op == Op::In || e.op == Op::Contains) && !self) {
    // A constant in a field kept as rows: the side table's index on (val, rid) finds the records.
    const Expr& item = e.op == Op::In ? *e.lhs : *e.rhs;
    const Expr& list = e.op == Op::In ? *e.rhs : *e.lhs;
    if (list.kind == EK::Field && list.path.size() == 1 && t.rows_field(list.path[0]) && row_free(item)) {
      QEL_TRY(auto v, constant(item));
      return rows_have(list.path[0], v, e.op == Op::Contains);
    }
  }
  if (e.kind == EK::Binary && e.op == Op::Eq && !self) {
    // `array::len(f) = 0` and `f = NONE` on a field kept as rows: the records that hold no element.
    for (const bool flipped : {false, true}) {
      const Expr& x = flipped ? *e.rhs : *e.lhs;
      const Expr& k = flipped ? *e.lhs : *e.rhs;
      if (!row_free(k)) continue;
      if (x.kind == EK::Call && x.name == "array::len" && x.args.size() == 1) {
        if (const FieldDef* f = rows_operand(*x.args[0])) {
          QEL_TRY(auto v, constant(k));
          if (v.is_number() && v.as_number() == 0) return holds_nothing(*f, kEmptyArray);
        }
      }
      if (const FieldDef* f = rows_operand(x)) {
        QEL_TRY(auto v, constant(k));
        if (v.is_none()) return holds_nothing(*f, kNoValue);
      }
    }
  }
  if (e.kind == EK::Binary) {
    QEL_TRY(auto l, operand(*e.lhs));
    QEL_TRY(auto r, operand(*e.rhs));
    switch (e.op) {
      case Op::Eq:
      case Op::Ne:
      case Op::Lt:
      case Op::Gt:
      case Op::Le:
      case Op::Ge:
        if (!l.is_const && r.is_const) return compare_const(l, e.op, r.c);
        if (l.is_const && !r.is_const) return compare_const(r, flip(e.op), l.c);
        return unsupported();
      case Op::In:
      case Op::Contains: {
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
          if (!r.c.is_string()) return std::string("0");
          return "(" + is_string(l) + " AND instr(qel_lower(" + l.val + "), " + b.add(lowercase(r.c.as_string())) +
                 ") > 0)";
        }
        return unsupported();
      default: return unsupported();
    }
  }
  if (e.kind == EK::Call && e.name == "array::is_empty" && e.args.size() == 1) {
    if (const FieldDef* f = rows_operand(*e.args[0])) return holds_nothing(*f, kEmptyArray);
    QEL_TRY(auto x, operand(*e.args[0]));
    if (x.is_const || x.doc_path.empty()) return unsupported();
    return "(" + x.type + " = 'array' AND json_array_length(" + x.doc_path + ") = 0)";
  }
  if (e.kind == EK::Call && e.name == "string::starts_with" && e.args.size() == 2) {
    QEL_TRY(auto x, operand(*e.args[0]));
    QEL_TRY(auto p, operand(*e.args[1]));
    if (x.is_const || !p.is_const) return unsupported();
    if (!p.c.is_string()) return std::string("0");
    // A string prefix of a string is a prefix of its stored text too (the \x01 escape included).
    const std::string pre = storage_text(p.c);
    return "(" + is_string(x) + " AND substr(" + x.val + ", 1, " + b.add(static_cast<int64_t>(pre.size())) +
           ") = " + b.add(pre) + ")";
  }
  return unsupported();
}

}  // namespace qel::docdb::engine
