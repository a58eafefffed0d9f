// The handlers of the commands that run in place on the thread that delivers interface calls:
// the model-folder commands and the log store, fixed answers, system facts and one-shot actions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "src/bindings/command_table.h"

namespace qel::commands {

using app::type_bindings::CommandCall;
using app::type_bindings::CommandResult;

// Model folders.
CommandResult purge_persist_folder(CommandCall& call);
CommandResult list_local_models(CommandCall& call);
CommandResult prepare_local_gguf_model(CommandCall& call);
CommandResult get_models_folder_path(CommandCall& call);

// Log store and the other synchronous commands.
CommandResult add_log(CommandCall& call);
CommandResult get_logs(CommandCall& call);
CommandResult clear_logs(CommandCall& call);
CommandResult is_debug_mode(CommandCall& call);
CommandResult get_model_unload_time(CommandCall& call);
CommandResult get_local_dashboard_url(CommandCall& call);
CommandResult get_system_info(CommandCall& call);
CommandResult detect_language(CommandCall& call);
CommandResult delete_all_data(CommandCall& call);
CommandResult convert_to_native_url(CommandCall& call);

// The body of prepare_local_gguf_model: {"status":"ok","path","filename","size"} or
// {"error": code, "message": text}.
CommandResult prepare_local_gguf_model_body(const Result<std::filesystem::path>& app_data_dir, const std::string& file_path,
                                            bool move_to_models_folder);

// "Dutch", "English" or "Italian"; English when the text does not decide.
std::string detect_text_language(std::string_view text);

}  // namespace qel::commands

namespace qel::app::type_bindings {
class TypeCollection;
struct NamedType;
}  // namespace qel::app::type_bindings

namespace qel::commands {

// The bindings' description of get_system_info's answer (with its VramInfo and RamInfo).
void define_system_info(app::type_bindings::TypeCollection& types, app::type_bindings::NamedType& entry);

}  // namespace qel::commands
