// Storage: how records sit in SQLite and how they are read and written.
//
// Each document table is a SQLite table `t<N>(rid INTEGER PRIMARY KEY, key TEXT UNIQUE, doc TEXT)`
// plus one BLOB column `v<M>` per field defined `array<float>`. `doc` holds the record without its
// id and without its packed vectors, in the storage form of value.h (tagged strings). A field
// defined `array AS ROWS` keeps an array as rows of a side table `t<N>_r<M>(rid, pos, val)` (one per
// element, in pos order) and kRowsMarker in the document. Definitions (tables, fields, indexes)
// are rows of `docdb_catalog`, mirrored in memory by the Catalog.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/unicode.h"
#include "platform/docdb/engine_stages.h"
#include "platform/docdb/vector_math.h"

namespace qel::docdb {

// The JSON types of a lead a pair index holds: the triggers that keep the index and the check
// that compares it with the records on open must agree on it to the letter.
constexpr std::string_view kLeadHeld = " IN ('integer', 'real', 'text', 'true', 'false')";

using namespace engine;

// ---------------------------------------------------------------- packed vectors

sql::Blob pack_floats(const std::vector<float>& v) {
  sql::Blob b;
  b.data.resize(v.size() * sizeof(float));
  if (!v.empty()) std::memcpy(b.data.data(), v.data(), b.data.size());
  return b;
}

std::vector<float> unpack_floats(const std::vector<uint8_t>& b) {
  std::vector<float> v(b.size() / sizeof(float));
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(float));
  return v;
}

// ---------------------------------------------------------------- SQL functions

namespace {

// qel_lower(text): Unicode lower case, as string::lowercase and "~" use it.
void sql_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string out = lowercase(std::string(p, static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// qel_cosine(blob, blob): cosine similarity of two packed float32 vectors of one length, else NULL.
// Both are read where SQLite holds them. The second argument is the constant side of a scan (a
// bound query vector): its squared norm is kept with it for the whole statement.
void sql_cosine(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_BLOB || sqlite3_value_type(argv[1]) != SQLITE_BLOB) {
    sqlite3_result_null(ctx);
    return;
  }
  const int na = sqlite3_value_bytes(argv[0]), nb = sqlite3_value_bytes(argv[1]);
  if (na != nb || na == 0 || na % 4 != 0) {
    sqlite3_result_null(ctx);
    return;
  }
  const size_t n = static_cast<size_t>(na) / 4;
  const void* b = sqlite3_value_blob(argv[1]);
  const auto* cached = static_cast<const double*>(sqlite3_get_auxdata(ctx, 1));
  double b_norm_sq = 0;
  if (cached) {
    b_norm_sq = *cached;
  } else {
    b_norm_sq = vmath::norm_sq(b, n);
    sqlite3_set_auxdata(ctx, 1, new double(b_norm_sq), [](void* p) { delete static_cast<double*>(p); });
  }
  sqlite3_result_double(ctx, vmath::cosine_with(sqlite3_value_blob(argv[0]), b, n, b_norm_sq));
}

}  // namespace

void register_functions(sqlite3* db) {
  sqlite3_create_function_v2(db, "qel_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sql_lower, nullptr,
                             nullptr, nullptr);
  sqlite3_create_function_v2(db, "qel_cosine", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sql_cosine, nullptr,
                             nullptr, nullptr);
}

namespace engine {

// ---------------------------------------------------------------- rows

std::vector<const FieldDef*> packed_fields(const TableDef& t, std::vector<std::string>* names) {
  std::vector<const FieldDef*> out;
  for (const auto& [n, f] : t.fields)
    if (f.packed()) {
      out.push_back(&f);
      if (names) names->push_back(n);
    }
  return out;
}

namespace {

// Whether a read decodes the packed vector field `name` into its records.
bool vector_read(const ReadShape& shape, const std::string& name) {
  if (!shape.vectors) return false;
  return !shape.members || std::find(shape.members->begin(), shape.members->end(), name) != shape.members->end();
}

// The fields kept as rows whose marker a read looks at: all of them for whole records, else the
// members read.
std::vector<std::pair<std::string, const FieldDef*>> rows_read(const TableDef& t, const ReadShape& shape) {
  std::vector<std::pair<std::string, const FieldDef*>> out;
  for (const auto& [n, f] : t.fields)
    if (f.rows() &&
        (!shape.members || std::find(shape.members->begin(), shape.members->end(), n) != shape.members->end()))
      out.emplace_back(n, &f);
  return out;
}

std::string row_columns(const TableDef& t, const ReadShape& shape) {
  std::string c = "rid, key";
  if (shape.members) {
    for (const auto& m : *shape.members) c += ", doc -> " + json_path({m});
  } else {
    c += ", doc";
  }
  // A packed column nothing reads is left out (NULL keeps the columns' places): it would only be
  // carried, a few KB a row, through SQLite's sorter.
  std::vector<std::string> names;
  const auto packed = packed_fields(t, &names);
  for (size_t i = 0; i < packed.size(); ++i)
    c += vector_read(shape, names[i]) ? ", \"" + packed[i]->column() + "\"" : std::string(", NULL");
  // Whether each field kept as rows holds an array (its marker: the stored text, as no string's is).
  for (const auto& [n, f] : rows_read(t, shape)) c += ", " + Compiler::rows_marked(n);
  return c;
}

// The packed float32 vector of a column as the array of numbers a record holds.
Value unpacked_array(const sql::Stmt& st, int col) {
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st.get(), col));
  const size_t n = static_cast<size_t>(sqlite3_column_bytes(st.get(), col)) / sizeof(float);
  Array a;
  a.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    float f;
    std::memcpy(&f, p + i * sizeof(float), sizeof(float));
    a.emplace_back(static_cast<double>(f));
  }
  return Value(std::move(a));
}

std::string_view text_view(const sql::Stmt& st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), col));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st.get(), col))) : std::string_view();
}

Result<Row> read_row(Session& s, const sql::Stmt& st, const TableDef& t, const ReadShape& shape) {
  Row r;
  r.rid = st.int_at(0);
  r.key = st.text_at(1);
  auto damaged = [&](const std::string& why) {
    return Err(fmt::format("Stored record `{}` is damaged: {}", RecordId{t.name, r.key}.to_string(), why),
               std::string(kDamagedRecordKind));
  };
  int col = 2;
  Value doc;
  if (shape.members) {
    // Only the members the statement reads, each taken out of the document by SQLite.
    doc = Value(Object{});
    for (const auto& m : *shape.members) {
      const int c = col++;
      if (st.null_at(c)) continue;  // no such member
      auto decoded = from_storage_text(text_view(st, c));
      if (!decoded.ok()) return damaged(decoded.error().message);
      doc.as_object()[m] = std::move(decoded).value();
    }
  } else {
    auto decoded = from_storage_text(text_view(st, col++));
    if (!decoded.ok())
      return damaged(decoded.error().kind == "too_deep" ? decoded.error().message : "its JSON does not parse");
    doc = std::move(decoded).value();
    if (!doc.is_object()) doc = Value(Object{});
  }
  std::vector<std::string> names;
  const auto packed = packed_fields(t, &names);
  // Decoding 768 floats per row dominates a scan; reads that never look at vectors skip it.
  for (size_t i = 0; i < packed.size(); ++i, ++col) {
    if (!vector_read(shape, names[i]) || st.null_at(col)) continue;
    doc.as_object()[names[i]] = unpacked_array(st, col);
  }
  for (const auto& [name, f] : rows_read(t, shape)) {
    if (st.int_at(col++) == 0) continue;
    if (std::find(shape.lazy_rows.begin(), shape.lazy_rows.end(), name) != shape.lazy_rows.end()) {
      doc.as_object().erase(name);
      r.unread.push_back(name);
      continue;
    }
    const auto narrowed = shape.narrowed_rows.find(name);
    auto elements = load_rows(s, t, *f, r.rid, narrowed == shape.narrowed_rows.end() ? nullptr : &narrowed->second);
    if (!elements.ok()) return damaged(elements.error().message);
    doc.as_object()[name] = std::move(elements).value();
  }
  if (shape.id || !shape.members) doc.as_object()["id"] = Value(RecordId{t.name, r.key});
  r.rec = std::move(doc);
  for (size_t i = 0; i < shape.extra_columns.size(); ++i, ++col) {
    switch (sqlite3_column_type(st.get(), col)) {
      case SQLITE_INTEGER: r.extra.emplace_back(st.int_at(col)); break;
      case SQLITE_FLOAT: r.extra.emplace_back(sqlite3_column_double(st.get(), col)); break;
      default: r.extra.emplace_back(); break;
    }
  }
  return r;
}

// ---------------------------------------------------------------- reads through the row cache

// Room for the floats of the rows that one read keeps, handed out in order from shared blocks.
// A block is made for the rows still to come as if each were like the one that asks, so the
// vectors of a read of same-sized vectors (the usual case) lie side by side in one block; a block
// is at most kMostFloats long, so that rows the cache turns away (it is full), or drops later
// (their records change) while others of their block stay, keep little memory alive beside the
// ones it holds. The rows of a read kept this way are as fast to scan whatever the heap looked
// like when they were read: a store that has just been written (its heap fragmented by what
// the writes allocated and freed) keeps them side by side as well.
class FloatBlocks {
 public:
  // Room for n floats of a row, `rows_after` rows being still to read after it; `holder` then
  // keeps the block that holds them.
  float* room(size_t n, size_t rows_after, std::shared_ptr<const float[]>& holder) {
    if (n > left_) {
      const size_t floats = std::max(n, std::min(kMostFloats, n * (rows_after + 1)));
      block_ = std::shared_ptr<float[]>(new float[floats]);
      next_ = block_.get();
      left_ = floats;
    }
    float* p = next_;
    next_ += n;
    left_ -= n;
    holder = block_;
    return p;
  }

 private:
  static constexpr size_t kMostFloats = size_t{1} << 20;
  std::shared_ptr<float[]> block_;
  float* next_ = nullptr;
  size_t left_ = 0;
};

// The rows that one read keeps, their members and their shared texts' counts, handed out in order
// from shared blocks (RowBlock): the rows a later read of the same query answers lie side by side,
// in the order it reads them. Rows differ in size more than their vectors do, so a block is at
// most kMostBytes long whatever the rows to come (a row longer than that has a block of its own):
// the room a block has left when the read ends is little.
class RowBlocks {
 public:
  // An allocator whose block has room for `bytes`, `rows_after` rows being still to read after
  // this one.
  RowAllocator<std::byte> room(size_t bytes, size_t rows_after) {
    if (!block_ || block_->left() < bytes) {
      close();
      block_ = std::make_shared<RowBlock>(std::max(bytes, std::min(kMostBytes, bytes * (rows_after + 1))));
    }
    return RowAllocator<std::byte>(block_);
  }
  // Before the rows are kept: nothing more is allocated from the blocks.
  void close() {
    if (block_) block_->close();
  }
  ~RowBlocks() { close(); }

 private:
  static constexpr size_t kMostBytes = size_t{64} << 10;
  std::shared_ptr<RowBlock> block_;
};

// A row as the cache keeps it: its whole document decoded and its packed vectors (the row in
// `rows`, its floats in `blocks`, `rows_after` rows being still to read). Nothing when the row is
// one the cache does not take (damaged, or a packed column holding anything but whole float32
// vectors): such reads keep the SQLite path and its errors.
constexpr size_t kSharedTextAbove = 15;

