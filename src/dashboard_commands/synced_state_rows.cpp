/*
 * Turns rows of dashboard_synced_state into DashboardSyncedState and back, and seals or opens the
 * API keys inside the snapshot. All key functions go through for_each_key, so they agree on which
 * fields are keys and in what order. A writer calls api_keys, seal_api_keys, stored_content and
 * restore_api_keys in that order; a reader calls read_synced_state and then open_api_keys.
 */
#include "src/dashboard_commands/synced_state_rows.h"

#include <functional>
#include <variant>

#include "common/encoding.h"
#include "common/error_shapes.h"
#include "src/db/db_utils.h"

namespace qel::dashboard_commands::get_and_sync_dashboard {

namespace {

using high_level_objects::GetAvailableResourcesReplyHighLevel;
using high_level_objects::ModelHighLevel;
using high_level_objects::ServerHighLevel;

// Marks a sealed key: the prefix, then the Base64 of nonce, ciphertext and tag.
constexpr std::string_view kSealedPrefix = "sealed:";
constexpr std::string_view kLog = "ponterra_lib::dashboard_commands::get_and_sync_dashboard";

// The order of this walk is a contract: api_keys and restore_api_keys match keys by position, so
// the state must not gain, lose or reorder models or servers between the two. A model shown in a
// workspace, a group and the mapping is visited three times, as each place has its own copy. A new
// field that holds a key must be added here, or it would be stored in clear.
void for_each_key(GetAvailableResourcesReplyHighLevel& state, const std::function<void(std::string&)>& visit) {
  auto model_key = [&](ModelHighLevel& model) {
    // Only the OpenAI-compatible alternative is visited; models with another kind of download
    // entry are passed over.
    if (auto* api = std::get_if<qel_objects::model::OpenAICompatibleAPI>(&model.download_entry)) visit(api->api_key);
  };
  auto models = [&](std::vector<ModelHighLevel>& list) {
    for (auto& m : list) model_key(m);
  };
  for (auto& workspace : state.workspaces) {
    models(workspace.models);
    for (auto& server : workspace.servers) visit(server.api_key);
    for (auto& group : workspace.groups) models(group.models);
  }
  for (auto& [id, model] : state.model_id_mapping) model_key(model);
  for (auto& [id, server] : state.server_id_mapping) visit(server.api_key);
}

}  // namespace

Result<DashboardSyncedState> synced_state_from_row(const docdb::Value& row) {
  json::Value value = db::db_utils::from_database_value(row);
  if (value.is_object()) {
    // The database's record id becomes plain text before decoding; an id that is not recognised as
    // a record id is left for the decoder to judge.
    if (auto it = value.find("id"); it != value.end()) {
      if (auto id = db::db_utils::record_id_from_json(*it)) *it = id->to_string();
    }
  }
  auto state = codec::from_value<DashboardSyncedState>(std::move(value));
  if (!state.ok()) return Err(std::move(state).error().message);
  return std::move(state).value();
}

Result<std::optional<DashboardSyncedState>, json::Value> read_synced_state(
    docdb::Database& db, const std::string& dashboard_url, std::optional<app::db_utils::UndecodableRecord>* undecodable) {
  // A caller that writes the row anew keeps its name and installed extensions alone: the stored
  // snapshot, which may be as large as the new one, is not read beside it.
  const std::string_view fields = undecodable ? "id, dashboardUrl, dashboardName, autoInstalledDashboardExtensions" : "*";
  auto responses = db.query("SELECT " + std::string(fields) +
                                " FROM dashboard_synced_state WHERE dashboardUrl = $dashboard_url LIMIT 1",
                            docdb::Params{{"dashboard_url", docdb::Value(dashboard_url)}});
  if (!responses.ok()) return Err(status_object("error", "Database error: " + responses.error().message));
  if (responses->empty()) return Err(status_object("error", "Database error: the query gave no result"));
  if (!(*responses)[0].ok()) return Err(status_object("error", "Database error: " + (*responses)[0].error().message));
  const docdb::Value& rows = *(*responses)[0];
  const docdb::Value* row = nullptr;
  // The answer may be an array of rows or a single value. An empty array, none and null all mean
  // that no row is stored, which is not an error.
  if (rows.is_array()) {
    if (!rows.as_array().empty()) row = &rows.as_array().front();
  } else if (!rows.is_none() && !rows.is_null()) {
    row = &rows;
  }
  if (!row) return std::optional<DashboardSyncedState>();
  auto state = synced_state_from_row(*row);
  // Only a caller that passed `undecodable` gets a broken row as none, with its content kept for
  // the warning; for other callers it is an error.
  if (!state.ok() && undecodable) {
    *undecodable = app::db_utils::undecodable_record(
        std::string(kSyncedStateTable) + " row of " + dashboard_url, *row, state.error().message);
    QEL_WARN(kLog, "The stored {} no longer decodes ({}); it is read as none stored and written anew: {}",
             (*undecodable)->record, (*undecodable)->reason, (*undecodable)->content);
    return std::optional<DashboardSyncedState>();
  }
  if (!state.ok()) return Err(status_object("error", "Failed to read DashboardSyncedState: " + state.error().message));
  return std::optional<DashboardSyncedState>(std::move(state).value());
}

json::Value stored_content(const DashboardSyncedState& state) {
  json::Value value = codec::to_value(state);
  // With no id set the member is removed altogether, so the content names no id.
  if (!state.id) value.erase("id");
  return value;
}

void seal_api_keys(GetAvailableResourcesReplyHighLevel& state, const app::secrets_manager::SecretKey* key) {
  for_each_key(state, [key](std::string& text) {
    // Empty keys stay empty, so an absent key is not turned into a sealed empty text.
    if (text.empty()) return;
    auto sealed = key ? app::secrets_manager::seal_bytes(text, *key) : Result<compact::Bytes>(Err("no key"));
    text = sealed.ok() ? std::string(kSealedPrefix) + encoding::base64_encode(*sealed) : std::string();
  });
}

std::vector<std::string> api_keys(GetAvailableResourcesReplyHighLevel& state) {
  std::vector<std::string> keys;
  for_each_key(state, [&keys](std::string& text) { keys.push_back(text); });
  return keys;
}

void restore_api_keys(GetAvailableResourcesReplyHighLevel& state, std::vector<std::string> keys) {
  size_t next = 0;
  for_each_key(state, [&](std::string& text) {
    if (next < keys.size()) text = std::move(keys[next++]);
  });
}

void open_api_keys(GetAvailableResourcesReplyHighLevel& state, const app::secrets_manager::SecretKey* key) {
  for_each_key(state, [key](std::string& text) {
    if (text.empty()) return;
    std::string opened;
    // Text without the prefix is not taken as a key: a stored "abc" reads as "". A missing secrets
    // key, bad Base64 and a failed opening end the same way, so sealed text never reaches a caller
    // as if it were a key.
    if (key && std::string_view(text).starts_with(kSealedPrefix)) {
      if (auto bytes = encoding::base64_decode(std::string_view(text).substr(kSealedPrefix.size())); bytes.ok()) {
        if (auto plain = app::secrets_manager::open_bytes(*bytes, *key); plain.ok()) opened = std::move(*plain);
      }
    }
    text = std::move(opened);
  });
}

}  // namespace qel::dashboard_commands::get_and_sync_dashboard
