// Command and type descriptions, and the exported bindings against the reviewed expected file.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json.h"
#include "src/bindings/command_table.h"
#include "src/bindings/descriptions.h"
#include "src/bindings/record_descriptions.h"

namespace qel::app::type_bindings {
namespace {

using Kind = TypeDescription::Kind;

std::vector<std::string_view> all_names(const Command& c) {
  std::vector<std::string_view> names;
  for (const auto& p : c.params) names.push_back(p.name);
  return names;
}

CommandDescription describe(std::string_view name, TypeCollection& types, bool no_result = false) {
  const Command& c = *find_command(name);
  return describe_command(c, types, all_names(c), no_result);
}

std::vector<std::string> argument_names(const CommandDescription& d) {
  std::vector<std::string> out;
  for (const auto& [name, type] : d.arguments) out.push_back(name);
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Descriptions, ArgumentsFollowTheGivenNames) {
  TypeCollection types;
  const Command& chat = *find_command("stream_chat_command");
  auto names = all_names(chat);
  ASSERT_EQ(names.size(), 9u);
  auto full = describe_command(chat, types, names);
  EXPECT_EQ(argument_names(full), (std::vector<std::string>{"model_id", "extra_options", "thread", "prompt",
                                                            "with_documents", "stream_event_channel"}));
  // ThreadData carries its generic parameter in the entry and the binding in the reference.
  const NamedType* thread = types.find("ponterra_lib::db::chat::ThreadData");
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->generics, std::vector<std::string>{"Id"});
  EXPECT_FALSE(thread->inline_ref);
  const TypeDescription& thread_arg = full.arguments[2].second;
  EXPECT_EQ(thread_arg.kind, Kind::Reference);
  EXPECT_FALSE(thread_arg.inline_ref);
  ASSERT_EQ(thread_arg.members.size(), 1u);
  EXPECT_EQ(thread_arg.members[0].first, "Id");
  EXPECT_EQ(thread_arg.members[0].second.key, kTextKey);

  // Six names for nine parameters: the three shell-supplied ones use up names too.
  TypeCollection fewer;
  auto cut = describe_command(chat, fewer, std::span(names).first(6));
  EXPECT_EQ(argument_names(cut), (std::vector<std::string>{"model_id", "extra_options", "thread"}));
  EXPECT_EQ(fewer.find("ponterra_lib::commands::stream_chat_command::DocumentRetrievalSettings"), nullptr);
  ASSERT_TRUE(cut.result);

  TypeCollection no_names;
  auto bare = describe_command(chat, no_names, {});
  EXPECT_TRUE(bare.arguments.empty());
  EXPECT_TRUE(bare.result);