std::shared_ptr<const CachedRow> cached_row(const sql::Stmt& st, const std::vector<const FieldDef*>& packed,
                                            RowBlocks& rows, FloatBlocks& blocks, size_t rows_after) {
  const std::string_view text = text_view(st, 2);
  auto decoded = from_storage_text(text);
  if (!decoded.ok()) return nullptr;
  // Texts longer than a string holds in place are shared with the answers made from the row,
  // which then copy a pointer for each instead of the text.
  Object* members = decoded->is_object() ? &decoded->as_object() : nullptr;
  size_t shared_texts = 0;
  if (members)
    for (const auto& [k, v] : *members) shared_texts += v.is_string() && v.as_string().size() > kSharedTextAbove;
  // What the row puts in its block (its count of holders included), with room for alignment.
  constexpr size_t kCount = 64;
  const size_t bytes = kCount + sizeof(CachedRow) + (members ? members->size() : 0) * sizeof(CachedDoc::value_type) +
                       shared_texts * (kCount + sizeof(std::string)) + packed.size() * sizeof(CachedVector) + 64;
  const auto alloc = rows.room(bytes, rows_after);
  auto row = std::allocate_shared<CachedRow>(alloc);
  row->doc = CachedDoc(alloc);
  row->vectors = decltype(row->vectors)(alloc);
  row->key = st.text_at(1);
  if (members) {
    row->doc.reserve(members->size());
    for (auto& [k, v] : *members) {
      if (v.is_string() && v.as_string().size() > kSharedTextAbove) v = Value::shared(std::move(v.as_string()), alloc);
      row->doc.emplace_back(k, std::move(v));
    }
  }
  row->bytes = sizeof(CachedRow) + 64 + row->key.size() + 2 * text.size();
  // The row's floats are given room all at once: its vectors one after the other.
  size_t floats = 0;
  for (size_t i = 0; i < packed.size(); ++i) {
    const int c = 3 + static_cast<int>(i);
    const int type = sqlite3_column_type(st.get(), c);
    if (type == SQLITE_NULL) continue;
    if (type != SQLITE_BLOB) return nullptr;
    const int bytes = sqlite3_column_bytes(st.get(), c);
    if (bytes % static_cast<int>(sizeof(float)) != 0) return nullptr;
    floats += static_cast<size_t>(bytes) / sizeof(float);
  }
  float* room = floats > 0 ? blocks.room(floats, rows_after, row->floats) : nullptr;
  row->vectors.reserve(packed.size());
  for (size_t i = 0; i < packed.size(); ++i) {
    const int c = 3 + static_cast<int>(i);
    CachedVector& v = row->vectors.emplace_back();
    v.field_id = packed[i]->id;
    if (sqlite3_column_type(st.get(), c) == SQLITE_NULL) continue;
    const size_t bytes = static_cast<size_t>(sqlite3_column_bytes(st.get(), c));
    v.present = true;
    v.size = bytes / sizeof(float);
    if (v.size > 0) {
      std::memcpy(room, sqlite3_column_blob(st.get(), c), bytes);
      v.data = room;
      room += v.size;
    }
    row->bytes += bytes + sizeof(CachedVector);
    v.norm_sq = vmath::norm_sq(v.data, v.size);
  }
  return row;
}

// The field's packed vector in `row`, or null when the row has none of it.
const CachedVector* cached_vector(const CachedRow& row, int64_t field_id) {
  for (const CachedVector& v : row.vectors)
    if (v.field_id == field_id) return &v;
  return nullptr;
}

// The record and extra columns of a read of `shape`, made from a cached row the way read_row
// makes them from SQLite's columns.
// `members` are the shape's members sorted, so each goes in at the end of the record.
// `cosines[i]` is the row's value of the shape's cosine column i (cached_cosines).
Row row_from_cache(int64_t rid, const CachedRow& c, const TableDef& t, const ReadShape& shape,
                   const std::vector<std::string>& members, const std::vector<const FieldDef*>& packed,
                   const std::vector<std::string>& names, const std::vector<const double*>& cosines) {
  Row r;
  r.rid = rid;
  if (!shape.members) r.key = c.key;  // the writes that use it read whole records
  Object rec;
  if (shape.members) {
    for (const auto& m : members)
      if (const Value* v = c.member(m)) rec.emplace_hint(rec.end(), m, *v);
  } else {
    for (const auto& [k, v] : c.doc) rec.emplace_hint(rec.end(), k, v);
  }
  for (size_t i = 0; i < packed.size(); ++i) {
    if (!vector_read(shape, names[i])) continue;
    const CachedVector* v = cached_vector(c, packed[i]->id);
    if (!v || !v->present) continue;
    Array a;
    a.reserve(v->size);
    for (size_t k = 0; k < v->size; ++k) a.emplace_back(static_cast<double>(v->data[k]));
    rec[names[i]] = Value(std::move(a));
  }
  if (shape.id || !shape.members) rec["id"] = Value(RecordId{t.name, c.key});
  r.rec = Value(std::move(rec));
  r.extra.reserve(cosines.size());
  for (const double* values : cosines) r.extra.push_back(std::isnan(*values) ? Value() : Value(*values));
  return r;
}

}  // namespace

// Whether a read of `t` in this session may go through the row cache.
bool cache_usable(const Session& s, const TableDef& t, const ReadShape& shape) {
  if (s.plan || !s.impl.row_cache || !s.impl.row_cache->enabled()) return false;
  if (s.changed.touches(t.id)) return false;  // this transaction's own rows are not committed
  if (shape.cosines.size() != shape.extra_columns.size()) return false;
  if (t.has_rows_fields()) return false;  // its cached rows would lack the arrays kept as rows
  for (const auto& [n, f] : t.fields)
    if (f.packed()) return true;
  return false;
}

std::shared_ptr<const CachedRows> read_cached(Session& s, const TableDef& t, const std::string& where,
                                             const std::vector<sql::Arg>& args, const std::string& tail, bool* kept) {
  if (kept) *kept = false;
  std::string q = "SELECT rid FROM " + t.sql();
  if (!where.empty()) q += " WHERE " + where;
  q += tail;
  RowCache& cache = *s.impl.row_cache;
  std::vector<int64_t> rids;
  // The query as the cache knows it: its text and the arguments it uses.
  std::string picked_by = q;
  bool known_rids = false;
  {
    auto st = sql::Stmt::prepare(s.conn, q);
    if (!st.ok()) return nullptr;
    const int used = sqlite3_bind_parameter_count(st->get());
    for (size_t i = 0; i < args.size() && static_cast<int>(i) < used; ++i) {
      // Each argument as its kind, its length and its content, so no two lists read the same.
      std::string one;
      if (auto* n = std::get_if<int64_t>(&args[i])) one = std::to_string(*n);
      else if (auto* d = std::get_if<double>(&args[i])) one = fmt::format("{}", *d);
      else if (auto* t = std::get_if<std::string>(&args[i])) one = *t;
      else if (auto* b = std::get_if<sql::Blob>(&args[i])) one.assign(b->data.begin(), b->data.end());
      picked_by += fmt::format("|{}.{}:", args[i].index(), one.size());
      picked_by += one;
    }
    if (auto known = cache.find_picked(t.id, picked_by, s.cache_generation)) {
      if (known->rows) {
        if (kept) *kept = true;
        return std::move(known->rows);
      }
      rids = std::move(known->rids);
      known_rids = true;
    } else {
      if (!st->bind_all(args).ok()) return nullptr;
      for (;;) {
        auto more = st->step();
        if (!more.ok()) return nullptr;
        if (!*more) break;
        rids.push_back(st->int_at(0));
      }
      cache.keep_picked(t.id, picked_by, rids, s.cache_generation);
    }
  }
  auto found = cache.find(t.id, rids, s.cache_generation);
  if (!found) return nullptr;
  std::vector<std::string> names;
  const auto packed = packed_fields(t, &names);
  nlohmann::json missing = nlohmann::json::array();
  std::unordered_map<int64_t, size_t> missing_at;
  for (size_t i = 0; i < rids.size(); ++i)
    if (!(*found)[i]) {
      missing.push_back(rids[i]);
      missing_at.emplace(rids[i], i);
    }
  if (!missing.empty()) {
    std::string read = "SELECT rid, key, doc";
    for (const FieldDef* f : packed) read += ", \"" + f->column() + "\"";
    read += " FROM " + t.sql() + " WHERE rid IN (SELECT value FROM json_each(?1))";
    auto st = sql::Stmt::prepare(s.conn, read);
    if (!st.ok() || !st->bind_all({missing.dump()}).ok()) return nullptr;
    std::vector<std::pair<int64_t, std::shared_ptr<const CachedRow>>> fresh;
    RowBlocks row_blocks;
    FloatBlocks blocks;
    for (;;) {
      auto more = st->step();
      if (!more.ok()) return nullptr;
      if (!*more) break;
      const size_t rows_after = missing_at.size() > fresh.size() ? missing_at.size() - fresh.size() - 1 : 0;
      auto row = cached_row(*st, packed, row_blocks, blocks, rows_after);
      if (!row) return nullptr;
      const int64_t rid = st->int_at(0);
      auto at = missing_at.find(rid);
      if (at == missing_at.end()) return nullptr;
      (*found)[at->second] = row;
      fresh.emplace_back(rid, std::move(row));
    }
    if (fresh.size() != missing_at.size()) return nullptr;
    row_blocks.close();
    cache.fill(t.id, std::move(fresh), s.cache_generation);
  }
  auto out = std::make_shared<CachedRows>();
  out->rids = std::move(rids);
  out->rows = std::move(*found);
  if (known_rids && missing.empty()) {
    for (const FieldDef* f : packed) {
      CachedRows::Column& column = out->columns.emplace_back();
      column.field_id = f->id;
      column.data.reserve(out->rows.size());
      column.sizes.reserve(out->rows.size());
      column.norms.reserve(out->rows.size());
      for (const auto& row : out->rows) {
        const CachedVector* v = cached_vector(*row, f->id);
        const bool present = v && v->present;
        column.data.push_back(present ? v->data : nullptr);
        column.sizes.push_back(present ? v->size : 0);
        column.norms.push_back(present ? v->norm_sq : 0);
      }
    }
  }
  // Every row was kept already: the next reads of this query take the rows with its row numbers.
  if (known_rids && missing.empty() && cache.keep_picked_rows(t.id, picked_by, out, s.cache_generation) && kept)
    *kept = true;
  return out;
}

std::vector<double> cached_cosines(const TableDef& t, const ReadShape::Cosine& c, const CachedRows& rows) {
  const FieldDef* f = t.packed_field(c.field);
  const CachedRows::Column* column = nullptr;
  for (const auto& one : rows.columns)
    if (f && one.field_id == f->id) column = &one;
  if (!column || c.query.empty()) return cached_cosines(t, c, rows.rows);
  const size_t n = rows.rows.size();
  std::vector<double> out(n, std::nan(""));
  const double query_norm_sq = vmath::norm_sq(c.query.data(), c.query.size());
  bool all = true;  // every row has a vector of the query's length (and a null one has length 0)
  for (size_t i = 0; i < n && all; ++i) all = column->sizes[i] == c.query.size();
  if (all) {
    vmath::cosine_many_normed(column->data.data(), column->norms.data(), n, c.query.data(), c.query.size(),
                              query_norm_sq, out.data());
    return out;
  }
  // qel_cosine answers NULL for a missing vector or one of another length.
  std::vector<const void*> vectors;
  std::vector<double> norms;
  std::vector<size_t> at;
  for (size_t i = 0; i < n; ++i) {
    if (!column->data[i] || column->sizes[i] != c.query.size()) continue;
    vectors.push_back(column->data[i]);
    norms.push_back(column->norms[i]);
    at.push_back(i);
  }
  std::vector<double> values(vectors.size());
  vmath::cosine_many_normed(vectors.data(), norms.data(), vectors.size(), c.query.data(), c.query.size(),
                            query_norm_sq, values.data());
  for (size_t j = 0; j < at.size(); ++j) out[at[j]] = values[j];
  return out;
}

