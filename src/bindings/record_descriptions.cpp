/*
 * Turns constant tables of field names and short type notations into type descriptions for the
 * bindings. A lookup searches kTables first and then the view rows, which are built once on first
 * use. define_from_table copies a row's documentation and attributes into an entry and builds its
 * definition, while describe_field_type reads the notation of a single field. The two lead into
 * each other: a notation such as @Source registers another type with define_from_table as its
 * definer, which then reads the fields of that type.
 */
#include "src/bindings/record_descriptions.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/args.h"
#include "qel-objects/src/model.h"

namespace qel::app::type_bindings {

namespace {

using F = FieldDescription;
using Kind = TypeDescription::Kind;

// ---- shared model objects ----

constexpr std::string_view kModelModule = "qel_objects::model";

// Each pair holds a field name and a type notation read by describe_field_type. The two marks on
// mmproj_path are independent: ~ lets the key be left out, and opt lets its value be null.
constexpr F kNormalHttp[] = {
    {"url", "url"}, {"output_file", "str"}, {"auto_download", "bool"}, {"mmproj_path", "~opt<str>"}};
constexpr F kDashboardArtifact[] = {{"artifact_id", "str"},
                                    {"output_file", "str"},
                                    {"auto_download", "bool"},
                                    {"mmproj_artifact_id", "~opt<str>"},
                                    {"mmproj_output_file", "~opt<str>"}};
constexpr F kLocalFile[] = {{"path", "path"}, {"mmproj_path", "~opt<path>"}};
constexpr F kOpenAICompatibleAPI[] = {{"api_key", "str"}, {"model", "str"}, {"base_url", "url"}};
// The & notation expands the named record in place, so each variant carries the fields themselves
// and not a reference to a registered type. The four records still need rows in kTables, because
// table_named finds them there by name.
constexpr F kModelDownloadEntry[] = {{"NormalHttp", "&NormalHttp"},
                                     {"DashboardArtifact", "&DashboardArtifact"},
                                     {"LocalFile", "&LocalFile"},
                                     {"OpenAICompatibleAPI", "&OpenAICompatibleAPI"}};
// An enum lists names alone. define_from_table gives such an entry an empty tuple as its payload
// and reads no type for it.
constexpr F kModelType[] = {{"ChatLlm"}, {"Text2Video"}, {"Text2Image"}, {"TextEmbedding"}, {"Other"}};

// The capability flags of a model backend.
constexpr F kLlmAttribute[] = {{"SwitchableThinking"}, {"ForcedThinking"}, {"NoThinking"}, {"ToolCalling"}, {"Vision"}};
// Matched to kLlmAttribute by index: entries 0 to 2 hold the places of the thinking flags, so that
// entry 3 lands on ToolCalling and entry 4 on Vision. Inserting or reordering a flag needs the
// same change here.
constexpr std::string_view kLlmAttributeDocumentation[] = {
    "", "", "", " Indicates the model supports tool/function calling", " Indicates the model supports vision/image input"};

// The answer of the tool-calling check.
constexpr F kToolcallingSupportStatus[] = {{"Supported"}, {"UnsupportedTooSmallTokenWindow"}, {"UnsupportedLlm"}};
// Paired by index with the three statuses above; define_from_table attaches each text to the
// payload of its variant.
constexpr std::string_view kToolcallingSupportStatusDocumentation[] = {
    " Toolcalling is allowed and will work fine",
    " The token window is too small for efficiently calling tools (minimum 32k)",
    " The LLM is not trained for toolcalling usage"};

// ---- chat records ----

constexpr std::string_view kChatModule = "ponterra_lib::db::chat";

constexpr F kSource[] = {{"file", "str"}, {"content", "str"}};
// The json notations leave arguments and result without a fixed shape. result may be null, but its
// key is not marked as optional.
constexpr F kToolCallInfo[] = {
    {"name", "str"}, {"arguments", "json"}, {"result", "opt<json>"}, {"status", "@ToolCallStatus"}};
constexpr F kToolCallStatus[] = {{"Calling"}, {"Completed"}, {"Failed"}};
constexpr F kTextPart[] = {{"content", "str"}};
constexpr F kToolCallPart[] = {{"tool_call", "@ToolCallInfo"}};
constexpr F kImagePart[] = {{"base64_data", "str"}, {"media_type", "str"}, {"file_name", "opt<str>"}};
// Text and Reasoning share one payload record, so their fields alone cannot tell them apart. The
// row in kTables is a TaggedUnion with the tag "type", which separates them.
constexpr F kMessageContent[] = {
    {"Text", "&TextPart"}, {"Reasoning", "&TextPart"}, {"ToolCall", "&ToolCallPart"}, {"Image", "&ImagePart"}};
// sources may be missing but, having no opt, is not null when present. rating is the reverse: its
// key is expected and its value may be null. agent_name allows both.
constexpr F kMessage[] = {{"content", "list<@MessageContent>"},
                          {"role", "str"},
                          {"agent_name", "~opt<str>"},
                          {"rating", "opt<i8>"},
                          {"sources", "~list<@Source>"}};
// No field here carries ~. The row's default marker is set instead, which define_from_table turns
// into a "default" attribute on the whole type.
constexpr F kThreadData[] = {{"id", "opt<Id>"},
                             {"timestamp_created", "u64"},
                             {"timestamp_updated", "u64"},
                             {"messages", "list<@Message>"},
                             {"title", "str"},
                             {"model_settings", "json"},
                             {"settings", "@ThreadSettings"},
                             {"original_agent_id", "opt<Id>"},
                             {"files", "list<str>"},
                             {"workspace_id", "opt<Id>"},
                             {"group_ids", "list<Id>"},
                             {"parent_thread_id", "opt<Id>"},
                             {"preferred_language", "opt<str>"},
                             {"extension_context", "opt<json>"}};
constexpr F kThreadSettings[] = {{"creativity", "u8"}, {"system_prompt", "str"}};

// ---- command arguments, stored records ----

constexpr F kDocumentRetrievalSettings[] = {{"max_chunks", "u8"}, {"tagged_files", "list<str>"}};
// Also the value type of the map that define_secrets builds, which asks for it as @DashboardLogin,
// so the row's name is used outside this table too.
constexpr F kDashboardLogin[] = {{"username", "str"}, {"password", "str"}};
constexpr F kSimpleMessage[] = {{"role", "str"}, {"message", "str"}};
// rating must hold a value here, while Message lets it be null. thread refers to SimpleMessage and
// not to the chat Message, so changes to the stored chat record do not reach this payload.
constexpr F kSimpleFeedbackEntry[] = {{"rating", "i8"},
                                      {"answer_ok", "str"},
                                      {"timestamp", "u64"},
                                      {"thread", "list<@SimpleMessage>"},
                                      {"workspace_id", "str"}};
// GetAvailableResourcesReplyHighLevel has no row in kTables, so this reference is resolved through
// find_record or the view rows.
constexpr F kDashboardSyncedState[] = {{"id", "opt<str>"},
                                       {"dashboard_url", "str"},
                                       {"dashboard_name", "str"},
                                       {"state", "@GetAvailableResourcesReplyHighLevel"},
                                       {"auto_installed_dashboard_extensions",
                                        "list<@AutoInstalledDashboardExtension>"}};
constexpr F kAutoInstalledDashboardExtension[] = {{"dashboard_extension_id", "str"}, {"extension_id", "str"}};
constexpr F kCrossDashboardWorkspace[] = {{"dashboard_url", "str"}, {"dashboard_name", "str"}, {"username", "str"},
                                        {"workspace_id", "str"}, {"workspace_name", "str"}};
// download_entry refers to the union by name, so its variants are described once as a type of
// their own and not repeated inside this record.
constexpr F kModelLibraryStateInput[] = {{"id", "str"}, {"download_entry", "@ModelDownloadEntry"}};
// attributes is a nullable list of plain strings and not of LlmAttribute variants, so a new
// capability flag does not change this type.
constexpr F kModelLibraryStateEntry[] = {{"model_id", "str"},
                                         {"downloaded", "bool"},
                                         {"loaded", "bool"},
                                         {"loading_status", "str"},
                                         {"attributes", "opt<list<str>>"}};
constexpr F kInternalModelLibraryEntry[] = {
    {"model_id", "str"}, {"display_name", "str"}, {"loading_status", "str"}, {"attributes", "opt<list<str>>"}};
// With ~str the key of owned_by may be missing, yet null is not part of its type.
constexpr F kServerModelInfo[] = {{"id", "str"}, {"owned_by", "~str"}};
// ---- onboarding replies ----

constexpr std::string_view kOnboardingModule = "ponterra_lib::commands::get_sizora_onboarding_models";
// OnboardingModelEntry refers to the asset bundle of this module by bare name although it belongs
// to kOnboardingModule itself. The path of a referenced type comes from the row that is found, so
// a field notation needs no module.
constexpr std::string_view kResolveModule = "ponterra_lib::commands::resolve_sizora_download_url";

// Nullable figures such as parameters_raw are written opt<u64> without ~, so an entry with no
// value still has the key, holding null. release_age_days is signed, and its i64 is mapped by
// describe_field_type itself.
constexpr F kOnboardingModelEntry[] = {{"id", "str"},
                                       {"name", "str"},
                                       {"short_name", "str"},
                                       {"parameter_count", "str"},
                                       {"parameters_raw", "opt<u64>"},
                                       {"quantization", "str"},
                                       {"context_length", "u32"},
                                       {"fit_level", "str"},
                                       {"run_mode", "str"},
                                       {"score", "f64"},
                                       {"estimated_tps", "f64"},
                                       {"memory_required_gb", "f64"},
                                       {"memory_available_gb", "f64"},
                                       {"utilization_pct", "f64"},
                                       {"supported", "bool"},
                                       {"backend_compatible", "bool"},
                                       {"huggingface_repo", "str"},
                                       {"huggingface_url", "str"},
                                       {"notes", "list<str>"},
                                       {"assets", "opt<@OnboardingModelAssetBundle>"},
                                       {"supports_vision", "bool"},
                                       {"supports_tool_use", "bool"},
                                       {"recommended_settings", "opt<@RecommendedSettings>"},
                                       {"recommended_settings_source", "opt<str>"},
                                       {"recommended_settings_notes", "list<str>"},
                                       {"recommendation_score", "f64"},
                                       {"recommendation_reasons", "list<str>"},
                                       {"popularity_downloads", "opt<u64>"},
                                       {"popularity_likes", "opt<u64>"},
                                       {"freshness_bucket", "opt<str>"},
                                       {"release_date", "opt<str>"},
                                       {"release_age_days", "opt<i64>"},
                                       {"release_age_bucket", "opt<str>"},
                                       {"trusted_publisher", "bool"}};
constexpr F kTierRecommendation[] = {{"tier", "str"}, {"model", "@OnboardingModelEntry"}};
// Both lists lead to OnboardingModelEntry, the first by way of TierRecommendation, so a field
// added to the entry appears in both.
constexpr F kSizoraOnboardingResponse[] = {{"recommendations", "list<@TierRecommendation>"},
                                           {"all_models", "list<@OnboardingModelEntry>"}};
// The array's name differs from its row's. Lookups compare the row's name, RecommendedSettings,
// which is what the model entry refers to.
constexpr F kOnboardingRecommendedSettings[] = {
    {"temperature", "opt<f64>"}, {"top_p", "opt<f64>"}, {"top_k", "opt<u32>"}, {"min_p", "opt<f64>"}};
// model and mmproj use the same asset record, but only mmproj may be null.
constexpr F kOnboardingModelAssetBundle[] = {{"model", "@OnboardingModelAsset"},
                                             {"mmproj", "opt<@OnboardingModelAsset>"},
                                             {"supports_vision", "bool"},
                                             {"claims_vision_support", "bool"},
                                             {"missing_mmproj_for_claimed_vision", "bool"}};
constexpr F kOnboardingModelAsset[] = {{"download_url", "str"}, {"output_file", "str"}};

constexpr F kInstallationDiagnostics[] = {
    {"installation_id", "opt<str>"}, {"version", "str"}, {"debug_reporting_enabled", "bool"}};
// page_numbers shows nested notation. Once ~ is dropped, opt<list<u64>> yields list<u64>, which
// yields u64, giving a nullable list of numbers whose key may also be absent.
constexpr F kOcrDocumentRequest[] = {
    {"document_path", "path"}, {"prompt", "~opt<str>"}, {"page_numbers", "~opt<list<u64>>"}};
constexpr F kOcrPageResult[] = {{"page_number", "u64"}, {"text", "str"}};
constexpr F kOcrDocumentResponse[] = {{"pages", "list<@OcrPageResult>"}};
// The row chooses snake_case, under which renamed turns TextOnly into text_only.
constexpr F kDocumentIngestionMode[] = {{"Hybrid"}, {"TextOnly"}, {"OcrOnly"}};
constexpr F kDownloadKind[] = {{"Model"}, {"OcrAsset"}, {"EmbeddingModel"}, {"Generic"}};
// Generic is a variant of DownloadKind as well. The two do not clash, since each enum is
// registered under its own type name.
constexpr F kDownloadSource[] = {
    {"ModelSelection"}, {"OcrAssetBootstrap"}, {"VectorEmbeddingBootstrap"}, {"Generic"}};
constexpr F kDownloadDescriptor[] = {{"kind", "@DownloadKind"},
                                     {"display_name", "str"},
                                     {"filename", "opt<str>"},
                                     {"model_id", "opt<str>"},
                                     {"source", "@DownloadSource"}};
constexpr F kDownloadStatus[] = {{"Queued"}, {"Running"}, {"Paused"}, {"Completed"}, {"Cancelled"}, {"Failed"}};
// Repeats kind, display_name, filename and model_id from DownloadDescriptor. Nothing links the two
// arrays, so a change to a shared field has to be made in both.
constexpr F kDownloadStateEvent[] = {{"download_id", "str"},      {"kind", "@DownloadKind"},
                                     {"status", "@DownloadStatus"}, {"progress_pct", "opt<u8>"},
                                     {"display_name", "str"},     {"filename", "opt<str>"},
                                     {"model_id", "opt<str>"},    {"can_pause", "bool"},
                                     {"can_resume", "bool"},      {"can_cancel", "bool"},
                                     {"error_message", "opt<str>"}};
constexpr F kExtensionInfo[] = {
    {"id", "str"},          {"name", "str"},          {"version", "str"},
    {"author", "str"},      {"description", "str"},   {"entry", "str"},
    {"permissions", "list<str>"}, {"has_native_code", "bool"}, {"native_functions", "list<str>"},
    {"installed_path", "str"}, {"install_type", "str"}};
constexpr F kValidationReport[] = {{"valid", "bool"}, {"errors", "list<str>"}};
constexpr F kDashboardExtensionDistributionManifest[] = {
    {"id", "str"}, {"name", "str"}, {"version", "str"}, {"author", "opt<str>"}, {"description", "opt<str>"},
    {"payload_sha256", "str"}};
// package_url is the only key that may be absent, and it may also be null; payload_url and
// payload_sha256 are plain str and so required.
constexpr F kDashboardExtensionInstallRequest[] = {
    {"dashboard_extension_id", "str"}, {"extension_id", "str"},  {"name", "str"},          {"version", "str"},
    {"package_url", "~opt<str>"},      {"payload_url", "str"},   {"payload_sha256", "str"}};
constexpr F kCreateArtifactEndpointPayload[] = {
    {"workspace_id", "str"},  {"provider", "str"},         {"name", "str"},
    {"endpoint", "opt<str>"}, {"region", "str"},          {"bucket", "str"},
    {"public_base_url", "str"}, {"path_style", "bool"},    {"key_prefix", "str"},
    {"access_key_id", "opt<str>"}, {"secret_access_key", "opt<str>"}, {"set_active", "bool"}};
// Has the fields of the create payload plus endpoint_id, with two clear flags in place of
// set_active. The arrays are separate, so a change to the common fields is needed in each.
constexpr F kUpdateArtifactEndpointPayload[] = {
    {"workspace_id", "str"},        {"endpoint_id", "str"},       {"provider", "str"},
    {"name", "str"},                {"endpoint", "opt<str>"},    {"region", "str"},
    {"bucket", "str"},              {"public_base_url", "str"},   {"path_style", "bool"},
    {"key_prefix", "str"},          {"access_key_id", "opt<str>"}, {"secret_access_key", "opt<str>"},
    {"clear_access_key_id", "bool"}, {"clear_secret_access_key", "bool"}};

// usize has no branch of its own in describe_field_type, so it falls through to parse_type, as
// bool and u64 do.
constexpr F kSummarizationResult[] = {{"was_summarized", "bool"},
                                      {"subthread_id", "opt<str>"},
                                      {"original_message_count", "usize"},
                                      {"summarized_message_count", "usize"},
                                      {"summary_text", "opt<str>"}};
// One text per field of kSummarizationResult, in the same order. A field added at the end without
// a text gets none from here, while one inserted earlier would shift the later texts onto the
// wrong fields.
constexpr std::string_view kSummarizationResultDocumentation[] = {
    " Whether summarization was performed", " The ID of the newly created subthread (if any)",
    " The original message count before summarization", " Number of messages that were summarized",
    " The summary text (if summarization occurred)"};

constexpr F kFeedbackEntryHighLevel[] = {
    {"id", "str"}, {"user_id", "str"}, {"username", "str"}, {"feedback_content", "str"}, {"timestamp", "u64"}};
// content is a list of u8, so the bytes are described as a list of numbers and not as a string.
constexpr F kReadFileBytesReply[] = {{"filename", "str"}, {"content", "list<u8>"}, {"size", "u64"}};

// The "extension" argument of the add and update extension commands.
constexpr F kDashboardExtensionInput[] = {
    {"name", "str"},        {"extension_id", "str"}, {"version", "str"},        {"author", "str"},
    {"description", "str"}, {"package_url", "str"},  {"payload_url", "str"},    {"payload_sha256", "str"},
    {"manifest_json", "str"}, {"artifact_id", "opt<str>"}, {"auto_install", "bool"}};

// The interface forms of the dashboard protocol's request and reply messages.
constexpr F kStandardReply[] = {{"result", "str"}, {"status", "str"}};
// username and email may both be null, and the type cannot express that a login needs one of them.
// Only password has to hold a value.
constexpr F kLoginObj[] = {{"username", "opt<str>"}, {"email", "opt<str>"}, {"password", "str"}};
constexpr F kRegisterUserObj[] = {{"username", "str"}, {"password", "str"}, {"full_name", "str"}, {"email", "str"}};
constexpr F kUserResult[] = {{"id", "str"}, {"username", "str"}, {"email", "opt<str>"}};
constexpr F kUsersList[] = {{"users", "list<@UserResult>"}};
constexpr F kInviteUserObj[] = {
    {"username", "opt<str>"}, {"email", "opt<str>"}, {"workspace_id", "str"}, {"group_id", "opt<str>"}};

// A module path becomes the front of the registered name, as in
// qel_dashboard_proto::qel_dashboard::UserResult, and is compared again when define_from_table
// looks for the row.
constexpr std::string_view kProtoModule = "qel_dashboard_proto::qel_dashboard";
constexpr std::string_view kSyncModule = "ponterra_lib::dashboard_commands::get_and_sync_dashboard";
constexpr std::string_view kFeedbackModule = "ponterra_lib::commands::create_feedback_entry";
constexpr std::string_view kDownloadModule = "ponterra_lib::download_events";

// A row gives name, documentation, module path, default marker and fields, then optionally shape,
// tag, renaming and field documentation. Values left off take RecordTable's defaults;
// SimpleMessage and ReadFileBytesReply instead spell out an empty rename, so define_from_table
// adds no rename_all for them. References by bare name take the first match, so a name has to be
// unique over the whole table and not only within its module.
const RecordTable kTables[] = {
    {"ModelDownloadEntry", qel_objects::model::kModelDownloadEntryDocumentation, kModelModule, false,
     kModelDownloadEntry, Shape::Union},
    {"NormalHttp", "", kModelModule, false, kNormalHttp},
    {"DashboardArtifact", "", kModelModule, false, kDashboardArtifact},
    {"LocalFile", "", kModelModule, false, kLocalFile},
    {"OpenAICompatibleAPI", "", kModelModule, false, kOpenAICompatibleAPI},
    {"ModelType", qel_objects::model::kModelTypeDocumentation, kModelModule, false, kModelType, Shape::Enum},

    {"LlmAttribute", " Capability flags reported by an LLM implementation.", "ponterra_lib::model_engine::qel_llm", false,
     kLlmAttribute, Shape::Enum, {}, "camelCase", "camelCase", kLlmAttributeDocumentation},
    {"ToolcallingSupportStatus", " Result of checking whether a model can safely use tool calling.",
     "ponterra_lib::commands::is_toolcalling_supported", false, kToolcallingSupportStatus, Shape::Enum, {}, "snake_case",
     {}, kToolcallingSupportStatusDocumentation},

    {"Source", " Source material attached to a message.", kChatModule, false, kSource},
    {"ToolCallInfo", " Tool invocation metadata stored alongside a message.", kChatModule, false, kToolCallInfo},
    {"ToolCallStatus", " Lifecycle state for a tool call.", kChatModule, false, kToolCallStatus, Shape::Enum},
    {"MessageContent", " Discriminated message content used by the chat history model.", kChatModule, false,
     kMessageContent, Shape::TaggedUnion, "type", "camelCase", "camelCase"},
    {"TextPart", "", kChatModule, false, kTextPart},
    {"ToolCallPart", "", kChatModule, false, kToolCallPart},
    {"ImagePart", "", kChatModule, false, kImagePart},
    {"Message", " Full chat message record stored in the database.", kChatModule, false, kMessage},
    // Its documentation names the embedded database by a product name this build does not carry.
    {"ThreadData", "", kChatModule, true, kThreadData},
    {"ThreadSettings", " Per-thread model settings and prompt defaults.", kChatModule, false, kThreadSettings},

    {"DocumentRetrievalSettings", " Retrieval settings supplied when a prompt should include attached documents.",
     "ponterra_lib::commands::stream_chat_command", true, kDocumentRetrievalSettings},
    {"DashboardLogin", " Dashboard credentials stored under a server URL.", "ponterra_lib::secrets_manager::secrets",
     false, kDashboardLogin},
    {"SimpleMessage", " Simplified chat message included inside a feedback payload.", kFeedbackModule, false,
     kSimpleMessage, Shape::Record, {}, {}},
    {"SimpleFeedbackEntry", " Plain-text feedback payload sent to the dashboard export path.", kFeedbackModule, false,
     kSimpleFeedbackEntry},
    {"DashboardSyncedState", " Snapshot of a dashboard and its synced high-level resources.", kSyncModule, true,
     kDashboardSyncedState},
    {"AutoInstalledDashboardExtension", "", kSyncModule, true, kAutoInstalledDashboardExtension},
    {"CrossDashboardWorkspace", " Workspace metadata projected across all synced dashboards.",
     "ponterra_lib::commands::get_cross_dashboard_workspaces", false, kCrossDashboardWorkspace},
    {"FeedbackEntryHighLevel", " High-level feedback entry for the UI.",
     "ponterra_lib::dashboard_commands::get_dashboard_feedback", false, kFeedbackEntryHighLevel},
    {"ReadFileBytesReply", " Byte-level file payload returned to the dashboard UI.",
     "ponterra_lib::dashboard_commands::read_file_bytes", false, kReadFileBytesReply, Shape::Record, {}, {}},
    {"ModelLibraryStateInput", " Input describing a model that should be checked against the local library state.",
     "ponterra_lib::commands::get_model_library_state_command", false, kModelLibraryStateInput},
    {"ModelLibraryStateEntry", " Derived local state for a single model entry.",
     "ponterra_lib::commands::get_model_library_state_command", false, kModelLibraryStateEntry},
    {"InternalModelLibraryEntry", " One entry in the internal model library registry.",
     "ponterra_lib::internal_model_registry", false, kInternalModelLibraryEntry},
    {"ServerModelInfo", " Represents a single model returned by an OpenAI-compatible `/v1/models` endpoint.",
     "ponterra_lib::commands::fetch_server_models", false, kServerModelInfo},
    {"InstallationDiagnostics", "", "ponterra_lib::commands::get_installation_diagnostics", false,
     kInstallationDiagnostics},
    {"OnboardingModelEntry", " A single model candidate shown in the onboarding recommendation list.",
     kOnboardingModule, false, kOnboardingModelEntry},
    {"TierRecommendation", " A size tier paired with the model recommendation chosen for that tier.",
     kOnboardingModule, false, kTierRecommendation},
    {"SizoraOnboardingResponse",
     " Full onboarding response containing the recommended tiers and the ranked model list.", kOnboardingModule,
     false, kSizoraOnboardingResponse},
    {"RecommendedSettings", "", kOnboardingModule, false, kOnboardingRecommendedSettings, Shape::Record, {},
     "snake_case"},
    {"OnboardingModelAssetBundle", "", kResolveModule, false, kOnboardingModelAssetBundle},
    {"OnboardingModelAsset", "", kResolveModule, false, kOnboardingModelAsset},
    {"SummarizationResult", " Result of a thread summarization operation that creates a subthread.",
     "ponterra_lib::commands::create_summarized_subthread", false, kSummarizationResult, Shape::Record, {}, "camelCase",
     {}, kSummarizationResultDocumentation},
    {"OcrDocumentRequest", " OCR request for a document path and optional page subset.",
     "ponterra_lib::commands::ocr_document", false, kOcrDocumentRequest},
    {"OcrPageResult", " OCR output for a single page.", "ponterra_lib::commands::ocr_document", false, kOcrPageResult},
    {"OcrDocumentResponse", " Complete OCR response containing the processed pages.",
     "ponterra_lib::commands::ocr_document", false, kOcrDocumentResponse},
    {"DocumentIngestionMode", " Supported ingestion strategies for a document.", "ponterra_lib::commands::ingest_document",
     false, kDocumentIngestionMode, Shape::Enum, {}, "snake_case"},
    {"DownloadKind", " Broad category for a tracked download.", kDownloadModule, false, kDownloadKind, Shape::Enum},
    {"DownloadSource", " Where a download originated from in the product.", kDownloadModule, false, kDownloadSource,
     Shape::Enum},
    {"DownloadDescriptor", " Metadata needed to create or resume a download session.", kDownloadModule, false,
     kDownloadDescriptor},
    {"DownloadStatus", " Lifecycle state for a download session.", kDownloadModule, false, kDownloadStatus, Shape::Enum},
    {"DownloadStateEvent", " Snapshot of a download session that can be sent to the UI.", kDownloadModule, false,
     kDownloadStateEvent},
    {"DashboardExtensionInstallRequest", "", "ponterra_lib::extensions::commands", false,
     kDashboardExtensionInstallRequest},
    {"DashboardExtensionDistributionManifest", "", "ponterra_lib::extensions::commands", false,
     kDashboardExtensionDistributionManifest},
    {"ExtensionInfo", "Public extension metadata surfaced to the UI.", "ponterra_lib::extensions", false,
     kExtensionInfo},
    {"ValidationReport", "Validation summary for an extension package.", "ponterra_lib::extensions::commands", false,
     kValidationReport},
    {"StandardReply", "", kProtoModule, false, kStandardReply},
    {"LoginObj", "", kProtoModule, false, kLoginObj},
    {"RegisterUserObj", "", kProtoModule, false, kRegisterUserObj},
    {"UserResult", "", kProtoModule, false, kUserResult},
    {"UsersList", "", kProtoModule, false, kUsersList},
    {"InviteUserObj", "", kProtoModule, false, kInviteUserObj},
    {"DashboardExtensionInput", "", "ponterra_lib::dashboard_admin_commands::add_extension", false,
     kDashboardExtensionInput},
    {"CreateArtifactEndpointPayload", "", "ponterra_lib::dashboard_admin_commands::create_artifact_endpoint", false,
     kCreateArtifactEndpointPayload},
    {"UpdateArtifactEndpointPayload", "", "ponterra_lib::dashboard_admin_commands::update_artifact_endpoint", false,
     kUpdateArtifactEndpointPayload},
};

// The views' tables in the same form.
const std::vector<RecordTable>& view_tables() {
  // A function-local static is built on the first call, so it does not depend on the order in
  // which objects of other source files are initialised. It is not changed afterwards, which keeps
  // the row pointers from find_table valid.
  static const std::vector<RecordTable> tables = [] {
    std::vector<RecordTable> out;
    auto add = [&](const high_level_objects::ViewDescription& v) {
      // Only five values are given, so a view takes RecordTable's defaults for shape, tag,
      // renaming and field documentation.
      out.push_back({v.name, v.documentation, v.module_path, v.default_marker, v.fields});
    };
    for (const auto& v : high_level_objects::view_descriptions()) add(v);
    return out;
  }();
  return tables;
}

// Returns the first row that satisfies the predicate, or null when there is none. A row in kTables
// hides a view that would match too.
template <class Match>
const RecordTable* find_table(Match&& match) {
  auto own = std::find_if(std::begin(kTables), std::end(kTables), match);
  if (own != std::end(kTables)) return &*own;
  // Reached only after a miss in kTables, so the view rows are not built until a lookup needs
  // them.
  const auto& views = view_tables();
  auto view = std::find_if(views.begin(), views.end(), match);
  return view == views.end() ? nullptr : &*view;
}

// Meant for names written in the tables themselves. The result is dereferenced directly, so the
// name must belong to a row in kTables or to a view; find_record_table is the form that can answer
// null.
const RecordTable& table_named(std::string_view name) {
  return *find_table([&](const RecordTable& t) { return t.name == name; });
}

// substr shortens its length to what is there, so a text shorter than the prefix compares unequal
// and nothing is read past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "list<X>" -> "X" for the given head.
std::optional<std::string_view> inner(std::string_view notation, std::string_view head) {
  // The size test comes first so that indexing at head.size() stays inside the text. The closing
  // bracket must be the last character, which makes the outermost pair the one removed.
  if (!starts_with(notation, head) || notation.size() < head.size() + 2 || notation[head.size()] != '<' ||
      notation.back() != '>')
    return std::nullopt;
  // For opt<list<u64>> with the head opt, this takes 14 - 3 - 2 = 9 characters from index 4,
  // giving list<u64>. The result is a view into the notation and must not outlive its text.
  return notation.substr(head.size() + 1, notation.size() - head.size() - 2);
}

// Builds a record from a row's fields in table order, both for registered types and for records
// expanded in place. The row's own documentation, renaming and default marker are left to
// define_from_table.
TypeDescription fields_record(const RecordTable& table, TypeCollection& types) {
  TypeDescription record;
  record.kind = Kind::Record;
  for (size_t i = 0; i < table.fields.size(); ++i) {
    const FieldDescription& f = table.fields[i];
    TypeDescription type = describe_field_type(f.type, types);
    // The key, the absence mark and the documentation belong to the field and not to its type, so
    // they are set on this member once describe_field_type has returned.
    type.own_key = f.key;
    // describe_field_type drops ~ without recording it, so the mark is read from the notation
    // again. A field with ~opt<str> is nullable and may be absent; one with opt<str> is only
    // nullable.
    type.may_be_absent = starts_with(f.type, "~");
    // The list of texts may be empty or shorter than the fields; members past its end keep the
    // documentation their description came with.
    if (i < table.field_documentation.size()) type.documentation = table.field_documentation[i];
    record.members.emplace_back(std::string(f.name), std::move(type));
  }
  return record;
}

}  // namespace

// Applies a renaming rule to one name. variant selects the conversion, because the tables write
// variants with leading capitals and fields in snake_case. Any rule other than snake_case and
// camelCase, an empty one included, returns the name unchanged.
std::string renamed(std::string_view name, std::string_view rule, bool variant) {
  if (rule == "snake_case") {
    // Field names are already written in this form.
    if (!variant) return std::string(name);
    std::string out;
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') {
        // An underscore goes before each capital except at the start, so UnsupportedLlm becomes
        // unsupported_llm. Runs of capitals are split letter by letter: OpenAICompatibleAPI would
        // give open_a_i_compatible_a_p_i.
        if (!out.empty()) out += '_';
        out += static_cast<char>(c - 'A' + 'a');
      } else {
        out += c;
      }
    }
    return out;
  }
  if (rule != "camelCase") return std::string(name);
  if (!variant) return shell::camel_case(name);
  std::string out(name);
  // A variant only needs its first letter lowered, so ToolCalling becomes toolCalling. The range
  // test covers ASCII capitals; an empty name or one starting with another character stays as it
  // is.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

