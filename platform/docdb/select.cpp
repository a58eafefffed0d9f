// The WHERE plan shared by SELECT, UPDATE and DELETE, and SELECT itself: projection, grouping,
// ordering and LIMIT.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "platform/docdb/engine_stages.h"

namespace qel::docdb::engine {

using ast::Expr;
using ast::Op;
using EK = Expr::Kind;

namespace {

// The terms of a top-level AND (parenthesised ANDs inside it included); each is planned on its own.
void and_terms(const ast::ExprP& e, std::vector<ast::ExprP>& out) {
  if (!e) return;
  if (e->kind == EK::Logical && e->op == Op::And) {
    for (const auto& a : e->args) and_terms(a, out);
    return;
  }
  out.push_back(e);
}

// `id = constant` (either way round): the term holds the rows to one key at most.
bool is_key_equality(const Expr& e) {
  if (e.kind != EK::Binary || e.op != Op::Eq || !e.lhs || !e.rhs) return false;
  auto is_id = [](const Expr& x) { return x.kind == EK::Field && x.path.size() == 1 && x.path[0] == "id"; };
  return (is_id(*e.lhs) && row_free(*e.rhs)) || (is_id(*e.rhs) && row_free(*e.lhs));
}

// How the rows of a WHERE are found.
//
// Each term of the top-level AND is either compiled to SQL (`where`) or kept as a residual
// condition, evaluated in C++ on every row SQLite answers. Residual terms are the price of exact
// semantics: a term the compiler cannot express identically (a sub-select, a field inside array
// elements, a comparison between two fields, ...) is never approximated in SQL. Because they
// filter after SQLite, a plan with residual terms cannot let SQLite apply ORDER BY ... LIMIT.
struct Plan {
  std::string where;
  std::vector<ast::ExprP> residual;        // conditions evaluated in C++
  std::unordered_map<int64_t, float> knn;  // rid -> distance, when a KNN condition is present
  bool has_knn = false;
  Binder b;
};

// A `field <|k,ef|> $vector` term becomes the set of the k nearest rids. With an HNSW index on the
// field the index answers (approximately, over the committed vectors); without one, the fallback is
// an exact scan computing the cosine distance of every stored vector in SQLite (qel_cosine over the
// packed blobs), so the operator works on any array<float> field, only slower. Either way the k
// rows are chosen before the other terms apply: an index search can only work that way, and the
// scan does the same so that answers do not depend on whether an index exists. A KNN with further
// conditions may therefore answer fewer than k rows.
Status plan_knn(Session& s, const TableDef& t, const Expr& term, const Params& params, Plan& p,
                std::vector<std::string>& conds) {
  if (p.has_knn) return Err("Only one nearest-neighbour condition is allowed");
  if (term.lhs->kind != EK::Field || term.lhs->path.size() != 1)
    return Err("The nearest-neighbour operator needs a field on its left");
  const std::string& field = term.lhs->path[0];
  std::vector<float> q;
  if (const Value* given = param_ref(*term.rhs, params)) {
    QEL_TRY(q, as_vector(*given));
  } else {
    Env env;
    env.s = &s;
    env.params = &params;
    QEL_TRY(auto qv, eval(*term.rhs, env));
    QEL_TRY(q, as_vector(qv));
  }
  p.has_knn = true;
  // The row numbers as the JSON array that json_each reads, written straight.
  std::string rids = "[";
  auto add_rid = [&](int64_t rid) {
    if (rids.size() > 1) rids += ',';
    rids += std::to_string(rid);
  };
  const IndexDef* ix = t.hnsw_on(field);
  if (ix) s.impl.settle_vectors();  // every change committed so far is in the graph
  auto h = ix ? s.impl.vectors(ix->id) : nullptr;
  if (h) {
    if (q.size() != h->dim())
      return Err(fmt::format("Incorrect vector dimension ({}). Expected a vector of {} dimension.", q.size(), h->dim()));
    const auto nearest = h->search(q, static_cast<size_t>(term.k), static_cast<size_t>(term.ef));
    p.knn.reserve(nearest.size());
    for (const auto& [label, dist] : nearest) {
      p.knn[static_cast<int64_t>(label)] = dist;
      add_rid(static_cast<int64_t>(label));
    }
  } else {
    const FieldDef* f = t.packed_field(field);
    if (!f) return Err(fmt::format("The field `{}` holds no vectors of type array<float>", field));
    QEL_TRY(auto st, sql::Stmt::prepare(s.conn, "SELECT rid, 1.0 - qel_cosine(\"" + f->column() + "\", ?1) AS d FROM " +
                                                    t.sql() + " WHERE \"" + f->column() +
                                                    "\" IS NOT NULL AND d IS NOT NULL ORDER BY d LIMIT ?2"));
    QEL_TRY_VOID(st.bind_all({pack_floats(q), term.k}));
    for (;;) {
      QEL_TRY(bool more, st.step());
      if (!more) break;
      p.knn[st.int_at(0)] = static_cast<float>(sqlite3_column_double(st.get(), 1));
      add_rid(st.int_at(0));
    }
  }
  rids += ']';
  conds.push_back("rid IN (SELECT value FROM json_each(" + p.b.add(std::move(rids)) + "))");
  return Ok();
}

// `field = constant` (either way round) where an index over that one document field finds the
// rows in rid order for each value: the index named, else empty.
std::string indexed_equality(const TableDef& t, const Expr& e, const Params& params, Session& s) {
  if (e.kind != EK::Binary || e.op != Op::Eq || !e.lhs || !e.rhs) return {};
  const bool left = e.lhs->kind == EK::Field && row_free(*e.rhs);
  const Expr& f = left ? *e.lhs : *e.rhs;
  if (f.kind != EK::Field || !row_free(left ? *e.rhs : *e.lhs) || !json_path_ok(f.path)) return {};
  const std::string& top = f.path[0];
  if (top == "id" || t.packed_field(top) || t.rows_field(top)) return {};
  std::string dotted;
  for (const auto& seg : f.path) dotted += (dotted.empty() ? "" : ".") + seg;
  for (const auto& [name, ix] : t.indexes) {
    if (ix.kind == ast::Define::IndexKind::Hnsw || ix.fields.size() != 1 || ix.fields[0] != dotted) continue;
    // Constants whose compiled equality is a lookup of the indexed expression (none and null
    // are found by their JSON type).
    Env env;
    env.s = &s;
    env.params = &params;
    auto v = eval(left ? *e.rhs : *e.lhs, env);
    if (!v.ok() || v->is_none() || v->is_null()) return {};
    return ix.sql_name();
  }
  return {};
}

// `constant IN f` / `f CONTAINS constant` (not a text: that also looks inside a text) on a field
// kept as rows, where the side table's value index finds the records: the field, else null.
const FieldDef* rows_membership(const TableDef& t, const Expr& e, const Params& params, Session& s, Value& v) {
  if (e.kind != EK::Binary || (e.op != Op::In && e.op != Op::Contains) || !e.lhs || !e.rhs) return nullptr;
  const Expr& item = e.op == Op::In ? *e.lhs : *e.rhs;
  const Expr& list = e.op == Op::In ? *e.rhs : *e.lhs;
  if (list.kind != EK::Field || list.path.size() != 1 || !row_free(item)) return nullptr;
  const FieldDef* f = t.rows_field(list.path[0]);
  if (!f) return nullptr;
  Env env;
  env.s = &s;
  env.params = &params;
  auto got = eval(item, env);
  if (!got.ok() || (e.op == Op::Contains && got->is_string()) || !exact_element_arg(*got)) return nullptr;
  v = std::move(*got);
  return f;
}

// A query answering row numbers in ascending order, from a lower bound on: stepped for the next
// one, or started again from a further bound (a seek in the index it walks).
class RidWalk {
 public:
  static Result<RidWalk> open(Session& s, const std::string& sql, std::vector<sql::Arg> args) {
    QEL_TRY(auto st, sql::Stmt::prepare(s.conn, sql));
    args.emplace_back(int64_t{0});
    return RidWalk(std::move(st), std::move(args));
  }
  bool done() const { return done_; }
  int64_t rid() const { return rid_; }
  // Starts again at the first row number at or past `lo` (a seek in the index it walks).
  Status seek(int64_t lo) {
    sqlite3_reset(st_.get());
    args_.back() = lo;
    QEL_TRY_VOID(st_.bind_all(args_));
    return next();
  }
  // Moves on to the first row number at or past `lo`: one step when that reaches it, else a seek.
  Status reach(int64_t lo) {
    if (done_ || rid_ >= lo) return Ok();
    QEL_TRY_VOID(next());
    if (done_ || rid_ >= lo) return Ok();
    return seek(lo);
  }