std::vector<double> cached_cosines(const TableDef& t, const ReadShape::Cosine& c,
                                   const std::vector<std::shared_ptr<const CachedRow>>& rows) {
  std::vector<double> out(rows.size(), std::nan(""));
  const FieldDef* f = t.packed_field(c.field);
  if (!f || c.query.empty()) return out;
  // qel_cosine answers NULL for a missing vector or one of another length.
  std::vector<const void*> vectors;
  std::vector<double> norms;  // each row's own, kept with it
  std::vector<size_t> at;
  vectors.reserve(rows.size());
  norms.reserve(rows.size());
  at.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const CachedVector* v = cached_vector(*rows[i], f->id);
    if (!v || !v->present || v->size != c.query.size()) continue;
    vectors.push_back(v->data);
    norms.push_back(v->norm_sq);
    at.push_back(i);
  }
  std::vector<double> values(vectors.size());
  vmath::cosine_many_normed(vectors.data(), norms.data(), vectors.size(), c.query.data(), c.query.size(),
                            vmath::norm_sq(c.query.data(), c.query.size()), values.data());
  for (size_t j = 0; j < at.size(); ++j) out[at[j]] = values[j];
  return out;
}

namespace {

// The read of fetch() through the row cache (read_cached). Nothing when this read cannot use the
// cache: fetch() then reads from SQLite.
std::optional<std::vector<Row>> fetch_cached(Session& s, const TableDef& t, const std::string& where,
                                             const std::vector<sql::Arg>& args, const std::string& tail,
                                             const ReadShape& shape) {
  auto read = read_cached(s, t, where, args, tail);
  if (!read) return std::nullopt;
  const auto& rids = read->rids;
  std::vector<std::vector<double>> cosines;
  for (const auto& c : shape.cosines) cosines.push_back(cached_cosines(t, c, *read));
  std::vector<std::string> names;
  const auto packed = packed_fields(t, &names);
  std::vector<const double*> row_cosines(cosines.size());
  std::vector<std::string> members;
  if (shape.members) {
    members = *shape.members;
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
  }
  std::vector<Row> out;
  out.reserve(rids.size());
  for (size_t i = 0; i < rids.size(); ++i) {
    for (size_t c = 0; c < cosines.size(); ++c) row_cosines[c] = &cosines[c][i];
    out.push_back(row_from_cache(rids[i], *read->rows[i], t, shape, members, packed, names, row_cosines));
  }
  return out;
}

}  // namespace

namespace {

// Turns the memory map of a connection off while it lives (and back on after).
class Unmapped {
 public:
  explicit Unmapped(sqlite3* db) : db_(db) { (void)sql::exec(db_, "PRAGMA mmap_size=0"); }
  ~Unmapped() { (void)sql::exec(db_, "PRAGMA mmap_size=" + std::to_string(kMmapBytes)); }
  Unmapped(const Unmapped&) = delete;
  Unmapped& operator=(const Unmapped&) = delete;

 private:
  sqlite3* db_;
};

// The rows SQLite answers, one at a time, as fetch() reads them.
Status fetch_from_sqlite(Session& s, const TableDef& t, const std::string& where, const std::vector<sql::Arg>& args,
                         const std::string& tail, const ReadShape& shape,
                         const std::function<Result<bool>(Row& row)>& each, bool unmapped) {
  std::string q = "SELECT " + row_columns(t, shape);
  for (const auto& c : shape.extra_columns) q += ", " + c;
  q += " FROM " + t.sql();
  if (!where.empty()) q += " WHERE " + where;
  q += tail;
  if (s.plan) {
    QEL_TRY(auto ex, sql::Stmt::prepare(s.conn, "EXPLAIN QUERY PLAN " + q));
    QEL_TRY_VOID(ex.bind_all(args));
    for (;;) {
      QEL_TRY(bool more, ex.step());
      if (!more) break;
      *s.plan += ex.text_at(3) + "\n";
    }
    return Ok();
  }
  // Pages read through the memory map stay in the process's memory for as long as the map does
  // (the whole file, after a scan of a large table); read calls leave them in the system's page
  // cache instead.
  std::optional<Unmapped> plain_reads;
  if (unmapped) plain_reads.emplace(s.conn);
  QEL_TRY(auto st, sql::Stmt::prepare(s.conn, q));
  QEL_TRY_VOID(st.bind_all(args));
  for (;;) {
    QEL_TRY(bool more, st.step());
    if (!more) break;
    auto read = read_row(s, st, t, shape);
    if (!read.ok() && shape.skip_damaged && read.error().kind == kDamagedRecordKind) {
      // Named in a WARN line here, or handed to the caller who asked for them (who names them).
      if (s.left_out) s.left_out->push_back(RecordId{t.name, st.text_at(1)});
      else QEL_WARN("docdb", "{}; it is left out of the records read", read.error().message);
      continue;
    }
    QEL_TRY(auto r, std::move(read));
    QEL_TRY(bool go_on, each(r));
    if (!go_on) break;
  }
  return Ok();
}

}  // namespace

Result<std::vector<Row>> fetch(Session& s, const TableDef& t, const std::string& where, const std::vector<sql::Arg>& args,
                               const std::string& tail, const ReadShape& shape) {
  if (cache_usable(s, t, shape))
    if (auto rows = fetch_cached(s, t, where, args, tail, shape)) return std::move(*rows);
  std::vector<Row> out;
  QEL_TRY_VOID(fetch_from_sqlite(s, t, where, args, tail, shape, [&](Row& r) -> Result<bool> {
    out.push_back(std::move(r));
    return true;
  }, false));
  return out;
}

Status fetch_each(Session& s, const TableDef& t, const std::string& where, const std::vector<sql::Arg>& args,
                  const std::string& tail, const ReadShape& shape, const std::function<Result<bool>(Row& row)>& each) {
  if (cache_usable(s, t, shape)) {
    if (auto rows = fetch_cached(s, t, where, args, tail, shape)) {
      for (auto& r : *rows) {
        QEL_TRY(bool more, each(r));
        if (!more) break;
      }
      return Ok();
    }
  }
  // Tables of packed vectors keep the map: a scan over vectors touches a page per row.
  return fetch_from_sqlite(s, t, where, args, tail, shape, each, packed_fields(t).empty());
}

Result<std::optional<Row>> fetch_key(Session& s, const TableDef& t, const std::string& key,
                                     const std::vector<std::string>& lazy) {
  ReadShape shape;
  shape.lazy_rows = lazy;
  QEL_TRY(auto rows, fetch(s, t, "key = ?1", {key}, {}, shape));
  if (rows.empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows[0]));
}

// ---------------------------------------------------------------- computed fields

namespace {

// What keeps an expression from being a computed field's: it must give the same value for the
// same record, whoever writes it and whenever.
const char* not_computable(const ast::Expr& e) {
  using EK = ast::Expr::Kind;
  switch (e.kind) {
    case EK::Param: return "a parameter";
    case EK::Subquery: return "a sub-select";
    case EK::Knn: return "the nearest-neighbour operator";
    case EK::Call:
      if (e.name == "count") return "count()";
      break;
    default: break;
  }
  for (const auto* x : {e.lhs.get(), e.rhs.get()})
    if (x)
      if (const char* why = not_computable(*x)) return why;
  for (const auto& a : e.args)
    if (const char* why = not_computable(*a)) return why;
  return nullptr;
}

// The value of the computed field `f` for the record `key` holding `content`: its expression over
// the members it reads and the record's id.
Result<Value> computed_value(const TableDef& t, const FieldDef& f, const std::string& key, const Object& content) {
  Object in;
  for (const auto& m : f.reads)
    if (auto it = content.find(m); it != content.end()) in.emplace(m, unpacked(it->second));
  in.emplace("id", Value(RecordId{t.name, key}));
  const Value row(std::move(in));
  Env env;
  env.row = &row;
  return eval(*f.value->expr, env);
}

}  // namespace

Status make_computed(FieldDef& f, const std::string& text) {
  QEL_TRY(auto parsed, parse_expression(text));
  if (const char* why = not_computable(*parsed.expr))
    return Err(fmt::format("The VALUE of a field is computed from the record alone: it cannot use {}", why));
  std::vector<std::string> reads;
  if (!row_members(*parsed.expr, reads)) return Err("The VALUE of a field reads a member that is not a field name");
  f.value = std::make_shared<const ParsedExpression>(std::move(parsed));
  f.reads = std::move(reads);
  return Ok();
}

// ---------------------------------------------------------------- tables and definitions

Status check_ns(const Session& s) {
  if (s.ns.empty()) return Err("Specify a namespace to use");
  if (s.db.empty()) return Err("Specify a database to use");
  return Ok();
}

Result<const TableDef*> require_table(Session& s, const std::string& name) {
  QEL_TRY_VOID(check_ns(s));
  const TableDef* t = s.catalog().find(s.ns, s.db, name);
  if (!t) return Err(table_missing(name), "table_missing");
  return t;
}

namespace {

Result<int64_t> catalog_row(Session& s, const std::string& kind, const std::string& table, const std::string& name,
                            const nlohmann::json& def) {
  QEL_TRY(auto st, sql::Stmt::prepare(s.conn,
                                      "INSERT INTO docdb_catalog(kind, ns, db, tbl, name, def) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
                                      "ON CONFLICT(kind, ns, db, tbl, name) DO UPDATE SET def = excluded.def RETURNING id"));
  QEL_TRY_VOID(st.bind_all({kind, s.ns, s.db, table, name, def.dump()}));
  QEL_TRY(bool row, st.step());
  if (!row) return Err("storage: catalog row not written");
  return st.int_at(0);
}

// "a.b.c" as its segments ("" when a segment is empty, which json_path_ok refuses).
std::vector<std::string> split_path(const std::string& f) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t dot; (dot = f.find('.', from)) != std::string::npos; from = dot + 1) out.push_back(f.substr(from, dot - from));
  out.push_back(f.substr(from));
  return out;
}

std::string index_columns(const IndexDef& ix) {
  std::string c;
  for (const auto& f : ix.fields)
    c += (c.empty() ? "" : ", ") + std::string("json_extract(doc, ") + json_path(split_path(f)) + ")";
  return c;
}

}  // namespace

std::optional<PairIndex> pair_index(const TableDef& t, const IndexDef& ix) {
  if (ix.kind != ast::Define::IndexKind::Plain || ix.fields.size() != 2) return std::nullopt;
  const auto lead = split_path(ix.fields[0]);
  const auto list = split_path(ix.fields[1]);
  if (!json_path_ok(lead) || !json_path_ok(list) || list.size() > 2) return std::nullopt;
  if (lead[0] == "id" || t.packed_field(lead[0]) || t.rows_field(lead[0])) return std::nullopt;
  const FieldDef* rows = t.rows_field(list[0]);
  if (!rows) return std::nullopt;
  PairIndex p;
  p.lead = ix.fields[0];
  p.list = list[0];
  if (list.size() == 2) p.member = list[1];
  p.rows = rows;
  return p;
}

