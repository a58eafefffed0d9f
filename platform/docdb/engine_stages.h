// The stages of the statement engine and what they hand each other. Private to the engine's own
// files; database.cpp sees only engine.h.
//
//   evaluate.cpp    expressions evaluated in C++ over decoded records (the reference semantics)
//   compile.cpp     conditions compiled to SQLite SQL with bound arguments, where SQL can give the
//                   very same answer
//   storage.cpp     rows read and written, tables and definitions, the SQL functions
//   statements.cpp  CREATE, INSERT, UPSERT, UPDATE, DELETE and the per-statement savepoint
//   select.cpp      the WHERE plan (SQL part, residual part, nearest neighbours) and SELECT
//
// A condition such as `WHERE workspaceId = $w AND title ~ $q` runs like this: select.cpp splits
// the top-level AND into terms, compile.cpp turns each term it can into SQL (`json_extract(doc,
// '$.workspaceId') = ?1 AND ...`), storage.cpp fetches the rows SQLite finds, and every term left
// over is evaluated by evaluate.cpp on each fetched record.
//
// Rules every stage keeps:
// - Values are never pasted into SQL text; they are bound arguments (Binder). Names in SQL text are
//   table/column/index names the engine made itself, or field paths checked by json_path_ok.
// - A compiled condition must agree with eval() on every row; where it cannot, the compiler
//   answers an error of kind "unsupported" and the term is evaluated in C++ instead, never
//   approximated. (ORDER BY is the one documented exception: across kinds SQLite's order applies.)
// - Strings inside stored documents follow the tagged-string rules of value.h: record ids,
//   datetimes, bytes, non-finite floats and none inside arrays are JSON strings starting with
//   \x01 plus a kind letter, and a real string starting with \x01 gets one more \x01. So "is this
//   a string" in SQL means "a JSON text that does not start with \x01, or starts with \x01\x01".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/docdb/engine.h"

namespace qel::docdb::engine {

// ---------------------------------------------------------------- shared helpers (evaluate.cpp)

std::string table_missing(const std::string& t);
// A value as error messages show it: NONE, 'text', table:key, or its JSON text.
std::string display(const Value& v);
const Value& none_value();

// The value at `path` (from index `from` on); through an array it maps over the elements.
Value get_path(const Value& v, const std::vector<std::string>& path, size_t from = 0);
// Sets (or, for none, removes) the member at `path`, making objects on the way.
void set_path(Object& o, const std::vector<std::string>& path, Value v, size_t i = 0);

// A new record key: 20 characters of a-z0-9, beginning with the time of making.
std::string generate_key();
bool valid_table_name(const std::string& t);
// Field paths become SQL text ('$.a.b'): only plain names are allowed there.
bool json_path_ok(const std::vector<std::string>& path);
std::string json_path(const std::vector<std::string>& path);
Result<std::string> key_text(const Value& k);

// Whether `v` nests arrays and objects more than `levels` deep (looks no deeper than that).
bool nests_deeper(const Value& v, int levels);

Result<std::vector<float>> as_vector(const Value& v);
double cosine(const float* a, const float* b, size_t n);
// The value a parameter expression (`$name`, no member path) stands for, without copying it; null
// for any other expression or a missing parameter.
const Value* param_ref(const ast::Expr& e, const Params& params);
// `needle` is an element of the array `hay`, or a substring of the string `hay`.
bool contains(const Value& hay, const Value& needle);

// ---------------------------------------------------------------- evaluation (evaluate.cpp)

struct Env {
  Session* s = nullptr;
  const Params* params = nullptr;
  const Value* row = nullptr;
  const Value* self = nullptr;  // $this inside a filtered array
};

Result<Value> eval(const ast::Expr& e, const Env& env);
// True when `e` reads nothing of the current row (so it can be evaluated once, as a constant).
bool row_free(const ast::Expr& e);

// The table (and key, for a record id) a statement works on.
struct Target {
  std::string table;
  std::optional<std::string> key;
};
Result<Target> resolve_target(Session& s, const ast::Expr& e, const Params& params);

// ---------------------------------------------------------------- SQL compilation (compile.cpp)

struct Binder {
  std::vector<sql::Arg> args;
  std::string add(sql::Arg a) {
    args.push_back(std::move(a));
    return "?" + std::to_string(args.size());
  }
};

// A compiled operand: either a constant value or SQL giving the value (val) and its JSON type
// name (type: 'null', 'true', 'false', 'integer', 'real', 'text', 'array', 'object'; NULL = none).
struct Operand {
  bool is_const = false;
  Value c;
  std::string val, type;
  std::string doc_path;  // "doc, '$.a'" for document fields (json_each / json_array_length)
  bool is_id = false;
};

// `parts` joined by `op` (" AND " / " OR ") as a balanced tree of parentheses. SQLite refuses
// expressions nested more than 1,000 deep and reads `a OR b OR c ...` as a left-leaning tree, so a
// long flat chain would fail; balanced, 20,000 terms nest 15 deep.
std::string join_balanced(const std::vector<std::string>& parts, const char* op);

// Bound arguments the compiled WHERE of one statement may use (SQLite allows 32,766, and its
// planner slows down more than linearly on conditions of thousands of terms). A term that would
// pass it is evaluated in C++ instead.
inline constexpr size_t kMaxBoundArgs = 10000;

// Compiles conditions over the rows of one table. Errors of kind "unsupported" mean "evaluate
// this in C++ instead"; any other error is the statement's error.
struct Compiler {
  Session& s;
  const TableDef& t;
  const Params& params;
  Binder& b;
  const Operand* self = nullptr;  // the array element while compiling a filter's condition
  int alias_counter = 0;
  // The condition is also held to one key (`id = constant`, or a record as the target): a
  // membership test on a field kept as rows then probes that record's rows, instead of listing
  // every record whose field holds the element (which can be most of the table).
  bool keyed = false;