 private:
  RidWalk(sql::Stmt st, std::vector<sql::Arg> args) : st_(std::move(st)), args_(std::move(args)) {}
  Status next() {
    QEL_TRY(bool more, st_.step());
    done_ = !more;
    if (more) rid_ = st_.int_at(0);
    return Ok();
  }
  sql::Stmt st_;
  std::vector<sql::Arg> args_;
  bool done_ = false;
  int64_t rid_ = 0;
};

// The row numbers both walks answer, in order. Each walk seeks to the other's row number, so the
// work follows the smaller of the two sets, not the larger.
Result<std::vector<int64_t>> intersect(RidWalk& a, RidWalk& b) {
  std::vector<int64_t> out;
  QEL_TRY_VOID(a.seek(std::numeric_limits<int64_t>::min()));
  QEL_TRY_VOID(b.seek(std::numeric_limits<int64_t>::min()));
  while (!a.done() && !b.done()) {
    if (a.rid() == b.rid()) {
      out.push_back(a.rid());
      if (a.rid() == std::numeric_limits<int64_t>::max()) break;
      const int64_t past = a.rid() + 1;
      QEL_TRY_VOID(a.reach(past));
      QEL_TRY_VOID(b.reach(past));
    } else if (a.rid() < b.rid()) {
      QEL_TRY_VOID(a.reach(b.rid()));
    } else {
      QEL_TRY_VOID(b.reach(a.rid()));
    }
  }
  return out;
}

// A WHERE holding both `field = constant` over an index and a membership test on a field kept as
// rows: the records meeting both, found by walking the two indexes in step (each in rid order),
// so neither candidate set is read whole when the other is small. Answers the SQL condition
// standing for both terms and which terms it replaces; none when the WHERE has no such pair.
struct Joined {
  std::string cond;
  std::vector<size_t> replaced;  // the terms it stands for
};

// `field = constant` (either way round) on the document path `lead`, the constant one whose
// compiled equality a pair index's (g, gt) decides exactly: a number, text or boolean.
std::optional<Value> lead_equality(const Expr& e, const std::string& lead, const Params& params, Session& s) {
  if (e.kind != EK::Binary || e.op != Op::Eq || !e.lhs || !e.rhs) return std::nullopt;
  const bool left = e.lhs->kind == EK::Field && row_free(*e.rhs);
  const Expr& f = left ? *e.lhs : *e.rhs;
  if (f.kind != EK::Field || !row_free(left ? *e.rhs : *e.lhs)) return std::nullopt;
  std::string dotted;
  for (const auto& seg : f.path) dotted += (dotted.empty() ? "" : ".") + seg;
  if (dotted != lead) return std::nullopt;
  Env env;
  env.s = &s;
  env.params = &params;
  auto v = eval(left ? *e.rhs : *e.lhs, env);
  if (!v.ok()) return std::nullopt;
  switch (v->kind()) {
    case Value::Kind::Float:
      if (!std::isfinite(v->as_float())) return std::nullopt;
      [[fallthrough]];
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::Bool:
    case Value::Kind::String:
    case Value::Kind::RecordId:
    case Value::Kind::Datetime:
    case Value::Kind::Bytes: return std::move(*v);
    default: return std::nullopt;
  }
}

bool only_filtered(const Expr& e, const std::string& f, bool in_element, const Params& params,
                   std::optional<ReadShape::Narrowed>& found);

// `array::len(list[WHERE m = c]) > 0` with `c` a text, record id, datetime or bytes constant:
// the stored text of `c` (what `member_sql(m)` holds for an element whose member is `c`).
std::optional<std::string> member_test(const Expr& e, const std::string& list, const std::string& member,
                                       const Params& params) {
  if (e.kind != EK::Binary || e.op != Op::Gt || !e.lhs || !e.rhs) return std::nullopt;
  const Expr& len = *e.lhs;
  if (e.rhs->kind != EK::Literal || !e.rhs->value.is_number() || e.rhs->value.as_number() != 0) return std::nullopt;
  if (len.kind != EK::Call || len.name != "array::len" || len.args.size() != 1) return std::nullopt;
  const Expr& filter = *len.args[0];
  if (filter.kind != EK::Filter) return std::nullopt;
  std::optional<ReadShape::Narrowed> found;
  if (!only_filtered(filter, list, false, params, found) || !found || found->member != member) return std::nullopt;
  return found->text;
}

// A WHERE holding `g = constant` and a membership test on a field kept as rows (`$x IN f`, or
// `array::len(f[WHERE m = c]) > 0` for a member), where a pair index over (g, f) or (g, f.m)
// exists: the records holding both, from one range of that index. The membership of a member is
// also evaluated on the records found (the index finds the elements whose member's stored text
// is `c`, which holds every element whose member is `c`).
Result<std::optional<Joined>> pair_lookup(Session& s, const TableDef& t, const std::vector<ast::ExprP>& terms,
                                          const Params& params, Binder& b) {
  for (const auto& [name, ix] : t.indexes) {
    const auto p = pair_index(t, ix);
    if (!p) continue;
    std::optional<size_t> eq, member;
    Value lead;
    sql::Arg val;
    for (size_t i = 0; i < terms.size(); ++i) {
      if (!eq)
        if (auto v = lead_equality(*terms[i], p->lead, params, s)) {
          eq = i;
          lead = std::move(*v);
          continue;
        }
      if (member) continue;
      if (p->member.empty()) {
        Value item;
        if (rows_membership(t, *terms[i], params, s, item) == p->rows) {
          member = i;
          val = *exact_element_arg(item);
        }
      } else if (auto text = member_test(*terms[i], p->list, p->member, params)) {
        member = i;
        val = std::move(*text);
      }
    }
    if (!eq || !member) continue;
    Compiler c{s, t, params, b};
    Operand g;
    g.val = "g";
    g.type = "gt";
    Joined j;
    j.cond = "rid IN (SELECT rid FROM \"" + pair_name(t, ix) + "\" WHERE " + c.compare_const(g, Op::Eq, lead) +
             " AND val = " + b.add(std::move(val)) + ")";
    j.replaced.push_back(*eq);
    if (p->member.empty()) j.replaced.push_back(*member);
    return std::optional<Joined>(std::move(j));
  }
  return std::optional<Joined>();
}

Result<std::optional<Joined>> joined_lookup(Session& s, const TableDef& t, const std::vector<ast::ExprP>& terms,
                                            const Params& params, Binder& b) {
  QEL_TRY(auto paired, pair_lookup(s, t, terms, params, b));
  if (paired) return paired;
  std::optional<size_t> eq, member;
  std::string index;
  Value item;
  const FieldDef* f = nullptr;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (!eq) {
      if (std::string ix = indexed_equality(t, *terms[i], params, s); !ix.empty()) {
        eq = i;
        index = std::move(ix);
        continue;
      }
    }
    if (!member)
      if (const FieldDef* found = rows_membership(t, *terms[i], params, s, item)) {
        member = i;
        f = found;
      }
  }
  if (!eq || !member) return std::optional<Joined>();
  Binder eb;
  Compiler c{s, t, params, eb};
  auto eq_sql = c.condition(*terms[*eq]);
  if (!eq_sql.ok()) {
    if (eq_sql.error().kind == "unsupported") return std::optional<Joined>();
    return Err(eq_sql.error());
  }
  const std::string by_value = "SELECT rid FROM " + t.sql() + " INDEXED BY \"" + index + "\" WHERE " + *eq_sql +
                               " AND rid >= ?" + std::to_string(eb.args.size() + 1) + " ORDER BY rid";
  const std::string by_member =
      "SELECT rid FROM " + t.side_sql(*f) + " INDEXED BY \"" + t.side_name(*f) + "_val\" WHERE val = ?1 AND rid >= ?2 ORDER BY rid";
  std::vector<sql::Arg> member_args{*exact_element_arg(item)};
  // An index SQLite cannot walk for the compiled equality leaves the terms to the usual plan.
  auto a = RidWalk::open(s, by_value, eb.args);
  auto m = RidWalk::open(s, by_member, member_args);
  if (!a.ok() || !m.ok()) return std::optional<Joined>();
  if (s.plan) {
    for (const auto& [q, args] : {std::pair{by_value, eb.args}, std::pair{by_member, member_args}}) {
      QEL_TRY(auto ex, sql::Stmt::prepare(s.conn, "EXPLAIN QUERY PLAN " + q));
      std::vector<sql::Arg> all = args;
      all.emplace_back(int64_t{0});
      QEL_TRY_VOID(ex.bind_all(all));
      for (;;) {
        QEL_TRY(bool more, ex.step());
        if (!more) break;
        *s.plan += "IN STEP WITH " + ex.text_at(3) + "\n";
      }
    }
  }
  QEL_TRY(auto rids, intersect(*a, *m));
  nlohmann::json list = nlohmann::json::array();
  for (int64_t r : rids) list.push_back(r);
  Joined j;
  j.cond = "rid IN (SELECT value FROM json_each(" + b.add(list.dump()) + "))";
  j.replaced = {*eq, *member};
  return std::optional<Joined>(std::move(j));
}

Result<Plan> plan_where(Session& s, const TableDef& t, const Target& target, const ast::ExprP& where,
                        const Params& params) {
  Plan p;
  std::vector<std::string> conds;
  if (target.key) conds.push_back("key = " + p.b.add(*target.key));
  Compiler c{s, t, params, p.b};
  std::vector<ast::ExprP> terms;
  and_terms(where, terms);
  c.keyed = target.key.has_value() || std::any_of(terms.begin(), terms.end(), [&](const ast::ExprP& term) {
              return is_key_equality(*term);
            });
  std::optional<Joined> joined;
  // Both lookups pair an equality with a membership test on a list kept as rows.
  if (!c.keyed && t.has_rows_fields() &&
      std::none_of(terms.begin(), terms.end(), [](const ast::ExprP& e) { return e->kind == EK::Knn; })) {
    QEL_TRY(joined, joined_lookup(s, t, terms, params, p.b));
    if (joined) conds.push_back(joined->cond);
  }
  for (size_t i = 0; i < terms.size(); ++i) {
    const auto& term = terms[i];
    if (joined && std::find(joined->replaced.begin(), joined->replaced.end(), i) != joined->replaced.end()) continue;
    if (term->kind == EK::Knn) {
      QEL_TRY_VOID(plan_knn(s, t, *term, params, p, conds));
      continue;
    }
    const size_t bound_before = p.b.args.size();
    auto sqlc = c.condition(*term);
    if (sqlc.ok() && p.b.args.size() <= kMaxBoundArgs) {
      conds.push_back(*sqlc);
    } else if (sqlc.ok() || sqlc.error().kind == "unsupported") {
      p.b.args.resize(bound_before);  // the SQL that used them is dropped with them
      p.residual.push_back(term);
    } else {
      return Err(sqlc.error());
    }
  }
  p.where = join_balanced(conds, " AND ");
  return p;
}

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

std::string default_name(const Expr& e) {
  if (e.kind == EK::Field) {
    std::string n;
    for (const auto& p : e.path) n += (n.empty() ? "" : ".") + p;
    return n;
  }
  if (e.kind == EK::Call && e.name == "count") return "count";
  return std::string(e.text);
}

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

// Whether `e` may read the record id of the row (a field named `id` anywhere in it).
bool mentions_id(const Expr& e) {
  if (e.kind == EK::Field && !e.path.empty() && e.path[0] == "id") return true;
  if (e.lhs && mentions_id(*e.lhs)) return true;
  if (e.rhs && mentions_id(*e.rhs)) return true;
  for (const auto& a : e.args)
    if (mentions_id(*a)) return true;
  return false;
}

// The members a SELECT reads of each row, when that is known and smaller than the whole record.
std::optional<std::vector<std::string>> selected_members(const ast::Select& q, const std::vector<ast::ExprP>& residual,
                                                         const std::vector<int>& precomputed) {
  if (q.star) return std::nullopt;
  std::vector<std::string> out;
  for (size_t i = 0; i < q.fields.size(); ++i)
    if (precomputed[i] < 0 && !row_members(*q.fields[i].expr, out)) return std::nullopt;
  for (const auto& e : residual)
    if (!row_members(*e, out)) return std::nullopt;
  for (const auto& o : q.order)
    if (!row_members(*o.expr, out)) return std::nullopt;
  for (const auto& g : q.group_by)
    if (!row_members(*g, out)) return std::nullopt;
  return out;
}

// Whether every use of the field `f` kept as rows in `e` is the filter `f[WHERE m = c]` with one
// member `m` and one constant `c` (a text-like value, so that SQL's equality of stored texts is
// the filter's own), setting `found` to them; false for any other use of the field, or of the
// whole row.
bool only_filtered(const Expr& e, const std::string& f, bool in_element, const Params& params,
                   std::optional<ReadShape::Narrowed>& found) {
  switch (e.kind) {
    case EK::Field: return in_element || e.path.empty() || e.path[0] != f;
    case EK::Param: return e.name != "this" && e.name != "parent";
    case EK::Subquery: return false;
    case EK::Filter: {
      if (in_element || e.lhs->kind != EK::Field || e.lhs->path.size() != 1 || e.lhs->path[0] != f) break;
      const Expr& c = *e.rhs;
      if (c.kind != EK::Binary || c.op != Op::Eq) return false;
      const Expr* member = c.lhs->kind == EK::Field ? c.lhs.get() : c.rhs.get();
      const Expr* constant = member == c.lhs.get() ? c.rhs.get() : c.lhs.get();
      if (member->kind != EK::Field || member->path.size() != 1 || !json_path_ok(member->path)) return false;
      Value v;
      if (constant->kind == EK::Literal) {
        v = constant->value;
      } else if (constant->kind == EK::Param && constant->name != "this" && constant->name != "parent" &&
                 constant->path.empty()) {
        const Value* p = param_ref(*constant, params);
        if (!p) return false;
        v = *p;
      } else {
        return false;
      }
      if (!v.is_string() && !v.is_record_id() && !v.is_datetime() && !v.is_bytes()) return false;
      ReadShape::Narrowed n{member->path[0], storage_text(v), {}};
      if (found && (found->member != n.member || found->text != n.text)) return false;
      found = std::move(n);
      return true;
    }
    default: break;
  }
  if (e.lhs && !only_filtered(*e.lhs, f, in_element, params, found)) return false;
  if (e.rhs && !only_filtered(*e.rhs, f, in_element || e.kind == EK::Filter, params, found)) return false;
  for (const auto& a : e.args)
    if (!only_filtered(*a, f, in_element, params, found)) return false;
  return true;
}

// One output row: the record itself for `*`, else an object of the projections. With `group`,
// count() sums over the group's records; `pre`/`extra` give projections SQLite computed already.
// Projections marked in `take` move their member out of `consumed` (the row itself, not needed
// afterwards) instead of copying it.
Result<Value> project(Session& s, const ast::Select& q, const Value& row, const Params& params,
                      const std::vector<const Value*>* group, const std::vector<int>* pre = nullptr,
                      const std::vector<Value>* extra = nullptr, Value* consumed = nullptr,
                      const std::vector<char>* take = nullptr,
                      const std::vector<std::pair<size_t, std::string>>* sorted_names = nullptr) {
  if (q.star) {
    // The caller hands over a row it no longer needs: the record is the output as it is.
    if (consumed && consumed == &row) return std::move(*consumed);
    return row;
  }
  Object out;
  Env env;
  env.s = &s;
  env.params = &params;
  env.row = &row;
  // With every output name known and distinct, the values are made in order, then put into the
  // output in the order of their names.
  std::vector<Value> made;
  if (sorted_names) made.resize(q.fields.size());
  for (size_t i = 0; i < q.fields.size(); ++i) {
    const auto& p = q.fields[i];
    Value v;
    if (pre && extra && (*pre)[i] >= 0) {
      v = (*extra)[static_cast<size_t>((*pre)[i])];
    } else if (consumed && take && (*take)[i] && consumed->is_object()) {
      auto& members = consumed->as_object();
      if (auto it = members.find(p.expr->path[0]); it != members.end()) v = std::move(it->second);
    } else if (group && is_count(*p.expr)) {
      int64_t n = 0;
      for (const Value* r : *group) {
        Env ge = env;
        ge.row = r;
        QEL_TRY(auto c, eval(*p.expr, ge));
        n += c.is_int() ? c.as_int() : 0;
      }
      v = Value(n);
    } else {
      QEL_TRY(v, eval(*p.expr, env));
    }
    if (sorted_names) {
      made[i] = std::move(v);
    } else if (!p.alias.empty()) {
      if (!v.is_none()) out[p.alias] = std::move(v);
    } else if (p.expr->kind == EK::Field) {
      set_path(out, p.expr->path, std::move(v));
    } else if (!v.is_none()) {
      out[default_name(*p.expr)] = std::move(v);
    }
  }
  if (sorted_names)
    for (const auto& [i, name] : *sorted_names)
      if (!made[i].is_none()) out.emplace_hint(out.end(), name, std::move(made[i]));
  return Value(std::move(out));
}

// ORDER BY in SQL when every key is a plain stored field that no projection renames.
std::optional<std::string> sql_order(const ast::Select& q, const TableDef& t) {
  std::string o;
  for (const auto& ord : q.order) {
    const Expr& e = *ord.expr;
    if (e.kind != EK::Field || !json_path_ok(e.path) || t.packed_field(e.path[0]) || t.rows_field(e.path[0]))
      return std::nullopt;
    for (const auto& p : q.fields)
      if (p.alias == e.path[0]) return std::nullopt;
    const std::string dir = ord.desc ? " DESC" : " ASC";
    if (e.path.size() == 1 && e.path[0] == "id") o += (o.empty() ? "" : ", ") + std::string("key") + dir;
    else o += (o.empty() ? "" : ", ") + std::string("json_extract(doc, ") + json_path(e.path) + ")" + dir;
  }
  return o;
}

// Where an output row of the direct cached read takes each of its values: a cosine column, the
// record id or a stored member, under its output name.
struct Source {
  const std::string* name = nullptr;
  int cosine = -1;
  bool id = false;
  const std::string* member = nullptr;
  size_t at = 0;  // where the member was in the last row (CachedRow::member)
};

// Whether a copy of `v` holds nothing beyond the value itself and a shared text.
bool copies_whole(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None:
    case Value::Kind::Null:
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::Float:
    case Value::Kind::Datetime: return true;
    // Long texts of cached rows are shared; short ones lie in the value.
    case Value::Kind::String:
      return v.as_string().size() <= 15 || std::holds_alternative<std::shared_ptr<const std::string>>(v.storage());
    default: return false;
  }
}