  // Surplus names are ignored.
  std::vector<std::string_view> more(names.begin(), names.end());
  more.push_back("surplus");
  TypeCollection surplus;
  EXPECT_EQ(describe_command(chat, surplus, more), full);
}

TEST(Descriptions, ResultsAndTheNoResultFlag) {
  TypeCollection types;
  auto unload = describe("get_model_unload_time", types);
  ASSERT_TRUE(unload.result);
  EXPECT_EQ(*unload.result, TypeDescription::nullable(TypeDescription::of(Primitive::U32)));
  EXPECT_FALSE(unload.is_async);
  EXPECT_EQ(types.size(), 0u);

  auto info = describe("get_system_info", types);
  EXPECT_EQ(info.result->kind, Kind::Reference);
  EXPECT_EQ(info.result->key, "ponterra_lib::commands::get_system_info::SystemInfo");

  TypeCollection none;
  auto without = describe("get_system_info", none, true);
  EXPECT_FALSE(without.result);
  EXPECT_EQ(none.size(), 0u);

  TypeCollection ingest_types;
  auto ingest = describe("ingest_document", ingest_types);
  EXPECT_EQ(argument_names(ingest), (std::vector<std::string>{"doc_path", "max_chunk_size", "mode"}));
  ASSERT_EQ(ingest.result->key, kResultKey);
  EXPECT_EQ(ingest.result->members[0].second, TypeDescription::tuple({}));  // succeeds with nothing
  EXPECT_EQ(ingest.arguments[0].second.key, kPathKey);
  EXPECT_TRUE(ingest.arguments[0].second.inline_ref);

  auto detect = describe("detect_language", ingest_types);
  EXPECT_EQ(detect.result->key, kTextKey);  // a plain value, not a result
}

TEST(Descriptions, NamedTypesEnterOnce) {
  TypeCollection types;
  auto add = describe("add_agent", types);
  size_t after_add = types.size();
  auto update = describe("update_agent", types);
  EXPECT_EQ(types.size(), after_add);
  auto tools = [](const CommandDescription& d) {
    for (const auto& [name, type] : d.arguments) {
      if (name == "tools") return type;
    }
    return TypeDescription{};
  };
  EXPECT_EQ(tools(add), tools(update));
  EXPECT_EQ(tools(add).key, kListKey);
  EXPECT_TRUE(tools(add).inline_ref);
  EXPECT_EQ(tools(add).members[0].second.key, kTextKey);
  EXPECT_EQ(add.arguments[3].second, TypeDescription::of(Primitive::U8));
  EXPECT_EQ(add.arguments[5].second, TypeDescription::of(Primitive::Str));  // token
  // text, list, result and JSON value.
  EXPECT_EQ(after_add, 4u);

  // The JSON value refers to itself and is one entry.
  TypeCollection json_only;
  describe_type(parse_type("json").value(), json_only);
  ASSERT_EQ(json_only.size(), 1u);
  const NamedType* value = json_only.find(kJsonValueKey);
  ASSERT_TRUE(value && value->definition);
  const auto& variants = value->definition->members;
  ASSERT_EQ(variants.size(), 6u);
  EXPECT_EQ(variants[4].second.items[0].key, kJsonValueKey);
  EXPECT_EQ(variants[5].second.items[0].key, kJsonValueKey);

  // A list of records: the element reference is not inline, the list reference is.
  TypeCollection lists;
  auto list = describe_type(parse_type("list<@ExtensionInfo>").value(), lists);
  EXPECT_TRUE(list.inline_ref);
  EXPECT_FALSE(list.members[0].second.inline_ref);
  EXPECT_EQ(list.members[0].second.key, "ponterra_lib::extensions::ExtensionInfo");
  EXPECT_EQ(describe_type(parse_type("list<@ExtensionInfo>").value(), lists), list);
  EXPECT_EQ(lists.size(), 3u);  // the list, the record and the text its fields are
}

TEST(Descriptions, AllCommandsInOrder) {
  TypeCollection types;
  auto all = collect_command_descriptions(types);
  ASSERT_EQ(all.size(), 153u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].name, commands()[i].name());
    EXPECT_TRUE(all[i].result) << all[i].name;
    EXPECT_FALSE(all[i].deprecation);
  }
  // Every record the commands name is entered; one with a definer is defined, one without is named.
  for (const auto& r : record_table()) {
    const NamedType* entry = types.find(r.key());
    ASSERT_NE(entry, nullptr) << r.key();
    EXPECT_EQ(entry->definition.has_value(), r.definer != nullptr) << r.key();
  }
  // So is every record a definition refers to, defined as well.
  for (const auto& [key, entry] : types.entries()) {
    if (!find_record(entry.name)) {
      EXPECT_TRUE(entry.definition) << key;
    }
  }
  EXPECT_NE(types.find("ponterra_lib::db::chat::MessageContent"), nullptr);
  EXPECT_NE(types.find("ponterra_lib::high_level_objects::GroupMemberPermissionsHighLevel"), nullptr);
  for (const auto& c : commands()) {
    EXPECT_TRUE(parse_type(c.entry->result).ok()) << c.name();
  }
  EXPECT_FALSE(parse_type("list<text").ok());
  EXPECT_FALSE(parse_type("@NoSuchRecord").ok());
  EXPECT_FALSE(parse_type("opt<text>x").ok());
}

