/*
 * Opens a document store kept in one SQLite file per folder and runs parsed statements against it.
 * A read borrows a pooled connection and a catalog snapshot, while a write takes the gate, uses
 * the one writer connection and goes through begin_write, execute and then commit_write or
 * rollback_write. A commit publishes the new catalog, ends the row cache's commit window and
 * queues its vector changes for the applier thread, and the saver thread later writes the changed
 * indexes to files. Handles share one store per folder within the process, and a handle from
 * begin() holds the gate until its transaction ends.
 */
#include "platform/docdb/database.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <system_error>
#include <unordered_map>

#include "common/log.h"
#include "common/temporary_files.h"
#include "platform/docdb/engine.h"
#include "platform/docdb/parser.h"

namespace qel::docdb {
namespace {

constexpr const char* kLog = "docdb";
// SQLite retries for up to 30 seconds on a lock held by another connection before a statement
// fails with a busy error.
constexpr int kBusyTimeoutMs = 30000;

// NOMUTEX turns off SQLite's own locking, so a connection may be used by one thread at a time: the
// pool lends a reader to one caller, and the writer is used under the gate once the store is open.
// WAL mode lets readers keep their snapshot while the writer commits.
Result<sqlite3*> open_connection(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can fail to open and still hand back a handle that carries the message and has to be
    // closed. The text is copied into a string first, because closing the handle frees the buffer
    // that sqlite3_errmsg points into.
    std::string m = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sql::close(db);
    return Err(fmt::format("Cannot open the database file {}: {}", file.string(), m));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  register_functions(db);
  // Reads go through a memory map of the file (shared by every connection through the system's
  // page cache) instead of one read call per page: a scan over vectors touches a page per row.
  auto st = sql::exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA mmap_size=" +
                              std::to_string(kMmapBytes) + ";");
  if (!st.ok()) {
    sql::close(db);
    return Err(st.error());
  }
  return db;
}

// Index 3 at version 7 gives hnsw-3-7.bin. The version in the name is what tells a current file
// from an outdated one, so open_vectors and save_vectors must build the name the same way.
std::string hnsw_file_name(int64_t id, int64_t version) { return fmt::format("hnsw-{}-{}.bin", id, version); }

Unexpected<Error> finished() { return Err("The transaction is already finished"); }

const std::string kFailedTx = "The query was not executed due to a failed transaction";
const std::string kCancelledTx = "The query was not executed due to a cancelled transaction";

}  // namespace

