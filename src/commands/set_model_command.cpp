#include "src/commands/set_model_command.h"

#include <fmt/format.h>

#include "common/log.h"
#include "src/db/db_utils.h"
#include "platform/shell/shell.h"
#include "qel-objects/src/model.h"
#include "src/commands/app_paths.h"
#include "src/commands/frames.h"
#include "src/commands/handlers.h"
#include "src/commands/model_paths.h"
#include "src/commands/settings_records.h"
#include "src/db/database_state.h"
#include "src/db/record_field.h"
#include "src/model_engine/engine_state.h"
#include "src/model_engine/models/rig/rig.h"
#include "src/services/registry.h"
#include "src/utils/model_footprint.h"

namespace qel::commands {

namespace {

namespace fs = std::filesystem;
namespace model = qel_objects::model;
using model_engine::models::rig::Rig;
using model_engine::models::rig::RigConfig;

constexpr std::string_view kLog = "ponterra_lib::commands::set_model_command";

// The stored switches; a missing record or one that cannot be read gives none, one that no longer
// decodes the switches that still read.
std::unordered_map<std::string, bool> tool_switches(docdb::Database& db) {
  const docdb::RecordId id{"builtin_tools_enabled", "state"};
  auto record = db.select(id);
  if (!record.ok()) return {};
  std::optional<app::db_utils::UndecodableRecord> undecodable;
  return app::db_utils::decoded_or_salvaged<BuiltinToolsEnabledState>(kLog, id, *record,
                                                                       BuiltinToolsEnabledState::from_value,
                                                                       BuiltinToolsEnabledState::readable_part,
                                                                       undecodable)
      .enabled_states;
}

std::string optional_text(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({:?})", *text) : std::string("None");
}
std::string optional_text(const std::optional<fs::path>& p) {
  return p ? fmt::format("Some({:?})", p->string()) : std::string("None");
}

// The reference as the log shows it; the key of a remote server is left out.
std::string debug_form(const model::ModelDownloadEntry& ref) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, model::NormalHttp>) {
          return fmt::format("NormalHttp {{ url: {:?}, output_file: {:?}, auto_download: {}, mmproj_path: {} }}",
                             r.url.href(), r.output_file, r.auto_download, optional_text(r.mmproj_path));
        } else if constexpr (std::is_same_v<T, model::DashboardArtifact>) {
          return fmt::format(
              "DashboardArtifact {{ artifact_id: {:?}, output_file: {:?}, auto_download: {}, mmproj_artifact_id: {}, "
              "mmproj_output_file: {} }}",
              r.artifact_id, r.output_file, r.auto_download, optional_text(r.mmproj_artifact_id),
              optional_text(r.mmproj_output_file));
        } else if constexpr (std::is_same_v<T, model::LocalFile>) {
          return fmt::format("LocalFile {{ path: {:?}, mmproj_path: {} }}", r.path.string(),
                             optional_text(r.mmproj_path));
        } else {
          return fmt::format("OpenAICompatibleAPI {{ model: {:?}, base_url: {:?} }}", r.model, r.base_url.href());
        }
      },
      ref);
}