// Module and name must both match, so this form can tell apart types that share a name in
// different modules. It returns null when no row fits.
const RecordTable* find_record_table(std::string_view module_path, std::string_view name) {
  return find_table([&](const RecordTable& t) { return t.name == name && t.module_path == module_path; });
}

// Ignores the module, so the earliest row with this name wins.
const RecordTable* find_record_table(std::string_view name) {
  return find_table([&](const RecordTable& t) { return t.name == name; });
}

// Reads a notation from the outside in, calling itself for the part inside opt, list and map. The
// branches cover the words these tables use beyond those of parse_type, which receives everything
// else and must be able to read it. Describing a field can also register types in the collection.
TypeDescription describe_field_type(std::string_view notation, TypeCollection& types) {
  // One leading ~ is removed, at the place where fields_record looks for it. Inside brackets the
  // mark would be dropped by the recursive call and have no effect.
  if (starts_with(notation, "~")) notation.remove_prefix(1);
  // These tables write str for what parse_type knows as text.
  if (notation == "str") return describe_type(*parse_type("text"), types);
  if (notation == "i8") return TypeDescription::of(Primitive::I8);
  if (notation == "i64") return TypeDescription::of(Primitive::I64);
  // Id stays a generic parameter and is not resolved to a concrete type.
  if (notation == "Id") return TypeDescription::generic("Id");
  if (auto x = inner(notation, "opt")) return TypeDescription::nullable(describe_field_type(*x, types));
  if (auto x = inner(notation, "list")) return list_datatype(types, describe_field_type(*x, types));
  // items holds just the value type, as the notation has no place for a key type.
  if (auto x = inner(notation, "map")) {
    TypeDescription map;
    map.kind = Kind::Map;
    map.items = {describe_field_type(*x, types)};
    return map;
  }
  // Nothing is registered here, so the row's own documentation and rename attributes do not reach
  // the result. Expansion repeats for nested & notations, so a row must not lead back to itself
  // through & alone.
  if (starts_with(notation, "&")) return fields_record(table_named(notation.substr(1)), types);
  // Names known to find_record are left to parse_type at the end; only the others are looked up in
  // these tables.
  if (starts_with(notation, "@") && !find_record(notation.substr(1))) {
    const RecordTable& t = table_named(notation.substr(1));
    // Joins module and name, as in ponterra_lib::db::chat::Source. The definer is not handed the
    // row and finds it again from the entry's module path and name, so both parts have to come
    // from the same row.
    return types.register_type(std::string(t.module_path) + "::" + std::string(t.name), {}, {}, false,
                               &define_from_table);
  }
  // The command table's words and its records.
  return describe_type(*parse_type(notation), types);
}