std::string lowercase(const std::string& s) {
  bool ascii = true;
  for (unsigned char c : s)
    if (c >= 0x80) ascii = false;
  if (ascii) {
    std::string out = s;
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// ---------------------------------------------------------------- Impl

Database::Impl::~Impl() {
  // The order of the shutdown matters. The applier drains its queue first, so the indexes hold
  // every queued change; the saver is then joined, which returns without saving once it sees
  // stopping; the save below therefore writes what is left. Connections are closed last.
  forget_observer(store_id);
  stop_applier();
  {
    std::lock_guard lk(save_mu);
    stopping = true;
  }
  save_cv.notify_all();
  if (saver.joinable()) saver.join();
  if (auto st = save_vectors(); !st.ok()) QEL_WARN(kLog, "vector indexes not saved: {}", st.error().message);
  for (sqlite3* c : idle_readers) sql::close(c);
  if (writer) sql::close(writer);
}

// Waits for a change, then lets index_save_delay pass so that later changes join the same save.
// Stopping ends the thread even with a save pending, since the destructor saves after joining it.
void Database::Impl::start_saver() {
  saver = std::thread([this] {
    std::unique_lock lk(save_mu);
    for (;;) {
      save_cv.wait(lk, [&] { return save_pending || stopping; });
      if (stopping) return;
      // Gather the changes of a burst of writes into one save.
      save_cv.wait_for(lk, options.index_save_delay, [&] { return stopping; });
      if (stopping) return;
      // Cleared before the save and not after it: a change that arrives while the files are being
      // written sets the flag again and gets a further pass.
      save_pending = false;
      lk.unlock();
      if (auto st = save_vectors(); !st.ok()) QEL_WARN(kLog, "vector indexes not saved: {}", st.error().message);
      lk.lock();
    }
  });
}

// Applies batches one after another in queue order, which is commit order because commit_write
// queues them with the gate held. Changes to the indexes run with apply_mu released, so commits
// can queue more meanwhile.
void Database::Impl::start_applier() {
  applier = std::thread([this] {
    std::unique_lock lk(apply_mu);
    for (;;) {
      apply_cv.wait(lk, [&] { return !apply_queue.empty() || apply_stopping; });
      if (apply_queue.empty()) return;  // stopping, and everything is applied
      VectorBatch b = std::move(apply_queue.front());
      apply_queue.pop_front();
      lk.unlock();
      apply_vector_changes(b);
      lk.lock();
      // Counted after the batch is applied, not when it is taken from the queue, because
      // settle_vectors relies on the count to mean that the index holds the changes. One condition
      // variable serves the applier, commits waiting for room and settlers, hence notify_all.
      ++batches_applied;
      apply_cv.notify_all();
    }
  });
}

void Database::Impl::stop_applier() {
  {
    std::lock_guard lk(apply_mu);
    apply_stopping = true;
  }
  apply_cv.notify_all();
  if (applier.joinable()) applier.join();
}

// Lets at most four batches wait. With four queued, the commit that brings a fifth blocks until
// the applier takes one, which keeps the indexes from falling far behind the table and bounds the
// memory held by vectors.
void Database::Impl::queue_vector_changes(VectorBatch b) {
  constexpr size_t kMaxQueued = 4;
  {
    std::unique_lock lk(apply_mu);
    apply_cv.wait(lk, [&] { return apply_queue.size() < kMaxQueued || !applier.joinable(); });
    // Checked again after the wait, since the wait also ends when there is no applier to make
    // room. The batch is moved from only on this path, so the fallback below still has it whole.
    if (applier.joinable()) {
      apply_queue.push_back(std::move(b));
      ++batches_queued;
      lk.unlock();
      apply_cv.notify_all();
      return;
    }
  }
  apply_vector_changes(b);  // no applier thread (the store is opening or closing)
}

// Waits for the batches queued up to now and not for later ones, so a steady stream of commits
// cannot hold the caller forever. With 12 queued and 10 applied, it returns once the applied count
// reaches 12.
void Database::Impl::settle_vectors() {
  std::unique_lock lk(apply_mu);
  const uint64_t target = batches_queued;
  apply_cv.wait(lk, [&] { return batches_applied >= target; });
}

// An operation on an index that has no entry in hnsw is skipped, and a vector the index refuses is
// logged while the rest of the batch goes on, because the rows are already committed by then.
void Database::Impl::apply_vector_changes(const VectorBatch& b) {
  for (const auto& op : b.ops) {
    auto h = vectors(op.index_id);
    if (!h) continue;
    if (op.remove) h->remove(op.label);
    else if (auto st = h->put(op.label, op.vec); !st.ok()) QEL_WARN(kLog, "{}", st.error().message);
  }
  {
    // Adds one per batch and index, however many operations it had, to match the single increment
    // that commit_write makes in docdb_hnsw. Three puts on index 5 move both counts from 7 to 8.
    // If the two drifted apart, a saved file would carry a name that the next open does not look
    // for.
    std::lock_guard lk(hnsw_mu);
    for (int64_t id : b.touched)
      if (auto it = hnsw.find(id); it != hnsw.end()) it->second.version += 1;
  }
  if (!b.touched.empty()) vectors_changed();
}

void Database::Impl::vectors_changed() {
  {
    std::lock_guard lk(save_mu);
    save_pending = true;
  }
  save_cv.notify_all();
}

// Returns an idle connection, opens a new one while under the limit, or waits for give_reader. The
// result is null when opening fails. A caller that gets a connection must return it, or the pool
// stays one short for good.
sqlite3* Database::Impl::take_reader() {
  std::unique_lock lk(pool_mu);
  for (;;) {
    if (!idle_readers.empty()) {
      sqlite3* c = idle_readers.back();
      idle_readers.pop_back();
      return c;
    }
    // A limit of zero or less still allows one reader; otherwise the first read would wait for a
    // connection that nobody could return.
    if (open_readers < std::max(1, options.max_readers)) {
      // The place is counted before the lock is dropped for the slow open, so that threads
      // arriving together cannot go past the limit. It is given back if the open fails.
      ++open_readers;
      lk.unlock();
      auto c = open_connection(file);
      if (c.ok()) return *c;
      QEL_WARN(kLog, "reader connection failed: {}", c.error().message);
      lk.lock();
      --open_readers;
      return nullptr;
    }
    pool_cv.wait(lk);
  }
}

void Database::Impl::give_reader(sqlite3* c) {
  {
    std::lock_guard lk(pool_mu);
    idle_readers.push_back(c);
  }
  pool_cv.notify_one();
}

// Fields and indexes are attached to a table that is already in the map, so the order by id
// matters: a table's row has to come before theirs. A row whose table has not been seen is passed
// over.
Result<std::shared_ptr<Catalog>> Database::Impl::load_catalog(sqlite3* conn) {
  auto cat = std::make_shared<Catalog>();
  QEL_TRY(auto st, sql::Stmt::prepare(conn, "SELECT id, kind, ns, db, tbl, name, def FROM docdb_catalog ORDER BY id"));
  for (;;) {
    QEL_TRY(bool more, st.step());
    if (!more) break;
    const int64_t id = st.int_at(0);
    const std::string kind = st.text_at(1), ns = st.text_at(2), db = st.text_at(3), tbl = st.text_at(4),
                      name = st.text_at(5);
    // With exceptions off, malformed JSON gives a discarded value that is not an object, so a
    // broken field or index row is skipped by the check below. Table rows do not use their
    // definition at all.
    const auto def = nlohmann::json::parse(st.text_at(6), nullptr, false);
    if (kind == "table") {
      TableDef t;
      t.id = id;
      t.ns = ns;
      t.db = db;
      t.name = tbl;
      cat->tables[Catalog::key(ns, db, tbl)] = std::move(t);
      continue;
    }
    auto it = cat->tables.find(Catalog::key(ns, db, tbl));
    if (it == cat->tables.end() || !def.is_object()) continue;
    if (kind == "field") {
      FieldDef f;
      f.id = id;
      f.type = def.value("type", "");
      if (def.contains("value") && def["value"].is_string())
        QEL_TRY_VOID(engine::make_computed(f, def["value"].get<std::string>()));
      it->second.fields[name] = f;
    } else if (kind == "index") {
      IndexDef ix;
      ix.id = id;
      ix.name = name;
      ix.fields = def.value("fields", std::vector<std::string>{});
      const std::string k = def.value("kind", "plain");
      // A kind that is neither unique nor hnsw is read as a plain index.
      ix.kind = k == "unique" ? ast::Define::IndexKind::Unique
                              : k == "hnsw" ? ast::Define::IndexKind::Hnsw : ast::Define::IndexKind::Plain;
      ix.dimension = def.value("dimension", int64_t{0});
      // A definition without these values gets 150 and 12. The same numbers go to HnswIndex both
      // when it is read from a file and when it is built anew.
      ix.efc = def.value("efc", int64_t{150});
      ix.m = def.value("m", int64_t{12});
      // build_vectors reads the first field without checking, so an index with no fields must not
      // get into the catalog.
      if (ix.fields.empty()) continue;
      it->second.indexes[name] = ix;
    }
  }
  return cat;
}

// Fills the index from the table, with the row's rid as the label. Only the first field counts,
// and if it has no packed column the index stays empty without an error. It reads over the writer
// connection, so the caller must be opening the store or hold the gate.
Status Database::Impl::build_vectors(const TableDef& t, const IndexDef& ix, HnswIndex& out) {
  const FieldDef* f = t.packed_field(ix.fields[0]);
  if (!f) return Ok();
  QEL_TRY(auto st, sql::Stmt::prepare(writer, "SELECT rid, \"" + f->column() + "\" FROM " + t.sql() + " WHERE \"" +
                                                  f->column() + "\" IS NOT NULL"));
  for (;;) {
    QEL_TRY(bool more, st.step());
    if (!more) break;
    QEL_TRY_VOID(out.put(static_cast<uint64_t>(st.int_at(0)), unpack_floats(st.blob_at(1))));
  }
  return Ok();
}

// An index without a row in docdb_hnsw counts as version 0.
static Result<int64_t> stored_version(sqlite3* conn, int64_t index_id) {
  QEL_TRY(auto st, sql::Stmt::prepare(conn, "SELECT version FROM docdb_hnsw WHERE index_id = ?1"));
  QEL_TRY_VOID(st.bind_all({index_id}));
  QEL_TRY(bool row, st.step());
  return row ? st.int_at(0) : int64_t{0};
}

// Loads each vector index from its file or, failing that, rebuilds it from the table. An
// unreadable file is logged and does not fail the open; a failed rebuild does.
Status Database::Impl::open_vectors(const Catalog& cat) {
  for (const auto& [k, t] : cat.tables) {
    for (const auto& [n, ix] : t.indexes) {
      if (ix.kind != ast::Define::IndexKind::Hnsw) continue;
      QEL_TRY(int64_t version, stored_version(writer, ix.id));
      Vectors v;
      v.version = version;
      // Looks for the exact version recorded in the database. If the last commit took index 3 to
      // version 8 but only hnsw-3-7.bin was written, hnsw-3-8.bin is not found and the index is
      // rebuilt, so an outdated file is not loaded.
      const auto path = folder / hnsw_file_name(ix.id, version);
      std::error_code ec;
      bool loaded = false;
      if (std::filesystem::exists(path, ec)) {
        auto read = HnswIndex::from_file(static_cast<size_t>(ix.dimension), static_cast<size_t>(ix.m),
                                         static_cast<size_t>(ix.efc), path);
        loaded = read.ok();
        if (loaded) v.index = std::move(read).value();
        else QEL_WARN(kLog, "rebuilding vector index {}: {}", ix.name, read.error().message);
      }
      if (loaded) {
        // Marks the index as already on disk, so the save at the end passes it over.
        v.saved_version = version;
      } else {
        v.index = std::make_unique<HnswIndex>(static_cast<size_t>(ix.dimension), static_cast<size_t>(ix.m),
                                              static_cast<size_t>(ix.efc));
        QEL_TRY_VOID(build_vectors(t, ix, *v.index));
        QEL_INFO(kLog, "vector index {} rebuilt from table {} ({} vectors)", ix.name, t.name, v.index->size());
      }
      std::lock_guard lk(hnsw_mu);
      hnsw[ix.id] = std::move(v);
    }
  }
  return save_vectors();
}

// The caller gets shared ownership and can go on using the index after hnsw_mu is released, even
// if commit_write replaces the entry meanwhile. An unknown id gives null.
std::shared_ptr<HnswIndex> Database::Impl::vectors(int64_t index_id) {
  std::lock_guard lk(hnsw_mu);
  auto it = hnsw.find(index_id);
  return it == hnsw.end() ? nullptr : it->second.index;
}

Status Database::Impl::save_vectors() {
  // Saves run outside hnsw_mu so that commits and searches go on meanwhile. A file is named after
  // the version counted before it was written: changes that land during the save make it look
  // older than the store, which only costs a rebuild on the next open.
  struct Job {
    int64_t id, version;
    std::shared_ptr<HnswIndex> index;
  };
  // The jobs keep their index alive through shared ownership, and the version is copied with it
  // under the same lock so that the two belong together.
  std::vector<Job> jobs;
  {
    std::lock_guard lk(hnsw_mu);
    for (auto& [id, v] : hnsw)
      if (v.version != v.saved_version) jobs.push_back({id, v.version, v.index});
  }
  // The saver thread, flush_indexes, open and the destructor can all get here, and this lock lets
  // one at a time write and delete files. hnsw_mu is taken while it is held, so nothing may wait
  // for save_files_mu while holding hnsw_mu.
  std::lock_guard one_saver(save_files_mu);
  for (const auto& job : jobs) {
    const auto final_path = folder / hnsw_file_name(job.id, job.version);
    // Written beside its final place and then renamed, so the final name does not appear on a
    // half-written file when the process stops during the save.
    const auto tmp = files::temporary_beside(final_path);
    QEL_TRY_VOID(job.index->save(tmp));
    std::error_code ec;
    std::filesystem::rename(tmp, final_path, ec);
    if (ec) return Err(fmt::format("vector index save: {}", ec.message()));
    {
      std::lock_guard lk(hnsw_mu);
      auto it = hnsw.find(job.id);
      // The entry may have been given a new index during the save. Its saved version is then left
      // alone, because the file just written holds the old index.
      if (it != hnsw.end() && it->second.index == job.index) it->second.saved_version = job.version;
    }
    // The closing dash keeps ids apart: the prefix hnsw-3- matches hnsw-3-7.bin but not
    // hnsw-31-2.bin. Older versions are deleted only after the new file is in place.
    const std::string prefix = fmt::format("hnsw-{}-", job.id);
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0 && entry.path() != final_path) std::filesystem::remove(entry.path(), ec);
    }
  }
  return Ok();
}