std::string pair_name(const TableDef& t, const IndexDef& ix) {
  return "t" + std::to_string(t.id) + "_p" + std::to_string(ix.id);
}

namespace {

// The names of the triggers keeping a pair index: on the side table (element added, removed,
// changed) and on the record table (its lead or row number changed, the record removed).
std::vector<std::string> pair_triggers(const TableDef& t, const IndexDef& ix) {
  const std::string n = pair_name(t, ix);
  return {n + "_add", n + "_drop", n + "_change", n + "_rec_lead", n + "_rec_drop"};
}

Status drop_pair_index(sqlite3* conn, const TableDef& t, const IndexDef& ix) {
  for (const auto& tr : pair_triggers(t, ix)) QEL_TRY_VOID(sql::exec(conn, "DROP TRIGGER IF EXISTS \"" + tr + "\""));
  // Stores written before kept the lead by a trigger that rewrote every row of the record (a
  // store holding it lacks the one above, so it is built again on open).
  QEL_TRY_VOID(sql::exec(conn, "DROP TRIGGER IF EXISTS \"" + pair_name(t, ix) + "_rec_change\""));
  return sql::exec(conn, "DROP TABLE IF EXISTS \"" + pair_name(t, ix) + "\"");
}

// Makes the pair index's table, its triggers, and fills it from the records and rows stored.
Status build_pair_index(sqlite3* conn, const TableDef& t, const IndexDef& ix, const PairIndex& p) {
  QEL_TRY_VOID(drop_pair_index(conn, t, ix));
  // A store written before such indexes kept one over the lead alone under the index's own name.
  QEL_TRY_VOID(sql::exec(conn, "DROP INDEX IF EXISTS \"" + ix.sql_name() + "\""));
  const std::string name = pair_name(t, ix), table = "\"" + name + "\"";
  const std::string path = json_path(split_path(p.lead));
  const std::string side = t.side_sql(*p.rows);
  QEL_TRY_VOID(sql::exec(conn, "CREATE TABLE " + table +
                                   " (rid INTEGER NOT NULL, pos INTEGER NOT NULL, g NOT NULL, gt TEXT NOT NULL, "
                                   "val NOT NULL, PRIMARY KEY (rid, pos)) WITHOUT ROWID"));
  QEL_TRY_VOID(sql::exec(conn, "CREATE INDEX \"" + name + "_by\" ON " + table + " (g, val, rid, gt)"));
  // The rows of the elements `e` (an SQL row of the side table, or NEW) of the record whose
  // document is `doc`, where its lead is indexable.
  auto entries = [&](const std::string& e, const std::string& doc) {
    const std::string val = p.member.empty() ? e + ".val" : member_sql_of(e + ".val", p.member);
    std::string q = "SELECT " + e + ".rid, " + e + ".pos, json_extract(" + doc + ", " + path + "), json_type(" + doc +
                    ", " + path + "), " + val;
    return std::pair{q, "json_type(" + doc + ", " + path + ")" + std::string(kLeadHeld) +
                            (p.member.empty() ? std::string() : " AND " + val + " IS NOT NULL")};
  };
  const std::string insert = "INSERT OR REPLACE INTO " + table + " (rid, pos, g, gt, val) ";
  {
    // An element added: the record's document gives the lead.
    auto [q, when] = entries("NEW", "r.doc");
    const std::string add = insert + q + " FROM " + t.sql() + " AS r WHERE r.rid = NEW.rid AND " + when + ";";
    QEL_TRY_VOID(sql::exec(conn, "CREATE TRIGGER \"" + name + "_add\" AFTER INSERT ON " + side + " BEGIN " + add +
                                     " END"));
    const std::string drop = "DELETE FROM " + table + " WHERE rid = OLD.rid AND pos = OLD.pos;";
    QEL_TRY_VOID(sql::exec(conn, "CREATE TRIGGER \"" + name + "_drop\" AFTER DELETE ON " + side + " BEGIN " + drop +
                                     " END"));
    QEL_TRY_VOID(sql::exec(conn, "CREATE TRIGGER \"" + name + "_change\" AFTER UPDATE ON " + side + " BEGIN " + drop +
                                     " " + add + " END"));
  }
  {
    // A record's lead changed. Where the index held the record before and holds it after, under
    // the same row number, its rows keep their elements and take the new lead in one UPDATE;
    // otherwise they are removed, or made from the side table.
    auto [q, when] = entries("e", "NEW.doc");
    // (A missing lead has no type: coalesce keeps these true or false, never null.)
    const std::string held_before =
        "coalesce(json_type(OLD.doc, " + path + "), '')" + std::string(kLeadHeld);
    const std::string held_after =
        "coalesce(json_type(NEW.doc, " + path + "), '')" + std::string(kLeadHeld);
    const std::string kept = "(OLD.rid IS NEW.rid AND " + held_before + " AND " + held_after + ")";
    const std::string drop = "DELETE FROM " + table + " WHERE rid = OLD.rid AND NOT " + kept + ";";
    // (The new lead as a sub-select of NEW alone: read from the document once, not for each row.)
    const std::string move = "UPDATE " + table + " SET (g, gt) = (SELECT json_extract(NEW.doc, " + path +
                             "), json_type(NEW.doc, " + path + ")) WHERE rid = NEW.rid AND " + kept + ";";
    const std::string add =
        insert + q + " FROM " + side + " AS e WHERE e.rid = NEW.rid AND " + when + " AND NOT " + kept + ";";
    QEL_TRY_VOID(sql::exec(conn, "CREATE TRIGGER \"" + name + "_rec_lead\" AFTER UPDATE OF doc, rid ON " + t.sql() +
                                     " WHEN OLD.rid IS NOT NEW.rid OR json_extract(OLD.doc, " + path +
                                     ") IS NOT json_extract(NEW.doc, " + path + ") OR json_type(OLD.doc, " + path +
                                     ") IS NOT json_type(NEW.doc, " + path + ") BEGIN " + drop + " " + move + " " +
                                     add + " END"));
    QEL_TRY_VOID(sql::exec(conn, "CREATE TRIGGER \"" + name + "_rec_drop\" AFTER DELETE ON " + t.sql() +
                                     " BEGIN DELETE FROM " + table + " WHERE rid = OLD.rid; END"));
  }
  auto [q, when] = entries("e", "r.doc");
  return sql::exec(conn, insert + q + " FROM " + side + " AS e JOIN " + t.sql() + " AS r ON r.rid = e.rid WHERE " + when);
}

// The SQLite side of an index: an expression index over json_extract of its fields, the same
// expressions the compiled conditions use, so SQLite's planner picks it.
Status write_index_sql(Session& s, const TableDef& t, const IndexDef& ix) {
  QEL_TRY_VOID(sql::exec(s.conn, "DROP INDEX IF EXISTS \"" + ix.sql_name() + "\""));
  QEL_TRY_VOID(drop_pair_index(s.conn, t, ix));
  if (ix.kind == ast::Define::IndexKind::Hnsw) return Ok();
  if (auto p = pair_index(t, ix)) return build_pair_index(s.conn, t, ix, *p);
  if (ix.fields.size() == 1) {
    // A member of the elements of a field kept as rows: an index over the field's side table.
    const std::string& f = ix.fields[0];
    const size_t dot = f.find('.');
    const FieldDef* rows = dot == std::string::npos ? nullptr : t.rows_field(f.substr(0, dot));
    if (rows) {
      if (!json_path_ok({f.substr(dot + 1)})) return Err(fmt::format("Database index `{}` names no member", ix.name));
      if (ix.kind == ast::Define::IndexKind::Unique) return Err("An index over elements kept as rows is not unique");
      return sql::exec(s.conn, "CREATE INDEX \"" + ix.sql_name() + "\" ON " + t.side_sql(*rows) + " (rid, " +
                                   member_sql(f.substr(dot + 1)) + ")");
    }
  }
  // A member path of the document (`a.b.c`) is indexed as json_extract of that path, the
  // expression a condition on the path compiles to; one within a vector or a list kept as rows is
  // not in the document.
  std::vector<std::string> fields;
  for (const auto& f : ix.fields) {
    const std::string top = f.substr(0, f.find('.'));
    if (f != "id" && !t.packed_field(top) && !t.rows_field(top)) fields.push_back(f);
  }
  if (fields.empty()) return Ok();  // the record key is unique and indexed already
  IndexDef sqlix = ix;
  sqlix.fields = fields;
  auto st = sql::exec(s.conn, std::string("CREATE ") + (ix.kind == ast::Define::IndexKind::Unique ? "UNIQUE " : "") +
                                  "INDEX \"" + ix.sql_name() + "\" ON " + t.sql() + " (" + index_columns(sqlix) + ")");
  if (!st.ok() && ix.kind == ast::Define::IndexKind::Unique)
    return Err(fmt::format("Database index `{}` cannot be built: the table holds duplicate values", ix.name));
  return st;
}

// Whether the SQL value in column `col` is `a` exactly (floats by their bits).
bool same_value(const sql::Stmt& st, int col, const sql::Arg& a) {
  switch (sqlite3_column_type(st.get(), col)) {
    case SQLITE_INTEGER: {
      auto* n = std::get_if<int64_t>(&a);
      return n && *n == st.int_at(col);
    }
    case SQLITE_FLOAT: {
      auto* d = std::get_if<double>(&a);
      const double x = sqlite3_column_double(st.get(), col);
      return d && std::memcmp(d, &x, sizeof x) == 0;
    }
    case SQLITE_TEXT: {
      auto* t = std::get_if<std::string>(&a);
      return t && *t == text_view(st, col);
    }
    default: return false;
  }
}

Result<Value> element_value(const sql::Stmt& st, int col) {
  switch (sqlite3_column_type(st.get(), col)) {
    case SQLITE_INTEGER: return Value(st.int_at(col));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(st.get(), col));
    case SQLITE_TEXT: {
      const std::string_view text = text_view(st, col);
      if (text.substr(0, 2) == "\x01j") return from_storage_text(text.substr(2));
      if (text.substr(0, 2) == "\x01r") {
        // Record ids, the usual elements, are made from the text where SQLite holds it.
        const size_t colon = text.find(':', 2);
        if (colon != std::string_view::npos)
          return Value(RecordId{std::string(text.substr(2, colon - 2)), std::string(text.substr(colon + 1))});
      }
      // A text that is not UTF-8 (the store edited from outside) is no stored value.
      if (!unicode::is_valid_utf8(text)) return Err("an array element is not UTF-8");
      return from_storage_string(std::string(text));
    }
    default: return Err("an array element is not a stored value");
  }
}

// Adds `values` at the end of the field's rows in `rid`, from position `pos` on.
Status insert_rows(Session& s, const TableDef& t, const FieldDef& f, int64_t rid, int64_t pos,
                   const std::vector<sql::Arg>& values, size_t from = 0) {
  if (from >= values.size()) return Ok();
  QEL_TRY(auto st, sql::Stmt::prepare(s.conn, "INSERT INTO " + t.side_sql(f) + " (rid, pos, val) VALUES (?1, ?2, ?3)"));
  for (size_t i = from; i < values.size(); ++i) {
    sqlite3_reset(st.get());
    QEL_TRY_VOID(st.bind_all({rid, pos++, values[i]}));
    QEL_TRY_VOID(st.step());
  }
  return Ok();
}

