/*
 * Joins, for each requested model, what the download check finds with what the engine reports, and
 * answers in the order of the request. A model named twice is listed twice.
 */
#include "src/commands/get_model_library_state_command.h"

#include "src/commands/app_paths.h"
#include "src/commands/check_model_downloaded.h"
#include "src/commands/handlers.h"
#include "src/commands/model_library_attributes.h"
#include "src/model_engine/engine_state.h"

namespace qel::commands {

CommandResult handle_get_model_library_state_command(
    const shell::AppHandle& app, ModelEngineState& engine,
    std::vector<get_model_library_state_command::ModelLibraryStateInput> models) {
  namespace engine_status = app::model_engine;
  using get_model_library_state_command::ModelLibraryStateEntry;
  auto data_dir = app_data_dir(app);
  std::vector<ModelLibraryStateEntry> out;
  for (const auto& input : models) {
    ModelLibraryStateEntry entry;
    entry.model_id = input.id;
    auto presence = model_download_status(data_dir, input.download_entry);
    // One failed check rejects the whole request; entries already built are dropped.
    if (!presence.ok()) return reject(std::move(presence).error());
    entry.downloaded = presence->value("downloaded", false);
    auto status = engine.model_status(input.id);
    // An engine without a status for the id is no failure: the model reads as unloaded.
    engine_status::LoadingStatus loading =
        status.ok() ? *status : engine_status::LoadingStatus(engine_status::Unloaded{});
    entry.loading_status = engine_status::to_status_string(loading);
    entry.loaded = std::holds_alternative<engine_status::Loaded>(loading);
    if (entry.loaded) {
      if (auto backend = engine.get_model(input.id); backend.ok()) {
        // Created before the loop so that a loaded backend without attributes gives an empty list,
        // while an absent list means no backend was obtained.
        entry.attributes.emplace();
        for (auto a : (*backend)->attributes()) entry.attributes->emplace_back(engine_status::serialize(a));
      }
    }
    out.push_back(std::move(entry));
  }
  return reply_list(out);
}

}  // namespace qel::commands
