#include "src/commands/model_library_commands.h"

#include "src/commands/app_paths.h"
#include "src/commands/check_model_downloaded.h"
#include "src/commands/fetch_server_models.h"
#include "src/commands/get_installation_diagnostics.h"
#include "src/commands/get_model_library_state_command.h"
#include "src/dispatcher.h"
#include "src/internal_model_registry.h"
#include "src/model_engine/engine_state.h"

namespace qel::commands {

using app::type_bindings::CommandCall;
using app::type_bindings::CommandResult;
using app::type_bindings::reply_record;
namespace engine = app::model_engine;

namespace {

template <class T>
shell::WrittenJson reply_list(const std::vector<T>& list) {
  std::string text = "[";
  for (const auto& item : list) {
    if (text.size() > 1) text += ",";
    text += codec::to_text(item);
  }
  return shell::WrittenJson(text + "]");
}

}  // namespace

CommandResult handle_get_model_library_state_command(CommandCall& call) {
  using get_model_library_state_command::ModelLibraryStateEntry;
  using get_model_library_state_command::ModelLibraryStateInput;
  auto models = call.get<std::vector<ModelLibraryStateInput>>("models");
  if (!models.ok()) return Err(json::Value(models.error().message));
  auto model_engine = call.state<app::ModelEngineState>("model_engine");
  auto data_dir = app_data_dir(call);
  std::vector<ModelLibraryStateEntry> out;
  for (const auto& input : *models) {
    ModelLibraryStateEntry entry;
    entry.model_id = input.id;
    auto presence = model_download_status(data_dir, input.download_entry);
    if (!presence.ok()) return Err(std::move(presence.error()));
    entry.downloaded = presence->value("downloaded", false);
    auto status = model_engine->model_status(input.id);
    engine::LoadingStatus loading = status.ok() ? *status : engine::LoadingStatus(engine::Unloaded{});
    entry.loading_status = engine::to_status_string(loading);
    entry.loaded = std::holds_alternative<engine::Loaded>(loading);
    if (entry.loaded) {
      if (auto backend = model_engine->get_model(input.id); backend.ok()) {
        entry.attributes.emplace();
        for (auto a : (*backend)->attributes()) entry.attributes->emplace_back(engine::serialize(a));
      }
    }
    out.push_back(std::move(entry));
  }
  return reply_list(out);
}

CommandResult handle_get_internal_model_library_state_command(CommandCall&) {
  return reply_list(internal_model_registry::entries());
}

CommandResult handle_get_installation_diagnostics(CommandCall& call) {
  get_installation_diagnostics::InstallationDiagnostics info;
  info.version = call.app()->context().package.version.to_string();
  info.debug_reporting_enabled = true;
  return reply_record(info);
}

}  // namespace qel::commands

namespace qel::commands {

app::type_bindings::CommandResult handle_fetch_server_models(app::type_bindings::CommandCall& call) {
  auto address = call.get<std::string>("address");
  auto key = call.get<std::optional<std::string>>("api_key");
  if (!address.ok() || !key.ok()) return Err(json::Value("invalid arguments"));
  auto models = fetch_server_models::fetch(*address, *key);
  if (!models.ok()) return Err(std::move(models.error()));
  return reply_list(*models);
}

}  // namespace qel::commands
