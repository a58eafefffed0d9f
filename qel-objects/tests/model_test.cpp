/*
 * Checks how download entries, address pairs and model types are read from JSON, written back and
 * printed, down to the exact error texts. Input goes through J into a JSON value and from there
 * into the codec; entry_error gives the resulting message for the case tables, and read gives the
 * entry for tests that go on to write or print it. Further tests cover the sorted form made as a
 * JSON value, the readers for a single variant's content, and the log text.
 */
#include "qel-objects/src/model.h"

#include <gtest/gtest.h>

#include "common/json_reader.h"

namespace {

using namespace qel_objects::model;
using qel::json::Value;

// Text that does not parse is recorded as a failure and replaced by a default value, so the
// calling test carries on.
Value J(std::string_view text) {
  auto v = qel::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

// Reads with the borrowed and the owned reader, which must agree; "" on success.
std::string entry_error(std::string_view text) {
  // The named value goes through the borrowed reader, the temporary further down through the owned
  // one.
  const Value v = J(text);
  auto b = qel::codec::from_value<ModelDownloadEntry>(v);
  auto o = qel::codec::from_value<ModelDownloadEntry>(J(text));
  EXPECT_EQ(b.ok(), o.ok()) << text;
  // The messages are compared only when both readers failed; when just one did, the check above
  // has already recorded it.
  if (!b.ok() && !o.ok()) {
    EXPECT_EQ(b.error().message, o.error().message);
  }
  return b.ok() ? std::string() : b.error().message;
}

// For input that is expected to be good; a failure is recorded with its message and a default
// entry is returned.
ModelDownloadEntry read(std::string_view text) {
  auto e = qel::codec::from_value<ModelDownloadEntry>(J(text));
  EXPECT_TRUE(e.ok()) << text << ": " << (e.ok() ? "" : e.error().message);
  return e.ok() ? *e : ModelDownloadEntry{};
}

// Unknown keys are ignored, and an optional field may be null or left out. A required field that
// is null is a type error, not a missing field. When both the address and the output file have the
// wrong type, the output file is the one reported, as the case with 1 and 2 shows, so the order of
// the checks is part of the expected behaviour.
TEST(ModelDownloadEntryJson, ReadsAndRejectsWithExactTexts) {
  struct Case {
    std::string_view input, error;
  } cases[] = {
      {R"({"localFile":{"path":"a.gguf"}})", ""},
      {R"({"localFile":{"path":"a.gguf","mmprojPath":null,"extra":[1]}})", ""},
      {R"({"normalHttp":{"url":"https://h/m.gguf","outputFile":"m.gguf","autoDownload":false}})", ""},
      {R"({"dashboardArtifact":{"artifactId":"","outputFile":"","autoDownload":true}})", ""},
      {R"({"openAICompatibleAPI":{"apiKey":"","model":"m","baseUrl":"http://127.0.0.1:1/v1"}})", ""},
      {R"({"normalHttp":{"url":"https://h/","outputFile":"m"}})", "missing field `autoDownload`"},
      {R"({"normalHttp":{"url":"https://h/","outputFile":"m","autoDownload":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"dashboardArtifact":{"outputFile":"m"}})", "missing field `artifactId`"},
      {R"({"openAICompatibleAPI":{"model":"m","baseUrl":"http://h/"}})", "missing field `apiKey`"},
      {R"({"openAICompatibleAPI":{"apiKey":"k","model":"m","baseUrl":5}})",
       "invalid type: integer `5`, expected a string representing an URL"},
      {R"({"normalHttp":{"url":"m.gguf","outputFile":"m","autoDownload":true}})",
       "relative URL without a base: \"m.gguf\""},
      {R"({"normalHttp":{"url":1,"outputFile":2,"autoDownload":true}})", "invalid type: integer `2`, expected a string"},
      {R"({"normalHttp":{"url":"https://h/","outputFile":"m","autoDownload":true,"mmprojPath":3}})",
       "invalid type: integer `3`, expected a string"},
      {R"({"localFile":{"path":3}})", "invalid type: integer `3`, expected path string"},
      {R"({"localFile":{"path":"p","mmprojPath":false}})", "invalid type: boolean `false`, expected path string"},
      {R"({"normalHttp":{},"localFile":{"path":"a"}})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"("localFile")", "invalid type: unit variant, expected struct variant"},
      {R"("LocalFile")",
       "unknown variant `LocalFile`, expected one of `normalHttp`, `dashboardArtifact`, `localFile`, "
       "`openAICompatibleAPI`"},
      {R"({"http":{}})",
       "unknown variant `http`, expected one of `normalHttp`, `dashboardArtifact`, `localFile`, "
       "`openAICompatibleAPI`"},
      {R"({"localFile":["a"]})", "invalid type: sequence, expected struct variant"},
      {R"({"localFile":null})", "invalid type: null, expected struct variant"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"([])", "invalid type: sequence, expected string or map"},
  };
  // An empty expected text means that the entry is accepted.
  for (const auto& c : cases) EXPECT_EQ(entry_error(c.input), c.error) << c.input;
}

TEST(ModelDownloadEntryJson, WritesEveryFieldInDeclarationOrder) {
  // The unknown key is dropped on reading, and the absent optional path is written as null instead
  // of being left out.
  EXPECT_EQ(*to_json_text(read(R"({"localFile":{"path":"a.gguf","junk":1}})")),
            R"({"localFile":{"path":"a.gguf","mmprojPath":null}})");
  // Normalising lowers the scheme and host, drops 443 because it is the default port of https, and
  // adds the final slash.
  EXPECT_EQ(*to_json_text(read(R"({"normalHttp":{"url":"HTTPS://Example.COM:443","outputFile":"m","autoDownload":true}})")),
            R"({"normalHttp":{"url":"https://example.com/","outputFile":"m","autoDownload":true,"mmprojPath":null}})");
  // Into a JSON value the keys come out sorted, as the dashboard database stores them.
  auto v = model_download_entry_into_value(
      read(R"({"normalHttp":{"url":"https://h/a","outputFile":"m","autoDownload":false,"mmprojPath":"p"}})"));
  EXPECT_EQ(qel::json::dump(*v),
            R"({"normalHttp":{"autoDownload":false,"mmprojPath":"p","outputFile":"m","url":"https://h/a"}})");
  // Reading the value directly and reading it by way of its text have to give the same entry.
  EXPECT_EQ(*model_download_entry_from_value(*v), read(qel::json::dump(*v)));
  EXPECT_EQ(model_download_entry_from_value(Value(true)).error().message,
            "invalid type: boolean `true`, expected string or map");
}

TEST(ModelDownloadEntryJson, PathsThatAreNotUtf8CannotBeWritten) {
  // The byte FF never occurs in UTF-8. Both writers have to report the same error instead of
  // altering the path.
  ModelDownloadEntry e = LocalFile{std::filesystem::path(std::string("a\xff.gguf")), std::nullopt};
  EXPECT_EQ(to_json_text(e).error().message, "path contains invalid UTF-8 characters");
  EXPECT_EQ(model_download_entry_into_value(e).error().message, "path contains invalid UTF-8 characters");
}

// These readers take only the inner object, without the key that names the variant. An array is
// rejected even when it holds the fields in their right order.
TEST(ModelDownloadEntryJson, VariantReadersTakeTheContentObject) {
  EXPECT_EQ(local_file_entry_from_value(J(R"({"path":"a"})"))->path, "a");
  EXPECT_EQ(normal_http_entry_from_value(J(R"(["https://h/","m",true,null])")).error().message,
            "invalid type: sequence, expected struct variant");
  EXPECT_EQ(dashboard_artifact_entry_from_value(J(R"({"artifactId":"a","outputFile":"o"})")).error().message,
            "missing field `autoDownload`");
  EXPECT_EQ(openai_compatible_api_entry_from_value(J(R"({"apiKey":"k","model":"m","baseUrl":"x"})")).error().message,
            "relative URL without a base: \"x\"");
}

TEST(UrlCodec, AddressAndNamePairs) {
  using Pair = std::tuple<qel::url::Url, std::string>;
  using Pairs = std::vector<Pair>;
  // Each pair is an array of exactly two elements, and the address in it is normalised: port 80 is
  // the default of http and disappears.
  auto pairs = qel::codec::from_value<Pairs>(J(R"([["HTTP://H:80/a", "a.gguf"]])"));
  ASSERT_TRUE(pairs.ok());
  EXPECT_EQ(std::get<0>((*pairs)[0]).as_str(), "http://h/a");
  EXPECT_EQ(qel::codec::to_text(*pairs), R"([["http://h/a","a.gguf"]])");
  struct Case {
    std::string_view input, error;
  } cases[] = {
      {R"([[5, "a"]])", "invalid type: integer `5`, expected a string representing an URL"},
      {R"([["x y", "a"]])", "relative URL without a base: \"x y\""},
      {R"([["http://h:99999/", "a"]])", "invalid port number: \"http://h:99999/\""},
      {R"([["http://h/"]])", "invalid length 1, expected a tuple of size 2"},
  };
  // The whole list fails on one bad pair. 99999 is above the largest port, 65535, and a pair with
  // one element is reported by its length.
  for (const auto& c : cases) {
    auto r = qel::codec::from_value<Pairs>(J(c.input));
    EXPECT_EQ(r.ok() ? std::string() : r.error().message, c.error) << c.input;
  }
  // Reading from text adds the position to the message, which reading from a value cannot do.
  // Column 5 is the closing quote of "x": two brackets, the opening quote and the letter come
  // before it.
  auto text = qel::codec::from_text<Pairs>(R"([["x", "a"]])");
  EXPECT_EQ(text.error().message, "relative URL without a base: \"x\" at line 1 column 5");
}

TEST(ModelDownloadEntryText, LogFormMasksTheApiKey) {
  const auto api = read(R"({"openAICompatibleAPI":{"apiKey":"sk-secret","model":"m","baseUrl":"http://h"}})");
  const std::string text = debug_text(api);
  // Checked apart from the full text below, so that the key stays out of the log form even if that
  // layout is changed.
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  EXPECT_EQ(text, "OpenAICompatibleAPI { api_key: \"<redacted>\", model: \"m\", base_url: \"http://h/\" }");
  EXPECT_EQ(debug_text(read(R"({"localFile":{"path":"a"}})")), "LocalFile { path: \"a\", mmproj_path: None }");
}

// A model type has two spellings: the JSON codec and the display text use chatLlm, while the
// stored form is an object keyed by ChatLlm. Neither reader accepts the other's spelling.
TEST(ModelTypeForms, JsonDisplayAndDatabase) {
  struct Case {
    std::string_view input, error;
  } cases[] = {
      {R"("text2Video")", ""},
      {R"({"other":null})", ""},
      {R"("ChatLlm")",
       "unknown variant `ChatLlm`, expected one of `chatLlm`, `text2Video`, `text2Image`, `textEmbedding`, `other`"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = qel::codec::from_value<ModelType>(J(c.input));
    EXPECT_EQ(r.ok() ? std::string() : r.error().message, c.error) << c.input;
  }
  // Collecting the names in one string checks all five spellings at once, while each type is also
  // read back from its display text and its stored form.
  std::string all;
  for (auto t : {ModelType::ChatLlm, ModelType::Text2Video, ModelType::Text2Image, ModelType::TextEmbedding,
                 ModelType::Other}) {
    all += std::string(to_string(t)) + ",";
    EXPECT_EQ(model_type_from_display(to_string(t)), t);
    EXPECT_EQ(*model_type_from_value(model_type_into_value(t)), t);
  }
  EXPECT_EQ(all, "chatLlm,text2Video,text2Image,textEmbedding,other,");
  EXPECT_EQ(model_type_from_display("ChatLlm"), std::nullopt);
  EXPECT_EQ(qel::json::dump(model_type_into_value(ModelType::Text2Image)), R"({"Text2Image":{}})");
  // With two known keys the result is ChatLlm, although Text2Image comes first in the text.
  EXPECT_EQ(*model_type_from_value(J(R"({"Text2Image":{},"ChatLlm":{}})")), ModelType::ChatLlm);
  // Unknown keys are passed over, and the content under a known key does not matter: 5 does as
  // well as an empty object.
  EXPECT_EQ(*model_type_from_value(J(R"({"x":1,"Other":5})")), ModelType::Other);
  // A bare string, an object without a known key and an array all end in the same message.
  for (auto bad : {R"("chatLlm")", R"({})", R"([{"ChatLlm":{}}])"})
    EXPECT_EQ(model_type_from_value(J(bad)).error().message, "Failed to decode ModelType, no variants matched");
}

}  // namespace
