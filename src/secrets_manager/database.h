// The sealed secrets bundle in the main database: the one record `secrets:main`.
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/docdb/value.h"
#include "src/db/main_database.h"
#include "src/secrets_manager/secrets.h"

namespace qel::app::secrets_manager {

// The stored record: {"encrypted_secrets": [byte, ...]}.
struct SecretsDatabaseObject {
  compact::Bytes encrypted_secrets;

  docdb::Value into_value() const;
  static Result<SecretsDatabaseObject> from_value(const docdb::Value& value);
};

struct StoreOptions {
  // The key file; the one configured at start when none is given.
  std::optional<std::filesystem::path> key_file;
  db_utils::WaitOptions wait{};
};

using JsonError = nlohmann::json;

// The current bundle; an empty one when nothing is stored. A stored bundle that cannot be opened
// under the key is set aside as secrets:main_unreadable_<ms> with a warning (an empty bundle is
// answered), so that the right key put back can still open it. A key file that is missing or is not a
// key (its size) opens nothing any more: the stored record is set aside as
// secrets:main_unreadable_<ms>, such a file renamed to <file>.unreadable-<ms>, the reason logged
// at warning level, a new key made, and an empty bundle answered; saving does the same first. A
// key file that cannot be read now (permissions, I/O) is an error and changes nothing.
Result<Secrets, JsonError> load_secrets(DatabaseState& database, const StoreOptions& options = {});
// Seals the bundle and writes it whole: creating the record when missing (save) or only replacing
// an existing one (update).
Result<void, JsonError> save_secrets(DatabaseState& database, const Secrets& secrets, const StoreOptions& options = {});
Result<void, JsonError> update_secrets(DatabaseState& database, const Secrets& secrets, const StoreOptions& options = {});

}  // namespace qel::app::secrets_manager
