#include "src/commands/set_model_command.h"

#include <fmt/format.h>

#include "common/log.h"
#include "qel-objects/src/model.h"
#include "src/commands/app_paths.h"
#include "src/commands/model_paths.h"
#include "src/commands/settings_records.h"
#include "src/db/database_access.h"
#include "src/dispatcher.h"
#include "src/model_engine/models/rig/rig.h"
#include "src/db/database_state.h"
#include "src/model_engine/engine_state.h"
#include "src/services/registry.h"
#include "src/utils/model_footprint.h"

namespace qel::commands {

namespace {

namespace fs = std::filesystem;
namespace model = qel_objects::model;
using model_engine::models::rig::Rig;
using model_engine::models::rig::RigConfig;

constexpr std::string_view kLog = "ponterra_lib::commands::set_model_command";

// The stored switches; a missing or unreadable record gives none.
std::unordered_map<std::string, bool> tool_switches(docdb::Database& db) {
  auto record = db.select(docdb::RecordId{"builtin_tools_enabled", "state"});
  if (!record.ok() || record->is_none()) return {};
  auto state = BuiltinToolsEnabledState::from_value(*record);
  return state.ok() ? std::move(state->enabled_states) : std::unordered_map<std::string, bool>{};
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

bool ends_with_gguf(std::string_view name) { return name.ends_with(".gguf"); }

// The backend for `ref`, none when the reference is skipped (no ".gguf" download), or the error
// that stops the command before anything is registered.
Result<std::optional<RigConfig>, json::Value> prepare_backend(const fs::path& models_dir,
                                                              const model::ModelDownloadEntry& ref) {
  using Out = Result<std::optional<RigConfig>, json::Value>;
  auto from_models_folder = [&](const std::optional<url::Url>& url, const std::string& file,
                                const std::optional<std::string>& mmproj) -> Out {
    if (!ends_with_gguf(file)) return std::optional<RigConfig>();
    auto paths = set_model_command::resolve_model_and_mmproj_paths(models_dir, url, file, mmproj);
    if (auto* error = std::get_if<json::Value>(&paths)) return Err(std::move(*error));
    auto& found = std::get<set_model_command::ModelPaths>(paths);
    if (auto too_big = set_model_command::check_memory_fits(found.model)) return Err(std::move(*too_big));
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
          if (auto e = set_model_command::require_existing_path(r.path, set_model_command::kNonExistentPath)) {
            return Err(std::move(*e));
          }
          if (auto e = set_model_command::check_memory_fits(r.path)) return Err(std::move(*e));
          if (r.mmproj_path) {
            if (auto e = set_model_command::require_existing_path(*r.mmproj_path,
                                                                   set_model_command::kNonExistentMmprojPath)) {
              return Err(std::move(*e));
            }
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

json::Value load_settings(json::Value extra_settings, const std::unordered_map<std::string, bool>& switches) {
  if (!extra_settings.is_object()) return extra_settings;
  json::Value tools = json::Value::object();
  for (const auto& [id, on] : switches) tools[id] = on;
  extra_settings["enabledBuiltinTools"] = std::move(tools);
  return extra_settings;
}

}  // namespace set_model_command

app::type_bindings::CommandResult handle_set_model_command(app::type_bindings::CommandCall& call) {
  auto fail = [](const json::Value& v) { return Err(shell::Reply(v)); };
  auto model_id = call.get<std::string>("model_id");
  auto ref = call.get<model::ModelDownloadEntry>("model_ref");
  auto engine = call.state<app::ModelEngineState>("model_engine");
  if (!model_id.ok()) return fail(json::Value(model_id.error().message));
  if (!ref.ok()) return fail(json::Value(ref.error().message));
  if (!engine) return fail(json::Value("model engine unavailable"));
  const json::Value* extra_value = call.value("extra_settings");
  json::Value registered_settings =
      extra_value && !extra_value->is_null() ? *extra_value : json::Value(json::Value::object());
  const json::Value* autoload_value = call.value("autoload");
  bool autoload = !autoload_value || autoload_value->is_null() || autoload_value->get<bool>();

  auto db = db::database_from(call.state<app::DatabaseState>("database"));
  if (!db.ok()) return fail(db.error());
  json::Value settings = set_model_command::load_settings(registered_settings, tool_switches(*db));

  auto app_data = app_data_dir(call);
  if (!app_data.ok()) return fail(json::Value("Needs a persistent directory for model downloading!"));
  auto backend = prepare_backend(*app_data / "model", *ref);
  if (!backend.ok()) return fail(backend.error());
  if (*backend) {
    engine->register_model(*model_id, registered_settings,
                          std::make_shared<Rig>(std::move(**backend), model_engine::models::rig::LaunchSettings{},
                                                services::registry_of(call.app())->builtin_tools));
  }

  if (autoload && !engine->is_model_loaded(*model_id)) {
    if (auto ready = model_engine::wait_for_model_ready(*engine, *model_id, settings); !ready.ok()) {
      return fail(json::Value{{"error", "cant_load_llm"}, {"from", "set_model_command"}, {"message", ready.error().message}});
    }
  }
  QEL_DEBUG(kLog, "Set model {} to {}", *model_id, debug_form(*ref));
  return shell::Reply(json::Value{{"status", "done"}});
}

}  // namespace qel::commands
