/*
 * Holds the constant table of the records that a command's type expressions can name as "@Name",
 * and the lookup into it. parse_type asks find_record for the name and fails when there is no row;
 * read_value asks again by the same name and lets the row's codec check the JSON value. The
 * definer in the same row serves the exported bindings, not the reading. Most rows take their
 * codec from kCodecOf, the dashboard's request messages take theirs from kRequestForm, and some
 * have none. Nothing is registered at run time, so lookups need no set-up and no order of calls.
 */
#include <algorithm>

#include "qel_dashboard/json_forms.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "src/bindings/record_definers.h"
#include "src/bindings/record_descriptions.h"
#include "src/bindings/types.h"
#include "src/commands/create_feedback_entry.h"
#include "src/commands/create_summarized_subthread.h"
#include "src/commands/fetch_server_models.h"
#include "src/commands/get_installation_diagnostics.h"
#include "src/commands/get_model_library_state_command.h"
#include "src/commands/get_sizora_onboarding_models.h"
#include "src/commands/ingest_document.h"
#include "src/commands/ocr_document.h"
#include "src/commands/resolve_sizora_download_url.h"
#include "src/commands/stream_chat_command.h"
#include "src/dashboard_admin_commands/add_extension.h"
#include "src/dashboard_admin_commands/artifact_endpoint_payloads.h"
#include "src/dashboard_commands/get_and_sync_dashboard.h"
#include "src/dashboard_commands/get_cross_dashboard_workspaces.h"
#include "src/dashboard_commands/get_dashboard_feedback.h"
#include "src/dashboard_commands/read_file_bytes.h"
#include "src/db/chat/thread.h"
#include "src/download_manager/download_events.h"
#include "src/extensions/commands/arguments.h"
#include "src/extensions/commands/management.h"
#include "src/extensions/info.h"
#include "src/high_level_objects/views.h"
#include "src/secrets_manager/secrets.h"
#include "src/utils/internal_model_registry.h"