// ---------------------------------------------------------------- Session

Status Session::begin_write() {
  // The caller must hold the gate already: no other write can then publish a catalog between this
  // snapshot and the end of the transaction. Whatever an earlier transaction left in the session
  // is cleared.
  cat = impl.snapshot();
  pending.reset();
  hnsw_ops.clear();
  hnsw_built.clear();
  changed.clear();
  // IMMEDIATE takes SQLite's write lock now. A plain BEGIN would take it at the first write, where
  // it could fail after part of the work was done.
  auto begun = sql::exec(conn, "BEGIN IMMEDIATE");
  // Only this writer commits from here on, so the generation stays what it is now.
  cache_generation = impl.row_cache->generation();
  return begun;
}

// The caller holds the gate and releases it afterwards. On failure the transaction is already
// rolled back when this returns, so the caller must not roll back again.
Status Session::commit_write() {
  // Only the ids matter below; the map reduces many operations on one index to a single version
  // step.
  std::map<int64_t, int> touched;
  for (const auto& op : hnsw_ops) touched[op.index_id]++;
  for (const auto& [id, n] : touched) {
    // The version moves in the same transaction as the rows. If the process stops after COMMIT but
    // before the index is saved, the recorded version no longer matches the file's name, and the
    // next open rebuilds the index.
    auto st = sql::Stmt::prepare(conn, "UPDATE docdb_hnsw SET version = version + 1 WHERE index_id = ?1");
    if (st.ok()) {
      (void)st->bind_all({id});
      (void)st->step();
    }
  }
  // Each commit_begins must be paired with a commit_ends, whether COMMIT succeeds or fails, and
  // both need the same set of changes.
  if (!changed.empty()) impl.row_cache->commit_begins(changed);
  if (auto st = sql::exec(conn, "COMMIT"); !st.ok()) {
    // Has to come before rollback_write, which empties the set of changes that this call passes
    // on.
    impl.row_cache->commit_ends(changed);
    rollback_write();
    return st;
  }
  // The catalog goes out before the cache takes reads again: a read that may fill it then decodes
  // rows with the definitions they were written under.
  if (pending) impl.publish(std::shared_ptr<const Catalog>(std::move(pending)));
  pending.reset();
  if (!changed.empty()) impl.row_cache->commit_ends(changed);
  changed.clear();
  // The usual case: the operations go to the applier and the commit returns without waiting for
  // them to be applied, unless the queue is full.
  if (hnsw_built.empty()) {
    if (!hnsw_ops.empty()) {
      Database::Impl::VectorBatch batch;
      batch.ops = std::move(hnsw_ops);
      for (const auto& [id, n] : touched) batch.touched.push_back(id);
      impl.queue_vector_changes(std::move(batch));
    }
    hnsw_ops.clear();
    return Ok();
  }
  // A vector index defined by this transaction is built from the table on this (the writer's)
  // connection, after every change committed before it.
  impl.settle_vectors();
  // Taken after the publish above, so it contains the definitions of the indexes this transaction
  // created.
  const auto published = impl.snapshot();
  for (int64_t id : hnsw_built) {
    for (const auto& [k, t] : published->tables) {
      for (const auto& [n, ix] : t.indexes) {
        if (ix.id != id) continue;
        Database::Impl::Vectors v;
        v.index = std::make_unique<HnswIndex>(static_cast<size_t>(ix.dimension), static_cast<size_t>(ix.m),
                                              static_cast<size_t>(ix.efc));
        if (auto st = impl.build_vectors(t, ix, *v.index); !st.ok())
          QEL_WARN("docdb", "vector index {} not built: {}", ix.name, st.error().message);
        // Read after COMMIT, so it already includes this transaction's own increment. That is why
        // the loop further down leaves freshly built indexes out; adding one there would count the
        // commit twice.
        v.version = stored_version(conn, id).value_or(0);
        std::lock_guard lk(impl.hnsw_mu);
        impl.hnsw[id] = std::move(v);
      }
    }
  }
  // Applied here and not queued. The queue was drained above and the gate keeps other commits out,
  // so the order of changes is kept.
  for (const auto& op : hnsw_ops) {
    auto h = impl.vectors(op.index_id);
    if (!h) continue;
    if (op.remove) h->remove(op.label);
    else if (auto st = h->put(op.label, op.vec); !st.ok()) QEL_WARN("docdb", "{}", st.error().message);
  }
  {
    std::lock_guard lk(impl.hnsw_mu);
    for (const auto& [id, n] : touched) {
      auto it = impl.hnsw.find(id);
      if (it != impl.hnsw.end() && std::find(hnsw_built.begin(), hnsw_built.end(), id) == hnsw_built.end())
        it->second.version += 1;
    }
  }
  if (!touched.empty() || !hnsw_built.empty()) impl.vectors_changed();
  hnsw_ops.clear();
  hnsw_built.clear();
  return Ok();
}

