#include "src/secrets_manager/database.h"

#include "common/error_shapes.h"
#include "common/log.h"
#include "src/db/record_field.h"

namespace qel::app::secrets_manager {

namespace {

const docdb::RecordId kRecord{"secrets", "main"};

JsonError error_value(std::string message) { return status_object("error", std::move(message)); }

Result<std::filesystem::path, JsonError> key_path(const StoreOptions& options) {
  if (options.key_file) return *options.key_file;
  if (auto configured = configured_key_file()) return *configured;
  return Err(error_value("Failed to read secrets key: no key file is configured"));
}

Result<SecretKey, JsonError> key_for_reading(const StoreOptions& options) {
  QEL_TRY(auto path, key_path(options));
  auto key = read_key_file(path);
  if (!key.ok()) return Err(error_value("Failed to read secrets key: " + key.error().message));
  return std::move(key).value();
}

// For a write: a key file that does not exist yet is made, but only while nothing is stored
// under an earlier key (replacing that record unread would lose the logins silently).
Result<SecretKey, JsonError> key_for_writing(docdb::Database& db, const StoreOptions& options) {
  QEL_TRY(auto path, key_path(options));
  auto key = read_key_file(path);
  if (key.ok()) return std::move(key).value();
  std::error_code ec;
  if (std::filesystem::exists(path, ec) || ec) return Err(error_value("Failed to read secrets key: " + key.error().message));
  auto stored = db.select(kRecord);
  if (!stored.ok()) return Err(error_value("Failed to retrieve secrets: " + stored.error().message));
  if (!stored->is_none()) return Err(error_value("Failed to read secrets key: " + key.error().message));
  auto made = create_key_file_if_missing(path);
  if (!made.ok()) return Err(error_value("Failed to read secrets key: " + made.error().message));
  auto again = read_key_file(path);
  if (!again.ok()) return Err(error_value("Failed to read secrets key: " + again.error().message));
  return std::move(again).value();
}

Result<void, JsonError> write(DatabaseState& database, const Secrets& secrets, const StoreOptions& options,
                              bool create) {
  // The database is needed before sealing only to find out whether a key may be made.
  auto handle = db_utils::wait_for_database(database, options.wait);
  if (!handle.ok()) return Err(std::move(handle).error());
  docdb::Database db = std::move(handle).value();
  QEL_TRY(SecretKey key, key_for_writing(db, options));
  auto sealed = encrypt_secrets(secrets, key);
  if (!sealed.ok()) return Err(error_value("Failed to encrypt secrets: " + sealed.error().message));
  SecretsDatabaseObject record{std::move(sealed).value()};
  auto written = create ? db.upsert(kRecord, record.into_value()) : db.update(kRecord, record.into_value());
  if (!written.ok()) {
    return Err(error_value((create ? "Failed to upsert secrets: " : "Failed to update secrets: ") +
                           written.error().message));
  }
  return {};
}

}  // namespace

docdb::Value SecretsDatabaseObject::into_value() const {
  docdb::Array bytes;
  bytes.reserve(encrypted_secrets.size());
  for (uint8_t b : encrypted_secrets) bytes.emplace_back(static_cast<int64_t>(b));
  return docdb::Object{{"encrypted_secrets", std::move(bytes)}};
}

Result<SecretsDatabaseObject> SecretsDatabaseObject::from_value(const docdb::Value& value) {
  auto field_error = [](const std::string& reason) {
    return Err(db_utils::field_error("SecretsDatabaseObject", "encrypted_secrets", reason));
  };
  QEL_TRY(const docdb::Value* member, db_utils::record_field(value, "SecretsDatabaseObject", "encrypted_secrets"));
  const docdb::Value& field = *member;
  if (!field.is_array()) return field_error("expected an array of bytes, found " + field.to_json_text());
  SecretsDatabaseObject out;
  out.encrypted_secrets.reserve(field.as_array().size());
  for (const docdb::Value& element : field.as_array()) {
    if (!element.is_int() || element.as_int() < 0 || element.as_int() > 255) {
      return field_error("expected an integer from 0 to 255, found " + element.to_json_text());
    }
    out.encrypted_secrets.push_back(static_cast<uint8_t>(element.as_int()));
  }
  return out;
}

Result<Secrets, JsonError> load_secrets(DatabaseState& database, const StoreOptions& options) {
  auto handle = db_utils::wait_for_database(database, options.wait);
  if (!handle.ok()) return Err(std::move(handle).error());
  docdb::Database db = std::move(handle).value();
  auto stored = db.select(kRecord);
  if (!stored.ok()) return Err(error_value("Failed to retrieve secrets: " + stored.error().message));
  if (stored->is_none()) return Secrets{};
  auto record = SecretsDatabaseObject::from_value(*stored);
  if (!record.ok()) return Err(error_value("Failed to retrieve secrets: " + record.error().message));
  QEL_TRY(SecretKey key, key_for_reading(options));
  auto opened = decrypt_secrets(record->encrypted_secrets, key);
  if (opened.ok()) return std::move(opened).value();
  // A bundle that does not open under the key is discarded; the user starts again without logins.
  if (auto removed = db.remove(kRecord); !removed.ok()) {
    return Err(error_value("Failed to delete secrets: " + removed.error().message));
  }
  return Secrets{};
}

Result<void, JsonError> save_secrets(DatabaseState& database, const Secrets& secrets, const StoreOptions& options) {
  return write(database, secrets, options, true);
}

Result<void, JsonError> update_secrets(DatabaseState& database, const Secrets& secrets, const StoreOptions& options) {
  return write(database, secrets, options, false);
}

}  // namespace qel::app::secrets_manager