// The backend for `ref`, none when the reference is skipped (no ".gguf" download), or the error
// that stops the command before anything is registered. Without `measure`, only what the files'
// metadata tells is checked (no file is read for its size in memory, nor the memory figures).
Result<std::optional<RigConfig>, json::Value> prepare_backend(const fs::path& models_dir,
                                                              const model::ModelDownloadEntry& ref,
                                                              bool measure = true) {
  using Out = Result<std::optional<RigConfig>, json::Value>;
  if (!set_model_command::ends_load(ref)) return std::optional<RigConfig>();
  auto from_models_folder = [&](const std::optional<url::Url>& url, const std::string& file,
                                const std::optional<std::string>& mmproj) -> Out {
    auto paths = set_model_command::resolve_model_and_mmproj_paths(models_dir, url, file, mmproj);
    if (auto* error = std::get_if<json::Value>(&paths)) return Err(std::move(*error));
    auto& found = std::get<set_model_command::ModelPaths>(paths);
    if (auto too_big = measure ? set_model_command::check_memory_fits(found.model) : std::nullopt) {
      return Err(std::move(*too_big));
    }
    return std::optional<RigConfig>(RigConfig{.path = found.model, .mmproj_path = found.mmproj});
  };
  return std::visit(
      [&](const auto& r) -> Out {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, model::NormalHttp>) {
          return from_models_folder(r.url, r.output_file, r.mmproj_path);
        } else if constexpr (std::is_same_v<T, model::DashboardArtifact>) {
          return from_models_folder(std::nullopt, r.output_file, r.mmproj_output_file);
        } else if constexpr (std::is_same_v<T, model::LocalFile>) {
          // A device or a FIFO named as the model is refused before the server could be started on it.
          if (auto e = set_model_command::require_existing_path(r.path, set_model_command::kNonExistentPath)) {
            return Err(std::move(*e));
          }
          if (auto e = set_model_command::require_regular_file(r.path)) return Err(std::move(*e));
          if (auto e = measure ? set_model_command::check_memory_fits(r.path) : std::nullopt) return Err(std::move(*e));
          if (r.mmproj_path) {
            if (auto e = set_model_command::require_existing_path(*r.mmproj_path,
                                                                   set_model_command::kNonExistentMmprojPath)) {
              return Err(std::move(*e));
            }
            if (auto e = set_model_command::require_regular_file(*r.mmproj_path)) return Err(std::move(*e));
          }
          return std::optional<RigConfig>(RigConfig{.path = r.path, .mmproj_path = r.mmproj_path});
        } else {
          return std::optional<RigConfig>(
              RigConfig{.remote_url = r.base_url, .model_name = r.model, .api_key = r.api_key});
        }
      },
      ref);
}

}  // namespace

namespace set_model_command {

bool ends_load(const model::ModelDownloadEntry& ref) {
  return std::visit(
      [](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, model::NormalHttp> || std::is_same_v<T, model::DashboardArtifact>) {
          return r.output_file.ends_with(".gguf");
        } else {
          return true;
        }
      },
      ref);
}

bool registers_backend(const fs::path& models_dir, const model::ModelDownloadEntry& ref) {
  auto backend = prepare_backend(models_dir, ref, /*measure=*/false);
  return backend.ok() && backend->has_value();
}

json::Value load_settings(json::Value extra_settings, const std::unordered_map<std::string, bool>& switches) {
  if (!extra_settings.is_object()) return extra_settings;
  json::Value tools = json::Value::object();
  for (const auto& [id, on] : switches) tools[id] = on;
  extra_settings["enabledBuiltinTools"] = std::move(tools);
  return extra_settings;
}

}  // namespace set_model_command

// {"status": "done"}; errors: the missing-file error, the footprint and memory errors (nothing is
// registered then), or {"error": "cant_load_llm", "from": "set_model_command", "message": …}.
CommandResult handle_set_model_command(const Call& call, const shell::AppHandle& app, std::string model_id,
                                       ModelDownloadEntry model_ref,
                                       ModelEngineState& engine, const Database& database,
                                       std::optional<Json> extra_settings, std::optional<bool> autoload) {
  // Taken first: an unload (or another choice of this id) that arrives after this call ends its
  // load at any stage, also one that has not begun.
  const rt::CancellationToken ended = engine.begin_call(model_id, &call);
  // A reply sent while this choice checks its file waits for it rather than finding no model.
  const auto choosing = engine.choosing(model_id);
  Json registered_settings = extra_settings ? std::move(*extra_settings) : Json::object();
  return with_database(database, [&](docdb::Database& db) -> CommandResult {
    Json settings = set_model_command::load_settings(registered_settings, tool_switches(db));
    auto app_data = app_data_dir(app);
    if (!app_data.ok()) return reject_message("Needs a persistent directory for model downloading!");
    auto backend = prepare_backend(*app_data / "model", model_ref);
    if (!backend.ok()) return reject(std::move(backend).error());
    if (*backend) {
      // A load that is still waiting for its server's first answer gives up when the application ends.
      model_engine::models::rig::LaunchSettings launch;
      if (app) launch.ending = app->closing();
      engine.register_model(
          model_id, registered_settings,
          std::make_shared<Rig>(std::move(**backend), services::registry_of(app)->builtin_tools, std::move(launch)));
    }
    if (autoload.value_or(true) && !engine.is_model_loaded(model_id)) {
      if (auto ready = model_engine::wait_for_model_ready(engine, model_id, settings, ended); !ready.ok()) {
        return reject(
            Json{{"error", "cant_load_llm"}, {"from", "set_model_command"}, {"message", ready.error().message}});
      }
    }
    QEL_DEBUG(kLog, "Set model {} to {}", model_id, debug_form(model_ref));
    return Json{{"status", "done"}};
  });
}

}  // namespace qel::commands