// The output rows of `sources` made from `rows` without their cosines (CachedRows::Made), kept with
// the rows; null when the cache has no room for them.
std::shared_ptr<const CachedRows::Made> make_output(Session& s, const TableDef& t, const CachedRows& rows,
                                                    std::vector<Source>& sources, const Object& full,
                                                    const std::string& shape) {
  // A node of an object's tree: its links, its name and its value.
  constexpr size_t kNode = 32 + sizeof(Object::value_type);
  // Each row twice: as kept, and as given to the last answer (a shared object: its count of
  // holders, the object, the pointer here, and the places of its cosines).
  size_t cosine_places = 0;
  for (const Source& src : sources) cosine_places += src.cosine >= 0;
  constexpr size_t kShared = 16 + sizeof(long) + sizeof(Object) + sizeof(SharedObject);
  size_t bytes = shape.size() + rows.rows.size() * (sizeof(Value) + 1 + 2 * sources.size() * kNode + kShared +
                                                    cosine_places * sizeof(Value*));
  for (const Source& src : sources)
    if (src.name->size() > 15) bytes += rows.rows.size() * src.name->size();
  bool ids = false;
  for (const Source& src : sources) ids = ids || src.id;
  if (ids)
    for (const auto& row : rows.rows) bytes += row->key.size() + t.name.size();
  if (!s.impl.row_cache->has_room(bytes)) return nullptr;
  auto made = std::make_shared<CachedRows::Made>();
  made->shape = shape;
  made->rows.reserve(rows.rows.size());
  made->whole.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    bool whole = true;
    Object o;
    for (Source& src : sources) {
      if (src.member) {
        const Value* v = row->member(*src.member, src.at);
        if (v && !copies_whole(*v)) {
          auto none = std::make_shared<CachedRows::Made>();
          none->shape = shape;
          none->usable = false;
          s.impl.row_cache->keep_made(t.id, rows, none, shape.size(), s.cache_generation);
          return none;
        }
        whole = whole && v && !v->is_none();
      }
    }
    if (whole) o = full;
    auto it = o.begin();
    for (Source& src : sources) {
      const Value* v = src.member ? row->member(*src.member, src.at) : nullptr;
      if (whole) {
        if (src.member) it->second = *v;
        else if (src.id) it->second = Value(RecordId{t.name, row->key});
        ++it;
      } else if (v) {
        o.emplace_hint(o.end(), *src.name, *v);
      } else if (src.id) {
        o.emplace_hint(o.end(), *src.name, Value(RecordId{t.name, row->key}));
      }
    }
    made->rows.emplace_back(std::move(o));
    made->whole.push_back(whole);
  }
  made->given.resize(made->rows.size());
  made->given_cosines.resize(made->rows.size() * cosine_places);
  s.impl.row_cache->keep_made(t.id, rows, made, bytes, s.cache_generation);
  return made;
}