// The exported file is compared with the reviewed copy in data/; a change to the table shows up
// as a difference here. Regenerate with `qel-tarvel-headless --export-bindings`.
TEST(Export, MatchesTheReviewedFile) {
  TypeCollection types;
  auto all = collect_command_descriptions(types);
  std::string expected = read_file(std::filesystem::path(QEL_TEST_DATA) / "bindings.json");
  EXPECT_EQ(bindings_json_text(all, types) + "\n", expected);
  std::string ts = bindings_typescript(all, types);
  EXPECT_NE(ts.find("  search_user: { args: { \"token\": string; \"username\"?: Text | null; }; result: UsersList; "
                    "error: JsonValue };\n"),
            std::string::npos);
  EXPECT_NE(ts.find("export type CrossDashboardWorkspace = { \"dashboardUrl\": "), std::string::npos);
  EXPECT_NE(ts.find("export type ValidationReport = { \"valid\": boolean; \"errors\": List<Text>; };\n"),
            std::string::npos);
  EXPECT_NE(ts.find("export type InviteUserObj = { \"username\": Text | null; \"email\": Text | null; "
                    "\"workspaceId\": Text; \"groupId\": Text | null; };\n"),
            std::string::npos);
  // Keys as the JSON form has them: renamed, own keys kept, optional and defaulted fields marked.
  EXPECT_NE(ts.find("export type ModelHighLevel = { \"id\": Text; \"downloadEntry\": ModelDownloadEntry; "
                    "\"name\": Text; \"modelType\": List<ModelType>; \"modelSettings\": JsonValue; "
                    "\"location\": Text; \"safety_level\": Text; };\n"),
            std::string::npos);
  EXPECT_NE(ts.find("export type ToolCallStatus = \"calling\" | \"completed\" | \"failed\";\n"), std::string::npos);
  EXPECT_NE(ts.find("export type MessageContent = { \"type\": \"text\"; \"content\": Text; } | "
                    "{ \"type\": \"reasoning\"; \"content\": Text; } | "
                    "{ \"type\": \"toolCall\"; \"toolCall\": ToolCallInfo; } | "
                    "{ \"type\": \"image\"; \"base64Data\": Text; \"mediaType\": Text; \"fileName\": Text | null; };\n"),
            std::string::npos);
  EXPECT_NE(ts.find("{ \"localFile\": { \"path\": Path; \"mmprojPath\"?: Path | null; } }"), std::string::npos);
  EXPECT_NE(ts.find("export type ThreadData<Id> = { \"id\": Id | null; \"timestampCreated\": number;"),
            std::string::npos);
  // Values and variants carry their documentation; every record answered has a definition.
  EXPECT_NE(ts.find("/** Capability flags reported by an LLM implementation. */\nexport type LlmAttribute = "
                    "\"switchableThinking\" | \"forcedThinking\" | \"noThinking\" | "
                    "/** Indicates the model supports tool/function calling */ \"toolCalling\" | "
                    "/** Indicates the model supports vision/image input */ \"vision\";\n"),
            std::string::npos);
  EXPECT_NE(ts.find("export type Secrets = { \"dashboardLogins\": { [key: string]: DashboardLogin }; };\n"),
            std::string::npos);
  EXPECT_NE(ts.find("/** Host RAM statistics used by the system info view. */\nexport type RamInfo = "), std::string::npos);
  EXPECT_NE(ts.find("/** VRAM availability as exposed to the frontend. */\nexport type VramInfo = "), std::string::npos);
  EXPECT_NE(ts.find("/** Retrieval settings supplied when a prompt should include attached documents. */\n"),
            std::string::npos);
}