  Result<std::string> condition(const ast::Expr& e);
  Result<Operand> operand(const ast::Expr& e);
  // x OP constant, with the typed comparison rules of eval().
  std::string compare_const(const Operand& x, ast::Op op, const Value& v);
  // x IN [constants]
  std::string member_of(const Operand& x, const Array& arr);
  // constant IN x (x an array field), or x CONTAINS constant (also a text in a text field)
  Result<std::string> has_element(const Operand& list, const Value& v, bool text_too);
  // constant IN field / field CONTAINS constant, for a field kept as rows
  Result<std::string> rows_have(const std::string& field, const Value& v, bool text_too);
  // The records whose field kept as rows is in `state` of TableDef::empty_sql (an empty array, or
  // missing): found through that set of records, not by probing every record's rows.
  std::string holds_nothing(const FieldDef& f, int state);
  // The field kept as rows that `e` names (outside a filter's condition), else null.
  const FieldDef* rows_operand(const ast::Expr& e) const;
  // SQL truth of "the record's field kept as rows holds an array" (its marker is stored).
  static std::string rows_marked(const std::string& field);

  Result<Value> constant(const ast::Expr& e);
  static Unexpected<Error> unsupported();
  // SQL truth of "x holds a string" (not a tagged record id, datetime or bytes).
  static std::string is_string(const Operand& x);
};

// ---------------------------------------------------------------- rows and storage (storage.cpp)

struct Row {
  int64_t rid = 0;
  std::string key;
  Value rec;
  std::vector<Value> extra;  // values of extra SQL columns (precomputed projections)
  // Fields kept as rows that hold an array in this record but were not read (ReadShape::lazy_rows):
  // the record lacks them.
  std::vector<std::string> unread;
};

// What a row read needs besides the record itself.
struct ReadShape {
  std::vector<std::string> extra_columns;
  // What each extra column computes: the cosine similarity of a packed field with a constant
  // vector (SQL: qel_cosine), so rows read from the row cache compute it the same way.
  struct Cosine {
    std::string field;
    std::vector<float> query;
  };
  std::vector<Cosine> cosines;
  bool vectors = true;  // decode packed vectors into the record
  // When set, the record holds only these top-level members (and its id): SQLite takes each out
  // of the stored document, so the whole document is never decoded.
  std::optional<std::vector<std::string>> members;
  // With `members`: whether the record's id is read too (else it is left out of the record).
  bool id = true;
  // Fields kept as rows whose elements are not read: a record holding an array there lacks the
  // member and names it in Row::unread instead.
  std::vector<std::string> lazy_rows;
  // Fields kept as rows that the statement reads only through one filter `f[WHERE m = c]`: each
  // record holds, for such a field, only the elements whose member `m` may equal `c` (those whose
  // `member_sql(m)` is `c`'s storage text), found through an index over that member where one is
  // defined. The filter itself still runs on them and answers the same elements.
  struct Narrowed {
    std::string member;
    std::string text;
    std::string index;  // the SQL name of the index over the member, if one is defined
  };
  std::map<std::string, Narrowed> narrowed_rows;
  // When set, a row whose stored document (or a list it keeps as rows) no longer parses is left
  // out of the read, named in a WARN line, instead of failing it: a SELECT over a table reads
  // the others. A read of records that a statement goes on to change, or of one record it names,
  // still fails on it.
  bool skip_damaged = false;
};
// The stored value of the member `m` of an element of a field kept as rows, as SQL reads it from
// the element's `val` (NULL for an element that is not an object): the expression both an index
// over `FIELDS field.m` and the reads of ReadShape::narrowed_rows use.
std::string member_sql(const std::string& member);
// The same over the element held by the SQL expression `val` (a trigger's `NEW.val`).
std::string member_sql_of(const std::string& val, const std::string& member);

// An index over a document field `lead` and the elements of a field kept as rows (`FIELDS g, f`),
// or one member of them (`FIELDS g, f.m`). It is a table of its own, TableDef::pair_sql: one row
// (rid, pos, g, gt, val) per element of the record whose `lead` holds a number, text or boolean
// (g and gt its json_extract and json_type, the expression index's own value and the type a
// compiled equality checks; val the element's side-table `val`, or its member's `member_sql`,
// elements without the member left out), keyed by (rid, pos) and indexed on (g, val, rid, gt).
// SQLite triggers on the side table and on the record table keep it, so every write that changes
// the rows or the document keeps it too.
struct PairIndex {
  std::string lead;    // the document field, a dotted path
  std::string list;    // the field kept as rows
  std::string member;  // empty: the elements themselves
  const FieldDef* rows = nullptr;
};
// The pair index `ix` is, when it has that shape (plain, two fields, the second a field kept as
// rows or a member of its elements, the first a field of the document).
std::optional<PairIndex> pair_index(const TableDef& t, const IndexDef& ix);
std::string pair_name(const TableDef& t, const IndexDef& ix);

std::vector<const FieldDef*> packed_fields(const TableDef& t, std::vector<std::string>* names = nullptr);
// Rows of `t` matching the SQL condition `where` (all rows when empty), in the order `tail` asks.
// In a session with `plan` set, describes SQLite's plan instead and answers no rows.
Result<std::vector<Row>> fetch(Session& s, const TableDef& t, const std::string& where, const std::vector<sql::Arg>& args,
                               const std::string& tail = {}, const ReadShape& shape = {});
// The same rows handed to `each` one at a time as SQLite answers them (it answers false to stop),
// none of them kept. Rows of tables without packed vectors are read without the connection's
// memory map, so that a read of a large table leaves none of its pages in the process's memory.
Status fetch_each(Session& s, const TableDef& t, const std::string& where, const std::vector<sql::Arg>& args,
                  const std::string& tail, const ReadShape& shape, const std::function<Result<bool>(Row& row)>& each);
// The record `key`; fields of `lazy` kept as rows are not read (Row::unread).
Result<std::optional<Row>> fetch_key(Session& s, const TableDef& t, const std::string& key,
                                     const std::vector<std::string>& lazy = {});

// Reads through the row cache (row_cache.h), for tables holding packed vectors. `cache_usable`:
// whether this session may read `t` of `shape` that way. `read_cached`: the cached rows that the
// SQL condition picks, in the order `tail` asks (SQLite picks the row numbers; rows the cache
// lacks are read once and kept); nothing when the cache cannot answer, and the read goes to
// SQLite instead; `kept` tells whether the rows answered are the ones the cache keeps for the
// query (RowCache::keep_made may keep more with them). `cached_cosines`: a cosine column over such
// rows as qel_cosine computes it (NaN where SQL answers NULL).
bool cache_usable(const Session& s, const TableDef& t, const ReadShape& shape);
std::shared_ptr<const CachedRows> read_cached(Session& s, const TableDef& t, const std::string& where,
                                     const std::vector<sql::Arg>& args, const std::string& tail,
                                     bool* kept = nullptr);
std::vector<double> cached_cosines(const TableDef& t, const ReadShape::Cosine& c,
                                   const std::vector<std::shared_ptr<const CachedRow>>& rows);
// The same over rows read_cached answered (through their columns when they have them).
std::vector<double> cached_cosines(const TableDef& t, const ReadShape::Cosine& c, const CachedRows& rows);

Status check_ns(const Session& s);
Result<const TableDef*> require_table(Session& s, const std::string& name);
// The table, defined now when missing (CREATE, UPSERT, INSERT and DEFINE create tables).
Result<TableDef*> ensure_table(Session& s, const std::string& name);
Result<Value> define(Session& s, const ast::Define& d);

// The values of a record's computed fields, as a write stored them (none: the field is missing).
using ComputedValues = std::vector<std::pair<std::string, Value>>;

// Stores `content` (without "id") as the record `key`; rid 0 inserts, otherwise updates that row.
// Answers the row's rid. Vector index changes are queued on the session. Fields kept as rows that
// `keep` names are left as they are stored (the content lacks them: Row::unread).
// `before`: the record as stored, as the statement read it (fields kept as rows that it holds
// were read whole), when the caller has it. Computed fields hold what their expressions give for
// `content`, whatever it holds for them; `computed` gets those values (the record as stored is
// `content` with them).
Result<int64_t> store(Session& s, const TableDef& t, const std::string& key, const Object& content, int64_t rid,
                      const std::vector<std::string>* keep = nullptr, const Value* before = nullptr,
                      ComputedValues* computed = nullptr);
Status erase(Session& s, const TableDef& t, const Row& r);

// Arrays kept as rows. Each element is one row of the field's side table (TableDef::side_sql);
// the document holds kRowsMarker for the field instead of the array.
//
// An element's `val`: an integer or a finite float as the SQL number it is; a string, record id,
// datetime, bytes, non-finite float or none as its tagged storage text (value.h); anything else
// (null, booleans, unsigned integers past int64, arrays, objects) as "\x01j" followed by its stored
// JSON text, a prefix no other stored text has. So SQL's `val = ?` is the typed equality of values
// for every constant that exact_element_arg accepts.
inline constexpr const char* kRowsMarker =
    "\x01"
    "a";
Result<sql::Arg> element_arg(const Value& v);
// The `val` that exactly the elements equal to `v` hold (numbers of either kind compare as SQL
// numbers); none for values that SQL equality could not tell apart exactly (containers holding
// numbers or none, none, non-finite floats, numbers at or past 2^63).
std::optional<sql::Arg> exact_element_arg(const Value& v);
// The field's elements in `rid`, in order; with `narrowed`, only those it picks.
Result<Value> load_rows(Session& s, const TableDef& t, const FieldDef& f, int64_t rid,
                        const ReadShape::Narrowed* narrowed = nullptr);
// `f += v` and `f -= v` on a record whose field holds an array: `v`'s elements (or `v`) added at
// the end; the elements equal to `v` (to one of `v`'s elements) removed.
Status append_rows(Session& s, const TableDef& t, const FieldDef& f, int64_t rid, const Value& v);
Status remove_rows(Session& s, const TableDef& t, const FieldDef& f, int64_t rid, const Value& v);

// ---------------------------------------------------------------- SELECT (select.cpp)

Result<Value> run_select(Session& s, const ast::Select& q, const Params& params);
// The rows of `t` that `target` and `where` pick, in rid order (UPDATE and DELETE). Fields of
// `lazy` kept as rows are not read (Row::unread) unless a condition left to C++ reads them.
Result<std::vector<Row>> matching_rows(Session& s, const TableDef& t, const Target& target, const ast::ExprP& where,
                                       const Params& params, const std::vector<std::string>& lazy = {});
// Adds the top-level members of the current row that evaluating `e` can read; false when it may
// read the whole row ($this outside a filter, a sub-select's $parent) or a member whose name
// cannot be a path in SQL.
bool row_members(const ast::Expr& e, std::vector<std::string>& out);
// Their row numbers alone, in rid order, when SQLite picks them without a condition left to
// evaluate on the records (none otherwise): a DELETE that answers nothing then reads no record.
Result<std::optional<std::vector<int64_t>>> matching_rids(Session& s, const TableDef& t, const Target& target,
                                                          const ast::ExprP& where, const Params& params);

// ---------------------------------------------------------------- writes (statements.cpp)

Result<Value> run_write(Session& s, const ast::Statement& st, const Params& params);

}  // namespace qel::docdb::engine