// The answer made from `made`: each output row copied, its cosines set (a whole row's in their
// places, the member left out where the cosine is NaN; another row's added where there is one),
// the same answer as one made from the rows themselves. A whole row whose cosines are all numbers
// is given as a shared object kept with `made` (Made::given), set anew in place when the last
// answer that held it is gone.
Value made_answer(const CachedRows::Made& made, const std::vector<Source>& sources,
                  const std::vector<std::vector<double>>& cosines) {
  std::vector<size_t> places;  // the cosine columns' places among the sorted names
  for (size_t k = 0; k < sources.size(); ++k)
    if (sources[k].cosine >= 0) places.push_back(k);
  const bool reuse = !made.answering.exchange(true, std::memory_order_acquire);
  Array out;
  out.reserve(made.rows.size());
  // The rows kept lie wherever the heap put them: a few rows ahead, their counts and cosine places
  // are asked for while this one is set.
  constexpr size_t kAhead = 6;
  for (size_t r = 0; r < made.rows.size(); ++r) {
    if (reuse && r + kAhead < made.rows.size()) {
      made.given[r + kAhead].prefetch();
      for (size_t p = 0; p < places.size(); ++p) __builtin_prefetch(made.given_cosines[(r + kAhead) * places.size() + p], 1);
    }
    if (reuse && made.whole[r]) {
      bool numbers = true;
      for (size_t k : places) numbers = numbers && !std::isnan(cosines[static_cast<size_t>(sources[k].cosine)][r]);
      if (numbers) {
        SharedObject& given = made.given[r];
        Value** at = made.given_cosines.data() + r * places.size();
        if (!given.sole()) {
          // Still held by an earlier answer (or never made): that one keeps it, this gets a copy.
          given = SharedObject(made.rows[r].as_object());
          auto it = given.object().begin();
          size_t was = 0;
          for (size_t p = 0; p < places.size(); ++p) {
            std::advance(it, static_cast<std::ptrdiff_t>(places[p] - was));
            was = places[p];
            at[p] = &it->second;
          }
        }
        for (size_t p = 0; p < places.size(); ++p) {
          const double c = cosines[static_cast<size_t>(sources[places[p]].cosine)][r];
          if (!at[p]->set_float(c)) *at[p] = Value(c);
        }
        // Sole here (checked above, or just made): only this answer holds it besides `made`.
        out.emplace_back(given.second_holder());
        continue;
      }
    }
    Object& o = out.emplace_back(made.rows[r]).as_object();
    if (made.whole[r]) {
      bool none = false;
      auto it = o.begin();
      size_t at = 0;
      for (size_t k : places) {
        // The last name is the tree's rightmost node, found without walking to it.
        if (k + 1 == sources.size()) it = std::prev(o.end());
        else std::advance(it, static_cast<std::ptrdiff_t>(k - at));
        at = k;
        const double c = cosines[static_cast<size_t>(sources[k].cosine)][r];
        if (std::isnan(c)) none = true;
        else it->second = Value(c);
      }
      if (none)
        for (size_t k : places)
          if (std::isnan(cosines[static_cast<size_t>(sources[k].cosine)][r])) o.erase(*sources[k].name);
    } else {
      for (size_t k : places)
        if (const double c = cosines[static_cast<size_t>(sources[k].cosine)][r]; !std::isnan(c))
          o.emplace(*sources[k].name, Value(c));
    }
  }
  if (reuse) made.answering.store(false, std::memory_order_release);
  return Value(std::move(out));
}

