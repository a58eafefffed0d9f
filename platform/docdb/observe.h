// Observing what the statements of an open store touch (for a check of what a piece of work
// reads and writes): every statement, whether sent as text, made by a typed call or run inside a
// transaction, tells the store's observer each record it names and each table it reads or writes
// as a whole.
#pragma once

#include <functional>
#include <string_view>

#include "platform/docdb/database.h"

namespace qel::docdb {

struct Touch {
  enum class Kind : unsigned char {
    Read,          // the record `key` of `table`
    Write,         // the record `key`, changed or removed
    Made,          // the record `key`, made where none was
    ListingRead,   // the records of `table` (a SELECT, UPDATE or DELETE not held to one record)
    ListingWrite,  // the records of `table` removed by a DELETE not held to one record
  };
  Kind kind = Kind::Read;
  std::string_view ns, db, table;
  std::string_view key;             // empty for a listing
  const Object* content = nullptr;  // the record as written (Write and Made, when at hand)
};
using TouchObserver = std::function<void(const Touch&)>;

// Installs `observer` on the open store `db` is a handle of, for every handle of it (an empty
// function removes it). It is called on the thread that runs the statement, before the
// statement's work on what it names, and must not use the store. Without one a statement pays
// the test of a flag. Not on a handle inside a transaction.
void observe(const Database& db, TouchObserver observer);

}  // namespace qel::docdb
