// The embedding model's download list, the jobs of a plain HTTP download, hexadecimal text.
#include "src/vector_db/download_lists.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "src/utils/hex.h"
#include "src/vector_db/embedding_bootstrap.h"

namespace qel::vector_db {
namespace {

TEST(DownloadLists, EmbeddingModelFilesInTheirOrder) {
  ::unsetenv("QEL_MODEL_HUB_URL");
  // With the variable unset, the address falls back to the public model hub.
  EXPECT_EQ(embedding_model_base_url(), "https://huggingface.co/nomic-ai/nomic-embed-text-v1.5/resolve/main");
  ::setenv("QEL_MODEL_HUB_URL", "http://127.0.0.1:9/hub/", 1);
  // The variable ends in a slash here, and the result must not contain a doubled one.
  EXPECT_EQ(embedding_model_base_url(), "http://127.0.0.1:9/hub/nomic-ai/nomic-embed-text-v1.5/resolve/main");
  const std::filesystem::path folder = "/snap";
  // The list takes its base address from the variable, so it is built while that is set. The
  // variable is removed before the first ASSERT, which could otherwise end the test and leave it
  // to later ones.
  auto jobs = embedding_model_download_list(folder);
  ::unsetenv("QEL_MODEL_HUB_URL");
  ASSERT_TRUE(jobs.ok()) << jobs.error().message;
  ASSERT_EQ(jobs->size(), 5u);
  const std::string base = "http://127.0.0.1:9/hub/nomic-ai/nomic-embed-text-v1.5/resolve/main";
  EXPECT_EQ((*jobs)[0].url.as_str(), base + "/onnx/model_quantized.onnx");
  EXPECT_EQ((*jobs)[0].path, folder / "onnx" / "model_quantized.onnx");
  const char* names[] = {"tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json"};
  // Entry 0 is the model file, so names[i] belongs to entry i + 1.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*jobs)[i + 1].url.as_str(), base + "/" + names[i]);
    EXPECT_EQ((*jobs)[i + 1].path, folder / names[i]);
  }
}

TEST(DownloadLists, HttpDownloadJobsOnePerEntry) {
  auto url = url::Url::parse("http://127.0.0.1:9/a?b=1").value();
  EXPECT_TRUE(commands::http_download_command::download_jobs({}, "/p").empty());
  // Equal entries are not merged: two go in and two jobs come out, both with the same target path.
  auto jobs = commands::http_download_command::download_jobs({{url, "same.bin"}, {url, "same.bin"}}, "/p");
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& j : jobs) {
    EXPECT_EQ(j.url, url);
    EXPECT_EQ(j.path, std::filesystem::path("/p/same.bin"));
  }
}

TEST(DownloadLists, LowerHexAppendsTwoDigitsPerByte) {
  std::string text = "id-";
  // The value 15 shows the leading zero, as it must give "0f" and not "f"; 160 gives "a0".
  const uint8_t bytes[] = {0, 15, 160, 255};
  utils::append_lower_hex(bytes, text);
  EXPECT_EQ(text, "id-000fa0ff");
  // An empty input appends nothing and leaves the text as it was.
  utils::append_lower_hex({}, text);
  EXPECT_EQ(text, "id-000fa0ff");
}

}  // namespace
}  // namespace qel::vector_db
