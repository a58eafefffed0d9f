// The embedded document database: opens a folder, selects a namespace and database, runs the
// statement language with bound parameters and offers typed record operations and transactions.
//
// A Database is a cheap, copyable handle; every copy works on the same open store, from any
// thread. begin() answers a copy that holds an open transaction: operations on that copy run
// inside it until commit() or cancel() (or until the last copy of it is dropped, which cancels).
// While a transaction is open, other writers wait for it; readers are never blocked.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/docdb/value.h"

namespace qel::docdb {

// Named parameters of a statement text ("$name" -> value).
using Params = Object;

// One result per statement of a request; a failing statement does not fail the others.
using Responses = std::vector<Result<Value>>;

struct OpenOptions {
  // Largest number of reading connections kept open at once.
  int max_readers = 8;
  // Vector indexes are written beside the store this long after a change (and when it closes),
  // so that a start after a crash or a kill rarely has to rebuild them.
  std::chrono::milliseconds index_save_delay{5000};
  // Memory for the decoded rows of tables holding packed vectors, kept to answer repeated reads
  // of them (0: none kept). Rows past it are read from the file.
  size_t row_cache_bytes = size_t{256} << 20;
};

// The error kind of a read that met a stored record the store can no longer parse ("Stored
// record `t:k` is damaged: ..."); a SELECT over a table leaves such a record out instead.
inline constexpr std::string_view kDamagedRecordKind = "damaged_record";

class Database {
 public:
  // Opens (creating when missing) the store kept in `folder`, taking its folder lock: while the
  // store is open, another process opening the folder gets "The database folder F is already in
  // use by another process" (kind "in_use"). A folder already open in this process answers a
  // handle on that same store (with the options it was opened with); the lock is released when
  // the last handle is dropped.
  static Result<Database> open(const std::filesystem::path& folder, const OpenOptions& options = {});

  // Selects the namespace and database that later operations on this handle use.
  void use(std::string ns, std::string db);

  // Runs every statement of `text`. A text that cannot be parsed fails as a whole; otherwise the
  // answer holds one result per statement. A USE statement changes this handle.
  Result<Responses> query(std::string_view text, const Params& params = {});
  // The same, adding to `left_out` the ids of the stored records that its SELECTs over a table
  // left out as damaged, in the order met, instead of naming each in a WARN line as query() does:
  // the caller names them (once each, however many of its reads met them).
  Result<Responses> query(std::string_view text, const Params& params, std::vector<RecordId>& left_out);

  // Hands one row of an answer to a caller of query_rows(), which may take values out of it;
  // answering false stops the reading.
  using RowVisitor = std::function<bool(Value& row)>;

  // Runs `text` as query() does. When it is one SELECT statement, the rows of its answer (the
  // same rows, in the same order; none when the answer is not a list) go to `each` one at a time
  // instead, and the statement's result in the answer is none (its error when it failed, which
  // may follow rows given already). Rows read from the row cache, and rows that SQLite answers in
  // their final order (no grouping, no condition or ordering left to evaluate in C++, no
  // nearest-neighbour search), are made one after the other and never all held at once; rows of
  // tables without packed vectors are then read without the memory map, so that none of the
  // file's pages stay in the process's memory.
  Result<Responses> query_rows(std::string_view text, const Params& params, const RowVisitor& each);

  // Record operations by record id. select and remove answer none when there is no record;
  // update changes only an existing record (none when missing); upsert creates or replaces.
  Result<Value> select(const RecordId& id);
  Result<Value> create(const std::string& table, const Value& content);  // generated key
  Result<Value> create(const RecordId& id, const Value& content);
  Result<Value> upsert(const RecordId& id, const Value& content);
  Result<Value> update(const RecordId& id, const Value& content);
  Result<Value> remove(const RecordId& id);  // the record as it was

  // Transactions held across calls.
  Result<Database> begin() const;
  Status commit();
  Status cancel();
  bool in_transaction() const;

  // A point in the store's history of commits, for answers that a caller keeps and reuses: taken
  // before the reads an answer is made of, it tells later whether a commit has changed what they
  // read since (unchanged_since). Stamps of one store never pass for another's.
  struct ChangeStamp {
    uint64_t store = 0;       // the open store, unique in the process
    uint64_t generation = 0;  // its commits counted so far (odd while one is committing)
  };
  // None inside a transaction (its own writes are not committed) or on a handle not open.
  std::optional<ChangeStamp> change_stamp() const;
  // Whether no commit that changed a row or a definition of any of `tables` (of this handle's
  // namespace and database) began since `stamp` was taken on this store: then reads made after
  // the stamp was taken answer what a read now would. False inside a transaction, for another
  // store's stamp and for a table that does not exist.
  bool unchanged_since(const ChangeStamp& stamp, const std::vector<std::string>& tables) const;

  // Describes how the store runs a SELECT statement: SQLite's query plan of its row read, one
  // line per step (for diagnostics: which indexes a query uses).
  Result<std::string> explain(std::string_view select_text, const Params& params = {});

  // Writes the vector indexes beside the database file now (also done when the store closes).
  Status flush_indexes();

  // The names of the tables of this handle's namespace and database, in byte order.
  Result<std::vector<std::string>> tables() const;

  // Rewrites the store's file without the room that deleted records left (SQLite's VACUUM) and
  // empties its write-ahead log, so that nothing deleted stays in a file of the store. Waits for
  // the writers before it, as a write does; not inside a transaction.
  Status compact();

  // Moves the record `id` to the key `to_key` of its table without reading it, so that a record
  // the store can no longer read (a damaged document) can be kept aside under another key; its
  // lists and indexes go with it. False when there is no such record; an error when `to_key` is
  // taken. Not inside a transaction.
  Result<bool> move_record(const RecordId& id, const std::string& to_key);

  struct Impl;
  struct Tx;

 private:
  Result<Responses> run_text(std::string_view text, const Params& params, std::vector<RecordId>* left_out);

  std::shared_ptr<Impl> impl_;
  std::shared_ptr<Tx> tx_;
  std::string ns_, db_;
};

// File name of the SQLite store inside the folder.
inline constexpr const char* kStoreFileName = "docdb.sqlite3";

}  // namespace qel::docdb
