/*
 * Feeds small hand-built rows to the functions that turn stored records into listing replies, tool
 * results and database values, then compares the output exactly, often as whole JSON text. The two
 * builder tests use fake message types that offer the accessors the builders call, so no real
 * protocol messages are needed. The two collector tests work on in-memory threads and chunks, and
 * the thread expectations depend on the order of the sample list. Size assertions come before
 * indexing in several places, so a short result ends the test instead of reading past the end.
 */
#include "src/extensions/commands/listings.h"

#include <gtest/gtest.h>

#include "src/commands/get_thread_list.h"
#include "src/dashboard_admin_commands/list_artifact_endpoints.h"
#include "src/extensions/storage.h"
#include "src/model_engine/rig_tools/document_chunks.h"
#include "src/vector_db/chunk_lists.h"
#include "testing/record_cases.h"

namespace {

using namespace qel::extensions::commands;
using qel::db::RecordId;
using qel::db::chat::StoredThreadData;
using qel::json::Value;
using qel::testing::parse_json;

// Stand-ins with the accessor shape of the dashboard's protocol messages.
struct FakeFile {
  // The tests fill these by position: id, path, parent, the parent flag, then size. Reordering
  // them would break or silently change the initializers.
  std::string id_, path_, parent_;
  bool has_parent = false;
  uint64_t size = 0;
  const std::string& id() const { return id_; }
  const std::string& path() const { return path_; }
  std::string name() const { return "n"; }
  std::string kind() const { return "file"; }
  std::string workspace_id() const { return "w"; }
  bool has_parent_id() const { return has_parent; }
  const std::string& parent_id() const { return parent_; }
  std::string owner_user_id() const { return "u"; }
  // The optional fields report absent while their getters still return an empty string, so the
  // expected nulls in the JSON can come only from the has_ accessors.
  bool has_extension_id() const { return false; }
  std::string extension_id() const { return ""; }
  bool has_artifact_id() const { return false; }
  std::string artifact_id() const { return ""; }
  bool has_content_type() const { return false; }
  std::string content_type() const { return ""; }
  uint64_t file_size() const { return size; }
  uint64_t timestamp_created() const { return 1; }
  uint64_t timestamp_updated() const { return 2; }
  bool can_read() const { return true; }
  bool can_write() const { return false; }
};

// The extension's own folder is shown under /extension, and other paths pass through as stored.
// The match must end at a path separator or the end of the path: for "x",
// "/extensions/x/notes/a.txt" becomes "/extension/notes/a.txt", but "/extensions/xy/a.txt" stays
// as it is.
TEST(ReplyBuilders, WorkspaceFilesInTheExtensionsView) {
  struct Case {
    const char* stored;
    const char* seen;
  } paths[] = {
      {"/extensions/x", "/extension"},
      {"/extensions/x/notes/a.txt", "/extension/notes/a.txt"},
      {"/extensions/xy/a.txt", "/extensions/xy/a.txt"},
      {"/extensions/y/a.txt", "/extensions/y/a.txt"},
      {"/docs/a.txt", "/docs/a.txt"},
  };
  for (const auto& c : paths) EXPECT_EQ(extension_view_path(c.stored, "x"), c.seen) << c.stored;

  // The size is 2^53 + 1, the first whole number a double cannot hold. Going through floating
  // point would give 9007199254740992, so the expected 9007199254740993 shows that the integer
  // survives to the dump.
  const std::vector<FakeFile> files = {{"f1", "/extensions/x/a", "", false, (uint64_t{1} << 53) + 1},
                                       {"f2", "/b", "p", true, 0}};
  const auto list = workspace_file_list_json(files, "x");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(qel::json::dump(list[0]),
            R"({"artifactId":null,"canRead":true,"canWrite":false,"contentType":null,"extensionId":null,)"
            R"("fileSize":9007199254740993,"id":"f1","kind":"file","name":"n","ownerUserId":"u","parentId":null,)"
            R"("path":"/extension/a","timestampCreated":1,"timestampUpdated":2,"workspaceId":"w"})");
  EXPECT_EQ(list[1]["parentId"], "p");
  EXPECT_TRUE(workspace_file_list_json(std::vector<FakeFile>{}, "x").empty());
}

struct FakeEndpoint {
  // The only state that varies between instances. The address getter returns text even when this
  // is false, so the null expected for the first endpoint must come from the flag.
  bool has_endpoint_ = false;
  std::string id() const { return "e"; }
  std::string workspace_id() const { return "w"; }
  std::string provider() const { return "s3"; }
  std::string name() const { return "n"; }
  bool has_endpoint() const { return has_endpoint_; }
  std::string endpoint() const { return "http://127.0.0.1:9000"; }
  std::string region() const { return "r"; }
  std::string bucket() const { return "b"; }
  std::string public_base_url() const { return ""; }
  bool path_style() const { return true; }
  std::string key_prefix() const { return "k/"; }
  bool is_active() const { return true; }
  bool has_access_key_id() const { return true; }
  bool has_secret_access_key() const { return false; }
  uint64_t timestamp_created() const { return 3; }
  uint64_t timestamp_updated() const { return 4; }
};

TEST(ReplyBuilders, ArtifactEndpointsAndBuiltinTools) {
  using qel::dashboard_admin_commands::list_artifact_endpoints::artifact_endpoint_list_json;
  const auto endpoints = artifact_endpoint_list_json(std::vector<FakeEndpoint>{{false}, {true}});
  // publicBaseUrl has no presence accessor, so its empty string stays "" and does not become null.
  // The two credentials appear only as booleans.
  EXPECT_EQ(qel::json::dump(endpoints[0]),
            R"({"bucket":"b","endpoint":null,"hasAccessKeyId":true,"hasSecretAccessKey":false,"id":"e",)"
            R"("isActive":true,"keyPrefix":"k/","name":"n","pathStyle":true,"provider":"s3","publicBaseUrl":"",)"
            R"("region":"r","timestampCreated":3,"timestampUpdated":4,"workspaceId":"w"})");
  EXPECT_EQ(endpoints[1]["endpoint"], "http://127.0.0.1:9000");

  const auto tools = builtin_tool_list_json(qel_objects::builtin_tool_descriptors());
  ASSERT_EQ(tools.size(), 7u);
  // Thirty characters reach just past the start of the second key, which fixes the order of the
  // opening keys without tying the test to the text after them.
  EXPECT_EQ(qel::json::dump(tools[0]).substr(0, 30), R"({"capability":"calculator","de)");
  EXPECT_EQ(tools[0]["id"], "calculator");
  EXPECT_EQ(tools[0]["name"], "Calculator");
  EXPECT_EQ(tools[0]["serverId"], "qel-tarvel-builtin");
  EXPECT_EQ(tools[0]["source"], "qel-tarvel-builtin");
  EXPECT_EQ(tools[6]["id"], "read_document");
}

// A missing key leaves the thread without an id, and a null context leaves extension_context
// untouched, which the filters treat differently from an empty object.
StoredThreadData thread(std::optional<std::string> key, const char* context) {
  StoredThreadData t;
  if (key) t.id = RecordId{"thread", *key};
  if (context) t.extension_context = parse_json(context);
  return t;
}

// Covers each kind of context the collectors must tell apart: none, empty, a bare string, and
// objects with integer, floating and array values. Only "hidden" carries a boolean true flag;
// "shown" has the number 1, which does not hide it.
std::vector<StoredThreadData> sample_threads() {
  return {thread("hidden", R"({"hiddenFromMainThreadList": true, "app": "a"})"),
          thread("shown", R"({"hiddenFromMainThreadList": 1, "app": "a", "n": 1})"),
          thread("plain", nullptr),
          thread(std::nullopt, R"({"app": "a"})"),
          thread("other", R"({"app": "b", "tags": ["x", "y"], "n": 1.0})"),
          thread("empty", R"({})"),
          thread("scalar", R"("app")")};
}

// Threads without an id become "-", so they still count in order comparisons.
std::vector<std::string> keys(const std::vector<StoredThreadData>& threads) {
  std::vector<std::string> out;
  for (const auto& t : threads) out.push_back(t.id ? t.id->key : "-");
  return out;
}

TEST(ListCollectors, HiddenThreadsAndContextFilters) {
  using V = std::vector<std::string>;
  EXPECT_EQ(keys(collect_visible_threads(sample_threads())), (V{"shown", "plain", "-", "other", "empty", "scalar"}));
  const auto listed = qel::commands::get_thread_list::visible_threads_for_interface(sample_threads());
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed[0].id, "shown");