// Makes the field's rows in `rid` hold the elements of `arr` (none: no rows). Rows of a `fresh`
// record are only inserted; otherwise the stored rows that begin the new array stay as they are,
// and only the rest is replaced (an array that only grew at its end gets its new tail).
Status write_rows(Session& s, const TableDef& t, const FieldDef& f, int64_t rid, bool fresh, const Array* arr) {
  std::vector<sql::Arg> want;
  if (arr) {
    want.reserve(arr->size());
    for (const auto& e : *arr) {
      QEL_TRY(auto a, element_arg(e));
      want.push_back(std::move(a));
    }
  }
  size_t kept = 0;
  int64_t next = 0;
  if (!fresh) {
    std::optional<int64_t> cut;  // the first stored position that changes
    {
      QEL_TRY(auto st,
              sql::Stmt::prepare(s.conn, "SELECT pos, val FROM " + t.side_sql(f) + " WHERE rid = ?1 ORDER BY pos"));
      QEL_TRY_VOID(st.bind_all({rid}));
      for (;;) {
        QEL_TRY(bool more, st.step());
        if (!more) break;
        if (kept < want.size() && same_value(st, 1, want[kept])) {
          ++kept;
          next = st.int_at(0) + 1;
          continue;
        }
        cut = st.int_at(0);
        break;
      }
    }
    if (cut) {
      QEL_TRY(auto del, sql::Stmt::prepare(s.conn, "DELETE FROM " + t.side_sql(f) + " WHERE rid = ?1 AND pos >= ?2"));
      QEL_TRY_VOID(del.bind_all({rid, *cut}));
      QEL_TRY_VOID(del.step());
    }
  }
  return insert_rows(s, t, f, rid, next, want, kept);
}

// Records the field's state in `rid` in TableDef::empty_sql: kEmptyArray, kNoValue, or (any other
// number) not there; with `if_no_rows`, only when the record has no rows in the field. A `fresh`
// record has no entry yet. An entry already in that state is left unwritten. Two statement texts
// a field, whatever the state (connections keep a bounded number of prepared statements).
Status note_empty(Session& s, const TableDef& t, const FieldDef& f, int64_t rid, int state, bool fresh = false,
                  bool if_no_rows = false) {
  const bool listed = state == kEmptyArray || state == kNoValue;
  const int64_t st = listed ? state : -1;
  if (!fresh && !if_no_rows) {
    QEL_TRY(auto del, sql::Stmt::prepare(s.conn, "DELETE FROM " + t.empty_sql(f) + " WHERE state IN (" +
                                                     std::to_string(kEmptyArray) + ", " + std::to_string(kNoValue) +
                                                     ") AND state <> ?2 AND rid = ?1"));
    QEL_TRY_VOID(del.bind_all({rid, st}));
    QEL_TRY_VOID(del.step());
  }
  if (!listed) return Ok();
  QEL_TRY(auto put, sql::Stmt::prepare(s.conn, "INSERT OR IGNORE INTO " + t.empty_sql(f) +
                                                   " (state, rid) SELECT ?2, ?1 WHERE NOT ?3 OR NOT EXISTS (SELECT 1 FROM " +
                                                   t.side_sql(f) + " WHERE rid = ?1)"));
  QEL_TRY_VOID(put.bind_all({rid, st, int64_t{if_no_rows ? 1 : 0}}));
  QEL_TRY_VOID(put.step());
  return Ok();
}

// Makes the field's TableDef::empty_sql (when missing) hold exactly the records whose field is an
// empty array or missing, as the documents and rows stored on `conn` say.
Status fill_empty_set(sqlite3* conn, const TableDef& t, const std::string& name, const FieldDef& f) {
  // One B-tree keyed by state, then rid: a write of an entry changes one page of it.
  QEL_TRY_VOID(sql::exec(conn, "CREATE TABLE IF NOT EXISTS " + t.empty_sql(f) +
                                   " (state INTEGER NOT NULL, rid INTEGER NOT NULL, PRIMARY KEY (state, rid)) "
                                   "WITHOUT ROWID"));
  const std::string p = json_path({name});
  QEL_TRY_VOID(sql::exec(conn, "DELETE FROM " + t.empty_sql(f)));
  return sql::exec(conn, "INSERT INTO " + t.empty_sql(f) + " (rid, state) SELECT rid, CASE WHEN json_type(doc, " + p +
                             ") IS NULL THEN " + std::to_string(kNoValue) + " ELSE " + std::to_string(kEmptyArray) +
                             " END FROM " + t.sql() + " WHERE json_type(doc, " + p + ") IS NULL OR (" +
                             engine::Compiler::rows_marked(name) + " AND NOT EXISTS (SELECT 1 FROM " + t.side_sql(f) +
                             " WHERE " + t.side_sql(f) + ".rid = " + t.sql() + ".rid))");
}

// Defines the field `name` as kept as rows: its side table, and the arrays stored in the
// documents so far moved into it.
Status make_rows_field(Session& s, const TableDef& t, const std::string& name, const FieldDef& f) {
  QEL_TRY_VOID(sql::exec(s.conn, "CREATE TABLE IF NOT EXISTS " + t.side_sql(f) +
                                     " (rid INTEGER NOT NULL, pos INTEGER NOT NULL, val NOT NULL, "
                                     "PRIMARY KEY (rid, pos)) WITHOUT ROWID"));
  QEL_TRY_VOID(sql::exec(
      s.conn, "CREATE INDEX IF NOT EXISTS \"" + t.side_name(f) + "_val\" ON " + t.side_sql(f) + " (val, rid)"));
  const std::string path = json_path({name});
  struct Move {
    int64_t rid;
    std::string key, text;
  };
  std::vector<Move> moves;
  {
    QEL_TRY(auto st, sql::Stmt::prepare(s.conn, "SELECT rid, key, doc -> " + path + " FROM " + t.sql() +
                                                    " WHERE json_type(doc, " + path + ") = 'array'"));
    for (;;) {
      QEL_TRY(bool more, st.step());
      if (!more) break;
      moves.push_back({st.int_at(0), st.text_at(1), st.text_at(2)});
    }
  }
  for (const auto& [rid, key, text] : moves) {
    s.touched(Touch::Kind::Write, t.name, key);
    QEL_TRY(auto v, from_storage_text(text));
    if (!v.is_array()) return Err("storage: a stored array does not read as one");
    QEL_TRY_VOID(write_rows(s, t, f, rid, false, &v.as_array()));
    QEL_TRY(auto up, sql::Stmt::prepare(
                         s.conn, "UPDATE " + t.sql() + " SET doc = json_set(doc, " + path + ", ?1) WHERE rid = ?2"));
    QEL_TRY_VOID(up.bind_all({std::string(kRowsMarker), rid}));
    QEL_TRY_VOID(up.step());
  }
  return fill_empty_set(s.conn, t, name, f);
}

}  // namespace

Result<sql::Arg> element_arg(const Value& v) {
  if (v.is_int()) return sql::Arg(v.as_int());
  if (v.is_float() && std::isfinite(v.as_float())) return sql::Arg(v.as_float());
  if (v.is_string() || v.is_record_id() || v.is_datetime() || v.is_bytes()) return sql::Arg(storage_text(v));
  // An element lies two levels deep in its record (the record, the array).
  QEL_TRY(auto stored, to_storage_at_depth(v, 2));
  if (stored.is_string()) return sql::Arg(stored.get<std::string>());
  return sql::Arg("\x01j" + stored.dump());
}

namespace {

// Whether equal stored texts of `v` and another value are the same as equal values: true for
// arrays and objects of texts, record ids, datetimes, bytes, booleans and null (a number could
// equal one of the other kind, stored as another text; a none member is not stored).
bool text_equality_exact(const Value& v, int depth = 0) {
  if (depth > kMaxValueDepth) return false;
  switch (v.kind()) {
    case Value::Kind::String:
    case Value::Kind::RecordId:
    case Value::Kind::Datetime:
    case Value::Kind::Bytes:
    case Value::Kind::Bool:
    case Value::Kind::Null: return true;
    case Value::Kind::Array:
      for (const auto& e : v.as_array())
        if (!text_equality_exact(e, depth + 1)) return false;
      return true;
    case Value::Kind::Object:
      for (const auto& [k, e] : v.as_object())
        if (!text_equality_exact(e, depth + 1)) return false;
      return true;
    default: return false;
  }
}

}  // namespace

std::optional<sql::Arg> exact_element_arg(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Array:
    case Value::Kind::Object: {
      if (!text_equality_exact(v)) return std::nullopt;
      auto a = element_arg(v);
      if (!a.ok()) return std::nullopt;  // too deep to be stored: left to C++
      return std::move(a).value();
    }
    case Value::Kind::Int: return sql::Arg(v.as_int());
    case Value::Kind::Float:
      // Unsigned integers past int64 are stored as text, so a float as large could equal one.
      if (!std::isfinite(v.as_float()) || std::fabs(v.as_float()) >= 9223372036854775808.0) return std::nullopt;
      return sql::Arg(v.as_float());
    case Value::Kind::String:
    case Value::Kind::RecordId:
    case Value::Kind::Datetime:
    case Value::Kind::Bytes: return sql::Arg(storage_text(v));
    case Value::Kind::Null: return sql::Arg(std::string("\x01jnull"));
    case Value::Kind::Bool: return sql::Arg(std::string(v.as_bool() ? "\x01jtrue" : "\x01jfalse"));
    default: return std::nullopt;
  }
}

std::string member_sql(const std::string& member) { return member_sql_of("val", member); }

std::string member_sql_of(const std::string& val, const std::string& member) {
  return "(CASE WHEN substr(" + val + ", 1, 2) = char(1, 106) THEN json_extract(substr(" + val + ", 3), " +
         json_path({member}) + ") END)";
}

// The elements a prepared and bound statement answers in its first column, appended to `out`.
Status read_elements(sql::Stmt& st, Array& out) {
  for (;;) {
    QEL_TRY(bool more, st.step());
    if (!more) return Ok();
    QEL_TRY(auto v, element_value(st, 0));
    out.push_back(std::move(v));
  }
}

Result<Value> load_rows(Session& s, const TableDef& t, const FieldDef& f, int64_t rid,
                        const ReadShape::Narrowed* narrowed) {
  Array out;
  if (narrowed) {
    // SQLite's planner, without statistics, would take the primary key's (rid, pos) over the index.
    const std::string by = narrowed->index.empty() ? "" : " INDEXED BY \"" + narrowed->index + "\"";
    QEL_TRY(auto st, sql::Stmt::prepare(s.conn, "SELECT val FROM " + t.side_sql(f) + by + " WHERE rid = ?1 AND " +
                                                    member_sql(narrowed->member) + " = ?2 ORDER BY pos"));
    QEL_TRY_VOID(st.bind_all({rid, narrowed->text}));
    QEL_TRY_VOID(read_elements(st, out));
    return Value(std::move(out));
  }
  {
    // Positions grow by one (removals leave gaps): their span bounds the count. Past a bound the
    // array grows as it is read, so that a span full of gaps reserves little.
    QEL_TRY(auto span,
            sql::Stmt::prepare(s.conn, "SELECT min(pos), max(pos) FROM " + t.side_sql(f) + " WHERE rid = ?1"));
    QEL_TRY_VOID(span.bind_all({rid}));
    QEL_TRY(bool row, span.step());
    if (row && !span.null_at(0))
      out.reserve(static_cast<size_t>(std::min<int64_t>(span.int_at(1) - span.int_at(0) + 1, 1 << 16)));
  }
  QEL_TRY(auto st, sql::Stmt::prepare(s.conn, "SELECT val FROM " + t.side_sql(f) + " WHERE rid = ?1 ORDER BY pos"));
  QEL_TRY_VOID(st.bind_all({rid}));
  QEL_TRY_VOID(read_elements(st, out));
  return Value(std::move(out));
}