// The output rows of a nearest-neighbour SELECT (`out[i]` made from the row numbered `rids[i]`,
// in the order read) as the statement answers them: nearest first when it names no order, rows at
// the same distance in the order read, each row's distance looked up once; then its LIMIT.
void nearest_first(Array& out, const std::vector<int64_t>& rids, const Plan& plan, bool by_distance,
                   std::optional<int64_t> limit) {
  if (by_distance) {
    std::vector<std::pair<float, size_t>> order(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
      const auto d = plan.knn.find(rids[i]);
      order[i] = {d == plan.knn.end() ? 0.0f : d->second, i};
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Array sorted;
    sorted.reserve(out.size());
    for (const auto& [d, i] : order) sorted.push_back(std::move(out[i]));
    out = std::move(sorted);
  }
  if (limit && out.size() > static_cast<size_t>(*limit)) out.resize(static_cast<size_t>(*limit));
}

// A SELECT of stored members, the record id and cosine columns (each under its own name) that the
// row cache can answer: each output object is made straight from the cached row, its members
// added in name order, instead of from a decoded record projected afterwards; the cosines are
// computed for all rows together, and a nearest-neighbour condition's rows then put in its order
// (nearest_first). The same answer as the general path; nothing when the statement has another
// shape or the cache cannot answer. With `each`, the rows go there one at a time
// (Database::query_rows), the nodes of one row reused for the next, and the answer is none.
std::optional<Value> select_cached(Session& s, const ast::Select& q, const TableDef& t, const Plan& plan,
                                   const std::string& tail, const ReadShape& shape, const std::vector<int>& pre,
                                   bool sql_sorted, const Database::RowVisitor* each, std::optional<int64_t> limit) {
  if (q.star || !sql_sorted || !plan.residual.empty() || !cache_usable(s, t, shape)) return std::nullopt;
  // Nearest rows are put in their order once all are made, so none goes to a visitor before.
  if (plan.has_knn && each) return std::nullopt;
  std::vector<std::string> defaults(q.fields.size());
  std::vector<Source> sources;
  sources.reserve(q.fields.size());
  for (size_t i = 0; i < q.fields.size(); ++i) {
    const auto& p = q.fields[i];
    Source src;
    if (pre[i] >= 0) {
      src.cosine = pre[i];
      defaults[i] = default_name(*p.expr);
      src.name = &defaults[i];
    } else if (p.expr->kind == EK::Field && p.expr->path.size() == 1 && !t.packed_field(p.expr->path[0])) {
      src.name = &p.expr->path[0];
      if (*src.name == "id") src.id = true;
      else src.member = src.name;
    } else {
      return std::nullopt;
    }
    if (!p.alias.empty()) src.name = &p.alias;
    sources.push_back(src);
  }
  std::sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return *a.name < *b.name; });
  for (size_t i = 1; i < sources.size(); ++i)
    if (*sources[i - 1].name == *sources[i].name) return std::nullopt;
  bool kept = false;
  auto read = read_cached(s, t, plan.where, plan.b.args, tail, &kept);
  if (!read) return std::nullopt;
  std::vector<std::vector<double>> cosines;
  for (const auto& c : shape.cosines) cosines.push_back(cached_cosines(t, c, *read));
  // A row that has every column gets a copy of `full` (all the output names, in order), its values
  // then set in place: copying a map clones its nodes without comparing or rebalancing.
  Object full;
  for (const Source& src : sources) full.emplace_hint(full.end(), *src.name, Value());
  std::vector<const Value*> members(sources.size());
  auto fill = [&](Object& o, const CachedRow& row, size_t r) {
    auto it = o.begin();
    for (size_t k = 0; k < sources.size(); ++k, ++it) {
      const Source& src = sources[k];
      if (src.member) it->second = *members[k];
      else if (src.id) it->second = Value(RecordId{t.name, row.key});
      else it->second = Value(cosines[static_cast<size_t>(src.cosine)][r]);
    }
  };
  auto partial = [&](const CachedRow& row, size_t r) {
    Object o;
    for (Source& src : sources) {
      if (src.member) {
        if (const Value* v = row.member(*src.member, src.at)) o.emplace_hint(o.end(), *src.name, *v);
      } else if (src.id) {
        o.emplace_hint(o.end(), *src.name, Value(RecordId{t.name, row.key}));
      } else if (const double c = cosines[static_cast<size_t>(src.cosine)][r]; !std::isnan(c)) {
        o.emplace_hint(o.end(), *src.name, Value(c));
      }
    }
    return o;
  };
  // Whether `v`, the row last given to `each` (which may have changed it), still has the nodes of
  // `full`: the next whole row is then set in them.
  auto same_names = [&](const Value& v) {
    if (!v.is_object() || v.as_object().size() != sources.size()) return false;
    auto it = v.as_object().begin();
    for (size_t k = 0; k < sources.size(); ++k, ++it)
      if (!same_name(it->first, *sources[k].name)) return false;
    return true;
  };
  // The rows the cache keeps for the query: what the output rows take from them alone is made
  // once, kept with them (CachedRows::Made), and each answer copies it and adds its cosines. The
  // first shape of output made from the rows keeps its rows (another shape over the same rows is
  // made anew each time), and only output rows of members that copy in one piece are kept (no
  // arrays, objects or bytes, whose copies the cache would not count).
  if (!each && kept) {
    std::string shape_key = t.name;
    for (const Source& src : sources) {
      shape_key += '\0' + *src.name + '\1';
      shape_key += src.member ? "m" + *src.member : src.id ? std::string("i") : std::string("c");
    }
    auto made = read->made();
    if (!made) made = make_output(s, t, *read, sources, full, shape_key);
    if (made && made->usable && made->shape == shape_key) {
      Value answer = made_answer(*made, sources, cosines);
      if (plan.has_knn) nearest_first(answer.as_array(), read->rids, plan, q.order.empty(), limit);
      return answer;
    }
  }
  Array out;
  Value given;
  if (!each) out.reserve(read->rows.size());
  // The cosine scan has just pushed the cached rows out of the processor's caches, and rows kept by
  // different reads lie wherever the heap put them: the rows a few steps ahead are fetched while
  // this one is made, first each row, then its members.
  const auto& rows = read->rows;
  constexpr size_t kRowAhead = 8, kMembersAhead = 4;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r + kRowAhead < rows.size()) __builtin_prefetch(rows[r + kRowAhead].get());
    if (r + kMembersAhead < rows.size()) {
      const CachedRow& ahead = *rows[r + kMembersAhead];
      const char* m = reinterpret_cast<const char*>(ahead.doc.data());
      const size_t bytes = ahead.doc.size() * sizeof(ahead.doc[0]);
      for (size_t b = 0; b < bytes && b < 512; b += 64) __builtin_prefetch(m + b);
    }
    const CachedRow& row = *rows[r];
    bool whole = true;
    for (size_t k = 0; k < sources.size() && whole; ++k) {
      Source& src = sources[k];
      if (src.member) {
        members[k] = row.member(*src.member, src.at);
        whole = members[k] && !members[k]->is_none();
      } else if (!src.id) {
        whole = !std::isnan(cosines[static_cast<size_t>(src.cosine)][r]);
      }
    }
    if (each) {
      if (!whole) {
        given = Value(partial(row, r));
      } else {
        if (!same_names(given)) given = Value(Object(full));
        fill(given.as_object(), row, r);
      }
      if (!(*each)(given)) break;
      continue;
    }
    if (whole) {
      Object o = full;
      fill(o, row, r);
      out.emplace_back(std::move(o));
    } else {
      out.emplace_back(partial(row, r));
    }
  }
  if (each) {
    s.rows_given = true;
    return Value();
  }
  if (plan.has_knn) nearest_first(out, read->rids, plan, q.order.empty(), limit);
  return Value(std::move(out));
}

}  // namespace