// Records are described from their tables: declared field names with their types and field rules,
// the container rules, the documentation text.
TEST(RecordDefinitions, TablesGiveNamesTypesAndRules) {
  TypeCollection types;
  describe_type(parse_type("@DashboardSyncedState").value(), types);
  const NamedType* synced =
      types.find("ponterra_lib::dashboard_commands::get_and_sync_dashboard::DashboardSyncedState");
  ASSERT_TRUE(synced && synced->definition);
  EXPECT_EQ(synced->documentation, " Snapshot of a dashboard and its synced high-level resources.");
  EXPECT_EQ(synced->attributes, (std::vector<std::pair<std::string, std::string>>{{"rename_all", "camelCase"},
                                                                                 {"default", "true"}}));
  const auto& fields = synced->definition->members;
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0].first, "id");
  EXPECT_EQ(fields[0].second.kind, Kind::Nullable);
  EXPECT_EQ(fields[3].first, "state");
  EXPECT_EQ(fields[3].second.key, "ponterra_lib::high_level_objects::GetAvailableResourcesReplyHighLevel");
  EXPECT_FALSE(fields[3].second.inline_ref);
  EXPECT_EQ(fields[4].second.key, kListKey);
  EXPECT_EQ(fields[4].second.members[0].second.key,
            "ponterra_lib::dashboard_commands::get_and_sync_dashboard::AutoInstalledDashboardExtension");

  // A view field with a key of its own keeps it; the others are renamed by the container rule.
  const NamedType* model = types.find("ponterra_lib::high_level_objects::ModelHighLevel");
  ASSERT_TRUE(model && model->definition);
  EXPECT_EQ(model->definition->members[6].first, "safety_level");
  EXPECT_EQ(model->definition->members[6].second.own_key, "safety_level");
  EXPECT_EQ(model->definition->members[0].second.own_key, "");

  // The model type: five values without payload, by declared name.
  const NamedType* type = types.find("qel_objects::model::ModelType");
  ASSERT_TRUE(type && type->definition);
  EXPECT_EQ(type->definition->kind, Kind::Union);
  EXPECT_EQ(type->definition->members[0], (std::pair<std::string, TypeDescription>{"ChatLlm", TypeDescription::tuple({})}));
  EXPECT_EQ(renamed("OpenAICompatibleAPI", "camelCase", true), "openAICompatibleAPI");
  EXPECT_EQ(renamed("auto_installed_dashboard_extensions", "camelCase", false), "autoInstalledDashboardExtensions");
}

// The chat history: container rules of the tagged content union, field rules of a message and
// the thread's generic ids.
TEST(RecordDefinitions, ChatHistoryRulesAndGenericIds) {
  using Rules = std::vector<std::pair<std::string, std::string>>;
  TypeCollection types;
  describe_type(parse_type("@ThreadData").value(), types);
  const NamedType* content = types.find("ponterra_lib::db::chat::MessageContent");
  ASSERT_TRUE(content && content->definition);
  EXPECT_EQ(content->attributes, (Rules{{"rename_all", "camelCase"}, {"rename_all_fields", "camelCase"}, {"tag", "type"}}));
  const NamedType* message = types.find("ponterra_lib::db::chat::Message");
  ASSERT_TRUE(message && message->definition);
  std::vector<std::string> defaulted;
  for (const auto& [name, type] : message->definition->members)
    if (type.may_be_absent) defaulted.push_back(name);
  EXPECT_EQ(defaulted, (std::vector<std::string>{"agent_name", "sources"}));
  EXPECT_EQ(message->definition->members[3].second,
            TypeDescription::nullable(TypeDescription::of(Primitive::I8)));  // rating, no default rule
  const NamedType* thread = types.find("ponterra_lib::db::chat::ThreadData");
  ASSERT_TRUE(thread && thread->definition);
  EXPECT_EQ(thread->generics, (std::vector<std::string>{"Id"}));
  EXPECT_EQ(thread->attributes, (Rules{{"rename_all", "camelCase"}, {"default", "true"}}));
  for (const auto& [name, type] : thread->definition->members) {
    EXPECT_FALSE(type.may_be_absent) << name;
    if (name == "id" || name.ends_with("_id")) {
      EXPECT_EQ(type, TypeDescription::nullable(TypeDescription::generic("Id"))) << name;
    }
  }
}