Status append_rows(Session& s, const TableDef& t, const FieldDef& f, int64_t rid, const Value& v) {
  std::vector<sql::Arg> values;
  if (v.is_array()) {
    values.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      QEL_TRY(auto a, element_arg(e));
      values.push_back(std::move(a));
    }
  } else {
    QEL_TRY(auto a, element_arg(v));
    values.push_back(std::move(a));
  }
  int64_t next = 0;
  {
    QEL_TRY(auto st, sql::Stmt::prepare(s.conn, "SELECT max(pos) FROM " + t.side_sql(f) + " WHERE rid = ?1"));
    QEL_TRY_VOID(st.bind_all({rid}));
    QEL_TRY(bool row, st.step());
    if (row && !st.null_at(0)) next = st.int_at(0) + 1;
  }
  s.changed.rows[t.id].insert(rid);
  if (!values.empty()) QEL_TRY_VOID(note_empty(s, t, f, rid, -1));
  return insert_rows(s, t, f, rid, next, values);
}

// After elements of `rid` were removed: an array left without any is empty.
static Status note_if_emptied(Session& s, const TableDef& t, const FieldDef& f, int64_t rid) {
  return note_empty(s, t, f, rid, kEmptyArray, false, true);
}

Status remove_rows(Session& s, const TableDef& t, const FieldDef& f, int64_t rid, const Value& v) {
  s.changed.rows[t.id].insert(rid);
  std::vector<sql::Arg> exact;
  bool all_exact = true;
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      auto a = exact_element_arg(e);
      if (!a)
        all_exact = false;
      else
        exact.push_back(std::move(*a));
    }
  } else if (auto a = exact_element_arg(v)) {
    exact.push_back(std::move(*a));
  } else {
    all_exact = false;
  }
  if (all_exact) {
    // The index on (val, rid) finds the elements equal to each value.
    QEL_TRY(auto del, sql::Stmt::prepare(s.conn, "DELETE FROM " + t.side_sql(f) + " WHERE val = ?1 AND rid = ?2"));
    bool removed = false;
    for (const auto& a : exact) {
      sqlite3_reset(del.get());
      QEL_TRY_VOID(del.bind_all({a, rid}));
      QEL_TRY_VOID(del.step());
      removed = removed || sqlite3_changes(s.conn) > 0;
    }
    return removed ? note_if_emptied(s, t, f, rid) : Ok();
  }
  // Values that SQL cannot compare exactly: every element is compared in C++.
  std::vector<int64_t> gone;
  {
    QEL_TRY(auto st,
            sql::Stmt::prepare(s.conn, "SELECT pos, val FROM " + t.side_sql(f) + " WHERE rid = ?1 ORDER BY pos"));
    QEL_TRY_VOID(st.bind_all({rid}));
    for (;;) {
      QEL_TRY(bool more, st.step());
      if (!more) break;
      QEL_TRY(auto x, element_value(st, 1));
      if (v.is_array() ? contains(v, x) : x == v) gone.push_back(st.int_at(0));
    }
  }
  if (gone.empty()) return Ok();
  QEL_TRY(auto del, sql::Stmt::prepare(s.conn, "DELETE FROM " + t.side_sql(f) + " WHERE rid = ?1 AND pos = ?2"));
  for (int64_t pos : gone) {
    sqlite3_reset(del.get());
    QEL_TRY_VOID(del.bind_all({rid, pos}));
    QEL_TRY_VOID(del.step());
  }
  return note_if_emptied(s, t, f, rid);
}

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
  QEL_TRY_VOID(sql::exec(s.conn, "CREATE TABLE IF NOT EXISTS " + t.sql() +
                                     " (rid INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, doc TEXT NOT NULL)"));
  auto& slot = s.mutable_catalog().tables[Catalog::key(s.ns, s.db, name)];
  slot = std::move(t);
  return &slot;
}

namespace {
Status fill_computed(Session& s, const TableDef& t, const std::string& name, const FieldDef& f);
}  // namespace

Result<Value> define(Session& s, const ast::Define& d) {
  // Field names end up in the SQL text of indexes and paths: only plain names are accepted.
  // An index may name a member of the elements of a field kept as rows (`list.member`) or a
  // member path of the document (`a.b.c`): each segment a plain name.
  for (const auto& f : d.what == ast::Define::What::Index ? d.fields : std::vector<std::string>{d.name}) {
    const bool ok = d.what == ast::Define::What::Index ? json_path_ok(split_path(f)) : json_path_ok({f});
    if (d.what != ast::Define::What::Table && !ok)
      return Err(fmt::format("Invalid field name '{}': use letters, digits and '_'", f));
  }
  QEL_TRY(TableDef * t, ensure_table(s, d.table));
  if (d.what == ast::Define::What::Field) {
    // The schema is applied on every start: a field kept as rows stays as it is.
    auto prev = t->fields.find(d.name);
    if (prev != t->fields.end() && prev->second.rows()) {
      if (d.type == kRowsType) return Value(Array{});
      return Err(fmt::format("The field `{}` is kept as rows and cannot change its type", d.name));
    }
  }
  if (d.what == ast::Define::What::Index) {
    // The schema is applied on every start: an unchanged definition keeps its built index.
    if (auto same = t->indexes.find(d.name); same != t->indexes.end()) {
      const IndexDef& was = same->second;
      if (was.fields == d.fields && was.kind == d.index_kind && was.dimension == d.dimension && was.efc == d.efc &&
          was.m == d.m)
        return Value(Array{});
    }
  }
  // A definition may change how the table's rows are stored and read.
  s.changed.whole.insert(t->id);
  if (d.what == ast::Define::What::Table) return Value(Array{});
  // A field or index definition may read every record of the table: to move what the records
  // hold, to give them a computed value, or to build an index over them.
  s.touched(Touch::Kind::ListingRead, t->name);
  if (d.what == ast::Define::What::Field) {
    auto prev = t->fields.find(d.name);
    const bool was_packed = prev != t->fields.end() && prev->second.packed();
    if (d.type == kRowsType && (was_packed || d.name == "id"))
      return Err(fmt::format("The field `{}` cannot be kept as rows", d.name));
    if (was_packed && d.type != "array<float>")
      return Err(fmt::format("The field `{}` holds packed vectors and cannot change its type", d.name));
    FieldDef f;
    f.type = d.type;
    nlohmann::json def{{"type", d.type}};
    if (!d.value.empty()) {
      if (d.name == "id") return Err("The field `id` cannot have a VALUE");
      QEL_TRY_VOID(make_computed(f, d.value));
      // A computed field reads what the write hands in: no other computed field (nor itself),
      // and no field stored outside the document.
      for (const auto& m : f.reads) {
        auto read = t->fields.find(m);
        if (m == d.name || (read != t->fields.end() && (read->second.computed() || read->second.rows() ||
                                                        read->second.packed())))
          return Err(fmt::format("The VALUE of field `{}` cannot read the field `{}`: it reads fields stored as "
                                 "they are written",
                                 d.name, m));
      }
      def["value"] = d.value;
    }
    if (f.computed() || f.rows() || f.packed())
      for (const auto& [n, other] : t->fields)
        if (n != d.name && other.computed() &&
            std::find(other.reads.begin(), other.reads.end(), d.name) != other.reads.end())
          return Err(fmt::format("The VALUE of field `{}` reads the field `{}`, which must stay stored as written",
                                 n, d.name));
    QEL_TRY(f.id, catalog_row(s, "field", d.table, d.name, def));
    if (f.packed() && !was_packed && d.name != "id") {
      QEL_TRY_VOID(sql::exec(s.conn, "ALTER TABLE " + t->sql() + " ADD COLUMN \"" + f.column() + "\" BLOB"));
      // Move vectors already stored as JSON into the packed column.
      const std::string path = json_path({d.name});
      QEL_TRY(auto st, sql::Stmt::prepare(s.conn, "SELECT rid, key, json_extract(doc, " + path + ") FROM " +
                                                      t->sql() + " WHERE json_type(doc, " + path + ") = 'array'"));
      struct Move {
        int64_t rid;
        std::string key, text;
      };
      std::vector<Move> moves;
      for (;;) {
        QEL_TRY(bool more, st.step());
        if (!more) break;
        moves.push_back({st.int_at(0), st.text_at(1), st.text_at(2)});
      }
      for (const auto& [rid, key, text] : moves) {
        s.touched(Touch::Kind::Write, t->name, key);
        QEL_TRY(auto stored, from_storage(nlohmann::json::parse(text, nullptr, false)));
        QEL_TRY(auto v, as_vector(stored));
        QEL_TRY(auto up, sql::Stmt::prepare(s.conn, "UPDATE " + t->sql() + " SET \"" + f.column() +
                                                        "\" = ?1, doc = json_remove(doc, " + path + ") WHERE rid = ?2"));
        QEL_TRY_VOID(up.bind_all({pack_floats(v), rid}));
        QEL_TRY_VOID(up.step());
      }
    }
    t->fields[d.name] = f;
    if (f.rows()) {
      // An index over the field would index its marker: it leaves the field out from now on.
      auto on_rows = [&](const IndexDef& ix) {
        if (ix.fields.size() == 1) return ix.fields[0].starts_with(d.name + ".");
        const auto p = pair_index(*t, ix);
        return p && p->list == d.name;
      };
      for (const auto& [n, ix] : t->indexes)
        if (std::find(ix.fields.begin(), ix.fields.end(), d.name) != ix.fields.end() && !on_rows(ix))
          QEL_TRY_VOID(write_index_sql(s, *t, ix));
      QEL_TRY_VOID(make_rows_field(s, *t, d.name, f));
      // One over a member of its elements moves to the side table, and one led by a document
      // field becomes a pair index over the rows.
      for (const auto& [n, ix] : t->indexes)
        if (on_rows(ix)) QEL_TRY_VOID(write_index_sql(s, *t, ix));
    }
    if (f.computed()) QEL_TRY_VOID(fill_computed(s, *t, d.name, f));
    return Value(Array{});
  }
  IndexDef ix;
  ix.name = d.name;
  ix.fields = d.fields;
  ix.kind = d.index_kind;
  ix.dimension = d.dimension;
  ix.efc = d.efc;
  ix.m = d.m;
  // Beside other fields, a field kept as rows is indexed only as the second of two, after a
  // field of the document (a pair index).
  if (ix.fields.size() > 1 && ix.kind != ast::Define::IndexKind::Hnsw) {
    bool rows = false;
    for (const auto& f : ix.fields) rows = rows || t->rows_field(f.substr(0, f.find('.')));
    if (rows && ix.kind == ast::Define::IndexKind::Unique)
      return Err("An index over elements kept as rows is not unique");
    if (rows && !pair_index(*t, ix))
      return Err(fmt::format("Database index `{}` cannot be built: a list kept as rows is indexed beside one field "
                             "of the document only, as FIELDS field, list or FIELDS field, list.member",
                             ix.name));
  }
  const char* kinds[] = {"plain", "unique", "hnsw"};
  QEL_TRY(ix.id, catalog_row(s, "index", d.table, d.name,
                             {{"fields", ix.fields},
                              {"kind", kinds[static_cast<int>(ix.kind)]},
                              {"dimension", ix.dimension},
                              {"efc", ix.efc},
                              {"m", ix.m}}));
  QEL_TRY_VOID(write_index_sql(s, *t, ix));
  if (ix.kind == ast::Define::IndexKind::Hnsw) {
    // The graph itself is built from the table once the transaction commits (Session::commit_write).
    QEL_TRY(auto st, sql::Stmt::prepare(s.conn, "INSERT INTO docdb_hnsw(index_id, version) VALUES(?1, 0) "
                                                "ON CONFLICT(index_id) DO UPDATE SET version = version + 1"));
    QEL_TRY_VOID(st.bind_all({ix.id}));
    QEL_TRY_VOID(st.step());
    s.hnsw_built.push_back(ix.id);
  }
  t->indexes[d.name] = ix;
  return Value(Array{});
}

