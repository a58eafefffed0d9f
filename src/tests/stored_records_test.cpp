// Records read back from storage or from outside services: download descriptors, web search
// answers, document chunks, extension storage rows and synchronised dashboard snapshots.
#include <gtest/gtest.h>

#include "src/dashboard_commands/get_and_sync_dashboard.h"
#include "src/db/vector_db/text_embedding_chunk.h"
#include "src/download_manager/download_events.h"
#include "src/extensions/storage.h"
#include "src/model_engine/rig_tools/web_search_answer.h"
#include "testing/record_cases.h"

namespace {

using qel::json::Value;
using qel::testing::check_reads;
using qel::testing::read_ok;

// A descriptor reads from an object or from an array in the order kind, displayName, filename,
// modelId, source. The array needs all five places, nulls included. An object may leave out
// filename and modelId: the last row lacks both as well as `source`, and only `source` is
// reported.
TEST(StoredRecords, DownloadDescriptor) {
  using namespace qel::download_events;
  check_reads<DownloadDescriptor>({
      {R"(["model", "M", null, null, "modelSelection"])", ""},
      {R"(["model", "M", null, null])", "invalid length 4, expected struct DownloadDescriptor with 5 elements"},
      {R"({"kind": "video", "displayName": "d", "source": "generic"})",
       "unknown variant `video`, expected one of `model`, `ocrAsset`, `embeddingModel`, `generic`"},
      {R"({"kind": "generic", "displayName": "d", "source": "x"})",
       "unknown variant `x`, expected one of `modelSelection`, `ocrAssetBootstrap`, `vectorEmbeddingBootstrap`, "
       "`generic`"},
      {R"({"kind": "generic", "displayName": "d"})", "missing field `source`"},
  });
  DownloadDescriptor d{DownloadKind::OcrAsset, "OCR", std::string("f"), std::nullopt,
                       DownloadSource::VectorEmbeddingBootstrap};
  // `to_text` writes the members in declaration order and an empty optional as null, while a dump
  // of `to_value` sorts the keys, as the dashboard test below expects. Text compared literally has
  // to follow the writer that made it.
  EXPECT_EQ(qel::codec::to_text(d),
            R"({"kind":"ocrAsset","displayName":"OCR","filename":"f","modelId":null,"source":"vectorEmbeddingBootstrap"})");
  EXPECT_EQ(*qel::codec::from_value<DownloadDescriptor>(qel::codec::to_value(d)), d);
}

TEST(StoredRecords, WebSearchAnswer) {
  using namespace qel::model_engine::rig_tools::web_search;
  // A missing `url` is accepted but a null one is refused, in the array form as well: leaving a
  // member out and giving null are different things to the reader.
  check_reads<Icon>({
      {R"([])", ""},
      {R"({})", ""},
      {R"([null])", "invalid type: null, expected a string"},
      {R"({"url": null})", "invalid type: null, expected a string"},
  });
  // The number in the message is the position of the first required element that is absent, not
  // the length of the array. `["u"]` has one element; position 1, the icon, may be absent, so the
  // read stops at position 2, `Result`. In the last row the outer topic has its `Result`, so the
  // error comes from the nested one, which shows that the lower-case `topics` key is read and not
  // skipped.
  check_reads<RelatedTopic>({
      {R"(["u"])", "invalid length 2, expected struct RelatedTopic with 6 elements"},
      {R"({"Name": "n", "Topics": []})", "missing field `FirstURL`"},
      {R"({"FirstURL": "u", "Result": "r", "Text": "t", "topics": [{"FirstURL": "v"}]})", "missing field `Result`"},
  });
  // `Results` has to be a list, but its elements are not checked: a number beside an object is
  // accepted. Null is not taken as an empty list for either list.
  check_reads<DuckDuckGoResponse>({
      {R"({})", ""},
      {R"({"RelatedTopics": null})", "invalid type: null, expected a sequence"},
      {R"({"Results": null})", "invalid type: null, expected a sequence"},
      {R"({"Abstract": "x", "Results": [1, {}]})", ""},
  });
  // Arrays stand for structs at two depths here. The icon's second element is its url, and the
  // nested topic gives four of six elements, the last two being optional.
  const auto r = read_ok<DuckDuckGoResponse>(
      R"({"RelatedTopics": [{"FirstURL": "u", "Result": "r", "Text": "t", "icon": ["1", "/i.png"],
          "topics": [["v", null, "r2", "t2"]]}]})");
  ASSERT_EQ(r.related_topics.size(), 1u);
  EXPECT_EQ(r.related_topics[0].icon->url, "/i.png");
  ASSERT_TRUE(r.related_topics[0].topics);
  EXPECT_EQ((*r.related_topics[0].topics)[0].text, "t2");
}