bool row_members(const Expr& e, std::vector<std::string>& out) {
  switch (e.kind) {
    case EK::Field: {
      const std::string& m = e.path[0];
      if (m == "id") return true;  // the record key, always read
      if (!json_path_ok({m})) return false;
      if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
      return true;
    }
    case EK::Param: return e.name != "this";
    case EK::Subquery:
    case EK::Knn: return false;
    // The condition of a filter reads the array's elements, never the row.
    case EK::Filter: return row_members(*e.lhs, out);
    default: break;
  }
  if (e.lhs && !row_members(*e.lhs, out)) return false;
  if (e.rhs && !row_members(*e.rhs, out)) return false;
  for (const auto& a : e.args)
    if (!row_members(*a, out)) return false;
  return true;
}

Result<std::vector<Row>> matching_rows(Session& s, const TableDef& t, const Target& target, const ast::ExprP& where,
                                       const Params& params, const std::vector<std::string>& lazy) {
  QEL_TRY(auto plan, plan_where(s, t, target, where, params));
  ReadShape shape;
  if (!lazy.empty()) {
    // A field that a condition evaluated in C++ reads is read whole.
    std::vector<std::string> read;
    bool known = true;
    for (const auto& e : plan.residual) known = known && row_members(*e, read);
    if (known)
      for (const auto& f : lazy)
        if (std::find(read.begin(), read.end(), f) == read.end()) shape.lazy_rows.push_back(f);
  }
  QEL_TRY(auto rows, fetch(s, t, plan.where, plan.b.args, " ORDER BY rid", shape));
  return filter_rows(s, std::move(rows), plan.residual, params);
}

