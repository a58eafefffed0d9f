/*
 * Turns a constant table of command rows, written as short strings, into parsed commands and
 * answers lookups on them. On first use every row has its parameter list split and its types
 * parsed, and is then compared with its handler's signature and its order of calls; a row that
 * fails ends the process. The parsed commands stay in one shared constant object, so later calls
 * only read it. Lookups go through buckets of equal name length. The raw rows, the footprint
 * exceptions and the documentation texts can be read without building that object.
 */
#include "src/db/record_footprint.h"
#include "src/bindings/command_table.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "platform/shell/args.h"
#include "src/bindings/types.h"
#include "src/commands/handlers.h"
#include "src/commands/order_keys.h"
#include "src/utils/log_buffer.h"
#include "src/dashboard_admin_commands/handlers.h"
#include "src/dashboard_commands/get_cross_dashboard_workspaces.h"
#include "src/dashboard_commands/handlers.h"
#include "src/extensions/commands/invoke.h"

namespace qel::app::type_bindings {

namespace {

using namespace ::qel::commands;
using enum Mode;

// The installed extensions: one by its id, and the installed set as the listing of them all.
constexpr std::string_view kExtension = extensions::commands::dispatch::kExtensionThing;

// The log of the calls: the calls that append to it share their turn, get_logs and clear_logs
// take it alone (a call's turn ends once its entry is stored).
constexpr std::string_view kLog = app::log_buffer::kLogThing;
// The interface's own entries (add_log), kept in the order they were sent: an entry sent behind a
// waiting get_logs or clear_logs waits with the ones sent after it.
constexpr std::string_view kInterfaceEntries = "interface log entries";

// Registry order: the application's commands (1-61), the dashboard administration commands
// (62-110), the dashboard user commands (111-142) and the extension commands (143-153).
constexpr CommandSpec kCommands[] = {
    {"add_log", Sync, "message: text, metadata: opt<json>", "result<unit,text>", handler<&handle_add_log>,
     ordered_by(kInterfaceEntries).logging()},
    {"cancel_download", Async, "app_handle, download_id: str", "result<json,json>",
     handler<&handle_cancel_download>, ordered_by("download", "download_id").as_control()},
    {"check_model_downloaded", Async, "app_handle, download_entry: @ModelDownloadEntry", "result<json,json>",
     handler<&handle_check_model_downloaded>, ordered_by_keys(&order_keys::checked_model_files)},
    {"clear_logs", Sync, "", "result<unit,text>", handler<&handle_clear_logs>, ordered_by(kLog)},
    {"convert_to_native_url", Sync, "url: str", "result<text,json>", handler<&handle_convert_to_native_url>,
     reads_only()},
    {"create_feedback_entry", Async,
     "entry: @SimpleFeedbackEntry, client_holder, token: str, workspace_id: str, group_id: opt<str>",
     "result<text,text>", handler<&dashboard_commands::handle_create_feedback_entry>, ordered_by(kDashboardThing)},
    {"create_subthread_from_messages", Async,
     "database, parent_thread_id: text, message_index: usize, workspace_id: opt<text>", "result<@ThreadData,text>",
     handler<&handle_create_subthread_from_messages>, ordered_by(db::kThreadThing, "parent_thread_id", &order_keys::thread)},
    {"create_summarized_subthread", Async,
     "database, model_engine, model_id: text, parent_thread_id: text, workspace_id: opt<text>, force: opt<bool>",
     "result<@SummarizationResult,text>", handler<&handle_create_summarized_subthread>,
     ordered_by_keys(&order_keys::summarized_subthread).logging()},
    {"create_text_only_conversation_copy", Async, "database, parent_thread_id: text, workspace_id: opt<text>",
     "result<@ThreadData,text>", handler<&handle_create_text_only_conversation_copy>,
     ordered_by(db::kThreadThing, "parent_thread_id", &order_keys::thread)},
    {"delete_all_data", Sync, "app_handle", "result<json,json>", handler<&handle_delete_all_data>,
     ordered_by(kAllDataThing).off_the_shell_thread()},
    {"delete_dashboard_login", Async, "url: url, database", "result<unit,json>", handler<&handle_delete_dashboard_login>,
     ordered_by(db::kLoginThing, "url", &order_keys::address)},
    {"delete_document", Async, "doc_path: path, vector_db_state", "result<unit,text>",
     handler<&handle_delete_document>, ordered_by(db::kDocumentThing, "doc_path", &order_keys::document).logging()},
    {"delete_thread", Async, "database, thread_id: text", "result<unit,json>", handler<&handle_delete_thread>,
     ordered_by(db::kThreadThing, "thread_id", &order_keys::thread)},
    {"detect_language", Sync, "text: str", "text", handler<&handle_detect_language>, reads_only()},
    {"extract_n_ctx_train_from_gguf_command", Async, "model_path: text", "result<json,json>",
     handler<&handle_extract_n_ctx_train_from_gguf_command>, reads_only().with_keys(&order_keys::read_model_file)},
    {"fetch_server_models", Async, "address: text, api_key: opt<text>", "result<list<@ServerModelInfo>,json>",
     handler<&handle_fetch_server_models>, reads_only()},
    {"get_cross_dashboard_workspaces", Async, "database", "result<list<@CrossDashboardWorkspace>,json>",
     handler<&get_cross_dashboard_workspaces::handle_get_cross_dashboard_workspaces>,
     reads_only().with_keys(&order_keys::cross_dashboard_rows)},
    {"get_document_names", Async, "vector_db_state", "result<list<text>,text>",
     handler<&handle_get_document_names>, reads_listing(db::kDocumentThing).logging()},
    {"get_full_thread_object", Async, "database, thread_id: text", "result<opt<@ThreadData>,json>",
     handler<&handle_get_full_thread_object>, reads(db::kThreadThing, "thread_id", &order_keys::thread)},
    {"get_installation_diagnostics", Async, "app_handle", "result<@InstallationDiagnostics,text>",
     handler<&handle_get_installation_diagnostics>, reads_only()},
    {"get_internal_model_library_state_command", Async, "", "result<list<@InternalModelLibraryEntry>,json>",
     handler<&handle_get_internal_model_library_state_command>, reads_only()},
    {"get_llm_attributes", Async, "model_engine, model_id: text", "result<list<@LlmAttribute>,json>",
     handler<&handle_get_llm_attributes>, reads("model", "model_id").when_waiting(&hold_model_loads)},
    {"get_sizora_onboarding_models", Async, "context_limit: opt<u32>", "result<@SizoraOnboardingResponse,text>",
     handler<&handle_get_sizora_onboarding_models>, reads_only()},
    {"get_local_dashboard_url", Sync, "", "text", handler<&handle_get_local_dashboard_url>, reads_only()},
    {"get_logs", Sync, "", "result<text,text>", handler<&handle_get_logs>, ordered_by(kLog)},
    {"get_model_library_state_command", Async, "app_handle, model_engine, models: list<@ModelLibraryStateInput>",
     "result<list<@ModelLibraryStateEntry>,json>", handler<&handle_get_model_library_state_command>,
     ordered_by_keys(&order_keys::library_state_model_files)},
    {"get_model_unload_time", Sync, "", "opt<u32>", handler<&handle_get_model_unload_time>, reads_only()},
    {"get_models_folder_path", Sync, "app_handle", "result<json,json>", handler<&handle_get_models_folder_path>,
     ordered_by_keys(&order_keys::models_folder_path)},
    {"get_password", Async, "url: url, database", "result<text,json>", handler<&handle_get_password>,
     reads(db::kLoginThing, "url", &order_keys::address)},
    {"get_secrets_with_blanked_passwords", Async, "database", "result<@Secrets,json>",
     handler<&handle_get_secrets_with_blanked_passwords>, reads_listing(db::kLoginThing)},
    // A write: stored settings that no longer read are kept aside by the read that finds them.
    {"get_settings", Async, "database", "result<json,json>", handler<&handle_get_settings>, ordered_by(db::kSettingsThing)},
    {"get_system_info", Sync, "", "@SystemInfo", handler<&handle_get_system_info>, reads_only()},
    {"get_thread_list", Async, "database, search_query: opt<text>, workspace_id: opt<text>, group_ids: opt<list<text>>",
     "result<list<@ThreadData>,json>", handler<&handle_get_thread_list>, reads_listing(db::kThreadThing)},
    {"generate_agent_instructions_command", Async,
     "webview_window, model_engine, model_id: text, system_prompt: text, prompt: text, extra_options: opt<json>, "
     "stream_event_channel: opt<text>",
     "result<json,json>", handler<&handle_generate_agent_instructions_command>, reads("model", "model_id").logging()},
    {"http_download_command", Async,
     "url_and_output_names: list<pair<url,text>>, persist_folder: text, app_handle, webview_window",
     "result<json,json>", handler<&handle_http_download_command>, ordered_by_keys(&order_keys::http_download_outputs)},
    {"ingest_document", Async,
     "app_handle, doc_path: path, vector_db_state, max_chunk_size: u32, mode: opt<@DocumentIngestionMode>",
     "result<unit,json>", handler<&handle_ingest_document>,
     ordered_by(db::kDocumentThing, "doc_path", &order_keys::document).with_keys(&order_keys::read_document_file).logging()},
    {"jwt_check", Async, "username: text, password: text, dashboard_url: url, token: text", "result<text,json>",
     handler<&dashboard_commands::handle_jwt_check>, reads_only()},
    {"init_model_status", Async, "model_engine, webview_window", "result<json,json>",
     handler<&handle_init_model_status>, reads_listing("model")},
    {"is_debug_mode", Sync, "", "bool", handler<&handle_is_debug_mode>, reads_only()},
    {"is_toolcalling_supported", Async, "model_engine, model_id: text, thread: @ThreadData, extra_options: opt<json>",
     "result<@ToolcallingSupportStatus,json>", handler<&handle_is_toolcalling_supported>,
     reads("model", "model_id").when_waiting(&hold_model_loads)},
    {"list_active_downloads", Async, "", "result<list<@DownloadStateEvent>,text>",
     handler<&handle_list_active_downloads>, reads_listing("download")},
    {"list_local_models", Sync, "app_handle, persist_folder: text", "result<json,json>",
     handler<&handle_list_local_models>, ordered_by_keys(&order_keys::local_models_listing)},
    {"new_thread", Async,
     "database, workspace_id: opt<text>, parent_thread_id: opt<text>, extension_context: opt<json>, "
     "group_ids: opt<list<text>>",
     "result<@ThreadData,text>", handler<&handle_new_thread>, makes_new(db::kThreadThing)},
    {"ocr_document", Async, "app_handle, request: @OcrDocumentRequest", "result<@OcrDocumentResponse,json>",
     handler<&handle_ocr_document>, ordered_by_keys(&order_keys::ocr_files).logging()},
    {"pause_download", Async, "app_handle, download_id: str", "result<json,json>", handler<&handle_pause_download>,
     ordered_by("download", "download_id").as_control()},
    {"prepare_local_gguf_model", Sync, "app_handle, file_path: text, move_to_models_folder: bool", "result<json,json>",
     handler<&handle_prepare_local_gguf_model>, ordered_by_keys(&order_keys::local_model_import).off_the_shell_thread()},
    {"purge_persist_folder", Sync, "app_handle, persist_folder: text", "result<json,json>",
     handler<&handle_purge_persist_folder>, ordered_by("data folder", "persist_folder", &order_keys::data_folder).with_keys(&order_keys::purged_folder)},
    {"read_file_as_base64", Async, "file_path: path", "result<text,text>", handler<&handle_read_file_as_base64>,
     reads_only().with_keys(&order_keys::read_file)},
    {"resolve_sizora_download_url", Async, "repo: text, budget_gb: f64",
     "result<opt<@OnboardingModelAssetBundle>,text>", handler<&handle_resolve_sizora_download_url>, reads_only()},
    {"resume_download", Async, "app_handle, download_id: str", "result<json,json>",
     handler<&handle_resume_download>,
     ordered_by("download", "download_id").with_keys(&order_keys::restarted_session_outputs)},
    {"retry_download", Async, "app_handle, download_id: str", "result<json,json>", handler<&handle_retry_download>,
     ordered_by("download", "download_id").with_keys(&order_keys::restarted_session_outputs)},
    {"set_builtin_tool_enabled", Async, "database, tool_id: text, enabled: bool", "result<unit,json>",
     handler<&handle_set_builtin_tool_enabled>, ordered_by(db::kBuiltinToolsThing)},
    {"set_model_command", Async,
     "app_handle, model_id: text, model_ref: @ModelDownloadEntry, model_engine, database, "
     "extra_settings: opt<json>, autoload: opt<bool>",
     "result<json,json>", handler<&handle_set_model_command>, ordered_by("model", "model_id", nullptr, &end_model_load).with_keys(&order_keys::model_load)},
    {"set_settings", Async, "database, json: json", "result<unit,json>", handler<&handle_set_settings>,
     ordered_by(db::kSettingsThing)},
    {"stop_download", Async, "app_handle, filename: str, delete_file: bool", "result<json,json>",
     handler<&handle_stop_download>, ordered_by("download file", "filename").as_control()},
    {"stop_generation", Async, "model_engine, model_id: text", "result<json,json>", handler<&handle_stop_generation>,
     unordered("fires the stop signal of the reply under way on its model, which must reach that reply while its call runs").as_control()},
    {"store_dashboard_login", Async, "url: url, login: @DashboardLogin, database", "result<unit,json>",
     handler<&handle_store_dashboard_login>, ordered_by(db::kLoginThing, "url", &order_keys::address)},
    {"stream_chat_command", Async,
     "webview_window, model_engine, vector_db_state, model_id: text, extra_options: opt<json>, thread: @ThreadData, "
     "prompt: text, with_documents: opt<@DocumentRetrievalSettings>, stream_event_channel: opt<text>",
     "result<json,json>", handler<&handle_stream_chat_command>,
     reads("model", "model_id").with_keys(&order_keys::chat_documents).logging()},
    {"sync_downloadable_models", Async,
     "app_handle, client_holder, models: list<@ModelDownloadEntry>, is_auto_downloading: bool, "
     "descriptor: opt<@DownloadDescriptor>, dashboard_token: opt<text>",
     "result<json,json>", handler<&handle_sync_downloadable_models>,
     ordered_by_keys(&order_keys::session_outputs)},
    {"unload_model_command", Async, "model_engine, model_id: text", "result<json,json>",
     handler<&handle_unload_model_command>, ordered_by("model", "model_id", nullptr, &end_model_load).as_control()},
    {"update_thread", Async, "database, thread: @ThreadData", "result<unit,json>", handler<&handle_update_thread>,
     ordered_by(db::kThreadThing, "thread", "id", &order_keys::thread)},
    {"add_agent", Async,
     "client_holder, name: text, description: text, instructions: text, creativity: u8, workspace_id: text, "
     "token: str, tools: list<text>",
     "result<json,json>", handler<&dashboard_admin_commands::handle_add_agent>, ordered_by(kDashboardThing)},
    {"add_extension", Async, "client_holder, workspace_id: text, extension: @DashboardExtensionInput, token: str",
     "result<json,json>", handler<&dashboard_admin_commands::handle_add_extension>, ordered_by(kDashboardThing)},
    {"add_model", Async,
     "client_holder, download_entry: @ModelDownloadEntry, name: text, workspace_id: text, group_ids: list<text>, "
     "model_type: list<@ModelType>, token: str, extra_config: json, location: text, safety_level: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_add_model>, ordered_by(kDashboardThing)},
    {"add_role", Async, "client_holder, token: str, workspace_id: text, name: text, permissions: list<text>",
     "result<json,json>", handler<&dashboard_admin_commands::handle_add_role>, ordered_by(kDashboardThing)},
    {"add_server", Async, "client_holder, name: text, address: text, api_key: text, workspace_id: text, token: str",
     "result<json,json>", handler<&dashboard_admin_commands::handle_add_server>, ordered_by(kDashboardThing)},
    {"add_tool", Async,
     "client_holder, name: text, description: text, tool_type: text, config_json: text, workspace_id: text, "
     "token: str",
     "result<json,json>", handler<&dashboard_admin_commands::handle_add_tool>, ordered_by(kDashboardThing)},
    {"add_user_to_group", Async, "client_holder, token: str, workspace_id: text, group_id: text, user_id: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_add_user_to_group>, ordered_by(kDashboardThing)},
    {"assign_role_to_user", Async, "client_holder, token: str, workspace_id: text, role_id: text, user_id: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_assign_role_to_user>, ordered_by(kDashboardThing)},
    {"create_artifact_endpoint", Async, "client_holder, token: str, payload: @CreateArtifactEndpointPayload",
     "result<json,json>", handler<&dashboard_admin_commands::handle_create_artifact_endpoint>,
     ordered_by(kDashboardThing)},
    {"create_workspace", Async, "client_holder, token: str, name: text", "result<json,json>",
     handler<&dashboard_admin_commands::handle_create_workspace>, ordered_by(kDashboardThing)},
    {"delete_agent", Async, "client_holder, token: str, workspace_id: text, agent_id: text", "result<json,json>",
     handler<&dashboard_admin_commands::handle_delete_agent>, ordered_by(kDashboardThing)},
    {"delete_extension", Async, "client_holder, token: str, workspace_id: text, dashboard_extension_id: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_delete_extension>, ordered_by(kDashboardThing)},
    {"delete_artifact", Async, "client_holder, token: str, workspace_id: text, artifact_id: text", "result<json,json>",
     handler<&dashboard_admin_commands::handle_delete_artifact>, ordered_by(kDashboardThing)},
    {"delete_artifact_endpoint", Async, "client_holder, token: str, workspace_id: text, endpoint_id: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_delete_artifact_endpoint>,
     ordered_by(kDashboardThing)},
    {"delete_group", Async, "client_holder, token: str, workspace_id: text, group_id: text", "result<json,json>",
     handler<&dashboard_admin_commands::handle_delete_group>, ordered_by(kDashboardThing)},
    {"delete_invite", Async, "client_holder, token: str, invite_id: text", "result<json,json>",
     handler<&dashboard_admin_commands::handle_delete_invite>, ordered_by(kDashboardThing)},
    {"delete_model", Async, "client_holder, token: str, workspace_id: text, model_id: text", "result<json,json>",
     handler<&dashboard_admin_commands::handle_delete_model>, ordered_by(kDashboardThing)},
    {"delete_role", Async, "client_holder, token: str, workspace_id: text, role_id: text", "result<json,json>",
     handler<&dashboard_admin_commands::handle_delete_role>, ordered_by(kDashboardThing)},
    {"delete_server", Async, "client_holder, token: str, workspace_id: text, server_id: text", "result<json,json>",
     handler<&dashboard_admin_commands::handle_delete_server>, ordered_by(kDashboardThing)},
    {"delete_tool", Async, "client_holder, token: str, workspace_id: text, tool_id: text", "result<json,json>",
     handler<&dashboard_admin_commands::handle_delete_tool>, ordered_by(kDashboardThing)},
    {"delete_workspace", Async, "client_holder, token: str, workspace_id: text", "result<json,json>",
     handler<&dashboard_admin_commands::handle_delete_workspace>, ordered_by(kDashboardThing)},
    {"invite_user", Async, "token: str, client_holder, invite_obj: @InviteUserObj", "result<@StandardReply,json>",
     handler<&dashboard_admin_commands::handle_invite_user>, ordered_by(kDashboardThing)},
    {"list_artifact_endpoints", Async, "client_holder, token: str, workspace_id: text", "result<json,json>",
     handler<&dashboard_admin_commands::handle_list_artifact_endpoints>, ordered_by(kDashboardThing)},
    {"list_artifacts", Async, "client_holder, token: str, workspace_id: text", "result<json,json>",
     handler<&dashboard_admin_commands::handle_list_artifacts>, ordered_by(kDashboardThing)},
    {"link_agent", Async, "client_holder, token: str, workspace_id: text, group_id: text, agent_id: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_link_agent>, ordered_by(kDashboardThing)},
    {"link_extension", Async,
     "client_holder, token: str, workspace_id: text, group_id: text, dashboard_extension_id: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_link_extension>, ordered_by(kDashboardThing)},
    {"link_model", Async, "client_holder, token: str, workspace_id: text, group_id: text, model_id: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_link_model>, ordered_by(kDashboardThing)},
    {"link_tool", Async, "client_holder, token: str, workspace_id: text, group_id: text, tool_id: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_link_tool>, ordered_by(kDashboardThing)},
    {"link_workspace_folder_to_group", Async,
     "client_holder, token: str, workspace_id: text, folder_id: text, group_id: text", "result<json,json>",
     handler<&dashboard_admin_commands::handle_link_workspace_folder_to_group>, ordered_by(kDashboardThing)},
    {"remove_user_from_group", Async, "client_holder, token: str, workspace_id: text, group_id: text, user_id: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_remove_user_from_group>,
     ordered_by(kDashboardThing)},
    {"remove_user_from_workspace", Async, "client_holder, token: str, workspace_id: text, user_id: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_remove_user_from_workspace>,
     ordered_by(kDashboardThing)},
    {"remove_role_from_user", Async, "client_holder, token: str, workspace_id: text, role_id: text, user_id: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_remove_role_from_user>,
     ordered_by(kDashboardThing)},
    {"rename_group", Async, "client_holder, token: str, workspace_id: text, group_id: text, new_name: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_rename_group>, ordered_by(kDashboardThing)},
    {"rename_workspace", Async, "client_holder, token: str, workspace_id: text, new_name: text", "result<json,json>",
     handler<&dashboard_admin_commands::handle_rename_workspace>, ordered_by(kDashboardThing)},
    {"set_active_artifact_endpoint", Async, "client_holder, token: str, workspace_id: text, endpoint_id: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_set_active_artifact_endpoint>,
     ordered_by(kDashboardThing)},
    {"set_group_member_permissions", Async,
     "client_holder, token: str, workspace_id: text, group_id: text, user_id: text, permissions: list<text>",
     "result<json,json>", handler<&dashboard_admin_commands::handle_set_group_member_permissions>,
     ordered_by(kDashboardThing)},
    {"unlink_agent", Async, "client_holder, token: str, workspace_id: text, group_id: text, agent_id: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_unlink_agent>, ordered_by(kDashboardThing)},
    {"unlink_extension", Async,
     "client_holder, token: str, workspace_id: text, group_id: text, dashboard_extension_id: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_unlink_extension>, ordered_by(kDashboardThing)},
    {"unlink_model", Async, "client_holder, token: str, workspace_id: text, group_id: text, model_id: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_unlink_model>, ordered_by(kDashboardThing)},
    {"unlink_tool", Async, "client_holder, token: str, workspace_id: text, group_id: text, tool_id: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_unlink_tool>, ordered_by(kDashboardThing)},
    {"unlink_workspace_folder_from_group", Async,
     "client_holder, token: str, workspace_id: text, folder_id: text, group_id: text", "result<json,json>",
     handler<&dashboard_admin_commands::handle_unlink_workspace_folder_from_group>, ordered_by(kDashboardThing)},
    {"update_agent", Async,
     "client_holder, agent_id: text, name: text, description: text, instructions: text, creativity: u8, "
     "workspace_id: text, token: str, tools: list<text>",
     "result<json,json>", handler<&dashboard_admin_commands::handle_update_agent>, ordered_by(kDashboardThing)},
    {"update_extension", Async,
     "client_holder, workspace_id: text, dashboard_extension_id: text, extension: @DashboardExtensionInput, "
     "token: str",
     "result<json,json>", handler<&dashboard_admin_commands::handle_update_extension>, ordered_by(kDashboardThing)},
    {"update_artifact_endpoint", Async, "client_holder, token: str, payload: @UpdateArtifactEndpointPayload",
     "result<json,json>", handler<&dashboard_admin_commands::handle_update_artifact_endpoint>,
     ordered_by(kDashboardThing)},
    {"update_group_settings", Async,
     "client_holder, token: str, workspace_id: text, group_id: text, allow_local_message_retention_on_removal: bool",
     "result<json,json>", handler<&dashboard_admin_commands::handle_update_group_settings>,
     ordered_by(kDashboardThing)},
    {"update_model", Async,
     "client_holder, model_id: text, download_entry: @ModelDownloadEntry, name: text, workspace_id: text, "
     "model_type: list<@ModelType>, token: str, extra_config: json, location: text, safety_level: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_update_model>, ordered_by(kDashboardThing)},
    {"update_role", Async,
     "client_holder, token: str, workspace_id: text, role_id: text, name: text, permissions: list<text>",
     "result<json,json>", handler<&dashboard_admin_commands::handle_update_role>, ordered_by(kDashboardThing)},
    {"update_server", Async,
     "client_holder, token: str, workspace_id: text, server_id: text, name: text, address: text, api_key: text",
     "result<json,json>", handler<&dashboard_admin_commands::handle_update_server>, ordered_by(kDashboardThing)},
    {"update_tool", Async,
     "client_holder, tool_id: text, name: text, description: text, tool_type: text, config_json: text, "
     "workspace_id: text, token: str",
     "result<json,json>", handler<&dashboard_admin_commands::handle_update_tool>, ordered_by(kDashboardThing)},
    {"accept_invite", Async, "client_holder, token: str, invite_id: text", "result<@StandardReply,json>",
     handler<&dashboard_commands::handle_accept_invite>, ordered_by(kDashboardThing)},
    {"add_group", Async, "client_holder, token: str, name: text, workspace_id: text", "result<json,json>",
     handler<&dashboard_commands::handle_add_group>, ordered_by(kDashboardThing)},
    {"change_password", Async, "client_holder, token: str, current_password: str, new_password: str",
     "result<json,json>", handler<&dashboard_commands::handle_change_password>, ordered_by(kDashboardThing)},
    {"count_workspace_files", Async,
     "client_holder, token: str, workspace_id: text, parent_id: opt<text>, path_prefix: opt<text>, recursive: bool",
     "result<u64,text>", handler<&dashboard_commands::handle_count_workspace_files>, ordered_by(kDashboardThing)},
    {"create_artifact_download_link", Async, "client_holder, token: str, artifact_id: text", "result<json,json>",
     handler<&dashboard_commands::handle_create_artifact_download_link>, ordered_by(kDashboardThing)},
    {"create_workspace_file_download_link", Async, "client_holder, token: str, workspace_id: text, file_id: text",
     "result<json,json>", handler<&dashboard_commands::handle_create_workspace_file_download_link>,
     ordered_by(kDashboardThing)},
    {"create_workspace_folder", Async,
     "client_holder, token: str, workspace_id: text, parent_id: opt<text>, name: text, visibility: opt<text>",
     "result<json,json>", handler<&dashboard_commands::handle_create_workspace_folder>, ordered_by(kDashboardThing)},
    {"delete_dashboard_feedback", Async, "client_holder, token: str, workspace_id: str, feedback_id: str",
     "result<@StandardReply,json>", handler<&dashboard_commands::handle_delete_dashboard_feedback>,
     ordered_by(kDashboardThing)},
    {"delete_workspace_file", Async,
     "client_holder, token: str, workspace_id: text, file_id: text, recursive: opt<bool>", "result<json,json>",
      handler<&dashboard_commands::handle_delete_workspace_file>, ordered_by(kDashboardThing)},
    {"delete_user", Async, "client_holder, token: str", "result<json,json>",
     handler<&dashboard_commands::handle_delete_user>, ordered_by(kDashboardThing)},
    {"export_feedback_json", Async, "client_holder, token: str, workspace_id: str, output_path: str",
     "result<u64,json>", handler<&dashboard_commands::handle_export_feedback_json>,
     ordered_by(kDashboardThing).with_keys(&order_keys::feedback_export)},
    {"forgot_password", Async, "email: text, client_holder", "result<@StandardReply,json>",
     handler<&dashboard_commands::handle_forgot_password>, ordered_by(kDashboardThing)},
    {"get_and_sync_dashboard", Async, "client_holder, database, extension_manager, token: opt<str>",
     "result<@DashboardSyncedState,json>", handler<&dashboard_commands::handle_get_and_sync_dashboard>,
     ordered_by_keys(&order_keys::dashboard_sync)},
    {"get_available_resources", Async, "client_holder, database, extension_manager, token: opt<str>",
     "result<@GetAvailableResourcesReplyHighLevel,json>", handler<&dashboard_commands::handle_get_available_resources>,
     ordered_by_keys(&order_keys::dashboard_sync)},
    {"get_dashboard_feedback", Async, "client_holder, token: str, workspace_id: str",
     "result<list<@FeedbackEntryHighLevel>,json>", handler<&dashboard_commands::handle_get_dashboard_feedback>,
     ordered_by(kDashboardThing)},
    {"get_user_info", Async, "client_holder, token: str", "result<@UserInfoHighLevel,json>",
     handler<&dashboard_commands::handle_get_user_info>, ordered_by(kDashboardThing)},
    {"init_client", Async, "client_holder, dashboard_url: url", "result<json,json>",
     handler<&dashboard_commands::handle_init_client>, ordered_by(kDashboardThing)},
    {"leave_workspace", Async, "client_holder, token: str, workspace_id: text", "result<@StandardReply,json>",
     handler<&dashboard_commands::handle_leave_workspace>, ordered_by(kDashboardThing)},
    {"list_workspace_files", Async,
     "client_holder, token: str, workspace_id: text, parent_id: opt<text>, path_prefix: opt<text>, recursive: bool",
     "result<json,json>", handler<&dashboard_commands::handle_list_workspace_files>, ordered_by(kDashboardThing)},
    {"login", Async, "client_holder, login_obj: @LoginObj", "result<text,json>",
     handler<&dashboard_commands::handle_login>, ordered_by(kDashboardThing)},
    {"move_workspace_file", Async,
     "client_holder, token: str, workspace_id: text, file_id: text, new_parent_id: opt<text>", "result<json,json>",
      handler<&dashboard_commands::handle_move_workspace_file>, ordered_by(kDashboardThing)},
    {"read_file_bytes", Async, "_app_handle, file_path: text", "result<@ReadFileBytesReply,text>",
     handler<&dashboard_commands::handle_read_file_bytes>, reads_only().with_keys(&order_keys::read_file)},
    {"register", Async, "client_holder, register_obj: @RegisterUserObj", "result<@StandardReply,json>",
     handler<&dashboard_commands::handle_register>, ordered_by(kDashboardThing)},
    {"reject_invite", Async, "client_holder, token: str, invite_id: text", "result<@StandardReply,json>",
     handler<&dashboard_commands::handle_reject_invite>, ordered_by(kDashboardThing)},
    {"rename_workspace_file", Async, "client_holder, token: str, workspace_id: text, file_id: text, new_name: text",
     "result<json,json>", handler<&dashboard_commands::handle_rename_workspace_file>, ordered_by(kDashboardThing)},
    {"resend_activation_email", Async, "client_holder, token: str", "result<json,json>",
     handler<&dashboard_commands::handle_resend_activation_email>, ordered_by(kDashboardThing)},
    {"search_user", Async, "_client_holder, _token: str, _username: opt<text>", "result<@UsersList,json>",
     handler<&dashboard_commands::handle_search_user>, reads_only()},
    {"test_dashboard_online", Async, "client_holder", "result<bool,json>",
     handler<&dashboard_commands::handle_test_dashboard_online>, ordered_by(kDashboardThing)},
    {"replace_workspace_file_from_path", Async,
     "client_holder, file_path: text, filename: text, workspace_id: text, file_id: text, token: text, "
     "webview_window, event_tag: text",
     "result<json,json>",
     handler<&dashboard_commands::handle_replace_workspace_file_from_path>,
     ordered_by(kDashboardThing).with_keys(&order_keys::read_file)},
    {"upload_file_from_path", Async,
     "client_holder, file_path: text, filename: text, workspace_id: text, group_id: opt<text>, token: text, "
     "webview_window, event_tag: text",
     "result<json,json>",
     handler<&dashboard_commands::handle_upload_file_from_path>,
     ordered_by(kDashboardThing).with_keys(&order_keys::read_file)},
    {"upload_workspace_file_from_path", Async,
     "client_holder, file_path: text, filename: text, workspace_id: text, parent_id: opt<text>, "
     "visibility: opt<text>, token: text, webview_window, event_tag: text",
     "result<json,json>",
     handler<&dashboard_commands::handle_upload_workspace_file_from_path>,
     ordered_by(kDashboardThing).with_keys(&order_keys::read_file)},
    {"update_workspace_file_permissions", Async,
     "client_holder, token: str, workspace_id: text, file_id: text, permissions: u32", "result<json,json>",
      handler<&dashboard_commands::handle_update_workspace_file_permissions>, ordered_by(kDashboardThing)},
    {"list_extensions", Async, "extension_manager", "result<list<@ExtensionInfo>,text>",
     handler<&handle_list_extensions>, reads_listing(kExtension)},
    {"get_extension_info", Async, "extension_manager, extension_id: text", "result<@ExtensionInfo,text>",
     handler<&handle_get_extension_info>, reads(kExtension, "extension_id")},
    {"get_extension_base_url", Async, "extension_manager", "result<text,text>",
     handler<&handle_get_extension_base_url>, reads_only()},
    {"validate_extension", Async, "path: text", "result<@ValidationReport,text>", handler<&handle_validate_extension>,
     reads_only().with_keys(&order_keys::read_extension_folder)},
    {"preview_dashboard_extension_manifest", Async, "package_url: text",
     "result<@DashboardExtensionDistributionManifest,text>", handler<&handle_preview_dashboard_extension_manifest>,
     reads_only()},
    {"install_dashboard_extension", Async, "extension_manager, extension: @DashboardExtensionInstallRequest",
     "result<@ExtensionInfo,text>", handler<&handle_install_dashboard_extension>,
     ordered_by(kExtension, "extension", "extensionId").with_keys(&order_keys::extensions_rescanned)},
    {"install_developer_extension_from_path", Async, "extension_manager, source_path: text",
     "result<@ExtensionInfo,text>", handler<&handle_install_developer_extension_from_path>,
     ordered_by_keys(&order_keys::developer_install)},
    {"refresh_extensions", Async, "extension_manager", "result<unit,text>", handler<&handle_refresh_extensions>,
     ordered_by_keys(&order_keys::extensions_rescanned)},
    {"uninstall_extension", Async, "extension_manager, extension_id: text", "result<unit,text>",
     handler<&handle_uninstall_extension>, ordered_by_keys(&order_keys::extension_removed)},
    {"extension_invoke", Async,
     "app, webview_window, extension_manager, database, vector_db_state, dashboard_client_holder, "
     "extension_id: text, command: text, args: json, dashboard_token: opt<text>",
     "result<json,text>", handler<&handle_extension_invoke>, ordered_by_keys(&order_keys::extension_bridge)},
    {"extension_invoke_native", Async, "extension_manager, extension_id: text, function_name: text, args: json",
     "result<json,text>", handler<&handle_extension_invoke_native>,
     reads(kExtension, "extension_id").logging()},
};

// The things the rows' calls touch that their orders cannot name (the footprint check's
// exceptions, common/footprint.h), each with its reason. Work that runs under no call
// (footprint::Untied) whichever call starts it: the fetch of the embedding model's missing files
// (src/vector_db/embedding_bootstrap.cpp), done once for every caller, one at a time under its lock
// and each file written whole before a caller reads it; the calls that embed read the files under
// their rows' turns on "embedding model".
constexpr std::string_view kModelSession =
    "the session that fetches a model's files for whoever needs them first, made and read by the download manager";
// Shared by ingest_document and ocr_document, which both list files in `{data}/model`. A change to
// this text has to stay true for both rows.
constexpr std::string_view kOcrModel =
    "the OCR model's files, fetched when missing by the download manager, which lets one transfer write a file at a "
    "time and hands every caller the whole file";
constexpr std::string_view kToolchain =
    "the inference server's toolchain state, the model server's own record of the toolchain it installed";
// Stands for the rows that can lead to a rescan of the extensions: the two dashboard syncs, both
// installs, the refresh and the uninstall. It holds only while such a row's order covers the
// installed extensions as a whole, since the reason rests on the row writing those entries.
constexpr std::string_view kRescan =
    "a rescan reads the manifest of each developer mount where the developer keeps it: those are the installed "
    "extensions' entries, which the row writes whole";
// Used by the two rows that list the font folder, ingest_document and ocr_document. It rests on
// the folder being read and not written, so a command that installed fonts would make this reason
// untrue.
constexpr std::string_view kSystemFonts = "the system's fonts, which the page renderer reads and no call writes";
// Used by the rows that run a reply or a summary on a model. set_model_command lists the same
// files with a reason of its own, because there the call itself makes or reuses the model's entry.
constexpr std::string_view kModelFiles =
    "its model's files, which the model's entry names: its choice (set_model_command) reads them, a load within "
    "the call opens them";

// Each entry is a command, the thing it touches outside its order, and the reason. A command has
// one entry for each such thing, so ingest_document appears several times. A name may go on after
// a slash, as in `extension_invoke/filesystem_upload_file`, to excuse one bridged command and not
// the whole row. Building the table does not read this list, so a renamed row has to be renamed
// here by hand.
constexpr FootprintException kFootprintExceptions[] = {
    {"create_summarized_subthread", footprint::kModelEntryFiles, kModelFiles},
    {"create_summarized_subthread", "*/llama_cpp_toolchain", kToolchain},
    {"generate_agent_instructions_command", footprint::kModelEntryFiles, kModelFiles},
    {"generate_agent_instructions_command", "*/llama_cpp_toolchain", kToolchain},
    {"extension_invoke/filesystem_upload_file", "file in ", "the file the user picks in the dialog while the call runs"},
    {"extension_invoke_native", "file in {data}/extension_approvals",
     "the user's approval of the extension's native code, which only the approval dialog of such a call writes"},
    {"get_and_sync_dashboard", "file in ", kRescan},
    {"get_available_resources", "file in ", kRescan},
    {"ingest_document", "file in {data}/model", kOcrModel},
    {"ingest_document", "download", kModelSession},
    {"ingest_document", "*/llama_cpp_toolchain", kToolchain},
    {"ingest_document", "file in /usr/share/fonts", kSystemFonts},
    {"ingest_document", "log",
     "the entry of its second pass, appended when that pass ends after the answer: a read of the log meanwhile "
     "shows the entries stored so far"},
    {"install_dashboard_extension", "file in ", kRescan},
    {"install_developer_extension_from_path", "file in ", kRescan},
    {"ocr_document", "file in {data}/model", kOcrModel},
    {"ocr_document", "download", kModelSession},
    {"ocr_document", "*/llama_cpp_toolchain", kToolchain},
    {"ocr_document", "file in /usr/share/fonts", kSystemFonts},
    {"refresh_extensions", "file in ", kRescan},
    {"set_model_command", "*/llama_cpp_toolchain", kToolchain},
    {"set_model_command", footprint::kModelEntryFiles,
     "a choice whose reference names no model file (a download that is no .gguf) registers nothing and loads the "
     "model's entry: its files, which the choice that made the entry read, and which a load within the call opens"},
    {"stop_generation", "model",
     "it reaches the reply under way on its model at once, whatever choice of the model waits: a stop waits for "
     "nothing"},
    {"stream_chat_command", "document",
     "the documents beyond its thread's and its dataset snapshot's that its retrieval and its tools read as the "
     "reply goes, chosen while it runs (each read sees the stored chunks as they are then)"},
    {"stream_chat_command", "thread", "the conversation's thread, which its tools read as the reply goes"},
    {"stream_chat_command", footprint::kModelEntryFiles, kModelFiles},
    {"stream_chat_command", "*/llama_cpp_toolchain", kToolchain},
    {"sync_downloadable_models", "download",
     "its session reads its own entry as it runs; the controls write it, each in its turn"},
    {"uninstall_extension", "file in ", kRescan},
};

// The documentation texts of the commands that have one, as written after the documentation
// marker (leading blank kept).
constexpr std::pair<std::string_view, std::string_view> kDocumentation[] = {
    {"add_log",
     " Add a log entry from JavaScript side\n"
     " This command automatically adds \"side\": \"js\" to the metadata"},
    {"check_model_downloaded",
     " Check if a model is already downloaded (file exists on disk)\n"
     " Returns true if the model file exists, false otherwise"},
    {"clear_logs", " Clear all log entries from the in-memory logstore"},
    {"create_summarized_subthread",
     " Create a subthread from a parent thread by summarizing older messages\n"
     "\n"
     " This command:\n"
     " 1. Checks if the parent thread needs summarization (unless force=true)\n"
     " 2. If needed (or forced), summarizes older messages while preserving recent ones\n"
     " 3. Creates a new subthread containing the summary + recent messages\n"
     " 4. Returns the subthread ID so the UI can redirect to it"},
    {"delete_thread",
     " Delete a thread and clean up any orphaned child threads\n"
     " (threads whose parent no longer exists)"},
    {"extract_n_ctx_train_from_gguf_command",
     " Extract the training context window size (n_ctx_train) from a GGUF file.\n"
     " Returns the n_ctx_train value if found, or null if not found or if there's an error."},
    {"fetch_server_models",
     " Fetches the list of available models from an OpenAI-compatible API server.\n"
     "\n"
     " Calls `GET {address}/models` with an optional Bearer token.\n"
     " Returns a list of model IDs and their owners."},
    {"get_logs", " Get all logs as a formatted string"},
    {"set_builtin_tool_enabled", " Set the enabled state for a specific builtin tool"},
};

// Adding or removing a row means changing this number and the ranges in the comment above the
// rows. The count also matters to the name index, which stores row positions in an unsigned char:
// 153 rows give positions 0 to 152, and position 256 would wrap round to 0.
static_assert(std::size(kCommands) == 153);

// Pairs a parameter name, as a row declares it, with the program object that fills it. Such
// parameters stand in a row without a type, and the interface does not send them.
struct InjectedName {
  std::string_view name;
  // No entry carries InjectedKind::None, because injected_kind answers that value for names that
  // are not in the list.
  InjectedKind kind;
};
// Several spellings may lead to one kind: `app_handle`, `_app_handle` and `app` are the same
// object to the table. The match is on the whole name, so a leading underscore needs its own
// entry. In search_user, `_client_holder` is injected, while `_token` is not listed and therefore
// needs its type. A new injected parameter must be added here first, or its row is refused for
// having no type.
constexpr InjectedName kInjected[] = {
    {"app_handle", InjectedKind::AppHandle},
    {"_app_handle", InjectedKind::AppHandle},
    {"app", InjectedKind::AppHandle},
    {"webview_window", InjectedKind::Window},
    {"database", InjectedKind::Database},
    {"model_engine", InjectedKind::ModelEngine},
    {"vector_db_state", InjectedKind::VectorDb},
    {"client_holder", InjectedKind::ClientHolder},
    {"_client_holder", InjectedKind::ClientHolder},
    {"dashboard_client_holder", InjectedKind::ClientHolder},
    {"extension_manager", InjectedKind::ExtensionManager},
};

// The shortest name a row may have, in bytes, which `login` meets exactly. A shorter name in a new
// row stops the program until this bound is lowered; find_command refuses shorter names without a
// search.
constexpr size_t kMinName = 5;
// The longest name a row may have, met exactly by `get_internal_model_library_state_command` with
// 40 bytes. It also sizes the array of buckets, so a longer name needs only this number raised.
constexpr size_t kMaxName = 40;

// The parsed rows together with their name index. Both are filled by build_table and constant
// afterwards, which lets find_command hand out pointers into the vector and lets threads read it
// without a lock.
struct Table {
  // In the order of the rows, so a position here is also the position in kCommands. The index
  // below stores these positions, so sorting or erasing commands after the build would make it
  // point at the wrong ones.
  std::vector<Command> commands;
  // Indices of the commands by the byte length of their names.
  std::array<std::vector<unsigned char>, kMaxName + 1> by_length;
};

// The single way out for a mistake in the table. Because it does not return, callers can go on as
// if the checked condition held: parse_or_die takes the value straight after its test, and the
// checks need no result to pass back.
[[noreturn]] void broken_table(std::string_view what) {
  QEL_ERROR("qel_tarvel::dispatcher", "the command table is broken: {}", what);
  // abort ends the process at once, without running destructors or exit handlers, so the reason
  // has to be logged before it.
  std::abort();
}

// For types written in the program's own source, where a spelling that cannot be parsed is a
// mistake of the build and not of a caller. `command` only labels the message: row_command passes
// the row's name, same_type the word `handler`.
TypeExpr parse_or_die(std::string_view command, std::string_view type) {
  auto parsed = parse_type(type);
  // The parser's own message is joined to the command's name, since the parser sees only the
  // type's text and cannot tell which row it came from.
  if (!parsed.ok()) broken_table(std::string(command) + ": " + parsed.error().message);
  return std::move(parsed).value();
}

// Takes off blanks only, not tabs or line breaks. Nothing is copied: the result points into the
// text it was given and lives no longer than that text. A text of blanks alone becomes empty,
// which split_params uses to drop empty pieces.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// "a: text, b, c: pair<url,text>" -> {"a: text", "b", "c: pair<url,text>"}: commas inside <> stay.
std::vector<std::string_view> split_params(std::string_view list) {
  // The pieces are views into `list`. For the table's rows that is a string literal, which lasts
  // as long as the program.
  std::vector<std::string_view> out;
  // How many `<` are open at this point. Only a comma at depth 0 parts two parameters: in
  // `list<pair<url,text>>` the comma is met at depth 2 and stays inside its piece.
  int depth = 0;
  size_t start = 0;
  // Runs one step past the last character so that the last parameter, which has no comma behind
  // it, is taken by the same branch as the others.
  for (size_t i = 0; i <= list.size(); ++i) {
    // The test for the end comes first and keeps `list[i]` from being read past the text. The end
    // closes a piece at whatever depth it is reached, and a comma inside `<>` fails all three
    // branches and is simply passed over.
    if (i == list.size() || (list[i] == ',' && depth == 0)) {
      // Empty pieces are left out, so the empty list of a command such as get_logs gives no
      // parameters rather than one without a name. A comma at the end or a doubled one adds
      // nothing either.
      if (auto one = trimmed(list.substr(start, i - start)); !one.empty()) out.push_back(one);
      // In `a: text, b, c: pair<url,text>` the commas at 7 and 10 close `a: text` and `b`, the one
      // at 23 lies at depth 1, and the end at 29 closes the last piece. There `start` becomes 30,
      // which is not used because the loop is over.
      start = i + 1;
    } else if (list[i] == '<') {
      ++depth;
    } else if (list[i] == '>') {
      --depth;
    }
  }
  return out;
}

// Whether a handler's parameter type (commands::HandlerParameter::type) is the row's: str and
// text are both texts, u64 reads usize as well, a handler's JSON value takes a record that has no
// reader of its own, "@*" stands for a record of any name.
bool same_type(const TypeExpr& row, std::string_view& handler) {
  // The word ends where its arguments, a neighbour or the closing bracket begin. Of
  // `opt<list<text>>` it is `opt`, and `<list<text>>` stays to be read; a plain type such as
  // `bool` has no such sign and is taken whole.
  size_t end = handler.find_first_of("<,>");
  std::string_view word = handler.substr(0, end == std::string_view::npos ? handler.size() : end);
  // `handler` is the caller's own view and moves forward as types are read. That is how a nested
  // call tells the outer one where to go on, and how check_handler sees whether anything is left
  // over at the end.
  handler.remove_prefix(word.size());
  // Reads the `<...>` behind a word with exactly `n` types in it, comparing each with the row's
  // argument at the same place. For `list<pair<url,text>>` the outer call drops `<` and reads the
  // pair; the inner call drops `<`, reads `url`, drops the comma, reads `text` and drops one `>`;
  // the outer call then drops the other, and nothing is left.
  auto args = [&](size_t n) {
    // The row's own count is tested before `row.args[i]` is used below, so the loop cannot run
    // past the row's arguments.
    if (row.args.size() != n || handler.empty() || handler.front() != '<') return false;
    for (size_t i = 0; i < n; ++i) {
      handler.remove_prefix(1);  // '<' or ','
      if (!same_type(row.args[i], handler)) return false;
    }
    // Behind the last expected argument only `>` may follow. A comma here means that the handler's
    // type has more arguments than the row's, and the two differ.
    if (handler.empty() || handler.front() != '>') return false;
    handler.remove_prefix(1);
    return true;
  };
  // Records come before the other words because their names are free: `@` marks them, and the rest
  // is compared with the record name that the row's type carries without its `@`.
  if (!word.empty() && word.front() == '@') {
    return row.kind == TypeKind::Record && (word == "@*" || word.substr(1) == row.record);
  }
  if (word == "json") {
    if (row.kind == TypeKind::Json) return true;
    // A JSON value in the handler fits a record in the row only if the record is known and has no
    // codec. With a codec the handler has to name the record itself, and a record that find_record
    // does not know counts as a mismatch.
    const RecordSpec* record = row.kind == TypeKind::Record ? find_record(row.record) : nullptr;
    return record && !record->codec;
  }
  // The looseness goes one way only. A handler's `text` accepts a row's `str`, and `u64` below
  // accepts `usize`, but any word not named in these lines has to match the row's kind exactly.
  if (word == "text") return row.kind == TypeKind::Text || row.kind == TypeKind::Str;
  if (word == "u64") return row.kind == TypeKind::U64 || row.kind == TypeKind::Usize;
  // The kind is tested before the arguments, so `args` moves `handler` forward only for a row of
  // the same shape. After a false answer the view may stand anywhere, and callers stop there
  // without reading on.
  if (word == "opt") return row.kind == TypeKind::Optional && args(1);
  if (word == "list") return row.kind == TypeKind::List && args(1);
  if (word == "pair") return row.kind == TypeKind::Pair && args(2);
  // The remaining words, such as `bool`, `u32` or `path`, go through the same parser as the rows.
  // A handler type with a spelling the parser does not know stops the program here instead of
  // being reported as a mismatch.
  const TypeExpr plain = parse_or_die("handler", word);
  // Comparing kinds is enough, because a single word carries no arguments. The row is of the same
  // kind by then and so has none to compare.
  return plain.kind == row.kind && plain.args.empty();
}

// Compares a parsed row with the parameters its handler really takes, place by place. Kinds and
// types are compared, names are not: exchanging two neighbouring `text` parameters in a row
// passes, so the row's order has to be kept in step with the handler's by hand.
void check_handler(const Command& c) {
  auto taken = c.entry->handler.parameters();
  // The counts have to agree before the loop, which uses one index for both lists.
  if (taken.size() != c.params.size()) broken_table(std::string(c.name()) + ": the handler takes other parameters");
  for (size_t i = 0; i < taken.size(); ++i) {
    const Parameter& p = c.params[i];
    // A view of its own, because same_type uses it up while reading. The message further down
    // still prints the handler's whole type from `taken`.
    std::string_view type = taken[i].type;
    // An injected parameter needs only the same kind, as it has no type in the row. A sent one
    // also needs its type read to the last character: without the test for an empty rest, a
    // handler type with something behind a matching beginning would be accepted.
    bool same = taken[i].injected == p.injected &&
                (p.injected != InjectedKind::None || (same_type(p.type, type) && type.empty()));
    if (!same) broken_table(std::string(c.name()) + "." + std::string(p.name) + ": the handler takes " + taken[i].type);
  }
}

// An order names parameters the interface sends. A call of a synchronous row that has to wait for
// its turn runs as a task then: a waiting call must not hold the main thread.
void check_order(const Command& c) {
  const CallOrder& order = c.entry->order;
  // A row without a turn has to say in words why that is right; stop_generation does. The empty
  // reason is refused at start, so the explanation cannot be left out of a new row.
  if (order.kind == OrderKind::Unordered && order.reason.empty())
    broken_table(std::string(c.name()) + ": an unordered row says why");
  // Without a thing the order has no parameter of this kind to look for, and the remaining test
  // does not apply.
  if (order.thing.empty()) return;
  // Only parameters that the interface sends count. An order that named `database` would be
  // refused even though the row has that parameter, because its value does not come with the call
  // and so cannot tell one call's turn from another's.
  auto sent = [&](std::string_view name) {
    return std::any_of(c.params.begin(), c.params.end(),
                       [&](const Parameter& p) { return p.name == name && p.injected == InjectedKind::None; });
  };
  // An order may name a thing and no parameter, in which case nothing is looked up. A named one
  // has to match the declared spelling, such as `thread_id`, and not the camel-case key. After a
  // parameter is renamed in a row, this test catches an order that still uses the old name.
  if (!order.parameter.empty() && !sent(order.parameter))
    broken_table(std::string(c.name()) + ": the order names no parameter " + std::string(order.parameter));
}

// Parses one row and checks it, or ends the process. It reads constant lists and the row alone and
// does not touch table(), so it can run while the table is being built and for a row outside it.
Command row_command(const CommandSpec& entry) {
    // Comes first because build_table uses the length as an index into the buckets, where anything
    // above 40 would lie outside the array. find_command applies the same bounds, so a name beyond
    // them could not be found either.
    if (entry.name.size() < kMinName || entry.name.size() > kMaxName) broken_table(entry.name);
    Command c;
    // A pointer and not a copy: the command reads its name, handler and order through it. The row
    // therefore has to outlive the command, as the constant rows do; a caller of read_row has to
    // see to it for its own row.
    c.entry = &entry;
    // Empty for the commands without a text, which is no mistake and stops nothing.
    c.documentation = command_documentation(entry.name);
    for (std::string_view declared : split_params(entry.params)) {
      size_t colon = declared.find(':');
      Parameter param;
      // Without a colon `find` gives npos, and `substr(0, npos)` is then the whole piece, so
      // `database` becomes the name as it stands.
      param.name = trimmed(declared.substr(0, colon));
      // The case without a colon has to be kept apart: npos + 1 is 0, so `substr(colon + 1)` would
      // give the whole piece again and `database` would pass for its own type.
      std::string_view type =
          colon == std::string_view::npos ? std::string_view() : trimmed(declared.substr(colon + 1));
      // The declared name and the camel-case key are both kept. injected_kind and check_order go
      // by the declared one, so the two must not be exchanged.
      param.key = shell::camel_case(param.name);
      param.injected = injected_kind(param.name);
      // A parameter has either a type or an injected kind, not both and not neither. `database`
      // (injected, no type) and `url: url` (sent, typed) give unequal sides and pass. A bare
      // `thread_id` gives true on both sides and `database: text` false on both, and each stops
      // the program. A misspelt injected name is caught the same way, as it is then a sent one
      // without a type.
      if ((param.injected == InjectedKind::None) == type.empty())
        broken_table(std::string(entry.name) + "." + std::string(param.name));
      // An injected parameter keeps the default type and is not nullable. Its `type` says nothing
      // about it, which is why check_handler compares only the kind there.
      if (!type.empty()) {
        param.type = parse_or_die(entry.name, type);
        // Only the outermost type decides. `opt<list<text>>` is nullable, while a list with
        // optional elements would not be.
        param.nullable = param.type.kind == TypeKind::Optional;
      }
      c.params.push_back(std::move(param));
    }
    // The result is checked for its spelling only. check_handler compares parameters, so a result
    // type that parses but differs from what the handler answers is not noticed here.
    c.result = parse_or_die(entry.name, entry.result);
    // Both checks come last because they read the finished parameter list, with its kinds and
    // types, and the pointer to the row.
    check_handler(c);
    check_order(c);
    return c;
}

// Fills the commands and their name index in one pass. Rows with equal names are not refused: both
// would be stored, and find_command would answer the earlier one, so names have to be kept unique
// in the rows.
Table build_table() {
  Table t;
  std::span<const CommandSpec> specs = kCommands;
  // Room for all rows at once, so the commands, each with its own vector of parameters, are not
  // moved about as the list grows.
  t.commands.reserve(specs.size());
  for (const CommandSpec& entry : specs) {
    Command c = row_command(entry);
    // The size before the push is the position the command is about to get, so this line has to
    // stay ahead of the next one. The first row, add_log, puts 0 into bucket 7, and
    // cancel_download puts 1 into bucket 15. The length is known to fit, since row_command has
    // just checked it.
    t.by_length[entry.name.size()].push_back(static_cast<unsigned char>(t.commands.size()));
    t.commands.push_back(std::move(c));
  }
  return t;
}

const Table& table() {
  // Built by whichever call comes first; other threads that arrive meanwhile wait until it is
  // finished, and afterwards the same object is returned. Code that runs during the build must not
  // call table(), commands() or find_command(), as entering this initialisation again from inside
  // it is undefined. A first call early in the start-up brings a broken row to light before any
  // command is served.
  static const Table t = build_table();
  return t;
}

}  // namespace

// Searches the short list from the front for the exact declared name. It uses no built table,
// which row_command relies on when it calls this for every parameter during the build.
InjectedKind injected_kind(std::string_view declared_name) {
  for (const InjectedName& n : kInjected) {
    if (n.name == declared_name) return n.kind;
  }
  // None means that the interface has to send the parameter. row_command then insists on a type,
  // so an unknown name is not passed over silently.
  return InjectedKind::None;
}

// The first call builds and checks the whole table and may end the process. The reference, and
// pointers to the commands in it, stay good afterwards because the vector is not changed again.
const std::vector<Command>& commands() { return table().commands; }

// Puts a single row through the same parsing and checks as the table's own, without adding it to
// the table: find_command does not know it afterwards. A faulty row ends the process here too, and
// the row given has to live as long as the command that is answered.
Command read_row(const CommandSpec& entry) { return row_command(entry); }

// Null when no command has this name. The comparison is exact, with upper and lower case kept
// apart. A pointer that is answered leads into the shared table, so it must not be freed and can
// be kept.
const Command* find_command(std::string_view name) {
  // Guards the array access below: a name of 41 bytes or more, which may come from outside the
  // program, would otherwise index past the last bucket. It also refuses an empty name without
  // building the table.
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  const Table& t = table();
  // Only names of the same length are compared. A search for `register`, with 8 bytes, meets
  // get_logs, add_role and add_tool before it matches, instead of going through all the rows.
  for (unsigned char index : t.by_length[name.size()]) {
    if (t.commands[index].name() == name) return &t.commands[index];
  }
  return nullptr;
}

// The rows as written, neither parsed nor checked, which is why this call cannot end the process.
// They have static storage, so the span stays good; commands() has the parsed form in the same
// order.
std::span<const CommandSpec> command_table() { return kCommands; }

// Handed out as it stands, with no test that the commands it names exist. Since the data is
// constant, it can be read at any time and from any thread.
std::span<const FootprintException> footprint_exceptions() { return kFootprintExceptions; }

// Given to the shell by assemble() as the test for calls that are not to be held back. It reads
// the control mark in the row's order, so a command gains or loses this treatment in its row and
// not here.
bool never_held(std::string_view name) {
  const Command* command = find_command(name);
  // The test for null comes first, so a name the table does not know answers false and is treated
  // like an ordinary command.
  return command && command->entry->order.control;
}

// Looks the text up in the constant list and not in the parsed table, because row_command calls it
// while that table is still being built. The view that is answered points at a literal and stays
// good.
std::string_view command_documentation(std::string_view name) {
  // A plain search is enough for a list this short, which is read once for each row during the
  // build. The names in it are not compared with the rows: a text under a name that no row has is
  // simply not found by any of them.
  auto it = std::find_if(std::begin(kDocumentation), std::end(kDocumentation),
                         [&](const auto& entry) { return entry.first == name; });
  // An empty view stands for a command without a text, so callers can test it with empty() and
  // need no separate sign for a missing one.
  return it == std::end(kDocumentation) ? std::string_view() : it->second;
}

}  // namespace qel::app::type_bindings
