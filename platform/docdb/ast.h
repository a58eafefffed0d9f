// Syntax tree of the statement language.
//
// Expressions point into the text they were parsed from (Expr::text); every Statement holds that
// text (Statement::source), so a tree stays valid while its statement lives. Trees are at most the
// parser's nesting limit deep, so the recursive walks over them (evaluation, compilation) are
// bounded; AND and OR chains of any length are one Logical node with a list of operands.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/docdb/value.h"

namespace qel::docdb::ast {

struct Select;
struct Expr;
using ExprP = std::shared_ptr<const Expr>;

enum class Op { Eq, Ne, Lt, Gt, Le, Ge, And, Or, In, Contains, Fuzzy };

struct Expr {
  enum class Kind {
    Literal,    // value
    Param,      // name, path (e.g. $parent.user_id -> name "parent", path {"user_id"})
    Field,      // path (a.b.c); "id" is the record id
    RecordLit,  // table, key (expression: literal text or a parameter)
    Call,       // name, args
    Binary,     // op (a comparison, IN, CONTAINS or ~), lhs, rhs
    Logical,    // op (And or Or), args: two or more operands, left to right
    Subquery,   // select
    Index,      // lhs[number]
    Member,     // lhs.name
    Filter,     // lhs[WHERE rhs]
    ObjectLit,  // keys, args
    ArrayLit,   // args
    Knn,        // lhs (field) <|k,ef|> rhs (vector)
  };
  Kind kind = Kind::Literal;
  Value value;
  std::string name;               // param name, call name, member name, record table
  std::vector<std::string> path;  // field path / param member path
  std::vector<std::string> keys;  // object literal keys
  std::vector<ExprP> args;        // call arguments, object/array items
  ExprP lhs, rhs;
  Op op = Op::Eq;
  int64_t index = 0;
  int64_t k = 0, ef = 0;
  std::shared_ptr<const Select> select;
  std::string_view text;  // source text of the expression (default names of projections)
};

struct Projection {
  ExprP expr;
  std::string alias;  // empty: named after the expression
};

struct Order {
  ExprP expr;
  bool desc = false;
};

enum class ReturnMode { Default, None, Before, After };

struct SetItem {
  std::vector<std::string> path;
  enum class Kind { Assign, Add, Sub } kind = Kind::Assign;
  ExprP value;
};

struct Select {
  bool star = false;
  std::vector<Projection> fields;
  ExprP from;
  ExprP where;
  bool group_all = false;
  std::vector<ExprP> group_by;
  std::vector<Order> order;
  ExprP limit;
};

struct Define {
  enum class What { Table, Field, Index } what = What::Table;
  std::string name;
  std::string table;
  std::string type;  // field type: "string", "array<float>" or "array as rows"; empty with a VALUE
  std::string value;  // a computed field's expression, as its source text (VALUE expr)
  std::vector<std::string> fields;
  enum class IndexKind { Plain, Unique, Hnsw } index_kind = IndexKind::Plain;
  int64_t dimension = 0, efc = 150, m = 12;
};

struct Statement {
  enum class Kind { Use, Define, Select, Create, Upsert, Update, Delete, Insert, Begin, Commit, Cancel };
  Kind kind = Kind::Select;
  std::string ns, db;                 // USE
  Define define;                      // DEFINE
  std::shared_ptr<const Select> select;
  ExprP target;                       // CREATE/UPSERT/UPDATE/DELETE target; INSERT table (Field)
  ExprP content;                      // CONTENT expression, INSERT rows
  std::vector<SetItem> sets;          // SET items
  ExprP where;
  ReturnMode ret = ReturnMode::Default;
  std::shared_ptr<const std::string> source;  // the parsed text, which Expr::text points into
};

}  // namespace qel::docdb::ast