Result<std::optional<std::vector<int64_t>>> matching_rids(Session& s, const TableDef& t, const Target& target,
                                                          const ast::ExprP& where, const Params& params) {
  QEL_TRY(auto plan, plan_where(s, t, target, where, params));
  if (!plan.residual.empty() || plan.has_knn) return std::optional<std::vector<int64_t>>();
  std::string q = "SELECT rid FROM " + t.sql();
  if (!plan.where.empty()) q += " WHERE " + plan.where;
  q += " ORDER BY rid";
  QEL_TRY(auto st, sql::Stmt::prepare(s.conn, q));
  QEL_TRY_VOID(st.bind_all(plan.b.args));
  std::vector<int64_t> rids;
  for (;;) {
    QEL_TRY(bool row, st.step());
    if (!row) break;
    rids.push_back(st.int_at(0));
  }
  return std::optional<std::vector<int64_t>>(std::move(rids));
}

Result<Value> run_select(Session& s, const ast::Select& q, const Params& params) {
  // Only the statement's own SELECT gives its rows one at a time; its sub-selects answer lists.
  const Database::RowVisitor* each = std::exchange(s.each_row, nullptr);
  QEL_TRY(auto target, resolve_target(s, *q.from, params));
  QEL_TRY_VOID(check_ns(s));
  if (target.key) s.touched(Touch::Kind::Read, target.table, *target.key);
  else s.touched(Touch::Kind::ListingRead, target.table);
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
    limit = static_cast<int64_t>(lv.as_number());
  }
  const bool grouped = q.group_all || !q.group_by.empty();
  const auto order_sql = sql_order(q, *t);
  // SQLite sorts (and limits) only when every row it answers is a row of the result.
  const bool sql_sorted = order_sql.has_value() && plan.residual.empty() && !grouped;
  std::string tail;
  if (sql_sorted) {
    tail = " ORDER BY " + (order_sql->empty() ? std::string() : *order_sql + ", ") + "rid";
    // Nearest-first order is applied in C++ below, so a KNN's LIMIT is too.
    if (limit && !plan.has_knn) tail += " LIMIT " + plan.b.add(*limit);
  } else {
    tail = " ORDER BY rid";
  }
  // Cosine similarities of packed vectors with a constant vector are computed by SQLite over the
  // float32 blobs; vectors are decoded only when something else reads them.
  ReadShape shape;
  // A SELECT over a table reads past a damaged record; one that names its record fails on it.
  shape.skip_damaged = !target.key;
  std::vector<int> pre(q.fields.size(), -1);
  for (size_t i = 0; i < q.fields.size() && !grouped; ++i) {
    const Expr& e = *q.fields[i].expr;
    if (e.kind != EK::Call || e.name != "vector::similarity::cosine" || e.args.size() != 2) continue;
    const Expr& f = *e.args[0];
    if (f.kind != EK::Field || f.path.size() != 1 || !t->packed_field(f.path[0]) || !row_free(*e.args[1])) continue;
    // The query vector is read where the parameter holds it and packed once for the statement.
    Value evaluated;
    const Value* qv = param_ref(*e.args[1], params);
    if (!qv) {
      QEL_TRY(evaluated, eval(*e.args[1], env));
      qv = &evaluated;
    }
    if (!qv->is_array() && !qv->is_floats()) continue;
    QEL_TRY(auto vec, as_vector(*qv));
    shape.extra_columns.push_back("qel_cosine(\"" + t->packed_field(f.path[0])->column() + "\", " +
                                  plan.b.add(pack_floats(vec)) + ")");
    shape.cosines.push_back({f.path[0], std::move(vec)});
    pre[i] = static_cast<int>(shape.extra_columns.size() - 1);
  }
  shape.vectors = q.star;
  for (size_t i = 0; i < q.fields.size(); ++i)
    if (pre[i] < 0 && mentions_packed(*q.fields[i].expr, *t)) shape.vectors = true;
  for (const auto& e : plan.residual) shape.vectors = shape.vectors || mentions_packed(*e, *t);
  for (const auto& o : q.order) shape.vectors = shape.vectors || mentions_packed(*o.expr, *t);
  for (const auto& g : q.group_by) shape.vectors = shape.vectors || mentions_packed(*g, *t);
  shape.members = selected_members(q, plan.residual, pre);
  if (shape.members) {
    shape.id = false;
    for (size_t i = 0; i < q.fields.size(); ++i) shape.id = shape.id || (pre[i] < 0 && mentions_id(*q.fields[i].expr));
    for (const auto& e : plan.residual) shape.id = shape.id || mentions_id(*e);
    for (const auto& o : q.order) shape.id = shape.id || mentions_id(*o.expr);
    for (const auto& g : q.group_by) shape.id = shape.id || mentions_id(*g);
  }
  if (shape.members) {
    // A list that the statement reads only through one filter on a member is read only where the
    // member can match.
    for (const auto& m : *shape.members) {
      if (!t->rows_field(m)) continue;
      std::optional<ReadShape::Narrowed> found;
      bool only = true;
      for (size_t i = 0; i < q.fields.size() && only; ++i)
        only = pre[i] >= 0 || only_filtered(*q.fields[i].expr, m, false, params, found);
      for (const auto& e : plan.residual) only = only && only_filtered(*e, m, false, params, found);
      for (const auto& o : q.order) only = only && only_filtered(*o.expr, m, false, params, found);
      for (const auto& g : q.group_by) only = only && only_filtered(*g, m, false, params, found);
      if (!only || !found) continue;
      for (const auto& [n, ix] : t->indexes)
        if (ix.kind == ast::Define::IndexKind::Plain && ix.fields == std::vector<std::string>{m + "." + found->member})
          found->index = ix.sql_name();
      shape.narrowed_rows.emplace(m, std::move(*found));
    }
  }
  if (auto answered = select_cached(s, q, *t, plan, tail, shape, pre, sql_sorted, each, limit)) return std::move(*answered);
  // How a row becomes its output row when nothing groups the rows.
  std::vector<char> take(q.fields.size(), 0);
  std::vector<std::pair<size_t, std::string>> names;
  bool distinct = false, reuse = false;
  if (!grouped) {
    // A plain top-level member that no other projection reads is moved into the output when the
    // rows are not needed afterwards (no sort in C++ reads them).
    if (!q.star && (q.order.empty() || sql_sorted)) {
      std::map<std::string, int> uses;
      bool known = true;
      for (size_t i = 0; i < q.fields.size() && known; ++i) {
        std::vector<std::string> members;
        if (pre[i] < 0) known = row_members(*q.fields[i].expr, members);
        for (const auto& m : members) ++uses[m];
      }
      for (size_t i = 0; i < q.fields.size() && known; ++i) {
        const Expr& e = *q.fields[i].expr;
        take[i] = pre[i] < 0 && e.kind == EK::Field && e.path.size() == 1 && e.path[0] != "id" && uses[e.path[0]] == 1;
      }
    }
    // The output names, when each projection has one top-level name and no two share it.
    for (size_t i = 0; i < q.fields.size(); ++i) {
      const auto& p = q.fields[i];
      if (!p.alias.empty()) names.emplace_back(i, p.alias);
      else if (p.expr->kind != EK::Field) names.emplace_back(i, default_name(*p.expr));
      else if (p.expr->path.size() == 1) names.emplace_back(i, p.expr->path[0]);
    }
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    distinct = names.size() == q.fields.size();
    for (size_t i = 1; i < names.size() && distinct; ++i) distinct = names[i - 1].second != names[i].second;
    // When each row holds exactly the members that plain projections move out under their own
    // names, the row's record becomes its output, with the columns SQLite computed added.
    reuse = distinct && shape.members && !shape.id;
    std::set<std::string> taken;
    for (size_t i = 0; i < q.fields.size() && reuse; ++i) {
      if (pre[i] >= 0) continue;
      reuse = take[i] && q.fields[i].alias.empty();
      if (reuse) taken.insert(q.fields[i].expr->path[0]);
    }
    if (reuse) {
      const std::set<std::string> read(shape.members->begin(), shape.members->end());
      reuse = read == taken;
      for (const auto& m : read) reuse = reuse && !t->packed_field(m);
    }
  }
  auto output_row = [&](Row& r) -> Result<Value> {
    if (reuse && r.rec.is_object()) {
      Object o = std::move(r.rec.as_object());
      for (const auto& [i, name] : names) {
        if (pre[i] < 0) continue;
        Value& v = r.extra[static_cast<size_t>(pre[i])];
        if (!v.is_none()) o.emplace(name, std::move(v));
      }
      return Value(std::move(o));
    }
    return project(s, q, r.rec, params, nullptr, &pre, &r.extra, &r.rec, &take, distinct ? &names : nullptr);
  };
  // Rows that SQLite answers in their final order, with nothing left to do on them in C++ but
  // their projection, go to the statement's visitor as they are read: neither the rows nor the
  // answer are ever all held at once.
  if (each && sql_sorted && !grouped && !plan.has_knn) {
    QEL_TRY_VOID(fetch_each(s, *t, plan.where, plan.b.args, tail, shape, [&](Row& r) -> Result<bool> {
      QEL_TRY(auto v, output_row(r));
      return (*each)(v);
    }));
    s.rows_given = true;
    return Value();
  }
  QEL_TRY(auto fetched, fetch(s, *t, plan.where, plan.b.args, tail, shape));
  QEL_TRY(auto rows, filter_rows(s, std::move(fetched), plan.residual, params));
  if (plan.has_knn && q.order.empty()) {
    // Nearest first, rows at the same distance in the order read: each row's distance looked up
    // once, and the rows moved once into their places.
    std::vector<std::pair<float, size_t>> by_distance(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto d = plan.knn.find(rows[i].rid);
      by_distance[i] = {d == plan.knn.end() ? 0.0f : d->second, i};
    }
    std::stable_sort(by_distance.begin(), by_distance.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Row> sorted;
    sorted.reserve(rows.size());
    for (const auto& [d, i] : by_distance) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
  }

  std::vector<Value> out;
  if (grouped) {
    std::vector<std::pair<Array, std::vector<const Value*>>> groups;
    for (const auto& r : rows) {
      Array key;
      Env ge = env;
      ge.row = &r.rec;
      for (const auto& g : q.group_by) {
        QEL_TRY(auto v, eval(*g, ge));
        key.push_back(std::move(v));
      }
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return Value(g.first) == Value(key); });
      if (it == groups.end()) groups.push_back({std::move(key), {&r.rec}});
      else it->second.push_back(&r.rec);
    }
    std::sort(groups.begin(), groups.end(),
              [](const auto& a, const auto& b) { return compare(Value(a.first), Value(b.first)) < 0; });
    if (groups.empty() && q.group_all) groups.push_back({Array{}, {}});
    for (const auto& g : groups) {
      const Value first = g.second.empty() ? Value(Object{}) : *g.second.front();
      QEL_TRY(auto v, project(s, q, first, params, &g.second));
      out.push_back(std::move(v));
    }
  } else {
    out.reserve(rows.size());
    for (auto& r : rows) {
      QEL_TRY(auto v, output_row(r));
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
        if (v.is_none() && !grouped && i < rows.size()) {
          ke.row = &rows[i].rec;
          QEL_TRY(v, eval(*ord.expr, ke));
        }
        keys.push_back(std::move(v));
      }
      keyed.emplace_back(std::move(keys), i);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      for (size_t k = 0; k < q.order.size(); ++k) {
        const int c = compare(a.first[k], b.first[k]);
        if (c != 0) return q.order[k].desc ? c > 0 : c < 0;
      }
      return false;
    });
    std::vector<Value> sorted;
    sorted.reserve(out.size());
    for (auto& [k, i] : keyed) sorted.push_back(std::move(out[i]));
    out = std::move(sorted);
  }
  if (limit && (!sql_sorted || plan.has_knn) && out.size() > static_cast<size_t>(*limit)) out.resize(static_cast<size_t>(*limit));
  return Value(Array(std::make_move_iterator(out.begin()), std::make_move_iterator(out.end())));
}

}  // namespace qel::docdb::engine
