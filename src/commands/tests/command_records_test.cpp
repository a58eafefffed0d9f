#include <gtest/gtest.h>

#include "src/commands/create_feedback_entry.h"
#include "src/commands/get_model_library_state_command.h"
#include "src/commands/get_settings.h"
#include "src/commands/model_library_attributes.h"
#include "src/commands/ocr_document.h"
#include "src/commands/stream_chat_command.h"
#include "src/secrets_manager/secrets.h"
#include "testing/record_cases.h"

namespace {

using qel::json::Value;
using qel::testing::check_reads;
using qel::testing::parse_json;
using qel::testing::read_ok;

TEST(CommandRecords, OcrDocumentRequest) {
  using qel::commands::ocr_document::OcrDocumentRequest;
  check_reads<OcrDocumentRequest>({
      {R"({"documentPath": "a.pdf", "pageNumbers": null})", ""},
      {R"({"documentPath": 5})", "invalid type: integer `5`, expected path string"},
      {R"({"documentPath": "a", "pageNumbers": [1, -2]})", "invalid value: integer `-2`, expected usize"},
      {R"({"documentPath": "a", "pageNumbers": [1.0]})", "invalid type: floating point `1.0`, expected usize"},
      {R"(["a", null])", "invalid length 2, expected struct OcrDocumentRequest with 3 elements"},
  });
  const auto r = read_ok<OcrDocumentRequest>(R"(["a.pdf", "p", [3, 1]])");
  EXPECT_EQ(r.document_path, "a.pdf");
  EXPECT_EQ(r.page_numbers, (std::vector<uint64_t>{3, 1}));
}

TEST(CommandRecords, DocumentRetrievalSettings) {
  using qel::commands::stream_chat_command::DocumentRetrievalSettings;
  check_reads<DocumentRetrievalSettings>({
      {R"([])", ""},
      {R"({})", ""},
      {R"({"maxChunks": 256})", "invalid value: integer `256`, expected u8"},
      {R"({"maxChunks": null})", "invalid type: null, expected u8"},
      {R"({"taggedFiles": null})", "invalid type: null, expected a sequence"},
      {R"([1, [], 3])", "invalid length 3, expected fewer elements in array"},
  });
  EXPECT_EQ(read_ok<DocumentRetrievalSettings>("[7]").max_chunks, 7);
  EXPECT_EQ(qel::codec::from_value<std::optional<DocumentRetrievalSettings>>(Value())->has_value(), false);
}

TEST(CommandRecords, SettingsAndLogin) {
  using qel::commands::get_settings::Settings;
  check_reads<Settings>({
      {R"({"json": null})", ""},
      {R"({})", "missing field `json`"},
      {R"([])", "invalid length 0, expected struct Settings with 1 element"},
      {R"([1, 2])", "invalid length 2, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Settings"},
  });
  EXPECT_EQ(read_ok<Settings>(R"({"json": {"a": 1}, "other": 2})").json, parse_json(R"({"a": 1})"));
  EXPECT_EQ(qel::codec::to_text(Settings{parse_json(R"({"b": 1, "a": [true]})")}), R"({"json":{"a":[true],"b":1}})");

  using qel::app::secrets_manager::DashboardLogin;
  check_reads<DashboardLogin>({
      {R"({"username": "u", "password": "p"})", ""},
      {R"({"username": "u"})", "missing field `password`"},
      {R"(["u", 5])", "invalid type: integer `5`, expected a string"},
  });
}

TEST(CommandRecords, FeedbackEntry) {
  using qel::commands::create_feedback_entry::SimpleFeedbackEntry;
  const std::string ok = R"("answerOk": "yes", "timestamp": 1, "thread": [], "workspaceId": "w")";
  check_reads<SimpleFeedbackEntry>({
      {"{\"rating\": -128, " + ok + "}", ""},
      {"{\"rating\": 200, " + ok + "}", "invalid value: integer `200`, expected i8"},
      {R"({"rating": 1, "answerOk": true, "timestamp": 1, "thread": [], "workspaceId": "w"})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"rating": 1, "answerOk": "", "timestamp": -1, "thread": [], "workspaceId": "w"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"rating": 1, "answerOk": "", "timestamp": 1, "thread": [{"role": "user"}], "workspaceId": "w"})",
       "missing field `message`"},
      {R"({"answerOk": ""})", "missing field `rating`"},
      {R"([1, "", 1, []])", "invalid length 4, expected struct SimpleFeedbackEntry with 5 elements"},
  });
  const auto e = read_ok<SimpleFeedbackEntry>(R"([1, "ok", 5, [["user", "hi"]], "w"])");
  EXPECT_EQ(qel::codec::to_text(e),
            R"({"rating":1,"answerOk":"ok","timestamp":5,"thread":[{"role":"user","message":"hi"}],"workspaceId":"w"})");
}

TEST(CommandRecords, ModelLibraryStateInput) {
  using qel::commands::get_model_library_state_command::ModelLibraryStateInput;
  check_reads<ModelLibraryStateInput>({
      {R"({"id": "m", "downloadEntry": {"localFile": {"path": "a.gguf"}}})", ""},
      {R"(["m", {"normalHttp": {"url": "a.gguf", "outputFile": "o", "autoDownload": true}}])",
       "relative URL without a base: \"a.gguf\""},
      {R"(["m"])", "invalid length 1, expected struct ModelLibraryStateInput with 2 elements"},
      {R"({"id": "m"})", "missing field `downloadEntry`"},
  });
}

TEST(CommandRecords, AttributeNamesKeepTheModelsOrder) {
  using qel::commands::get_model_library_state_command::attribute_names;
  using A = qel::app::model_engine::LlmAttribute;
  EXPECT_TRUE(attribute_names({}).empty());
  const auto names = attribute_names({A::Vision, A::SwitchableThinking, A::ForcedThinking, A::NoThinking,
                                      A::ToolCalling, A::Vision});
  EXPECT_EQ(Value(names), Value::parse(
      R"(["vision", "switchableThinking", "forcedThinking", "noThinking", "toolCalling", "vision"])"));
}

}  // namespace
