/*
 * Turns the store's touch notices into entries in the footprint of the running call.
 * watch_main_store registers report as observer only while checking is on. For each touch, report
 * drops what has no current call or what the caller has named, puts records outside the main
 * database under their full path, and sends the rest through mapped. NamedByCaller sets the
 * thread-local table name that report compares, so it mutes only touches reported on its own
 * thread.
 */
#include "src/db/record_footprint.h"

#include <string>
#include <utility>

#include "common/footprint.h"
#include "platform/docdb/observe.h"
#include "src/db/chat/thread_store.h"
#include "src/db/main_database.h"

namespace qel::db {

namespace {

using docdb::Touch;
using footprint::Access;

thread_local std::string_view named_table;

struct Mapped {
  std::string thing;
  std::string identity;
  bool listing = false;  // the kind as a whole
};

std::string text_member(const docdb::Object* content, const char* name) {
  if (!content) return {};
  auto it = content->find(name);
  return it != content->end() && it->second.is_string() ? it->second.as_string() : std::string();
}

Mapped mapped(const Touch& t) {
  const bool whole = t.kind == Touch::Kind::ListingRead || t.kind == Touch::Kind::ListingWrite;
  const std::string key(t.key);
  if (t.table == chat::kThreadTable) return {std::string(kThreadThing), whole ? std::string() : "thread:" + key, whole};
  if (t.table == kSettingsTable) return {std::string(kSettingsThing), {}, false};
  if (t.table == kBuiltinToolsTable) return {std::string(kBuiltinToolsThing), {}, false};
  if (t.table == kSyncedStateTable) return {std::string(kSyncedStateThing), {}, false};
  if (t.table == kExtensionStorageTable) return {std::string(kExtensionStorageThing), key, whole};
  if (t.table == kSecretsTable) return {std::string(kLoginThing), {}, true};
  if (t.table == kChunkTable) {
    // A chunk's own key is never used as identity: a touch without content, or whose fileName is
    // missing, empty or not a string, counts as the listing of documents.
    std::string file = whole ? std::string() : text_member(t.content, "fileName");
    return {std::string(kDocumentThing), file, file.empty()};
  }
  return {"record of " + std::string(t.table), key, whole};
}

void report(const Touch& t) {
  if (!footprint::current()) return;
  if (!named_table.empty() && named_table == t.table) return;
  // Made and both listing and record writes fall on the write side; only the two read kinds are
  // reads.
  const bool write = t.kind != Touch::Kind::Read && t.kind != Touch::Kind::ListingRead;
  const Access access = write ? Access::Write : Access::Read;
  if (t.ns != app::kMainNamespace || t.db != app::kMainDatabase) {
    footprint::touch_listing("record of " + std::string(t.ns) + "/" + std::string(t.db) + "/" + std::string(t.table),
                             access);
    return;
  }
  const Mapped m = mapped(t);
  if (m.listing) {
    footprint::touch_listing(m.thing, access);
  } else if (t.kind == Touch::Kind::Made && !m.identity.empty()) {
    // A made record without an identity, such as settings, goes to the plain touch below as a
    // write.
    footprint::touch_made(m.thing, m.identity);
  } else {
    footprint::touch(m.thing, m.identity, access);
  }
}

}  // namespace

void watch_main_store(docdb::Database& db) {
  if (!footprint::checking()) return;
  docdb::observe(db, report);
}

// Scopes nest: the outer name is kept and restored, and meanwhile only the innermost table is
// muted. The view is not copied, so its characters must outlive the scope.
NamedByCaller::NamedByCaller(std::string_view table) : previous_(std::exchange(named_table, table)) {}
NamedByCaller::~NamedByCaller() { named_table = previous_; }

}  // namespace qel::db
