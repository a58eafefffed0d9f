// Command and type descriptions, and the exported bindings against the reviewed expected file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json.h"
#include "src/bindings/descriptions.h"
#include "src/dispatcher.h"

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
  EXPECT_EQ(lists.size(), 2u);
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
  // Every record the commands name, plus the six library types and the two records that only a
  // definition names (VramInfo and RamInfo of SystemInfo).
  EXPECT_EQ(types.size(), record_table().size() + 6 + 2);
  for (const auto& r : record_table()) EXPECT_NE(types.find(r.key()), nullptr) << r.key();
  for (const auto& c : commands()) {
    EXPECT_TRUE(parse_type(c.spec->result).ok()) << c.name();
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
  EXPECT_EQ(json::dump_pretty(bindings_json(all, types)) + "\n", expected);
  std::string ts = bindings_typescript(all, types);
  EXPECT_NE(ts.find("  search_user: { args: { \"token\": string; \"username\"?: Text | null; }; result: UsersList; "
                    "error: JsonValue };\n"),
            std::string::npos);
  EXPECT_NE(ts.find("export type ThreadData<Id> = unknown;\n"), std::string::npos);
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

}  // namespace
}  // namespace qel::app::type_bindings
