#include "src/secrets_manager/database.h"

#include <chrono>
#include <string>

#include "common/error_shapes.h"
#include "common/log.h"
#include "src/db/record_aside.h"
#include "src/db/record_field.h"

namespace qel::app::secrets_manager {

namespace {

constexpr const char* kTarget = "secrets_manager::database";
const docdb::RecordId kRecord{"secrets", "main"};

JsonError error_value(std::string message) { return status_object("error", std::move(message)); }

Result<std::filesystem::path, JsonError> key_path(const StoreOptions& options) {
  if (options.key_file) return *options.key_file;
  if (auto configured = configured_key_file()) return *configured;
  return Err(error_value("Failed to read secrets key: no key file is configured"));
}

// A key file that is gone, or holds something that is not a key, opens no stored bundle, and no
// later key will: the logins under it are lost already. Rather than fail every login command from
// now on, the bundle is set aside (the record moves to a key of its own beside secrets:main), a
// file that is not a key is renamed beside itself, the reason is logged, and a new key is made, so
// the user goes on without logins, as after a bundle that does not open under the key. A key file
// that exists but cannot be read just now (permissions, an I/O error) is only reported: it may
// open the bundle later.
bool key_is_lost(const Error& error) { return error.kind == kKeyMissing || error.kind == kKeyWrongSize; }

int64_t now_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

// Moves the stored bundle to a record of its own beside secrets:main (its content as it is, from
// the millisecond `ms` on); answers that record's name.
Result<std::string, JsonError> set_record_aside(docdb::Database& db, const docdb::Value& stored, int64_t ms) {
  auto aside = db_utils::set_record_aside(db, kRecord, &stored, ms);
  if (!aside.ok()) return Err(error_value("Failed to keep the secrets aside: " + aside.error().message));
  return (*aside)->to_string();  // a record given as read is always kept
}

// A bundle record the store can no longer read (its bytes damaged) opens under no key: it is moved
// aside whole without being read, and the user goes on without logins. False when the record reads.
Result<bool, JsonError> set_unreadable_record_aside(docdb::Database& db, const Error& read_error) {
  static constexpr db_utils::AsideWarning kKeptAside{
      kTarget, "The stored dashboard logins can no longer be read ({why}); they are kept aside whole as {aside}"};
  auto aside = db_utils::set_unreadable_record_aside(db, kRecord, read_error, kKeptAside);
  if (!aside.ok()) return Err(error_value("Failed to keep the unreadable secrets aside: " + aside.error().message));
  return *aside;
}

Result<void, JsonError> set_aside(docdb::Database& db, const std::filesystem::path& path, const Error& why,
                                  const docdb::Value* stored) {
  const int64_t ms = now_ms();
  std::string kept_record, kept_file;
  if (stored != nullptr) {
    QEL_TRY(std::string aside, set_record_aside(db, *stored, ms));
    kept_record = "; the stored dashboard logins cannot be opened by any key and are kept aside as " + aside;
  }
  if (why.kind == kKeyWrongSize) {
    std::filesystem::path renamed = path;
    renamed += ".unreadable-" + std::to_string(ms);
    std::error_code ec;
    std::filesystem::rename(path, renamed, ec);
    // Gone already: a command beside this one moved it aside a moment ago.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Err(error_value("Failed to read secrets key: " + why.message + ": " + ec.message()));
    }
    if (!ec) kept_file = "; the file is kept as " + renamed.string();
  }
  if (!kept_record.empty() || !kept_file.empty()) {
    QEL_WARN(kTarget, "{}{}{}; a new secrets key is made", why.message, kept_record, kept_file);
  }
  return {};
}

// The key for opening or sealing the bundle; `stored` is the record found (none: nothing stored).
// A lost key is replaced as above.
Result<SecretKey, JsonError> usable_key(docdb::Database& db, const StoreOptions& options,
                                        const docdb::Value* stored) {
  QEL_TRY(auto path, key_path(options));
  auto key = read_key_file(path);
  if (key.ok()) return std::move(key).value();
  if (!key_is_lost(key.error())) return Err(error_value("Failed to read secrets key: " + key.error().message));
  QEL_TRY_VOID(set_aside(db, path, key.error(), stored));
  auto made = create_key_file_if_missing(path);
  if (!made.ok()) return Err(error_value("Failed to read secrets key: " + made.error().message));
  auto again = read_key_file(path);
  if (!again.ok()) return Err(error_value("Failed to read secrets key: " + again.error().message));
  return std::move(again).value();
}

// The key; none when it is lost (see above); an error when it exists but cannot be read now.
Result<std::optional<SecretKey>, JsonError> read_key_file_or_lost(const StoreOptions& options) {
  QEL_TRY(auto path, key_path(options));
  auto key = read_key_file(path);
  if (key.ok()) return std::optional<SecretKey>(std::move(key).value());
  if (key_is_lost(key.error())) return std::optional<SecretKey>();
  return Err(error_value("Failed to read secrets key: " + key.error().message));
}

// For a write: the key, with whatever is stored under a lost one set aside first.
Result<SecretKey, JsonError> key_for_writing(docdb::Database& db, const StoreOptions& options) {
  QEL_TRY(auto path, key_path(options));
  if (auto key = read_key_file(path); key.ok()) return std::move(key).value();
  auto stored = db.select(kRecord);
  if (!stored.ok()) {
    QEL_TRY(bool aside, set_unreadable_record_aside(db, stored.error()));
    if (!aside) return Err(error_value("Failed to retrieve secrets: " + stored.error().message));
    return usable_key(db, options, nullptr);
  }
  return usable_key(db, options, stored->is_none() ? nullptr : &*stored);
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
  if (!stored.ok()) {
    QEL_TRY(bool aside, set_unreadable_record_aside(db, stored.error()));
    if (aside) return Secrets{};
    return Err(error_value("Failed to retrieve secrets: " + stored.error().message));
  }
  if (stored->is_none()) return Secrets{};
  auto record = SecretsDatabaseObject::from_value(*stored);
  if (!record.ok()) {
    // A record that no longer decodes opens under no key, now or later: rather than fail every
    // login command from now on, it is kept aside as under a lost key, and the user goes on
    // without logins.
    QEL_TRY(std::string aside, set_record_aside(db, *stored, now_ms()));
    QEL_WARN(kTarget, "The stored dashboard logins no longer decode ({}); they are kept aside as {}: {}",
             record.error().message, aside, db_utils::undecodable_record(kRecord.to_string(), *stored, "").content);
    return Secrets{};
  }
  auto key = read_key_file_or_lost(options);
  if (!key.ok()) return Err(std::move(key).error());
  if (!*key) {
    // No key opens it any more: set aside, and the user starts again without logins.
    QEL_TRY(SecretKey fresh, usable_key(db, options, &*stored));
    (void)fresh;
    return Secrets{};
  }
  auto opened = decrypt_secrets(record->encrypted_secrets, **key);
  if (opened.ok()) return std::move(opened).value();
  // A bundle that does not open under the key (cut short, or sealed under another key, as a backup
  // of the store restored without its key gives) may still open once the right key is put back: it
  // is kept aside, and the user goes on without logins meanwhile.
  QEL_TRY(std::string aside, set_record_aside(db, *stored, now_ms()));
  QEL_WARN(kTarget, "The stored dashboard logins do not open under the secrets key ({}); they are kept aside as {}",
           opened.error().message, aside);
  return Secrets{};
}

Result<void, JsonError> save_secrets(DatabaseState& database, const Secrets& secrets, const StoreOptions& options) {
  return write(database, secrets, options, true);
}

Result<void, JsonError> update_secrets(DatabaseState& database, const Secrets& secrets, const StoreOptions& options) {
  return write(database, secrets, options, false);
}

}  // namespace qel::app::secrets_manager
