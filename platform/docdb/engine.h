// Internals of the document database shared by the handle (database.cpp) and the statement
// engine (its stages: engine_stages.h). Not part of the public interface.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/docdb/ast.h"
#include "platform/docdb/database.h"
#include "platform/docdb/folder_lock.h"
#include "platform/docdb/hnsw_index.h"
#include "platform/docdb/observe.h"
#include "platform/docdb/parser.h"
#include "platform/docdb/row_cache.h"
#include "platform/docdb/sqlite_util.h"

namespace qel::docdb {

// The type name of a field whose arrays are kept as rows of a side table of their own.
inline constexpr const char* kRowsType = "array as rows";
// The states of TableDef::empty_sql.
inline constexpr int kEmptyArray = 0;
inline constexpr int kNoValue = 1;

struct FieldDef {
  int64_t id = 0;
  std::string type;  // "string", "array<float>" or kRowsType; empty for a computed field
  // A computed field (DEFINE FIELD ... VALUE expr): every write stores what the expression gives
  // for the record as written. Its expression and the top-level members of the record it reads.
  std::shared_ptr<const ParsedExpression> value;
  std::vector<std::string> reads;
  bool computed() const { return value != nullptr; }
  std::string column() const { return "v" + std::to_string(id); }
  bool packed() const { return type == "array<float>"; }
  bool rows() const { return type == kRowsType; }
};

struct IndexDef {
  int64_t id = 0;
  std::string name;
  std::vector<std::string> fields;
  ast::Define::IndexKind kind = ast::Define::IndexKind::Plain;
  int64_t dimension = 0, efc = 150, m = 12;
  std::string sql_name() const { return "i" + std::to_string(id); }
};

namespace engine {
// Makes `f` the computed field of the expression `text` (its tree and the members it reads).
Status make_computed(FieldDef& f, const std::string& text);
}  // namespace engine

struct TableDef {
  int64_t id = 0;
  std::string ns, db, name;
  std::map<std::string, FieldDef> fields;
  std::map<std::string, IndexDef> indexes;
  std::string sql() const { return "\"t" + std::to_string(id) + "\""; }
  const FieldDef* packed_field(const std::string& f) const {
    auto it = fields.find(f);
    return it != fields.end() && it->second.packed() ? &it->second : nullptr;
  }
  const FieldDef* rows_field(const std::string& f) const {
    auto it = fields.find(f);
    return it != fields.end() && it->second.rows() ? &it->second : nullptr;
  }
  bool has_rows_fields() const {
    for (const auto& [n, f] : fields)
      if (f.rows()) return true;
    return false;
  }
  // The side table holding the elements of a field kept as rows: (rid, pos, val), one row per
  // element in array order (pos ascending), val in the form of element_arg (engine_stages.h).
  std::string side_name(const FieldDef& f) const { return "t" + std::to_string(id) + "_r" + std::to_string(f.id); }
  std::string side_sql(const FieldDef& f) const { return "\"" + side_name(f) + "\""; }
  // The records whose field kept as rows holds no element: (rid, state), state kEmptyArray for an
  // empty array, kNoValue for a missing field; records holding elements or any other value are
  // not in it. Kept by every write of the field, so that emptiness is found without a scan.
  std::string empty_name(const FieldDef& f) const { return "t" + std::to_string(id) + "_e" + std::to_string(f.id); }
  std::string empty_sql(const FieldDef& f) const { return "\"" + empty_name(f) + "\""; }
  const IndexDef* hnsw_on(const std::string& f) const {
    for (const auto& [n, ix] : indexes)
      if (ix.kind == ast::Define::IndexKind::Hnsw && ix.fields.size() == 1 && ix.fields[0] == f) return &ix;
    return nullptr;
  }
};

struct Catalog {
  std::map<std::string, TableDef> tables;  // key: ns \0 db \0 name
  static std::string key(const std::string& ns, const std::string& db, const std::string& t) {
    return ns + '\0' + db + '\0' + t;
  }
  const TableDef* find(const std::string& ns, const std::string& db, const std::string& t) const {
    auto it = tables.find(key(ns, db, t));
    return it == tables.end() ? nullptr : &it->second;
  }
};

// A change to a vector index, applied in memory once its transaction has committed.
struct HnswOp {
  int64_t index_id = 0;
  uint64_t label = 0;
  bool remove = false;
  std::vector<float> vec;
};

// One writer at a time; unlike std::mutex it may be released by another thread than the one
// that took it (a transaction may be committed from another thread).
class Gate {
 public:
  void lock() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !busy_; });
    busy_ = true;
  }
  void unlock() {
    {
      std::lock_guard lk(mu_);
      busy_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

struct Session;

// The observer installed on the open store `store_id` (observe.h), or null.
std::shared_ptr<const TouchObserver> observer_of(uint64_t store_id);
// Forgets the store's observer (the store closes).
void forget_observer(uint64_t store_id);

// A store's place in the registry of folders open in this process (database.cpp): destroying it
// forgets the folder, so the next open of it opens the store anew.
struct OpenFolderEntry {
  std::string identity;  // FolderLock::identity of the folder; empty while not registered
  OpenFolderEntry() = default;
  OpenFolderEntry(const OpenFolderEntry&) = delete;
  OpenFolderEntry& operator=(const OpenFolderEntry&) = delete;
  ~OpenFolderEntry();
};

struct Database::Impl {
  // Declared first, so destroyed last: only once everything else of the store is closed is the
  // folder unlocked, and then forgotten by the registry.
  OpenFolderEntry registration;
  FolderLock lock;

  std::filesystem::path folder;
  std::filesystem::path file;
  OpenOptions options;
  sqlite3* writer = nullptr;
  Gate gate;

  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::vector<sqlite3*> idle_readers;
  int open_readers = 0;

  std::mutex cat_mu;
  std::shared_ptr<const Catalog> catalog;

  // Decoded rows of the tables holding packed vectors (row_cache.h); it also counts the commits
  // and keeps when each table last changed (Database::change_stamp).
  std::unique_ptr<RowCache> row_cache;
  // Tells this open store from every other one opened in the process (ChangeStamp::store).
  uint64_t store_id = 0;

  struct Vectors {
    std::shared_ptr<HnswIndex> index;
    int64_t version = 0;        // committed changes counted in the store
    int64_t saved_version = -1;  // version of the file beside the store
  };
  std::mutex hnsw_mu;
  std::map<int64_t, Vectors> hnsw;
  std::mutex save_files_mu;  // one save of the index files at a time

  // Committed changes of the vector indexes, applied in commit order by one thread, so that a
  // commit does not wait for the graphs (the next statement's SQLite work overlaps them). A
  // search, a save and the close first wait until every change committed before them is applied,
  // so they see exactly what a synchronous application would give.
  struct VectorBatch {
    std::vector<HnswOp> ops;
    std::vector<int64_t> touched;  // indexes whose version the batch advances
  };
  std::thread applier;
  std::mutex apply_mu;
  std::condition_variable apply_cv;
  std::deque<VectorBatch> apply_queue;
  uint64_t batches_queued = 0, batches_applied = 0;
  bool apply_stopping = false;
  void start_applier();
  void stop_applier();
  // Queues a committed batch (waiting while a few are queued already, so memory stays bounded).
  void queue_vector_changes(VectorBatch b);
  // Waits until every batch queued so far is applied.
  void settle_vectors();
  void apply_vector_changes(const VectorBatch& b);

  // Background writer of the vector index files.
  std::thread saver;
  std::mutex save_mu;
  std::condition_variable save_cv;
  bool save_pending = false, stopping = false;

  ~Impl();
  void start_saver();
  void vectors_changed();

  std::shared_ptr<const Catalog> snapshot() {
    std::lock_guard lk(cat_mu);
    return catalog;
  }
  void publish(std::shared_ptr<const Catalog> c) {
    std::lock_guard lk(cat_mu);
    catalog = std::move(c);
  }
  sqlite3* take_reader();
  void give_reader(sqlite3* c);

  Result<std::shared_ptr<Catalog>> load_catalog(sqlite3* conn);
  // Loads each vector index from its file, or rebuilds it from the table when the file is
  // missing or older than the store.
  Status open_vectors(const Catalog& cat);
  Status build_vectors(const TableDef& t, const IndexDef& ix, HnswIndex& out);
  std::shared_ptr<HnswIndex> vectors(int64_t index_id);
  Status save_vectors();
};

// The connection and state one piece of work runs with.
struct Session {
  Database::Impl& impl;
  sqlite3* conn = nullptr;
  bool write = false;
  std::string ns, db;
  std::shared_ptr<const Catalog> cat;
  std::shared_ptr<Catalog> pending;  // writer: catalog changed by this transaction
  std::vector<HnswOp> hnsw_ops;
  std::vector<int64_t> hnsw_built;  // vector indexes defined by this transaction
  std::string* plan = nullptr;  // when set, SELECTs describe their SQLite query plan here instead of reading
  // When set, the statement's own SELECT (not a sub-select) may give its rows here one at a time
  // (Database::query_rows) and then sets `rows_given`, answering none.
  const Database::RowVisitor* each_row = nullptr;
  bool rows_given = false;
  // When set, the SELECTs over a table add here the records they leave out as damaged (and
  // log nothing for them).
  std::vector<RecordId>* left_out = nullptr;
  // The row cache's generation recorded before this session's SQLite snapshot began (odd: the
  // cache is not used), and the rows this write transaction changed.
  uint64_t cache_generation = 1;
  ChangedRows changed;

  std::shared_ptr<const TouchObserver> observer;

  Session(Database::Impl& i) : impl(i), observer(observer_of(i.store_id)) {}
  // Tells the store's observer (observe.h) what a statement touches.
  void touched(Touch::Kind kind, const std::string& table, std::string_view key = {},
               const Object* content = nullptr) const {
    if (!observer || plan) return;
    Touch t;
    t.kind = kind;
    t.ns = ns;
    t.db = db;
    t.table = table;
    t.key = key;
    t.content = content;
    (*observer)(t);
  }
  const Catalog& catalog() const { return pending ? *pending : *cat; }
  Catalog& mutable_catalog() {
    if (!pending) pending = std::make_shared<Catalog>(*cat);
    return *pending;
  }

  // Writer transactions.
  Status begin_write();
  Status commit_write();
  void rollback_write();
};

// Runs one statement (not USE/BEGIN/COMMIT/CANCEL) in the session. Writes must run in a write
// session inside an open SQLite transaction; each statement is atomic (a savepoint).
Result<Value> execute(Session& s, const ast::Statement& st, const Params& params);
bool is_read_only(const ast::Statement& st);

// The memory map of every connection's file (PRAGMA mmap_size; SQLite caps it at its own build limit).
inline constexpr int64_t kMmapBytes = int64_t{1} << 31;

// Makes the tables of TableDef::empty_sql that a store written before them lacks (filled from
// the documents and rows), in one write transaction on `conn`.
Status ensure_empty_sets(sqlite3* conn, const Catalog& cat);
// Makes the table and triggers of every pair index (engine_stages.h, PairIndex) that the store
// lacks (one written by code without them), filled from the documents and rows.
Status ensure_pair_indexes(sqlite3* conn, const Catalog& cat);
// Compares each empty-list set and pair index table with what the documents and rows imply (row
// counts and sums of row numbers, by SQL aggregates) and rebuilds, with a warning naming it, each
// one that does not agree (the file edited beside the store). In one write transaction on `conn`.
Status check_derived_tables(sqlite3* conn, const Catalog& cat);

// SQL functions every connection of the store registers.
void register_functions(sqlite3* db);
std::string lowercase(const std::string& s);

// Packed float32 vectors.
sql::Blob pack_floats(const std::vector<float>& v);
std::vector<float> unpack_floats(const std::vector<uint8_t>& b);

}  // namespace qel::docdb