// The result of ROLLBACK is ignored because SQLite may have ended the transaction itself after an
// error, and the statement then fails with nothing left to undo. The gate stays locked; releasing
// it is up to the caller.
void Session::rollback_write() {
  (void)sql::exec(conn, "ROLLBACK");
  pending.reset();
  changed.clear();
  hnsw_ops.clear();
  hnsw_built.clear();
}

// ---------------------------------------------------------------- Tx

struct Database::Tx {
  // Shared by the copies of a transaction handle. The mutex keeps them from using the session at
  // the same time, and the shared pointer keeps the store open for as long as the transaction
  // exists.
  std::shared_ptr<Impl> impl;
  std::mutex mu;
  std::unique_ptr<Session> s;
  // True exactly while the session has a transaction running and the gate is held for it.
  bool open = false;

  // When the last copy goes away without commit or cancel, the work is rolled back and the gate is
  // freed, so that other writers are not blocked for good.
  ~Tx() {
    if (open) {
      s->rollback_write();
      impl->gate.unlock();
    }
  }
};

namespace {

// Runs a single statement outside any transaction: reads on a reader connection, writes on the
// writer connection in a transaction of their own.
// With `each`, a SELECT may give its rows there (Session::each_row); `rows_given` tells whether it did.
Result<Value> run_alone(Database::Impl& impl, const std::string& ns, const std::string& db, const ast::Statement& st,
                        const Params& params, const Database::RowVisitor* each = nullptr, bool* rows_given = nullptr,
                        std::vector<RecordId>* left_out = nullptr) {
  Session s(impl);
  s.ns = ns;
  s.db = db;
  s.left_out = left_out;
  if (is_read_only(st)) {
    s.each_row = each;
    s.conn = impl.take_reader();
    if (!s.conn) return Err("Cannot open a connection to the database");
    // Recorded before the catalog is taken and the read's snapshot begins (at its first step).
    s.cache_generation = impl.row_cache->generation();
    s.cat = impl.snapshot();
    Result<Value> r = Value();
    // An explicit transaction gives every query that execute makes the same snapshot. It is ended
    // even after an error, because a connection returned to the pool inside a transaction would
    // hold its old snapshot and make the next BEGIN on it fail.
    if (auto b = sql::exec(s.conn, "BEGIN"); !b.ok()) {
      r = Err(b.error());
    } else {
      r = execute(s, st, params);
      (void)sql::exec(s.conn, "COMMIT");
    }
    impl.give_reader(s.conn);
    if (rows_given) *rows_given = s.rows_given;
    return r;
  }
  // Held from before the transaction begins until it has been committed or rolled back, since
  // there is one writer connection and SQLite does not nest transactions on it.
  impl.gate.lock();
  s.conn = impl.writer;
  s.write = true;
  Result<Value> r = Value();
  if (auto b = s.begin_write(); !b.ok()) {
    r = Err(b.error());
  } else {
    r = execute(s, st, params);
    if (r.ok()) {
      if (auto c = s.commit_write(); !c.ok()) r = Err(c.error());
    } else {
      s.rollback_write();
    }
  }
  impl.gate.unlock();
  return r;
}

// The statements of a query text, parsed once per text: the store's callers send the same few
// texts over and over with other parameters, and a tree never changes once parsed (it holds the
// text it points into). Texts that fail to parse are not kept (parsing again gives the same
// error); long texts (literal data) and texts past the bound are parsed on every call.
using ParsedText = std::shared_ptr<const std::vector<ast::Statement>>;

// Looks texts up without making a key string of them.
struct TextHash {
  using is_transparent = void;
  // The standard guarantees that a string_view hashes like a string with the same characters, so a
  // lookup by view finds the stored key.
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

Result<ParsedText> parsed(std::string_view text) {
  // A text of 4096 bytes is still kept, one of 4097 is parsed on every call.
  constexpr size_t kMaxTexts = 256, kMaxTextBytes = 4096;
  static std::mutex mu;
  static auto* cache = new std::unordered_map<std::string, ParsedText, TextHash, std::equal_to<>>;
  const bool keepable = text.size() <= kMaxTextBytes;
  if (keepable) {
    std::lock_guard lk(mu);
    if (auto it = cache->find(text); it != cache->end()) return it->second;
  }
  // Parsed without the lock, so two threads may parse the same new text at once. The emplace below
  // keeps the first tree and the other thread uses its own, which is equal.
  QEL_TRY(auto stmts, parse(text));
  auto tree = std::make_shared<const std::vector<ast::Statement>>(std::move(stmts));
  if (keepable) {
    std::lock_guard lk(mu);
    // At 256 texts the whole cache is emptied; no order of use is tracked. Statements still
    // running are not affected, as their callers share ownership of the tree.
    if (cache->size() >= kMaxTexts) cache->clear();
    cache->emplace(std::string(text), tree);
  }
  return tree;
}

// One of the store's own statement texts, which always parse; the caller holds the tree while it
// runs the statement (the parsed texts may be dropped meanwhile).
ParsedText prepared(const char* text) { return parsed(text).value(); }

}  // namespace

// ---------------------------------------------------------------- folders open in this process

namespace {

// Every folder this process has a store open on (or is opening), by FolderLock::identity. A second
// open of the same folder answers a handle on the open store: two stores on one folder would each
// keep a catalogue and vector indexes that miss the other's changes, which is also why other
// processes are locked out.
struct OpenFolders {
  // An entry has three states. While opening is true, some thread is opening the store. With
  // opening false, the weak pointer either gives the open store or has expired, which means the
  // last handle is gone and the store is closing. The pointer is weak so that this table does not
  // keep stores open.
  struct Entry {
    std::weak_ptr<Database::Impl> impl;
    bool opening = true;
  };
  std::mutex mu;
  std::condition_variable changed;  // an entry was published or erased
  std::map<std::string, Entry> entries;
};

OpenFolders& open_folders() {
  static auto* folders = new OpenFolders;  // never destroyed: stores may close during exit
  return *folders;
}

}  // namespace

OpenFolderEntry::~OpenFolderEntry() {
  // The identity is filled in only after a successful open. A store that failed to open therefore
  // erases nothing here, and Database::open removes the entry itself.
  if (identity.empty()) return;
  auto& folders = open_folders();
  {
    std::lock_guard lk(folders.mu);
    folders.entries.erase(identity);
  }
  folders.changed.notify_all();
}

// ---------------------------------------------------------------- Database

namespace {

// Opens the store in a folder that no other store of this process uses.
Result<std::shared_ptr<Database::Impl>> open_store(const std::filesystem::path& folder, const OpenOptions& options) {
  // A return on error drops the last reference, and the destructor of Impl then closes what was
  // opened so far.
  auto impl = std::make_shared<Database::Impl>();
  // Taken before the database file is touched, so a folder held by another process is refused
  // without changing anything in its store.
  QEL_TRY(impl->lock, FolderLock::acquire(folder));
  impl->folder = folder;
  impl->file = folder / kStoreFileName;
  impl->options = options;
  impl->row_cache = std::make_unique<RowCache>(options.row_cache_bytes);
  static std::atomic<uint64_t> stores{0};
  // Ids start at 1 and are not reused while the process runs. A folder closed and opened again
  // gets a new id, so a ChangeStamp from the earlier store does not match.
  impl->store_id = ++stores;
  QEL_TRY(impl->writer, open_connection(impl->file));
  QEL_TRY_VOID(sql::exec(impl->writer,
                         "CREATE TABLE IF NOT EXISTS docdb_catalog (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, "
                         "ns TEXT NOT NULL, db TEXT NOT NULL, tbl TEXT NOT NULL, name TEXT NOT NULL, def TEXT NOT NULL, "
                         "UNIQUE(kind, ns, db, tbl, name));"
                         "CREATE TABLE IF NOT EXISTS docdb_hnsw (index_id INTEGER PRIMARY KEY, version INTEGER NOT NULL);"));
  QEL_TRY(auto cat, impl->load_catalog(impl->writer));
  QEL_TRY_VOID(ensure_empty_sets(impl->writer, *cat));
  QEL_TRY_VOID(ensure_pair_indexes(impl->writer, *cat));
  QEL_TRY_VOID(check_derived_tables(impl->writer, *cat));
  // Set directly, without publish, because no other thread can reach the store yet.
  impl->catalog = cat;
  QEL_TRY_VOID(impl->open_vectors(*cat));
  // Started once everything that can fail is done. After an earlier error there is no thread, and
  // the destructor joins only threads that exist.
  impl->start_saver();
  impl->start_applier();
  return impl;
}

}  // namespace

// Gives a handle on the store that is already open on the folder, or opens one. The mutex covers
// only the table of folders, so opening one folder does not hold up another.
Result<Database> Database::open(const std::filesystem::path& folder, const OpenOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err(fmt::format("Cannot create the database folder {}: {}", folder.string(), ec.message()));
  QEL_TRY(std::string identity, FolderLock::identity(folder));
  auto& folders = open_folders();
  {
    std::unique_lock lk(folders.mu);
    for (;;) {
      auto it = folders.entries.find(identity);
      if (it == folders.entries.end()) {
        // The placeholder reserves the folder before the mutex is released. Another thread that
        // asks for the same folder finds it and waits instead of opening a second store.
        folders.entries.emplace(identity, OpenFolders::Entry{});  // ours to open
        break;
      }
      if (!it->second.opening) {
        if (auto impl = it->second.impl.lock()) {
          // The handle shares the store but not the namespace and database chosen on other
          // handles. The store keeps the options it was first opened with; those of this call are
          // not applied.
          Database d;
          d.impl_ = std::move(impl);
          return d;
        }
      }
      // Being opened by another thread, or being closed by its last handle: wait for either.
      folders.changed.wait(lk);
    }
  }
  auto opened = open_store(folder, options);  // on failure, its store is closed (and unlocked) already
  {
    std::lock_guard lk(folders.mu);
    if (opened.ok()) {
      (*opened)->registration.identity = identity;
      // Replaces the placeholder, and only then are the waiting threads woken: they find either an
      // open store or no entry, in which case one of them tries to open the folder itself.
      folders.entries[identity] = OpenFolders::Entry{*opened, false};
    } else {
      folders.entries.erase(identity);
    }
  }
  folders.changed.notify_all();
  if (!opened.ok()) return Err(std::move(opened).error());
  Database d;
  d.impl_ = std::move(opened).value();
  return d;
}

namespace {
struct Observers {
  // Mirrors whether the map has entries, so that a process without observers answers from one
  // atomic load and never takes the mutex. It must be updated with each change to the map.
  std::atomic<bool> any{false};
  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<const TouchObserver>> of_store;
};
Observers& observers() {
  static Observers* o = new Observers();  // outlives the stores closed at the end
  return *o;
}
}  // namespace

// Returns shared ownership, so an observer that is replaced or removed while it is being called
// stays alive until that call is done.
std::shared_ptr<const TouchObserver> observer_of(uint64_t store_id) {
  Observers& o = observers();
  if (!o.any.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lk(o.mu);
  auto it = o.of_store.find(store_id);
  return it == o.of_store.end() ? nullptr : it->second;
}

void forget_observer(uint64_t store_id) {
  Observers& o = observers();
  if (!o.any.load(std::memory_order_acquire)) return;
  std::lock_guard lk(o.mu);
  o.of_store.erase(store_id);
  o.any.store(!o.of_store.empty(), std::memory_order_release);
}

// An empty observer removes the current one. A handle that is not open, or that is inside a
// transaction, has no change stamp and leaves the registration as it was.
void observe(const Database& db, TouchObserver observer) {
  auto stamp = db.change_stamp();
  if (!stamp) return;
  Observers& o = observers();
  std::lock_guard lk(o.mu);
  if (observer) {
    o.of_store[stamp->store] = std::make_shared<const TouchObserver>(std::move(observer));
    o.any.store(true, std::memory_order_release);
  } else {
    o.of_store.erase(stamp->store);
    o.any.store(!o.of_store.empty(), std::memory_order_release);
  }
}

// An empty name keeps the current one. The session of a transaction has its own copies, which its
// statements use, so they are changed as well.
void Database::use(std::string ns, std::string db) {
  if (!ns.empty()) ns_ = std::move(ns);
  if (!db.empty()) db_ = std::move(db);
  if (tx_) {
    std::lock_guard lk(tx_->mu);
    tx_->s->ns = ns_;
    tx_->s->db = db_;
  }
}

// False again after commit or cancel, although the handle keeps its tx_. Such a handle does not go
// back to running statements on their own: they answer that the transaction is finished.
bool Database::in_transaction() const {
  if (!tx_) return false;
  std::lock_guard lk(tx_->mu);
  return tx_->open;
}

// Take the stamp before the read whose result it is to cover. Taken afterwards, it would hide a
// commit that landed in between.
std::optional<Database::ChangeStamp> Database::change_stamp() const {
  if (!impl_ || in_transaction()) return std::nullopt;
  return ChangeStamp{impl_->store_id, impl_->row_cache->generation()};
}

// False means that the tables may have changed, not that they have: a closed handle, a running
// transaction, another store or an unknown table name all give it.
bool Database::unchanged_since(const ChangeStamp& stamp, const std::vector<std::string>& tables) const {
  if (!impl_ || in_transaction() || stamp.store != impl_->store_id) return false;
  const auto cat = impl_->snapshot();
  std::vector<int64_t> ids;
  ids.reserve(tables.size());
  for (const auto& name : tables) {
    const TableDef* t = cat->find(ns_, db_, name);
    if (!t) return false;
    ids.push_back(t->id);
  }
  return impl_->row_cache->unchanged_since(stamp.generation, ids);
}

Unexpected<Error> not_open() { return Err("The database is not open"); }

Result<Responses> Database::query(std::string_view text, const Params& params) {
  return run_text(text, params, nullptr);
}

Result<Responses> Database::query(std::string_view text, const Params& params, std::vector<RecordId>& left_out) {
  return run_text(text, params, &left_out);
}

// Gives one response per statement, in order. An error in a statement goes into its own place in
// the list, while a text that does not parse fails as a whole before anything runs.
Result<Responses> Database::run_text(std::string_view text, const Params& params, std::vector<RecordId>* left_out) {
  if (!impl_) return not_open();
  QEL_TRY(auto tree, parsed(text));
  const std::vector<ast::Statement>& stmts = *tree;
  using K = ast::Statement::Kind;
  Responses out;
  if (tx_) {
    for (const auto& st : stmts) {
      // Handled before the lock below, because use() locks the same mutex itself and would
      // otherwise block on it.
      if (st.kind == K::Use) {
        use(st.ns, st.db);
        out.push_back(Value());
        continue;
      }
      std::lock_guard lk(tx_->mu);
      if (!tx_->open) out.push_back(finished());
      else if (st.kind == K::Begin || st.kind == K::Commit || st.kind == K::Cancel)
        out.push_back(Err("This handle holds a transaction: finish it with commit() or cancel()"));
      else {
        // The list belongs to the caller of this one query, while the session lives on until the
        // transaction ends, so the pointer is cleared again after the call.
        tx_->s->left_out = left_out;
        out.push_back(execute(*tx_->s, st, params));
        tx_->s->left_out = nullptr;
      }
    }
    return out;
  }

  // Set exactly while this call holds the gate for a BEGIN in the text. Each path that resets it
  // must also unlock the gate.
  std::unique_ptr<Session> txs;
  size_t tx_start = 0;
  bool failed = false;
  // Turns the successes since BEGIN into errors once their work is undone, and leaves real errors
  // as they are. For SELECT, BEGIN, CREATE, a failing statement, CREATE, COMMIT, tx_start is 1:
  // places 1 and 2 are overwritten, place 3 keeps its own error, 4 already has the failed text and
  // 0 keeps its rows.
  auto mark = [&](const std::string& why) {
    for (size_t i = tx_start; i < out.size(); ++i)
      if (out[i].ok()) out[i] = Err(why);
  };
  for (const auto& st : stmts) {
    switch (st.kind) {
      case K::Use:
        // Changes the handle itself, so the choice outlasts this text and is not undone by CANCEL.
        if (!st.ns.empty()) ns_ = st.ns;
        if (!st.db.empty()) db_ = st.db;
        if (txs) {
          txs->ns = ns_;
          txs->db = db_;
        }
        out.push_back(Value());
        break;
      case K::Begin:
        if (txs) {
          out.push_back(Err("Cannot BEGIN a transaction inside a transaction"));
          break;
        }
        impl_->gate.lock();
        txs = std::make_unique<Session>(*impl_);
        txs->conn = impl_->writer;
        txs->write = true;
        txs->ns = ns_;
        txs->db = db_;
        txs->left_out = left_out;
        if (auto b = txs->begin_write(); !b.ok()) {
          txs.reset();
          impl_->gate.unlock();
          out.push_back(Err(b.error()));
          break;
        }
        failed = false;
        tx_start = out.size();
        out.push_back(Value());
        break;
      case K::Commit:
      case K::Cancel:
        if (!txs) {
          out.push_back(Err(fmt::format("Cannot {} without starting a transaction", st.kind == K::Commit ? "COMMIT" : "CANCEL")));
          break;
        }
        if (st.kind == K::Cancel) {
          txs->rollback_write();
          mark(kCancelledTx);
          out.push_back(Value());
        } else if (failed) {
          txs->rollback_write();
          mark(kFailedTx);
          out.push_back(Err(kFailedTx));
        } else if (auto c = txs->commit_write(); !c.ok()) {
          // commit_write has rolled back already. The earlier statements get the general text, and
          // the COMMIT's own place tells the real cause.
          mark(kFailedTx);
          out.push_back(Err(c.error()));
        } else {
          out.push_back(Value());
        }
        // The session goes before the gate opens, because the next writer uses the same
        // connection.
        txs.reset();
        impl_->gate.unlock();
        break;
      default:
        if (txs) {
          if (failed) {
            // Not executed at all; the statements up to COMMIT or CANCEL are only answered.
            out.push_back(Err(kFailedTx));
          } else {
            auto r = execute(*txs, st, params);
            if (!r.ok()) failed = true;
            out.push_back(std::move(r));
          }
        } else {
          // Reached only without a transaction in this text, so the gate is free for run_alone to
          // take for a write.
          out.push_back(run_alone(*impl_, ns_, db_, st, params, nullptr, nullptr, left_out));
        }
    }
  }
  // A text that ends inside a transaction is treated as if it ended with CANCEL, which keeps the
  // gate from staying locked after the call.
  if (txs) {
    txs->rollback_write();
    mark(kCancelledTx);
    txs.reset();
    impl_->gate.unlock();
  }
  return out;
}

// Only a text with a single read-only statement gives its rows to the visitor, and its response is
// then left empty. Any other text runs like query() and returns its rows in the responses, without
// calling the visitor.
Result<Responses> Database::query_rows(std::string_view text, const Params& params, const RowVisitor& each) {
  if (!impl_) return not_open();
  QEL_TRY(auto tree, parsed(text));
  const bool one_select = tree->size() == 1 && is_read_only(tree->front());
  Responses out;
  bool given = false;
  if (one_select && !tx_) {
    out.push_back(run_alone(*impl_, ns_, db_, tree->front(), params, &each, &given));
  } else {
    QEL_TRY(out, query(text, params));
    if (!one_select) return out;
  }
  // The statement ran without handing out its rows, for example inside a transaction. They are
  // taken from the finished array instead, until the visitor returns false.
  if (!given && out.front().ok()) {
    Value rows = std::move(*out.front());
    out.front() = Value();
    if (rows.is_array())
      for (auto& row : rows.as_array())
        if (!each(row)) break;
  }
  return out;
}

namespace {
// For the calls on one record, a record that does not exist gives an empty Value and not an error.
Value first_or_none(const Value& v) {
  if (v.is_array() && !v.as_array().empty()) return v.as_array().front();
  return Value();
}
}  // namespace

// Makes up the whole body of a method: it returns from the enclosing method on every path. The
// local tree_ keeps the parsed text alive while its statement runs.
#define QEL_DOCDB_ONE(text, params)                                        \
  do {                                                                     \
    if (!impl_) return not_open();                                         \
    const auto tree_ = prepared(text);                                     \
    const ast::Statement& st_ = tree_->front();                            \
    Result<Value> r_ = Value();                                            \
    if (tx_) {                                                             \
      std::lock_guard lk_(tx_->mu);                                        \
      if (!tx_->open) return finished();                                   \
      r_ = execute(*tx_->s, st_, params);                                  \
    } else {                                                               \
      r_ = run_alone(*impl_, ns_, db_, st_, params);                       \
    }                                                                      \
    if (!r_.ok()) return Err(std::move(r_).error());                       \
    return first_or_none(*r_);                                             \
  } while (0)

// The parentheses around Params are needed, because the preprocessor would otherwise split the
// braces at their commas into further macro arguments.
Result<Value> Database::select(const RecordId& id) { QEL_DOCDB_ONE("SELECT * FROM $id", (Params{{"id", Value(id)}})); }

Result<Value> Database::create(const std::string& table, const Value& content) {
  QEL_DOCDB_ONE("CREATE $tb CONTENT $content", (Params{{"tb", Value(table)}, {"content", content}}));
}

Result<Value> Database::create(const RecordId& id, const Value& content) {
  QEL_DOCDB_ONE("CREATE $id CONTENT $content", (Params{{"id", Value(id)}, {"content", content}}));
}

Result<Value> Database::upsert(const RecordId& id, const Value& content) {
  QEL_DOCDB_ONE("UPSERT $id CONTENT $content", (Params{{"id", Value(id)}, {"content", content}}));
}

Result<Value> Database::update(const RecordId& id, const Value& content) {
  QEL_DOCDB_ONE("UPDATE $id CONTENT $content", (Params{{"id", Value(id)}, {"content", content}}));
}

Result<Value> Database::remove(const RecordId& id) {
  QEL_DOCDB_ONE("DELETE $id RETURN BEFORE", (Params{{"id", Value(id)}}));
}

#undef QEL_DOCDB_ONE

// Leaves this handle outside the transaction and returns a copy that carries it. Waits for the
// gate, which then stays locked until commit, cancel or the end of the last copy, so a long
// transaction holds up the other writers of the store.
Result<Database> Database::begin() const {
  if (!impl_) return not_open();
  if (tx_) return Err("This handle holds a transaction already");
  Database copy = *this;
  auto tx = std::make_shared<Tx>();
  tx->impl = impl_;
  tx->s = std::make_unique<Session>(*impl_);
  tx->s->conn = impl_->writer;
  tx->s->write = true;
  tx->s->ns = ns_;
  tx->s->db = db_;
  impl_->gate.lock();
  if (auto b = tx->s->begin_write(); !b.ok()) {
    impl_->gate.unlock();
    return Err(b.error());
  }
  // Set only once the transaction has begun. On the error path above it is still false, so the
  // destructor of Tx does not unlock the gate a second time.
  tx->open = true;
  copy.tx_ = std::move(tx);
  return copy;
}

Status Database::commit() {
  if (!tx_) return Err("No transaction is open on this handle");
  std::lock_guard lk(tx_->mu);
  if (!tx_->open) return finished();
  // The transaction is over whatever the result, as a failed commit has been rolled back. The
  // handle cannot try again, and the gate is released in both cases.
  auto st = tx_->s->commit_write();
  tx_->open = false;
  impl_->gate.unlock();
  return st;
}

Status Database::cancel() {
  if (!tx_) return Err("No transaction is open on this handle");
  std::lock_guard lk(tx_->mu);
  if (!tx_->open) return finished();
  tx_->s->rollback_write();
  tx_->open = false;
  impl_->gate.unlock();
  return Ok();
}

Result<std::string> Database::explain(std::string_view select_text, const Params& params) {
  if (!impl_) return not_open();
  QEL_TRY(auto stmts, parse(select_text));
  if (stmts.size() != 1 || !is_read_only(stmts[0])) return Err("explain takes one SELECT statement");
  std::string plan;
  Session s(*impl_);
  s.ns = ns_;
  s.db = db_;
  // execute writes the plan through this pointer. Its own result serves only to report an error.
  s.plan = &plan;
  s.conn = impl_->take_reader();
  if (!s.conn) return Err("Cannot open a connection to the database");
  s.cat = impl_->snapshot();
  auto r = execute(s, stmts[0], params);
  impl_->give_reader(s.conn);
  if (!r.ok()) return Err(std::move(r).error());
  return plan;
}

Result<std::vector<std::string>> Database::tables() const {
  if (!impl_) return not_open();
  // Catalog keys join namespace, database and table with zero bytes and are sorted, so the tables
  // of one database lie next to each other. For namespace a and database b, the part after the
  // prefix is the table name, and the first key without the prefix ends the walk.
  const std::string prefix = ns_ + '\0' + db_ + '\0';
  std::vector<std::string> names;
  const auto catalog = impl_->snapshot();
  for (auto it = catalog->tables.lower_bound(prefix); it != catalog->tables.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    names.push_back(it->first.substr(prefix.size()));
  }
  return names;
}

Status Database::compact() {
  if (!impl_) return not_open();
  if (tx_) return Err("A store is not compacted inside a transaction");
  // VACUUM fails inside a transaction, and the gate makes sure that the writer connection has none
  // running.
  impl_->gate.lock();
  Status st = sql::exec(impl_->writer, "VACUUM");
  if (st.ok()) {
    int log = 0, copied = 0;
    // In WAL mode VACUUM puts the rewritten pages into the log first. This checkpoint copies them
    // into the database file and cuts the log to zero length, which is what frees the disk space.
    // It reports busy if readers still hold the log after the busy timeout.
    const int rc = sqlite3_wal_checkpoint_v2(impl_->writer, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &copied);
    if (rc != SQLITE_OK) st = Err(sql::errmsg(impl_->writer, rc));
  }
  impl_->gate.unlock();
  return st;
}

// Changes only the key and keeps the rid, which is the label in the vector indexes, so their
// entries stay valid. Gives false when the table or the record does not exist.
Result<bool> Database::move_record(const RecordId& id, const std::string& to_key) {
  if (!impl_) return not_open();
  if (tx_) return Err("A record is not moved inside a transaction");
  impl_->gate.lock();
  Session s(*impl_);
  s.ns = ns_;
  s.db = db_;
  s.conn = impl_->writer;
  s.write = true;
  Result<bool> r = false;
  if (auto b = s.begin_write(); !b.ok()) {
    r = Err(b.error());
  } else {
    r = [&]() -> Result<bool> {
      if (s.ns.empty() || s.db.empty()) return Err("Specify a namespace to use");
      s.touched(Touch::Kind::Write, id.table, id.key);
      s.touched(Touch::Kind::Made, id.table, to_key);
      const TableDef* t = s.catalog().find(s.ns, s.db, id.table);
      if (!t) return false;
      QEL_TRY(auto found, sql::Stmt::prepare(s.conn, "SELECT rid FROM " + t->sql() + " WHERE key = ?1"));
      QEL_TRY_VOID(found.bind_all({id.key}));
      QEL_TRY(bool row, found.step());
      if (!row) return false;
      const int64_t rid = found.int_at(0);
      QEL_TRY(auto moved, sql::Stmt::prepare(s.conn, "UPDATE " + t->sql() + " SET key = ?1 WHERE rid = ?2"));
      QEL_TRY_VOID(moved.bind_all({to_key, rid}));
      QEL_TRY_VOID(moved.step());
      // Names the row for the row cache, which commit_write informs around COMMIT; without it the
      // cache would not learn that the record's key has changed.
      s.changed.rows[t->id].insert(rid);
      return true;
    }();
    // A result of false is also a success here, so the transaction is committed although no row
    // was changed.
    if (r.ok()) {
      if (auto c = s.commit_write(); !c.ok()) r = Err(c.error());
    } else {
      s.rollback_write();
    }
  }
  impl_->gate.unlock();
  return r;
}

Status Database::flush_indexes() {
  if (!impl_) return not_open();
  // Changes still waiting for the applier are not in the indexes yet, so saving first would leave
  // them out of the files.
  impl_->settle_vectors();
  return impl_->save_vectors();
}

}  // namespace qel::docdb