// The records of the dashboard uploads, sync and feedback: documentation text (leading blank
// kept, final period included) and container rules, as the bindings describe each.
TEST(RecordDefinitions, UploadSyncAndFeedbackRecords) {
  using Rules = std::vector<std::pair<std::string, std::string>>;
  const Rules camel{{"rename_all", "camelCase"}};
  const Rules camel_defaults{{"rename_all", "camelCase"}, {"default", "true"}};
  struct Case {
    std::string reference, key, documentation;
    Rules rules;
  } cases[] = {
      {"@SimpleFeedbackEntry", "ponterra_lib::commands::create_feedback_entry::SimpleFeedbackEntry",
       " Plain-text feedback payload sent to the dashboard export path.", camel},
      {"@SimpleFeedbackEntry", "ponterra_lib::commands::create_feedback_entry::SimpleMessage",
       " Simplified chat message included inside a feedback payload.", {}},
      {"@DashboardSyncedState", "ponterra_lib::dashboard_commands::get_and_sync_dashboard::DashboardSyncedState",
       " Snapshot of a dashboard and its synced high-level resources.", camel_defaults},
      {"@DashboardSyncedState",
       "ponterra_lib::dashboard_commands::get_and_sync_dashboard::AutoInstalledDashboardExtension", "",
       camel_defaults},
      {"@CrossDashboardWorkspace", "ponterra_lib::commands::get_cross_dashboard_workspaces::CrossDashboardWorkspace",
       " Workspace metadata projected across all synced dashboards.", camel},
      {"@ReadFileBytesReply", "ponterra_lib::dashboard_commands::read_file_bytes::ReadFileBytesReply",
       " Byte-level file payload returned to the dashboard UI.", {}},
  };
  for (const auto& c : cases) {
    TypeCollection types;
    describe_type(parse_type(c.reference).value(), types);
    const NamedType* named = types.find(c.key);
    ASSERT_TRUE(named && named->definition) << c.key;
    EXPECT_EQ(named->documentation, c.documentation) << c.key;
    EXPECT_EQ(named->attributes, c.rules) << c.key;
  }
}