  struct Case {
    const char* filter;
    V matching;
  } cases[] = {
      {R"({"app": "a"})", {"hidden", "shown", "-"}},
      {R"({})", {"hidden", "shown", "-", "other", "empty"}},
      {R"(null)", {}},
      {R"(["app"])", {}},
      {R"({"n": 1})", {"shown"}},
      {R"({"n": 1.0})", {"other"}},
      {R"({"tags": ["x", "y"]})", {"other"}},
      {R"({"tags": ["y", "x"]})", {}},
      {R"({"tags": ["x"]})", {}},
      {R"({"app": "a", "missing": null})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys(collect_context_matching_threads(sample_threads(), parse_json(c.filter))), c.matching) << c.filter;
    V ids = c.matching;
    // The id list cannot name a thread that has no id, so the placeholder is removed from the
    // expectation: {"hidden", "shown", "-"} becomes {"hidden", "shown"}.
    std::erase(ids, "-");
    EXPECT_EQ(context_matching_thread_ids(sample_threads(), parse_json(c.filter)), ids) << c.filter;
  }
  EXPECT_FALSE(json_values_equal(parse_json("1"), parse_json("\"1\"")));
  EXPECT_TRUE(json_values_equal(parse_json("-7"), Value(int64_t{-7})));
  EXPECT_TRUE(json_values_equal(Value(int64_t{3}), parse_json("3")));
  // The integer and floating distinction also holds inside nested arrays and objects.
  EXPECT_FALSE(json_values_equal(parse_json("[1, {\"a\": 2}]"), parse_json("[1, {\"a\": 2.0}]")));
}

TEST(ListCollectors, ChunksHitsPagesAddressesAndStorage) {
  using qel::db::vector_db::TextEmbeddingChunk;
  std::vector<TextEmbeddingChunk> rows(3);
  for (uint32_t i = 0; i < 3; ++i) {
    rows[i].file_name = "f" + std::to_string(i);
    rows[i].content = "c" + std::to_string(i);
    rows[i].seq = i;
    // Gives 1.0, 0.75 and 0.5, all exact in binary, so the hit can be compared with 0.5f without a
    // tolerance. The rows are already in falling order of similarity.
    rows[i].similarity = 1.0f - i * 0.25f;
    rows[i].embedding = {float(i)};
  }
  namespace tools = qel::model_engine::rig_tools;
  EXPECT_TRUE(tools::search_documents::top_search_hits(rows, 0).empty());
  // A limit above the row count returns what there is, three hits here.
  const auto hits = tools::search_documents::top_search_hits(rows, 5);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[2], (tools::search_documents::SearchHit{"f2", "c2", 0.5f, 2}));
  EXPECT_EQ(tools::search_documents::top_search_hits(rows, 2).size(), 2u);