// ---------------------------------------------------------------- record writes

namespace {

Status check_types(const TableDef& t, const std::string& key, const Object& content) {
  for (const auto& [name, f] : t.fields) {
    if (name == "id" || f.computed()) continue;
    auto it = content.find(name);
    const Value& v = it == content.end() ? none_value() : it->second;
    bool ok = false;
    if (f.type == "string") ok = v.is_string();
    else if (f.rows())
      ok = true;  // an array is kept as rows, any other value in the document
    else if (f.packed()) {
      ok = v.is_none() || v.is_floats();
      if (v.is_array()) {
        ok = true;
        for (const auto& e : v.as_array()) ok = ok && e.is_number();
      }
      if (ok && !v.is_none()) {
        const size_t n = v.is_floats() ? v.as_floats().values.size() : v.as_array().size();
        for (const auto& [in, ix] : t.indexes)
          if (ix.kind == ast::Define::IndexKind::Hnsw && ix.fields[0] == name && n != static_cast<size_t>(ix.dimension))
            return Err(fmt::format("Incorrect vector dimension ({}). Expected a vector of {} dimension.", n,
                                   ix.dimension));
      }
    }
    if (!ok)
      return Err(fmt::format("Found {} for field `{}`, with record `{}`, but expected a {}", display(v), name,
                             RecordId{t.name, key}.to_string(), f.type),
                 "field_type");
  }
  return Ok();
}

// Turns SQLite's constraint failure into the error the statement language gives: a taken key, or
// a unique index naming the value and the record that holds it already. SQLite names only the
// index, so the holder is looked up with the same comparison a condition would compile to.
Status explain_unique(Session& s, const TableDef& t, const Object& content, const ComputedValues& computed,
                      const Error& e) {
  const std::string& m = e.message;
  if (m.find(".key") != std::string::npos && m.find("UNIQUE") != std::string::npos)
    return Err("record exists", "record_exists");
  for (const auto& [n, ix] : t.indexes) {
    if (m.find("'" + ix.sql_name() + "'") == std::string::npos && m.find(ix.sql_name() + ")") == std::string::npos)
      continue;
    auto it = content.find(ix.fields[0]);
    Value v = it == content.end() ? Value() : it->second;
    for (const auto& [name, value] : computed)
      if (name == ix.fields[0]) v = value;
    std::string holder = "?";
    Binder b;
    static const Params no_params;
    Compiler c{s, t, no_params, b};
    Operand field;
    field.val = "json_extract(doc, " + json_path({ix.fields[0]}) + ")";
    field.type = "json_type(doc, " + json_path({ix.fields[0]}) + ")";
    if (auto rows = fetch(s, t, c.compare_const(field, ast::Op::Eq, v), b.args, " LIMIT 1"); rows.ok() && !rows->empty())
      holder = RecordId{t.name, (*rows)[0].key}.to_string();
    return Err(fmt::format("Database index `{}` already contains {}, with record `{}`", ix.name, display(v), holder),
               "unique_index");
  }
  return Err(e);
}

// Gives every record of `t` the value the computed field `name` has for it, writing only those
// whose stored value differs (a definition run again on records written since changes none).
Status fill_computed(Session& s, const TableDef& t, const std::string& name, const FieldDef& f) {
  const std::string path = json_path({name});
  std::string columns = "rid, key, doc -> " + path;
  for (const auto& m : f.reads) columns += ", doc -> " + json_path({m});
  struct Change {
    int64_t rid;
    std::string key;
    Value value;
    std::string stored;  // its storage JSON; empty for none
  };
  std::vector<Change> changes;
  {
    // Every record is read for its value (the definition tells so), and those whose stored value
    // differs are rewritten.
    QEL_TRY(auto st, sql::Stmt::prepare(s.conn, "SELECT " + columns + " FROM " + t.sql()));
    for (;;) {
      QEL_TRY(bool more, st.step());
      if (!more) break;
      Change c{st.int_at(0), st.text_at(1), Value(), {}};
      auto damaged = [&](const Error& e) {
        return Err(fmt::format("Stored record `{}` is damaged: {}", RecordId{t.name, c.key}.to_string(), e.message));
      };
      Object record;
      for (size_t i = 0; i < f.reads.size(); ++i) {
        const int col = static_cast<int>(i) + 3;
        if (st.null_at(col)) continue;
        auto v = from_storage_text(text_view(st, col));
        if (!v.ok()) return damaged(v.error());
        record.emplace(f.reads[i], std::move(v).value());
      }
      QEL_TRY(c.value, computed_value(t, f, c.key, record));
      if (!c.value.is_none()) {
        QEL_TRY(auto j, to_storage_at_depth(c.value, 1));
        c.stored = j.dump();
      }
      std::string had;
      if (!st.null_at(2)) {
        auto v = from_storage_text(text_view(st, 2));
        if (!v.ok()) return damaged(v.error());
        QEL_TRY(auto j, to_storage_at_depth(*v, 1));
        had = j.dump();
      }
      if (had != c.stored) changes.push_back(std::move(c));
    }
  }
  for (const auto& c : changes) {
    s.touched(Touch::Kind::Write, t.name, c.key);
    QEL_TRY(auto up, sql::Stmt::prepare(s.conn, "UPDATE " + t.sql() + " SET doc = " +
                                                    (c.stored.empty() ? "json_remove(doc, " + path + ")"
                                                                      : "json_set(doc, " + path + ", json(?1))") +
                                                    " WHERE rid = ?2"));
    QEL_TRY_VOID(up.bind_all({c.stored, c.rid}));
    auto stepped = up.step();
    if (!stepped.ok()) {
      if (stepped.error().kind != "constraint") return Err(stepped.error());
      return explain_unique(s, t, Object{}, ComputedValues{{name, c.value}}, stepped.error());
    }
    s.changed.rows[t.id].insert(c.rid);
  }
  return Ok();
}

}  // namespace