TEST(StoredRecords, TextEmbeddingChunkAndStorageRow) {
  using qel::db::vector_db::TextEmbeddingChunk;
  // `seq` is an unsigned 32-bit number, so 4294967296, one past its maximum, is refused and not
  // wrapped to 0. A short array is filled with defaults, but one with more than the ten known
  // elements fails.
  check_reads<TextEmbeddingChunk>({
      {R"([])", ""},
      {R"({"seq": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"seq": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"similarity": "x"})", "invalid type: string \"x\", expected f32"},
      {R"([null,[],"","",0,0,null,null,null,null,1])", "invalid length 11, expected fewer elements in array"},
  });
  const auto c = read_ok<TextEmbeddingChunk>(
      R"({"id": {"table": "text_embedding_chunk", "key": {"String": "k"}}, "embedding": [0.5, 1], "fileName": "a",
          "content": "c", "similarity": 0.25, "seq": 4294967295, "hiddenFromDocumentList": true})");
  EXPECT_EQ(c.id->key, "k");
  // 0.5, 1 and 0.25 have exact single-precision forms, so these values can be compared with plain
  // equality, also after the round trip below.
  EXPECT_EQ(c.embedding, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(c.seq, 4294967295u);
  EXPECT_EQ(*qel::codec::from_value<TextEmbeddingChunk>(qel::codec::to_value(c)), c);
  EXPECT_EQ(read_ok<TextEmbeddingChunk>("[]"), TextEmbeddingChunk{});

  using qel::extensions::storage::ExtensionStorageRecord;
  // These rows keep the snake_case key `extension_id`, unlike the camelCase records around them.
  // `value` may be null, yet its place in the array may not be left out.
  check_reads<ExtensionStorageRecord>({
      {R"(["e", "k", null])", ""},
      {R"(["e", "k"])", "invalid length 2, expected struct ExtensionStorageRecord with 3 elements"},
      {R"({"extensionId": "e", "key": "k", "value": 1})", "missing field `extension_id`"},
  });
  EXPECT_EQ(read_ok<ExtensionStorageRecord>(R"(["e", "k", null])").value, Value());
}

TEST(StoredRecords, DashboardSyncedState) {
  using namespace qel::dashboard_commands::get_and_sync_dashboard;
  using State = DashboardSyncedState;
  // Any member may be absent, but of those tried here only the leading id takes a null. The array
  // order is id, url, name, state, extensions.
  check_reads<State>({
      {R"({"dashboardName": null})", "invalid type: null, expected a string"},
      {R"({"state": null})", "invalid type: null, expected struct GetAvailableResourcesReplyHighLevel"},
      {R"({"autoInstalledDashboardExtensions": null})", "invalid type: null, expected a sequence"},
      {R"([null, "u", "n", {}, [], 1])", "invalid length 6, expected fewer elements in array"},
      // A failure anywhere inside the stored snapshot ends the read of the whole record.
      {R"({"state": {"memberIdMapping": {"k": {"id": "m"}}}})", "missing field `username`"},
      {R"({"state": {"workspaces": [{"models": [{"modelType": ["video"]}]}]}})",
       "unknown variant `video`, expected one of `chatLlm`, `text2Video`, `text2Image`, `textEmbedding`, `other`"},
  });
  const State empty = read_ok<State>("{}");
  EXPECT_EQ(empty, State::make_default());
  EXPECT_EQ(empty.dashboard_name, "No Dashboard Name");
  EXPECT_EQ(empty.state, qel::high_level_objects::GetAvailableResourcesReplyHighLevel{});
  // A one-element array sets the id alone; the url and the other members keep the defaults of
  // `make_default`, not empty values.
  const State a = read_ok<State>(R"(["a"])");
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.dashboard_url, kPlaceholderDashboardUrl);
  EXPECT_EQ(qel::json::dump(qel::codec::to_value(empty)),
            R"({"autoInstalledDashboardExtensions":[],"dashboardName":"No Dashboard Name",)"
            R"("dashboardUrl":"https://no-dashboard.invalid/","id":null,"state":{"agentIdMapping":{},)"
            R"("artifactIdMapping":{},"extensionIdMapping":{},"memberIdMapping":{},"modelIdMapping":{},)"
            R"("pendingInvites":[],"serverIdMapping":{},"toolIdMapping":{},"workspaces":[]}})");

  // A stored snapshot with a workspace and a model reads back equal to what was written.
  const State stored = read_ok<State>(
      R"({"id": "d1", "dashboardUrl": "https://dash.example/", "dashboardName": "D",
          "state": {"workspaces": [{"id": "w", "name": "W"}],
                    "modelIdMapping": {"m": {"id": "m", "downloadEntry": {"localFile": {"path": "a.gguf"}},
                                             "modelType": ["chatLlm"]}}},
          "autoInstalledDashboardExtensions": [["de", "e"]]})");
  ASSERT_EQ(stored.state.workspaces.size(), 1u);
  EXPECT_EQ(stored.state.workspaces[0].name, "W");
  const auto& model = stored.state.model_id_mapping.at("m");
  EXPECT_EQ(model.model_type, std::vector{qel_objects::model::ModelType::ChatLlm});
  EXPECT_EQ(model.location, "local");  // the model view's default
  EXPECT_EQ(stored.auto_installed_dashboard_extensions[0].extension_id, "e");
  // Both written forms must read back: the dump with sorted keys and the direct text in
  // declaration order.
  EXPECT_EQ(read_ok<State>(qel::json::dump(qel::codec::to_value(stored))), stored);
  EXPECT_EQ(read_ok<State>(qel::codec::to_text(stored)), stored);

  check_reads<AutoInstalledDashboardExtension>({
      {R"({})", ""},
      {R"({"extensionId": null})", "invalid type: null, expected a string"},
  });
  // The first element is the dashboard's id for the extension, the second the extension's own id,
  // as in `["de", "e"]` above.
  const auto x = read_ok<AutoInstalledDashboardExtension>(R"(["x"])");
  EXPECT_EQ(x.dashboard_extension_id, "x");
  EXPECT_EQ(x.extension_id, "");
}

}  // namespace