// The definer passed to register_type for types referred to with @. It leaves the entry untouched
// when no row has its module and name.
void define_from_table(TypeCollection& types, NamedType& entry) {
  const RecordTable* table = find_record_table(entry.module_path, entry.name);
  if (!table) return;
  entry.documentation = table->documentation;
  // The renaming rules are stored as attributes only. Members keep the names written in the table,
  // since renamed is not called here, and applying the rule is left to code that reads the
  // attributes.
  if (!table->rename.empty()) entry.attributes.emplace_back("rename_all", table->rename);
  if (!table->rename_fields.empty()) entry.attributes.emplace_back("rename_all_fields", table->rename_fields);
  if (table->default_marker) entry.attributes.emplace_back("default", "true");
  // Both kinds of union are built below as Kind::Union, so this attribute is what marks a tagged
  // one in the result.
  if (table->shape == Shape::TaggedUnion) entry.attributes.emplace_back("tag", table->tag);

  if (table->shape == Shape::Record) {
    entry.definition = fields_record(*table, types);
    return;
  }
  // Enums and both kinds of union share this path and differ only in their payloads.
  TypeDescription variants;
  variants.kind = Kind::Union;
  for (size_t i = 0; i < table->fields.size(); ++i) {
    const FieldDescription& v = table->fields[i];
    // For DownloadStatus, Queued gets an empty tuple. For MessageContent, Text has the notation
    // &TextPart and gets a record with the field content.
    TypeDescription payload =
        table->shape == Shape::Enum ? TypeDescription::tuple({}) : describe_field_type(v.type, types);
    // Texts go by position, so for ToolcallingSupportStatus index 1 puts the token window text on
    // UnsupportedTooSmallTokenWindow.
    if (i < table->field_documentation.size()) payload.documentation = table->field_documentation[i];
    variants.members.emplace_back(std::string(v.name), std::move(payload));
  }
  entry.definition = std::move(variants);
}

}  // namespace qel::app::type_bindings
