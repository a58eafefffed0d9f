#include <algorithm>

#include "src/bindings/types.h"
#include "src/commands/sync_commands.h"
#include "src/secrets_manager/bindings.h"

namespace qel::app::type_bindings {

namespace {

constexpr RecordSpec kRecords[] = {
    {"CreateArtifactEndpointPayload", "ponterra_lib::dashboard_admin_commands::create_artifact_endpoint"},
    {"CrossDashboardWorkspace", "ponterra_lib::commands::get_cross_dashboard_workspaces"},
    {"DashboardExtensionDistributionManifest", "ponterra_lib::extensions::commands"},
    {"DashboardExtensionInput", "ponterra_lib::dashboard_admin_commands::add_extension"},
    {"DashboardExtensionInstallRequest", "ponterra_lib::extensions::commands"},
    {"DashboardLogin", "ponterra_lib::secrets_manager::secrets", {}, &secrets_manager::read_dashboard_login,
     &secrets_manager::define_dashboard_login},
    {"DashboardSyncedState", "ponterra_lib::dashboard_commands::get_and_sync_dashboard"},
    {"DocumentIngestionMode", "ponterra_lib::commands::ingest_document"},
    {"DocumentRetrievalSettings", "ponterra_lib::commands::stream_chat_command"},
    {"DownloadDescriptor", "ponterra_lib::download_events"},
    {"DownloadStateEvent", "ponterra_lib::download_events"},
    {"ExtensionInfo", "ponterra_lib::extensions"},
    {"FeedbackEntryHighLevel", "ponterra_lib::dashboard_commands::get_dashboard_feedback"},
    {"GetAvailableResourcesReplyHighLevel", "ponterra_lib::high_level_objects"},
    {"InstallationDiagnostics", "ponterra_lib::commands::get_installation_diagnostics"},
    {"InternalModelLibraryEntry", "ponterra_lib::internal_model_registry"},
    {"InviteUserObj", "qel_dashboard_proto::qel_dashboard"},
    {"LlmAttribute", "ponterra_lib::model_engine::qel_llm"},
    {"LoginObj", "qel_dashboard_proto::qel_dashboard"},
    {"ModelDownloadEntry", "qel_objects::model"},
    {"ModelLibraryStateEntry", "ponterra_lib::commands::get_model_library_state_command"},
    {"ModelLibraryStateInput", "ponterra_lib::commands::get_model_library_state_command"},
    {"ModelType", "qel_objects::model"},
    {"OcrDocumentRequest", "ponterra_lib::commands::ocr_document"},
    {"OcrDocumentResponse", "ponterra_lib::commands::ocr_document"},
    {"OnboardingModelAssetBundle", "ponterra_lib::commands::resolve_sizora_download_url"},
    {"ReadFileBytesReply", "ponterra_lib::dashboard_commands::read_file_bytes"},
    {"RegisterUserObj", "qel_dashboard_proto::qel_dashboard"},
    {"Secrets", "ponterra_lib::secrets_manager::secrets", {}, nullptr, &secrets_manager::define_secrets},
    {"ServerModelInfo", "ponterra_lib::commands::fetch_server_models"},
    {"SimpleFeedbackEntry", "ponterra_lib::commands::create_feedback_entry"},
    {"SizoraOnboardingResponse", "ponterra_lib::commands::get_sizora_onboarding_models"},
    {"StandardReply", "qel_dashboard_proto::qel_dashboard"},
    {"SummarizationResult", "ponterra_lib::commands::create_summarized_subthread"},
    {"SystemInfo", "ponterra_lib::commands::get_system_info", {}, nullptr, &::qel::commands::define_system_info},
    {"ThreadData", "ponterra_lib::db::chat", "Id"},
    {"ToolcallingSupportStatus", "ponterra_lib::commands::is_toolcalling_supported"},
    {"UpdateArtifactEndpointPayload", "ponterra_lib::dashboard_admin_commands::update_artifact_endpoint"},
    {"UserInfoHighLevel", "ponterra_lib::high_level_objects"},
    {"UsersList", "qel_dashboard_proto::qel_dashboard"},
    {"ValidationReport", "ponterra_lib::extensions::commands"},
};

}  // namespace

std::span<const RecordSpec> record_table() { return kRecords; }

const RecordSpec* find_record(std::string_view name) {
  auto it = std::find_if(std::begin(kRecords), std::end(kRecords), [&](const RecordSpec& r) { return r.name == name; });
  return it == std::end(kRecords) ? nullptr : &*it;
}

}  // namespace qel::app::type_bindings