  const auto chunk_rows = qel::vector_db::chunk_rows_from_chunks(rows);
  EXPECT_EQ(chunk_rows[1], (qel::vector_db::ChunkRow{"c1", 1, {1.0f}}));
  const auto named = tools::read_document::chunks_with_document_name(chunk_rows, "doc.pdf");
  // The name comes from the argument, not from the chunk's own file name "f2".
  EXPECT_EQ(named[2], (tools::read_document::DocumentChunk{"doc.pdf", "c2", 2}));

  // Database values: the written fields, the id as a record identifier.
  rows[0].id = qel::db::RecordId{"text_embedding_chunk", "a:b"};
  rows[0].source = "web";
  const auto values = qel::vector_db::chunks_to_database_values(rows);
  ASSERT_EQ(values.size(), 3u);
  const auto& first = values[0].as_object();
  // The colon belongs to the key and must not be taken as a separator between table and key.
  EXPECT_EQ(first.at("id"), qel::docdb::Value(qel::docdb::RecordId{"text_embedding_chunk", "a:b"}));
  EXPECT_EQ(first.at("fileName"), qel::docdb::Value("f0"));
  EXPECT_EQ(first.at("seq"), qel::docdb::Value(0));
  EXPECT_EQ(first.at("source"), qel::docdb::Value("web"));
  EXPECT_EQ(first.at("embedding"), qel::docdb::Value(qel::docdb::Array{qel::docdb::Value(0.0)}));
  const auto& second = values[1].as_object();
  EXPECT_EQ(second.size(), 9u);  // every field, the absent ones as null, but no id: the database gives one
  EXPECT_FALSE(second.contains("id"));
  for (const char* absent : {"source", "extensionId", "hiddenFromDocumentList", "documentPath"})
    EXPECT_EQ(second.at(absent), qel::docdb::Value::null()) << absent;
  EXPECT_TRUE(qel::vector_db::chunks_to_database_values({}).empty());

  // Page numbers come from the input, not from the position in the list. Text is trimmed, and a
  // page of only whitespace keeps its heading with nothing after it.
  const auto sections = qel::vector_db::ocr_page_sections({{2, "  text\n"}, {3, " \t\n"}});
  EXPECT_EQ(sections, (std::vector<std::string>{"## Page 2\n\ntext", "## Page 3\n\n"}));

  EXPECT_EQ(trimmed_email_addresses({" a@x \t", "", "   ", "\u00a0b@y"}), (std::vector<std::string>{"a@x", "b@y"}));

  using qel::extensions::storage::ExtensionStorageRecord;
  // Extension names are compared with case, so "Ext" is left out. An entry holding a null value is
  // still listed, as k3 shows.
  const auto entries = qel::extensions::storage::storage_entries_json(
      {{"ext", "k1", Value(1)}, {"Ext", "k2", Value(2)}, {"ext", "k3", Value()}}, "ext");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(qel::json::dump(entries[0]), R"({"key":"k1","value":1})");
  EXPECT_EQ(qel::json::dump(entries[1]), R"({"key":"k3","value":null})");
}

}  // namespace