Result<int64_t> store(Session& s, const TableDef& t, const std::string& key, const Object& content, int64_t rid,
                      const std::vector<std::string>* keep, const Value* before, ComputedValues* computed) {
  QEL_TRY_VOID(check_types(t, key, content));
  // Computed fields hold what their expressions give for the record as written; what the content
  // holds for them is not stored.
  ComputedValues values;
  for (const auto& [name, f] : t.fields) {
    if (!f.computed()) continue;
    QEL_TRY(auto v, computed_value(t, f, key, content));
    values.emplace_back(name, std::move(v));
  }
  auto is_computed = [&](const std::string& name) {
    for (const auto& [n, v] : values)
      if (n == name) return true;
    return false;
  };
  std::vector<std::string> names;
  const auto packed = packed_fields(t, &names);
  // Each packed field's numbers: read where a packed value holds them, else converted once. They
  // are bound to the statement where they lie.
  std::vector<std::vector<float>> converted(packed.size());
  std::vector<const std::vector<float>*> vecs(packed.size(), nullptr);
  for (size_t i = 0; i < packed.size(); ++i) {
    auto it = content.find(names[i]);
    if (it == content.end()) continue;
    if (it->second.is_floats()) {
      vecs[i] = &it->second.as_floats().values;
    } else if (it->second.is_array()) {
      QEL_TRY(converted[i], as_vector(it->second));
      vecs[i] = &converted[i];
    }
  }
  // The document: every member but the id, the packed vectors and none values, in storage form.
  // Arrays of fields kept as rows leave their marker.
  nlohmann::json stored = nlohmann::json::object();
  for (const auto& [name, v] : content) {
    if (name == "id" || v.is_none() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    if (!values.empty() && is_computed(name)) continue;
    if ((v.is_array() || v.is_floats()) && t.rows_field(name)) {
      stored[name] = kRowsMarker;
      continue;
    }
    QEL_TRY(auto one, to_storage_at_depth(v, 1));
    stored[name] = std::move(one);
  }
  for (const auto& [name, v] : values) {
    if (v.is_none()) continue;
    QEL_TRY(auto one, to_storage_at_depth(v, 1));
    stored[name] = std::move(one);
  }
  if (keep)
    for (const auto& name : *keep) stored[name] = kRowsMarker;
  const std::string doc = stored.dump();
  // INSERT: ?1 key, ?2 doc, then the packed columns. UPDATE: ?1 doc, then the packed columns, then
  // the rid.
  std::string q;
  if (rid == 0) {
    q = "INSERT INTO " + t.sql() + " (key, doc";
    std::string vals = "?1, ?2";
    for (size_t i = 0; i < packed.size(); ++i) {
      q += ", \"" + packed[i]->column() + "\"";
      vals += ", ?" + std::to_string(i + 3);
    }
    q += ") VALUES (" + vals + ")";
  } else {
    q = "UPDATE " + t.sql() + " SET doc = ?1";
    for (size_t i = 0; i < packed.size(); ++i) q += ", \"" + packed[i]->column() + "\" = ?" + std::to_string(i + 2);
    q += " WHERE rid = ?" + std::to_string(packed.size() + 2);
  }
  QEL_TRY(auto st, sql::Stmt::prepare(s.conn, q));
  // Bound without copies: the texts and vectors outlive the step, and a kept statement drops its
  // bindings before it is used again.
  sqlite3_stmt* raw = st.get();
  int n = 1, rc = SQLITE_OK;
  auto ok = [&](int r) { rc = rc == SQLITE_OK ? r : rc; };
  if (rid == 0) ok(sqlite3_bind_text64(raw, n++, key.data(), key.size(), SQLITE_STATIC, SQLITE_UTF8));
  ok(sqlite3_bind_text64(raw, n++, doc.data(), doc.size(), SQLITE_STATIC, SQLITE_UTF8));
  for (size_t i = 0; i < packed.size(); ++i, ++n) {
    if (!vecs[i]) ok(sqlite3_bind_null(raw, n));
    else
      ok(sqlite3_bind_blob64(raw, n, vecs[i]->empty() ? static_cast<const void*>("") : vecs[i]->data(),
                             vecs[i]->size() * sizeof(float), SQLITE_STATIC));
  }
  if (rid != 0) ok(sqlite3_bind_int64(raw, n++, rid));
  if (rc != SQLITE_OK) return Err("storage: " + sql::errmsg(s.conn, rc), "sqlite");
  auto stepped = st.step();
  if (!stepped.ok()) {
    if (stepped.error().kind == "constraint") {
      auto why = explain_unique(s, t, content, values, stepped.error());
      if (why.error().kind == "record_exists")
        return Err(fmt::format("Database record `{}` already exists", RecordId{t.name, key}.to_string()),
                   "record_exists");
      return Err(why.error());
    }
    return Err(stepped.error());
  }
  const int64_t out_rid = rid == 0 ? sqlite3_last_insert_rowid(s.conn) : rid;
  s.changed.rows[t.id].insert(out_rid);
  for (const auto& [name, f] : t.fields) {
    if (!f.rows() || (keep && std::find(keep->begin(), keep->end(), name) != keep->end())) continue;
    auto it = content.find(name);
    const Value* v = it == content.end() ? nullptr : &it->second;
    Value plain;
    if (v && v->is_floats()) {
      plain = unpacked(*v);
      v = &plain;
    }
    QEL_TRY_VOID(write_rows(s, t, f, out_rid, rid == 0, v && v->is_array() ? &v->as_array() : nullptr));
    auto state_of = [](const Value* x) {
      return !x || x->is_none() ? kNoValue : x->is_array() && x->as_array().empty() ? kEmptyArray : -1;
    };
    const int state = state_of(v);
    // A field the record held as read before, in the same state, keeps its entry (or none).
    const Value* was = nullptr;
    if (before && before->is_object())
      if (auto b = before->as_object().find(name); b != before->as_object().end()) was = &b->second;
    if (was && !was->is_floats() && state_of(was) == state) continue;
    QEL_TRY_VOID(note_empty(s, t, f, out_rid, state, rid == 0));
  }
  // Vector indexes are changed only after the commit (Session::commit_write): a statement or
  // transaction that fails later must leave them as they were.
  for (size_t i = 0; i < packed.size(); ++i) {
    const IndexDef* ix = t.hnsw_on(names[i]);
    if (!ix) continue;
    HnswOp op;
    op.index_id = ix->id;
    op.label = static_cast<uint64_t>(out_rid);
    if (vecs[i]) op.vec = vecs[i] == &converted[i] ? std::move(converted[i]) : *vecs[i];
    else op.remove = true;
    s.hnsw_ops.push_back(std::move(op));
  }
  if (computed) *computed = std::move(values);
  return out_rid;
}

Status erase(Session& s, const TableDef& t, const Row& r) {
  QEL_TRY(auto st, sql::Stmt::prepare(s.conn, "DELETE FROM " + t.sql() + " WHERE rid = ?1"));
  QEL_TRY_VOID(st.bind_all({r.rid}));
  QEL_TRY_VOID(st.step());
  s.changed.rows[t.id].insert(r.rid);
  for (const auto& [name, f] : t.fields) {
    if (!f.rows()) continue;
    QEL_TRY(auto rows, sql::Stmt::prepare(s.conn, "DELETE FROM " + t.side_sql(f) + " WHERE rid = ?1"));
    QEL_TRY_VOID(rows.bind_all({r.rid}));
    QEL_TRY_VOID(rows.step());
    QEL_TRY_VOID(note_empty(s, t, f, r.rid, -1));
  }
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

}  // namespace engine

Status ensure_pair_indexes(sqlite3* conn, const Catalog& cat) {
  std::vector<std::pair<const TableDef*, const IndexDef*>> missing;
  {
    QEL_TRY(auto has, sql::Stmt::prepare(conn, "SELECT count(*) FROM sqlite_master WHERE name IN "
                                               "(SELECT value FROM json_each(?1))"));
    for (const auto& [k, t] : cat.tables)
      for (const auto& [n, ix] : t.indexes) {
        if (!engine::pair_index(t, ix)) continue;
        auto names = engine::pair_triggers(t, ix);
        names.push_back(engine::pair_name(t, ix));
        names.push_back(engine::pair_name(t, ix) + "_by");
        sqlite3_reset(has.get());
        QEL_TRY_VOID(has.bind_all({nlohmann::json(names).dump()}));
        QEL_TRY(bool row, has.step());
        if (!row || has.int_at(0) != static_cast<int64_t>(names.size())) missing.emplace_back(&t, &ix);
      }
  }
  if (missing.empty()) return Ok();
  QEL_TRY_VOID(sql::exec(conn, "BEGIN IMMEDIATE"));
  for (const auto& [t, ix] : missing) {
    if (auto made = engine::build_pair_index(conn, *t, *ix, *engine::pair_index(*t, *ix)); !made.ok()) {
      (void)sql::exec(conn, "ROLLBACK");
      return made;
    }
  }
  return sql::exec(conn, "COMMIT");
}

Status ensure_empty_sets(sqlite3* conn, const Catalog& cat) {
  std::vector<std::pair<const TableDef*, std::string>> missing;
  {
    QEL_TRY(auto has, sql::Stmt::prepare(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
    for (const auto& [k, t] : cat.tables)
      for (const auto& [name, f] : t.fields) {
        if (!f.rows()) continue;
        sqlite3_reset(has.get());
        QEL_TRY_VOID(has.bind_all({t.empty_name(f)}));
        QEL_TRY(bool found, has.step());
        if (!found) missing.emplace_back(&t, name);
      }
  }
  if (missing.empty()) return Ok();
  QEL_TRY_VOID(sql::exec(conn, "BEGIN IMMEDIATE"));
  for (const auto& [t, name] : missing) {
    if (auto made = engine::fill_empty_set(conn, *t, name, t->fields.at(name)); !made.ok()) {
      (void)sql::exec(conn, "ROLLBACK");
      return made;
    }
  }
  return sql::exec(conn, "COMMIT");
}

namespace {

// One text summing up a set of rows: their number and the sums of their row numbers and
// positions, so a row gone or one too many shows (as a deleted row of one record and a
// surplus of another of the same numbers would not).
Result<std::vector<double>> fingerprint(sqlite3* conn, const std::string& q) {
  QEL_TRY(auto st, sql::Stmt::prepare(conn, q));
  QEL_TRY(bool row, st.step());
  std::vector<double> out;
  for (int c = 0; row && c < sqlite3_column_count(st.get()); ++c) out.push_back(sqlite3_column_double(st.get(), c));
  return out;
}

}  // namespace

Status check_derived_tables(sqlite3* conn, const Catalog& cat) {
  struct Stale {
    const TableDef* t;
    std::string field;       // an empty-list set to fill again
    const IndexDef* ix;      // or a pair index to build again
    std::string name;
    std::vector<double> have, want;
  };
  std::vector<Stale> stale;
  for (const auto& [k, t] : cat.tables) {
    for (const auto& [name, f] : t.fields) {
      if (!f.rows()) continue;
      // The records whose field is missing (state 1) and those holding the marker without a row
      // (state 0), as the documents and rows say, against the set kept of them: one pass over
      // each table.
      const std::string p = json_path({name});
      const std::string missing = "(json_type(doc, " + p + ") IS NULL)";
      const std::string empty = "(CASE WHEN json_type(doc, " + p + ") IS NOT NULL AND " +
                                engine::Compiler::rows_marked(name) + " THEN NOT EXISTS (SELECT 1 FROM " +
                                t.side_sql(f) + " AS e WHERE e.rid = " + t.sql() + ".rid) ELSE 0 END)";
      auto sums = [](const std::string& in) {
        return "total(" + in + "), total(" + in + " * rid)";
      };
      QEL_TRY(auto have, fingerprint(conn, "SELECT " + sums("(state = " + std::to_string(kNoValue) + ")") + ", " +
                                               sums("(state = " + std::to_string(kEmptyArray) + ")") + " FROM " +
                                               t.empty_sql(f)));
      // First the marked records less the records the side table holds rows of (no look-up for
      // each record); where that differs, each marked record is looked up in the side table.
      const std::string marked = "(json_type(doc, " + p + ") IS NOT NULL AND " +
                                 engine::Compiler::rows_marked(name) + ")";
      QEL_TRY(auto want, fingerprint(conn, "SELECT " + sums(missing) + ", " + sums(marked) + " FROM " + t.sql()));
      QEL_TRY(auto listed, fingerprint(conn, "SELECT count(*), total(rid) FROM (SELECT DISTINCT rid FROM " +
                                                 t.side_sql(f) + ")"));
      for (size_t i = 0; i < listed.size() && i + 2 < want.size(); ++i) want[i + 2] -= listed[i];
      if (have != want) {
        QEL_TRY(want, fingerprint(conn, "SELECT " + sums(missing) + ", " + sums(empty) + " FROM " + t.sql()));
      }
      if (have != want) stale.push_back({&t, name, nullptr, t.empty_name(f), have, want});
    }
    for (const auto& [n, ix] : t.indexes) {
      auto p = engine::pair_index(t, ix);
      if (!p) continue;
      // One row for each element (with the member, for the member form) of each record whose
      // lead the index holds: the side table's elements less those of the records whose lead it
      // leaves out (one pass over the documents, their elements looked up by record).
      const std::string path = json_path(split_path(p->lead));
      const std::string side = t.side_sql(*p->rows);
      const std::string with =
          p->member.empty() ? std::string() : " AND " + member_sql_of("e.val", p->member) + " IS NOT NULL";
      QEL_TRY(auto all, fingerprint(conn, "SELECT count(*), total(e.rid), total(e.pos) FROM " + side +
                                              " AS e WHERE 1" + with));
      QEL_TRY(auto out, fingerprint(conn, "SELECT count(*), total(e.rid), total(e.pos) FROM " + t.sql() +
                                              " AS r CROSS JOIN " + side + " AS e ON e.rid = r.rid WHERE NOT "
                                              "coalesce(json_type(r.doc, " + path +
                                              "), '')" + std::string(kLeadHeld) + with));
      std::vector<double> want = all;
      for (size_t i = 0; i < want.size() && i < out.size(); ++i) want[i] -= out[i];
      QEL_TRY(auto have, fingerprint(conn, "SELECT count(*), total(rid), total(pos) FROM \"" +
                                           engine::pair_name(t, ix) + "\""));
      if (have != want) {
        // Elements of no record (the file edited) count above but have no rows: counted by the
        // records they belong to, the index may agree after all.
        const std::string with_val = p->member.empty() ? std::string()
                                                       : " WHERE " + member_sql_of("val", p->member) + " IS NOT NULL";
        QEL_TRY(want, fingerprint(conn, "SELECT total(s.n), total(s.n * s.rid), total(s.pos) FROM (SELECT rid, "
                                        "count(*) AS n, sum(pos) AS pos FROM " + side + with_val +
                                        " GROUP BY rid) AS s JOIN " + t.sql() +
                                        " AS r ON r.rid = s.rid WHERE json_type(r.doc, " + path +
                                        ")" + std::string(kLeadHeld)));
      }
      if (have != want) stale.push_back({&t, "", &ix, engine::pair_name(t, ix), have, want});
    }
  }
  if (stale.empty()) return Ok();
  QEL_TRY_VOID(sql::exec(conn, "BEGIN IMMEDIATE"));
  for (const auto& s : stale) {
    QEL_WARN("docdb", "the derived table {} does not agree with the records stored (rows, row numbers: {} where they "
                      "give {}): rebuilt",
             s.name, fmt::join(s.have, ", "), fmt::join(s.want, ", "));
    Status made = s.ix ? engine::build_pair_index(conn, *s.t, *s.ix, *engine::pair_index(*s.t, *s.ix))
                       : engine::fill_empty_set(conn, *s.t, s.field, s.t->fields.at(s.field));
    if (!made.ok()) {
      (void)sql::exec(conn, "ROLLBACK");
      return made;
    }
  }
  return sql::exec(conn, "COMMIT");
}

}  // namespace qel::docdb
