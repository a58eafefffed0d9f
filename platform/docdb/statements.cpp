// The write statements (CREATE, INSERT, UPSERT, UPDATE, DELETE, DEFINE) and execute(), which runs
// any statement and makes each write atomic with a savepoint.
#include <fmt/format.h>

#include "common/log.h"
#include "platform/docdb/engine_stages.h"

namespace qel::docdb {

namespace engine {
namespace {

using ast::Statement;

// The record as a later read answers it: none members dropped, packed vectors as floats. Built
// from the content instead of read back, so a write costs no extra read. Packed vectors skip the
// round trip through the storage form (which gives their numbers back unchanged). Computed fields
// hold the values the write stored.
Result<Value> with_id(const Object& content, const TableDef& t, const std::string& key, const ComputedValues& computed) {
  Object plain;
  std::vector<std::pair<std::string, const Value*>> vectors;
  for (const auto& [name, value] : computed)
    if (!value.is_none()) plain.emplace(name, value);
  for (const auto& [name, field] : content) {
    if (name == "id" || (!computed.empty() && t.fields.count(name) && t.fields.at(name).computed())) continue;
    if (t.packed_field(name) && (field.is_array() || field.is_floats())) vectors.emplace_back(name, &field);
    else plain.emplace(name, field);
  }
  QEL_TRY(auto stored, to_storage(Value(std::move(plain))));
  QEL_TRY(Value v, from_storage(stored));
  for (const auto& [name, field] : vectors) {
    if (field->is_floats()) {
      v.as_object()[name] = unpacked(*field);
      continue;
    }
    Array a;
    a.reserve(field->as_array().size());
    for (const auto& x : field->as_array())
      a.push_back(x.is_number() ? Value(static_cast<double>(static_cast<float>(x.as_number()))) : x);
    v.as_object()[name] = Value(std::move(a));
  }
  v.as_object()["id"] = Value(RecordId{t.name, key});
  return v;
}

// A `+=` or `-=` on an array kept as rows that the record was read without (Row::unread), applied
// to its rows after the record is stored.
struct RowsChange {
  std::string field;
  ast::SetItem::Kind kind;
  Value value;
};

// The new content of a record: the CONTENT value, or `before` with the SET items applied in order
// (each item sees the changes of the items before it). A chain of items such as `a = [a], a = [a],
// ...` deepens the record with every item, so each result is held to the value nesting limit as
// it is made, not only when the record is stored. Items on the fields `unread` names go to
// `rows_changes` instead, their values evaluated in their turn.
Result<Object> content_object(Session& s, const Statement& st, const Params& params, const Value* before,
                              const std::vector<std::string>* unread = nullptr,
                              std::vector<RowsChange>* rows_changes = nullptr) {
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
  Value record(before && before->is_object() ? before->as_object() : Object{});
  for (const auto& item : st.sets) {
    Env e2 = env;
    e2.row = &record;
    QEL_TRY(auto v, eval(*item.value, e2));
    if (unread && rows_changes && std::find(unread->begin(), unread->end(), item.path[0]) != unread->end()) {
      // The array never holds a value deeper than the limit.
      if (item.kind == ast::SetItem::Kind::Add && nests_deeper(v, v.is_array() ? kMaxValueDepth : kMaxValueDepth - 1))
        return Err(too_deep());
      rows_changes->push_back({item.path[0], item.kind, std::move(v)});
      continue;
    }
    const Value cur = get_path(record, item.path);
    Value next;
    switch (item.kind) {
      case ast::SetItem::Kind::Assign: next = v; break;
      case ast::SetItem::Kind::Add:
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
          next = (v.is_number() || v.is_string() || v.is_array()) ? v : Value(Array{v});
        } else {
          return Err(fmt::format("Cannot add {} to {}", display(v), display(cur)));
        }
        break;
      case ast::SetItem::Kind::Sub:
        if (cur.is_array()) {
          Array a;
          for (const auto& x : cur.as_array()) {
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
      if (!(next == cur)) return Err("The `id` field of a record cannot be changed");
      continue;
    }
    if (nests_deeper(next, kMaxValueDepth)) return Err(too_deep());
    set_path(record.as_object(), item.path, std::move(next));
  }
  return std::move(record.as_object());
}

// The key a CONTENT's "id" member asks for (none when it has none).
Result<std::optional<std::string>> content_key(const Object& c, const std::string& table) {
  auto it = c.find("id");
  if (it == c.end() || it->second.is_none()) return std::optional<std::string>();
  const Value& id = it->second;
  if (id.is_record_id()) {
    if (id.as_record_id().table != table)
      return Err(fmt::format("Found {} for the `id` field, but the record belongs to table '{}'", display(id), table));
    return std::optional<std::string>(id.as_record_id().key);
  }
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
  QEL_TRY(auto target, resolve_target(s, *st.target, params));
  // Content given as a parameter is read where the parameter holds it (a large record is not
  // copied on its way to the store).
  const Value* given = st.content ? param_ref(*st.content, params) : nullptr;
  Object evaluated;
  if (!given || !given->is_object()) {
    QEL_TRY(evaluated, content_object(s, st, params, nullptr));
    given = nullptr;
  }
  const Object& content = given ? given->as_object() : evaluated;
  QEL_TRY(auto asked, content_key(content, target.table));
  std::string key;
  if (target.key) {
    if (asked && *asked != *target.key)
      return Err(fmt::format("Found {} for the `id` field, but a specific record has been specified",
                             display(content.at("id"))));
    key = *target.key;
  } else {
    key = asked ? *asked : generate_key();
  }
  s.touched(Touch::Kind::Made, target.table, key, &content);
  QEL_TRY(TableDef * t, ensure_table(s, target.table));
  ComputedValues computed;
  QEL_TRY(int64_t rid, store(s, *t, key, content, 0, nullptr, nullptr, &computed));
  (void)rid;
  Array out;
  if (st.ret != ast::ReturnMode::None && st.ret != ast::ReturnMode::Before) {
    QEL_TRY(auto after, with_id(content, *t, key, computed));
    out.push_back(std::move(after));
  }
  return Value(std::move(out));
}

Result<Value> run_insert(Session& s, const Statement& st, const Params& params) {
  QEL_TRY(auto target, resolve_target(s, *st.target, params));
  // Rows given as a parameter are read where the parameter holds them.
  Value evaluated;
  const Value* rows = param_ref(*st.content, params);
  if (!rows) {
    Env env;
    env.s = &s;
    env.params = &params;
    QEL_TRY(evaluated, eval(*st.content, env));
    rows = &evaluated;
  }
  std::vector<const Value*> list;
  if (rows->is_object()) {
    list.push_back(rows);
  } else if (rows->is_array()) {
    list.reserve(rows->as_array().size());
    for (const auto& r : rows->as_array()) list.push_back(&r);
  } else {
    return Err(fmt::format("Can not execute INSERT statement using value {}", display(*rows)));
  }
  QEL_TRY(TableDef * t, ensure_table(s, target.table));
  Array out;
  for (const Value* r : list) {
    if (!r->is_object()) return Err(fmt::format("Can not execute INSERT statement using value {}", display(*r)));
    const Object& content = r->as_object();
    QEL_TRY(auto asked, content_key(content, t->name));
    const std::string key = asked ? *asked : generate_key();
    s.touched(Touch::Kind::Made, t->name, key, &content);
    ComputedValues computed;
    QEL_TRY(int64_t rid, store(s, *t, key, content, 0, nullptr, nullptr, &computed));
    (void)rid;
    if (st.ret == ast::ReturnMode::None) continue;
    QEL_TRY(auto after, with_id(content, *t, key, computed));
    out.push_back(std::move(after));
  }
  return Value(std::move(out));
}

// The fields kept as rows that an UPDATE's SET items change only by `+=` and `-=`, or do not name
// at all, and that none of their values reads: their rows are changed where they are (or left as
// they are), without reading the arrays. The changed records are not answered (RETURN NONE), so
// nothing needs them whole; a record's other lists cost nothing to a write of one of them.
std::vector<std::string> changed_in_place(const TableDef& t, const Statement& st) {
  if (st.content || st.ret != ast::ReturnMode::None || !t.has_rows_fields()) return {};
  std::vector<std::string> read;
  for (const auto& item : st.sets)
    if (!row_members(*item.value, read)) return {};
  std::vector<std::string> out;
  for (const auto& [name, f] : t.fields) {
    if (!f.rows() || std::find(read.begin(), read.end(), name) != read.end()) continue;
    bool in_place = true;
    for (const auto& item : st.sets) {
      if (item.path[0] != name) continue;
      in_place = in_place && item.path.size() == 1 && item.kind != ast::SetItem::Kind::Assign;
    }
    if (in_place) out.push_back(name);
  }
  return out;
}

// The fields kept as rows whose stored arrays a CONTENT write need not read: the content replaces
// them whole (store() compares it with the stored rows), reads nothing of the record, and the
// statement does not answer the record as it was.
std::vector<std::string> replaced_whole(const TableDef& t, const Statement& st) {
  if (!st.content || st.ret == ast::ReturnMode::Before || !row_free(*st.content)) return {};
  std::vector<std::string> out;
  for (const auto& [name, f] : t.fields)
    if (f.rows()) out.push_back(name);
  return out;
}

Result<Value> run_upsert_update(Session& s, const Statement& st, const Params& params, bool upsert) {
  QEL_TRY(auto target, resolve_target(s, *st.target, params));
  if (!target.key) s.touched(Touch::Kind::ListingRead, target.table);
  else if (!upsert) s.touched(Touch::Kind::Write, target.table, *target.key);
  const TableDef* t = nullptr;
  if (upsert) {
    if (!target.key) return Err("UPSERT needs a record id: table:key or type::thing(table, key)");
    QEL_TRY(TableDef * made, ensure_table(s, target.table));
    t = made;
  } else {
    // UPDATE never creates anything, not even its table.
    QEL_TRY(t, require_table(s, target.table));
  }
  std::vector<Row> rows;
  if (upsert) {
    QEL_TRY(auto existing,
            fetch_key(s, *t, *target.key, st.where ? std::vector<std::string>{} : replaced_whole(*t, st)));
    if (existing) {
      rows.push_back(std::move(*existing));
    } else {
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
    QEL_TRY(rows, matching_rows(s, *t, target, st.where, params,
                                st.content ? replaced_whole(*t, st) : changed_in_place(*t, st)));
  }
  // A CONTENT write replaces the arrays it was read without.
  if (st.content)
    for (auto& r : rows) r.unread.clear();
  Array out;
  for (auto& r : rows) {
    const Value before = r.rid ? r.rec : Value();
    std::vector<RowsChange> rows_changes;
    QEL_TRY(auto content, content_object(s, st, params, r.rid ? &r.rec : nullptr, &r.unread, &rows_changes));
    QEL_TRY(auto asked, content_key(content, t->name));
    if (asked && *asked != r.key)
      return Err(fmt::format("Found {} for the `id` field, but a specific record has been specified",
                             display(content.at("id"))));
    // An UPDATE of one record has told its write already.
    if (upsert || !target.key) s.touched(r.rid ? Touch::Kind::Write : Touch::Kind::Made, t->name, r.key, &content);
    ComputedValues computed;
    QEL_TRY(int64_t rid, store(s, *t, r.key, content, r.rid, &r.unread, r.rid ? &before : nullptr, &computed));
    for (const auto& c : rows_changes) {
      const FieldDef& f = *t->rows_field(c.field);
      if (c.kind == ast::SetItem::Kind::Add)
        QEL_TRY_VOID(append_rows(s, *t, f, rid, c.value));
      else
        QEL_TRY_VOID(remove_rows(s, *t, f, rid, c.value));
    }
    if (st.ret == ast::ReturnMode::None) continue;
    QEL_TRY(const Value after, with_id(content, *t, r.key, computed));
    out.push_back(answer(st.ret, before, after));
  }
  return Value(std::move(out));
}

Result<Value> run_delete(Session& s, const Statement& st, const Params& params) {
  QEL_TRY(auto target, resolve_target(s, *st.target, params));
  QEL_TRY_VOID(check_ns(s));
  if (target.key) s.touched(Touch::Kind::Write, target.table, *target.key);
  else s.touched(Touch::Kind::ListingWrite, target.table);
  const TableDef* t = s.catalog().find(s.ns, s.db, target.table);
  if (!t) return Value(Array{});  // nothing to delete
  // A DELETE that answers nothing, of records that SQLite picks alone, reads none of them (a large
  // record being replaced is not read only to be removed).
  if (st.ret != ast::ReturnMode::Before) {
    QEL_TRY(auto rids, matching_rids(s, *t, target, st.where, params));
    if (rids) {
      for (int64_t rid : *rids) {
        Row r;
        r.rid = rid;
        QEL_TRY_VOID(erase(s, *t, r));
      }
      return Value(Array{});
    }
  }
  // Otherwise the matching records are read whole: residual WHERE terms are evaluated on them, and
  // RETURN BEFORE (Database::remove) answers them as they were.
  QEL_TRY(auto rows, matching_rows(s, *t, target, st.where, params));
  Array out;
  for (const auto& r : rows) {
    QEL_TRY_VOID(erase(s, *t, r));
    if (st.ret == ast::ReturnMode::Before) out.push_back(r.rec);
  }
  return Value(std::move(out));
}

}  // namespace

Result<Value> run_write(Session& s, const ast::Statement& st, const Params& params) {
  switch (st.kind) {
    case Statement::Kind::Define: return define(s, st.define);
    case Statement::Kind::Create: return run_create(s, st, params);
    case Statement::Kind::Insert: return run_insert(s, st, params);
    case Statement::Kind::Upsert: return run_upsert_update(s, st, params, true);
    case Statement::Kind::Update: return run_upsert_update(s, st, params, false);
    case Statement::Kind::Delete: return run_delete(s, st, params);
    default: return Err("This statement cannot run here");
  }
}

}  // namespace engine

namespace {
constexpr const char* kLog = "docdb::engine";
}  // namespace

bool is_read_only(const ast::Statement& st) { return st.kind == ast::Statement::Kind::Select; }

Result<Value> execute(Session& s, const ast::Statement& st, const Params& params) {
  try {
    if (st.kind == ast::Statement::Kind::Select) return engine::run_select(s, *st.select, params);
    if (!s.write) return Err("A write statement needs a write session");
    // Each statement is atomic: its partial changes are undone when it fails, in SQLite (the
    // savepoint) and in memory (queued vector index changes, the catalog of this transaction).
    QEL_TRY_VOID(sql::exec(s.conn, "SAVEPOINT docdb_stmt"));
    const size_t ops = s.hnsw_ops.size(), built = s.hnsw_built.size();
    const auto saved_catalog = s.pending ? std::make_shared<Catalog>(*s.pending) : nullptr;
    Result<Value> r = engine::run_write(s, st, params);
    if (r.ok()) {
      QEL_TRY_VOID(sql::exec(s.conn, "RELEASE docdb_stmt"));
      return r;
    }
    (void)sql::exec(s.conn, "ROLLBACK TO docdb_stmt");
    (void)sql::exec(s.conn, "RELEASE docdb_stmt");
    s.hnsw_ops.resize(ops);
    s.hnsw_built.resize(built);
    s.pending = saved_catalog;
    return r;
  } catch (const std::exception& e) {
    QEL_ERROR(kLog, "statement failed unexpectedly: {}", e.what());
    return Err(std::string("Internal error: ") + e.what());
  }
}

}  // namespace qel::docdb