namespace qel::app::type_bindings {

namespace {

// A dashboard request message read from its interface form.
template <class M>
Status request_form_reader(json::Reader& r) {
  // The reading has two stages because the message converter takes a finished JSON value, not a
  // reader. The value is therefore read whole first, and a syntax error ends the reading here,
  // before any field of the message is looked at.
  json::Value value;
  QEL_TRY_VOID(codec::read(r, value));
  // The message is filled only to learn whether the conversion succeeds. It is dropped on return,
  // since a RecordReader reports a status and hands no value back.
  M message;
  auto read = qel_dashboard::from_json_value(value, &message);
  // The converter knows nothing of the reader, so its message is passed through r.error; a refused
  // message then comes back in the same kind of error as one from the record codecs.
  if (!read.ok()) return Err(r.error(read.error().message));
  return Ok();
}
// One constant per message type, so that a row of the table can hold its address. Only `read` is
// given: `declared` stays null, because a protocol message has no declared record whose field keys
// could be listed. Code that walks the codecs has to test `declared` before calling it.
template <class M>
constexpr RecordCodec kRequestForm{&request_form_reader<M>};

// A row gives name, module, generic parameter, codec and definer, in the order of RecordSpec's
// fields. Names must be unique across modules, because find_record compares the name alone; the
// alphabetical order is for people and no lookup relies on it. A null codec does not make a record
// unknown: "@SystemInfo" still parses, and a value of it is read as plain JSON. ThreadData is the
// one row with a generic parameter, "Id". Secrets and SystemInfo bring their own definers, while
// the other rows share define_from_table, which works from a description table.
constexpr RecordSpec kRecords[] = {
    {"CreateArtifactEndpointPayload", "ponterra_lib::dashboard_admin_commands::create_artifact_endpoint", {}, &kCodecOf<::qel::dashboard_admin_commands::create_artifact_endpoint::CreateArtifactEndpointPayload>, &define_from_table},
    {"CrossDashboardWorkspace", "ponterra_lib::commands::get_cross_dashboard_workspaces", {}, &kCodecOf<::qel::commands::get_cross_dashboard_workspaces::CrossDashboardWorkspace>, &define_from_table},  // answered only
    {"DashboardExtensionDistributionManifest", "ponterra_lib::extensions::commands", {}, nullptr, &define_from_table},  // answered only
    {"DashboardExtensionInput", "ponterra_lib::dashboard_admin_commands::add_extension", {}, &kCodecOf<::qel::dashboard_admin_commands::add_extension::DashboardExtensionInput>, &define_from_table},
    {"DashboardExtensionInstallRequest", "ponterra_lib::extensions::commands", {}, &kCodecOf<::qel::extensions::commands::DashboardExtensionInstallRequest>, &define_from_table},
    {"DashboardLogin", "ponterra_lib::secrets_manager::secrets", {}, &kCodecOf<secrets_manager::DashboardLogin>, &define_from_table},
    {"DashboardSyncedState", "ponterra_lib::dashboard_commands::get_and_sync_dashboard", {}, &kCodecOf<::qel::dashboard_commands::get_and_sync_dashboard::DashboardSyncedState>, &define_from_table},
    {"DocumentIngestionMode", "ponterra_lib::commands::ingest_document", {}, &kCodecOf<::qel::commands::ingest_document::DocumentIngestionMode>, &define_from_table},
    {"DocumentRetrievalSettings", "ponterra_lib::commands::stream_chat_command", {}, &kCodecOf<::qel::commands::stream_chat_command::DocumentRetrievalSettings>, &define_from_table},
    {"DownloadDescriptor", "ponterra_lib::download_events", {}, &kCodecOf<::qel::download_events::DownloadDescriptor>, &define_from_table},
    {"DownloadStateEvent", "ponterra_lib::download_events", {}, nullptr, &define_from_table},  // answered only
    {"ExtensionInfo", "ponterra_lib::extensions", {}, &kCodecOf<::qel::extensions::ExtensionInfo>, &define_from_table},
    {"FeedbackEntryHighLevel", "ponterra_lib::dashboard_commands::get_dashboard_feedback", {},
     &kCodecOf<::qel::dashboard_commands::get_dashboard_feedback::FeedbackEntryHighLevel>, &define_from_table},
    {"GetAvailableResourcesReplyHighLevel", "ponterra_lib::high_level_objects", {}, &kCodecOf<::qel::high_level_objects::GetAvailableResourcesReplyHighLevel>, &define_from_table},
    {"InstallationDiagnostics", "ponterra_lib::commands::get_installation_diagnostics", {}, &kCodecOf<::qel::commands::get_installation_diagnostics::InstallationDiagnostics>, &define_from_table},
    {"InternalModelLibraryEntry", "ponterra_lib::internal_model_registry", {}, &kCodecOf<::qel::internal_model_registry::InternalModelLibraryEntry>, &define_from_table},
    {"InviteUserObj", "qel_dashboard_proto::qel_dashboard", {}, &kRequestForm<qel_dashboard::InviteUserObj>,
     &define_from_table},
    {"LlmAttribute", "ponterra_lib::model_engine::qel_llm", {}, nullptr, &define_from_table},  // answered only
    {"LoginObj", "qel_dashboard_proto::qel_dashboard", {}, &kRequestForm<qel_dashboard::LoginObj>,
     &define_from_table},
    {"ModelDownloadEntry", "qel_objects::model", {}, &kCodecOf<::qel_objects::model::ModelDownloadEntry>, &define_from_table},
    {"ModelLibraryStateEntry", "ponterra_lib::commands::get_model_library_state_command", {}, &kCodecOf<::qel::commands::get_model_library_state_command::ModelLibraryStateEntry>, &define_from_table},
    {"ModelLibraryStateInput", "ponterra_lib::commands::get_model_library_state_command", {}, &kCodecOf<::qel::commands::get_model_library_state_command::ModelLibraryStateInput>, &define_from_table},
    {"ModelType", "qel_objects::model", {}, &kCodecOf<::qel_objects::model::ModelType>, &define_from_table},
    {"OcrDocumentRequest", "ponterra_lib::commands::ocr_document", {}, &kCodecOf<::qel::commands::ocr_document::OcrDocumentRequest>, &define_from_table},
    {"OcrDocumentResponse", "ponterra_lib::commands::ocr_document", {}, &kCodecOf<::qel::commands::ocr_document::OcrDocumentResponse>, &define_from_table},  // answered only
    {"OcrPageResult", "ponterra_lib::commands::ocr_document", {}, &kCodecOf<::qel::commands::ocr_document::OcrPageResult>, &define_from_table},  // answered only
    {"OnboardingModelAssetBundle", "ponterra_lib::commands::resolve_sizora_download_url", {}, &kCodecOf<::qel::commands::resolve_sizora_download_url::OnboardingModelAssetBundle>, &define_from_table},  // answered only
    {"ReadFileBytesReply", "ponterra_lib::dashboard_commands::read_file_bytes", {}, &kCodecOf<::qel::dashboard_commands::read_file_bytes::ReadFileBytesReply>, &define_from_table},  // answered only
    {"RegisterUserObj", "qel_dashboard_proto::qel_dashboard", {}, &kRequestForm<qel_dashboard::RegisterUserObj>,
     &define_from_table},
    {"Secrets", "ponterra_lib::secrets_manager::secrets", {}, nullptr, &define_secrets},
    {"ServerModelInfo", "ponterra_lib::commands::fetch_server_models", {}, &kCodecOf<::qel::commands::fetch_server_models::ServerModelInfo>, &define_from_table},
    {"SimpleFeedbackEntry", "ponterra_lib::commands::create_feedback_entry", {}, &kCodecOf<::qel::commands::create_feedback_entry::SimpleFeedbackEntry>, &define_from_table},
    {"SizoraOnboardingResponse", "ponterra_lib::commands::get_sizora_onboarding_models", {}, &kCodecOf<::qel::commands::get_sizora_onboarding_models::SizoraOnboardingResponse>, &define_from_table},  // answered only
    {"StandardReply", "qel_dashboard_proto::qel_dashboard", {}, nullptr, &define_from_table},  // answered only
    {"SummarizationResult", "ponterra_lib::commands::create_summarized_subthread", {}, &kCodecOf<::qel::commands::create_summarized_subthread::SummarizationResult>, &define_from_table},  // answered only
    {"SystemInfo", "ponterra_lib::commands::get_system_info", {}, nullptr, &define_system_info},
    {"ThreadData", "ponterra_lib::db::chat", "Id", &kCodecOf<::qel::db::chat::ThreadData>, &define_from_table},
    {"ToolcallingSupportStatus", "ponterra_lib::commands::is_toolcalling_supported", {}, nullptr, &define_from_table},  // answered only
    {"UpdateArtifactEndpointPayload", "ponterra_lib::dashboard_admin_commands::update_artifact_endpoint", {}, &kCodecOf<::qel::dashboard_admin_commands::update_artifact_endpoint::UpdateArtifactEndpointPayload>, &define_from_table},
    {"UserInfoHighLevel", "ponterra_lib::high_level_objects", {}, &kCodecOf<::qel::high_level_objects::UserInfoHighLevel>, &define_from_table},
    {"UsersList", "qel_dashboard_proto::qel_dashboard", {}, nullptr, &define_from_table},  // answered only
    {"ValidationReport", "ponterra_lib::extensions::commands", {}, &kCodecOf<::qel::extensions::commands::ValidationReport>,
     &define_from_table},
};

}  // namespace

// The span looks straight into the constant array, so it and the pointers to its rows stay valid
// as long as the program runs. Nobody has to free or copy them.
std::span<const RecordSpec> record_table() { return kRecords; }

// Finds a row by its bare name, without the leading "@" and without the module; parse_at strips
// the "@" before it calls. The comparison is exact and case-sensitive: "ThreadData" finds the row
// whose key() is "ponterra_lib::db::chat::ThreadData", while "threadData" or that full key finds
// nothing.
const RecordSpec* find_record(std::string_view name) {
  // A linear scan that stops at the first match, so a second row of the same name would never be
  // reached.
  auto it = std::find_if(std::begin(kRecords), std::end(kRecords), [&](const RecordSpec& r) { return r.name == name; });
  // Null means that no such record exists, and callers must test for it: parse_at turns it into an
  // "unknown record" error, read_value falls back to plain JSON.
  return it == std::end(kRecords) ? nullptr : &*it;
}

}  // namespace qel::app::type_bindings
