// The handlers of the application's commands, one per command of the table: `handle_X` for the
// command X, defined in X.cpp of this folder. Each takes its row's parameters in the row's order
// (src/commands/command.h tells how they are typed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qel-objects/src/model.h"
#include "qel-objects/src/url_codec.h"
#include "src/commands/command.h"
#include "src/commands/get_model_library_state_command.h"
#include "src/commands/ingest_document.h"
#include "src/commands/ocr_document.h"
#include "src/commands/stream_chat_command.h"
#include "src/db/chat/thread.h"
#include "src/download_manager/download_events.h"
#include "src/extensions/commands/arguments.h"
#include "src/secrets_manager/secrets.h"

namespace qel::commands {

using app::DashboardClientHolderState;
using app::DatabaseState;
using app::ExtensionManagerState;
using app::ModelEngineState;
using app::VectorDbState;
using qel_objects::model::ModelDownloadEntry;
using Database = std::shared_ptr<DatabaseState>;
using OptionalText = std::optional<std::string>;

// Log store, fixed answers and system facts (run in place).
CommandResult handle_add_log(std::string message, std::optional<Json> metadata);
CommandResult handle_clear_logs();
CommandResult handle_get_logs();
CommandResult handle_is_debug_mode();
CommandResult handle_get_model_unload_time();
CommandResult handle_get_local_dashboard_url();
CommandResult handle_get_system_info();
CommandResult handle_detect_language(std::string text);
CommandResult handle_convert_to_native_url(std::string url);
CommandResult handle_delete_all_data(const shell::AppHandle& app);

// Model folders (run in place).
CommandResult handle_purge_persist_folder(const shell::AppHandle& app, std::string persist_folder);
CommandResult handle_list_local_models(const shell::AppHandle& app, std::string persist_folder);
CommandResult handle_get_models_folder_path(const shell::AppHandle& app);
CommandResult handle_prepare_local_gguf_model(const shell::AppHandle& app, PathText file_path,
                                              bool move_to_models_folder);

// Files the interface names.
CommandResult handle_read_file_as_base64(Call& call, std::filesystem::path file_path);

// Chat threads.
CommandResult handle_new_thread(const Database& database, OptionalText workspace_id, OptionalText parent_thread_id,
                                std::optional<Json> extension_context,
                                std::optional<std::vector<std::string>> group_ids);
CommandResult handle_get_thread_list(const Database& database, OptionalText search_query, OptionalText workspace_id,
                                     std::optional<std::vector<std::string>> group_ids);
CommandResult handle_get_full_thread_object(const Database& database, std::string thread_id);
CommandResult handle_update_thread(const Database& database, db::chat::ThreadData thread);
CommandResult handle_delete_thread(const Database& database, std::string thread_id);
CommandResult handle_create_subthread_from_messages(const Database& database, std::string parent_thread_id,
                                                    uint64_t message_index, OptionalText workspace_id);
CommandResult handle_create_text_only_conversation_copy(const Database& database, std::string parent_thread_id,
                                                        OptionalText workspace_id);
CommandResult handle_create_summarized_subthread(const Database& database, ModelEngineState& engine,
                                                 std::string model_id, std::string parent_thread_id,
                                                 OptionalText workspace_id, std::optional<bool> force);

// Settings and built-in tool switches.
CommandResult handle_get_settings(const Database& database);
CommandResult handle_set_settings(DatabaseState& database, Json json);
CommandResult handle_set_builtin_tool_enabled(DatabaseState& database, std::string tool_id, bool enabled);

// Dashboard logins.
CommandResult handle_get_secrets_with_blanked_passwords(DatabaseState& database);
CommandResult handle_get_password(Call& call, url::Url url, DatabaseState& database);
CommandResult handle_store_dashboard_login(url::Url url, app::secrets_manager::DashboardLogin login,
                                           DatabaseState& database);
CommandResult handle_delete_dashboard_login(url::Url url, DatabaseState& database);

// Models.
CommandResult handle_set_model_command(const Call& call, const shell::AppHandle& app, std::string model_id,
                                       ModelDownloadEntry model_ref,
                                       ModelEngineState& engine, const Database& database,
                                       std::optional<Json> extra_settings, std::optional<bool> autoload);
CommandResult handle_init_model_status(ModelEngineState& engine, const Window& window);
CommandResult handle_stop_generation(const Call& call, ModelEngineState& engine, std::string model_id);
CommandResult handle_unload_model_command(const Call& call, ModelEngineState& engine, std::string model_id);
// For a model call that waits behind others on its model: a load under way ends (its call answers
// that it was cancelled), as a replacing registration or an unload would end it.
void end_model_load(Call& call);
// For a call that reads what its model's loads leave (attributes, the context window) and waits
// behind others on its model: the loads before it run whole, whatever waits after it; its handler
// says when it begins (begin_model_read).
void hold_model_loads(Call& call);
void begin_model_read(const Call& call, ModelEngineState& engine, const std::string& model_id);
CommandResult handle_get_llm_attributes(const Call& call, ModelEngineState& engine, std::string model_id);
CommandResult handle_generate_agent_instructions_command(const Window& window, ModelEngineState& engine,
                                                         std::string model_id, std::string system_prompt,
                                                         std::string prompt, std::optional<Json> extra_options,
                                                         OptionalText stream_event_channel);
CommandResult handle_is_toolcalling_supported(const Call& call, ModelEngineState& engine, std::string model_id,
                                              db::chat::ThreadData thread, std::optional<Json> extra_options);
CommandResult handle_stream_chat_command(const Call& call, const Window& window, ModelEngineState& engine,
                                         const std::shared_ptr<VectorDbState>& vector_db, std::string model_id,
                                         std::optional<Json> extra_options, db::chat::ThreadData thread,
                                         std::string prompt,
                                         std::optional<stream_chat_command::DocumentRetrievalSettings> with_documents,
                                         OptionalText stream_event_channel);

// Documents.
CommandResult handle_ingest_document(const shell::AppHandle& app, std::filesystem::path doc_path,
                                     const std::shared_ptr<VectorDbState>& vector_db, uint32_t max_chunk_size,
                                     std::optional<ingest_document::DocumentIngestionMode> mode);
CommandResult handle_get_document_names(const std::shared_ptr<VectorDbState>& vectors);
CommandResult handle_delete_document(std::filesystem::path doc_path, const std::shared_ptr<VectorDbState>& vectors);
CommandResult handle_ocr_document(const shell::AppHandle& app, ocr_document::OcrDocumentRequest request);

// Downloads.
CommandResult handle_pause_download(const shell::AppHandle& app, std::string download_id);
CommandResult handle_resume_download(const shell::AppHandle& app, std::string download_id);
CommandResult handle_retry_download(const shell::AppHandle& app, std::string download_id);
CommandResult handle_cancel_download(const shell::AppHandle& app, std::string download_id);
CommandResult handle_stop_download(const shell::AppHandle& app, PathText filename, bool delete_file);
CommandResult handle_list_active_downloads(const Call& call);
CommandResult handle_http_download_command(std::vector<std::tuple<url::Url, std::string>> url_and_output_names,
                                           std::string persist_folder, const shell::AppHandle& app,
                                           const Window& window);

// Model library.
CommandResult handle_check_model_downloaded(const shell::AppHandle& app, ModelDownloadEntry download_entry);
CommandResult handle_get_model_library_state_command(
    const shell::AppHandle& app, ModelEngineState& engine,
    std::vector<get_model_library_state_command::ModelLibraryStateInput> models);
CommandResult handle_get_internal_model_library_state_command();
CommandResult handle_get_installation_diagnostics(const shell::AppHandle& app);
CommandResult handle_fetch_server_models(AddressText address, std::optional<HeaderText> api_key);
CommandResult handle_extract_n_ctx_train_from_gguf_command(PathText model_path);

// Onboarding.
CommandResult handle_get_sizora_onboarding_models(std::optional<uint32_t> context_limit);
CommandResult handle_resolve_sizora_download_url(std::string repo, double budget_gb);
CommandResult handle_sync_downloadable_models(const shell::AppHandle& app,
                                              const std::shared_ptr<DashboardClientHolderState>& client_holder,
                                              std::vector<ModelDownloadEntry> models, bool is_auto_downloading,
                                              std::optional<download_events::DownloadDescriptor> descriptor,
                                              OptionalText dashboard_token);

// Installed extensions.
CommandResult handle_refresh_extensions(ExtensionManagerState& manager);
CommandResult handle_list_extensions(ExtensionManagerState& manager);
CommandResult handle_get_extension_info(ExtensionManagerState& manager, std::string extension_id);
CommandResult handle_get_extension_base_url(ExtensionManagerState& manager);
CommandResult handle_validate_extension(PathText path);
CommandResult handle_extension_invoke(const Call& call, const shell::AppHandle& app, const Window& window,
                                      std::shared_ptr<ExtensionManagerState> extension_manager,
                                      std::shared_ptr<DatabaseState> database,
                                      std::shared_ptr<app::VectorDbState> vector_db,
                                      std::shared_ptr<DashboardClientHolderState> dashboard, std::string extension_id,
                                      std::string command, Json args, OptionalText dashboard_token);
CommandResult handle_preview_dashboard_extension_manifest(std::string package_url);
CommandResult handle_install_dashboard_extension(ExtensionManagerState& manager,
                                                 extensions::commands::DashboardExtensionInstallRequest extension);
CommandResult handle_install_developer_extension_from_path(ExtensionManagerState& manager, PathText source_path);
CommandResult handle_uninstall_extension(ExtensionManagerState& manager, std::string extension_id);
CommandResult handle_extension_invoke_native(ExtensionManagerState& manager, std::string extension_id,
                                             std::string function_name, Json args);

}  // namespace qel::commands
