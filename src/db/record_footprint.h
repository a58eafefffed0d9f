// The main store's records as the order of calls names them, reported by the store itself.
//
// watch_main_store installs an observer on the main store (docdb::observe) that reports
// every record and table a statement touches to the footprint of the call it runs for
// (common/footprint.h), whatever code sends the statement:
//
//   table                    thing                     identity
//   thread                   "thread"                  "thread:{key}"
//   settings                 "settings"                (the only one; every key of the table)
//   builtin_tools_enabled    "builtin tools"           (the only one)
//   extension_storage        "extension storage"       the record's key
//   dashboard_synced_state   "dashboard synced state"  (the only one)
//   secrets                  "dashboard login"         the listing (the bundle holds every login)
//   text_embedding_chunk     "document"                the chunk's fileName; by key or as a
//                                                       table, the listing of documents
//   any other table T        "record of T"             the record's key
//
// Code that names a finer thing than its records give (one login of the bundle, one document's
// chunks) reports that thing itself and runs its statements under a NamedByCaller scope.
#pragma once

#include <string_view>

#include "platform/docdb/database.h"

namespace qel::db {

// The things of the table above that other code names too, and the tables.
inline constexpr std::string_view kThreadThing = "thread";
inline constexpr std::string_view kSettingsThing = "settings";
inline constexpr std::string_view kBuiltinToolsThing = "builtin tools";
inline constexpr std::string_view kExtensionStorageThing = "extension storage";
inline constexpr std::string_view kSyncedStateThing = "dashboard synced state";
inline constexpr std::string_view kLoginThing = "dashboard login";
inline constexpr std::string_view kDocumentThing = "document";
inline constexpr std::string_view kSettingsTable = "settings";
inline constexpr std::string_view kBuiltinToolsTable = "builtin_tools_enabled";
inline constexpr std::string_view kExtensionStorageTable = "extension_storage";
inline constexpr std::string_view kSyncedStateTable = "dashboard_synced_state";
inline constexpr std::string_view kSecretsTable = "secrets";
inline constexpr std::string_view kChunkTable = "text_embedding_chunk";

void watch_main_store(docdb::Database& db);

// While in scope on this thread, the store does not report touches of `table`: the caller has
// reported what they stand for.
class NamedByCaller {
 public:
  explicit NamedByCaller(std::string_view table);
  ~NamedByCaller();
  NamedByCaller(const NamedByCaller&) = delete;
  NamedByCaller& operator=(const NamedByCaller&) = delete;

 private:
  std::string_view previous_;
};

}  // namespace qel::db