// The record arguments of the administration commands: every member is one the interface must
// send; the optional texts are string-or-null.
TEST(RecordDefinitions, DashboardRecordsMarkNoMemberOptional) {
  struct Case {
    std::string reference, key;
    std::vector<std::string> nullable;  // the members described as string-or-null
  } cases[] = {
      {"@DashboardExtensionInput", "ponterra_lib::dashboard_admin_commands::add_extension::DashboardExtensionInput",
       {"artifact_id"}},
      {"@CreateArtifactEndpointPayload",
       "ponterra_lib::dashboard_admin_commands::create_artifact_endpoint::CreateArtifactEndpointPayload",
       {"endpoint", "access_key_id", "secret_access_key"}},
      {"@UpdateArtifactEndpointPayload",
       "ponterra_lib::dashboard_admin_commands::update_artifact_endpoint::UpdateArtifactEndpointPayload",
       {"endpoint", "access_key_id", "secret_access_key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TypeCollection types;
    describe_type(parse_type(c.reference).value(), types);
    const NamedType* named = types.find(c.key);
    ASSERT_TRUE(named && named->definition);
    std::vector<std::string> nullable;
    for (const auto& [name, type] : named->definition->members) {
      EXPECT_FALSE(type.may_be_absent) << name;
      if (type.kind == Kind::Nullable) nullable.push_back(name);
    }
    EXPECT_EQ(nullable, c.nullable);
  }
  TypeCollection all;
  const std::string ts = bindings_typescript(collect_command_descriptions(all), all);
  EXPECT_NE(ts.find("\"artifactId\": Text | null; \"autoInstall\": boolean; }"), std::string::npos);
  EXPECT_EQ(ts.find("\"artifactId\"?"), std::string::npos);
  EXPECT_EQ(ts.find("\"accessKeyId\"?"), std::string::npos);
}

// Fields inside variants follow "rename_all_fields" where a union gives it, "rename_all" otherwise.
TEST(RecordDefinitions, VariantFieldsFollowTheirOwnRenameRule) {
  TypeCollection types;
  TypeDescription payload;
  payload.kind = Kind::Record;
  payload.members.emplace_back("file_name", TypeDescription::of(Primitive::Str));
  for (std::string fields_rule : {"", "keep"}) {
    const std::string name = "Picked" + fields_rule;
    types.register_type("t::" + name, {}, {}, false, [&](TypeCollection&, NamedType& entry) {
      entry.attributes = {{"rename_all", "camelCase"}, {"tag", "kind"}};
      if (fields_rule == "keep") entry.attributes.insert(entry.attributes.begin() + 1, {"rename_all_fields", ""});
      TypeDescription variants;
      variants.kind = Kind::Union;
      variants.members.emplace_back("LocalFile", payload);
      entry.definition = variants;
    });
  }
  const std::string ts = bindings_typescript({}, types);
  EXPECT_NE(ts.find("{ \"kind\": \"localFile\"; \"fileName\": string; }"), std::string::npos) << ts;
  EXPECT_NE(ts.find("{ \"kind\": \"localFile\"; \"file_name\": string; }"), std::string::npos) << ts;
}

// Every record of the record table that has both a codec and a description, and every declared
// record its fields hold: the description's table and the codec declaration name the same fields
// in the same order under the same keys, and agree on the record default. A held record without a
// table of its own (a variant written with another variant's table) is passed over.
TEST(RecordDefinitions, TablesAgreeWithTheCodecDeclarations) {
  for (const RecordSpec& row : record_table()) {
    if (!row.codec || !row.codec->declared || row.definer != &define_from_table) continue;
    for (const DeclaredRecordFacts& facts : row.codec->declared()) {
      SCOPED_TRACE(std::string(row.name) + ": " + facts.name);
      const RecordTable* table =
          facts.name == row.name ? find_record_table(row.module, row.name) : find_record_table(facts.name);
      if (facts.name == row.name) {
        ASSERT_NE(table, nullptr);
      }
      if (!table) continue;
      EXPECT_EQ(table->shape, Shape::Record);
      std::vector<std::string> described;
      for (const FieldDescription& f : table->fields)
        described.push_back(f.key.empty() ? renamed(f.name, table->rename, false) : std::string(f.key));
      EXPECT_EQ(described, facts.keys);
      EXPECT_EQ(facts.expected, "struct " + facts.name);
      EXPECT_EQ(facts.reads_empty_object, table->default_marker);
    }
  }
}

TEST(RecordDefinitions, ListsOfViewsRegisterEachRecordOnce) {
  TypeCollection types;
  auto roles = describe_field_type("list<@RoleHighLevel>", types);
  EXPECT_TRUE(roles.inline_ref);
  EXPECT_FALSE(roles.members[0].second.inline_ref);
  // The role, the list type and the text type its fields use.
  EXPECT_EQ(types.size(), 3u);
  EXPECT_EQ(describe_field_type("list<@RoleHighLevel>", types), roles);
  EXPECT_EQ(types.size(), 3u);
  describe_field_type("list<@ToolHighLevel>", types);
  EXPECT_EQ(types.size(), 4u);

  // The workspace view holds lists of eleven other views (and a group's member permissions); each
  // is entered once.
  TypeCollection workspace;
  describe_field_type("@WorkspaceHighLevel", workspace);
  size_t views = 0;
  for (const auto& [key, entry] : workspace.entries()) views += entry.module_path == "ponterra_lib::high_level_objects";
  EXPECT_EQ(views, 13u);
  EXPECT_NE(workspace.find("qel_objects::model::ModelDownloadEntry"), nullptr);
}

TEST(Export, ProgramOptionWritesBothFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("qel-bindings-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "bindings.json";
  std::string command = "'" QEL_HEADLESS_PATH "' --export-bindings '" + file.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_file(file), read_file(std::filesystem::path(QEL_TEST_DATA) / "bindings.json"));
  EXPECT_NE(read_file(dir / "bindings.json.d.ts").find("export interface Commands {"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// A file that cannot be written: the program says which and why, and exits 1.
TEST(Export, ProgramOptionNamesWhyItCannotWrite) {
  const std::string missing = "/nonexistent-" + std::to_string(getpid()) + "/x.json";
  const std::string command = "'" QEL_HEADLESS_PATH "' --export-bindings '" + missing + "' 2>&1";
  std::string said;
  int status = -1;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out)) said += buffer;
    status = ::pclose(out);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(said, "cannot write the bindings to " + missing + ": No such file or directory\n");
}

}  // namespace
}  // namespace qel::app::type_bindings
