// The GGUF training-context command's reply text on fixture files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "src/commands/handlers.h"
#include "testing/model_fixtures.h"

namespace qel::commands {
namespace {

namespace fs = std::filesystem;
using qel::testing::GgufFixture;
using qel::testing::GgufMetadata;

// Failures reach the caller inside a successful result: the reply is ok() for a bad file too, and
// only its text carries "success":false. The whole text is compared, so key order and spacing
// count as well.
TEST(ExtractNCtxTrain, ReplyTexts) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  fs::path dir = fs::temp_directory_path() / ("n-ctx-train-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string not_found =
      R"({"success":false,"error":"n_ctx_train not found in GGUF file or error parsing file"})";
  auto found = [](uint64_t n) { return R"({"success":true,"n_ctx_train":)" + std::to_string(n) + "}"; };
  struct Case {
    std::string file;
    GgufFixture fixture;
    std::string reply;
  };
  // In two.gguf a second key, whose name also ends in context_length, holds 4096, and that value
  // is answered instead of 131072. A float or a text is not converted, even where it spells a
  // whole number. 4294967295 is the largest value 32 bits hold; 4294967296 + 4096 would turn into
  // a plausible 4096 if it were cut.
  const std::vector<Case> cases = {
      {"plain.gguf", GgufFixture{.context_length = 131072}, found(131072)},
      {"two.gguf", GgufFixture{.context_length = 131072, .leading = {{"rope.original_context_length", uint32_t{4096}}}},
       found(4096)},
      {"float.gguf", GgufFixture{.leading = {{"llama.context_length", 2048.0f}}}, not_found},
      {"text.gguf", GgufFixture{.leading = {{"llama.context_length", std::string("2048")}}}, not_found},
      {"max.gguf", GgufFixture{.leading = {{"llama.context_length", uint64_t{4294967295}}}}, found(4294967295)},
      // Above 32 bits: not cut to its low bits.
      {"wide.gguf", GgufFixture{.leading = {{"llama.context_length", uint64_t{4294967296 + 4096}}}}, not_found},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(qel::testing::write_gguf(dir / c.file, c.fixture).ok());
    auto reply = handle_extract_n_ctx_train_from_gguf_command((dir / c.file).string());
    ASSERT_TRUE(reply.ok()) << c.file;
    EXPECT_EQ(shell::reply_text(*reply), c.reply) << c.file;
  }
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // command opens the file.
  std::ofstream(dir / "short.gguf") << std::string(23, 'G');
  std::ofstream(dir / "notes.txt") << "not a model file at all, just text that is long enough";
  std::ofstream(dir / "empty.gguf").close();
  for (const char* file : {"missing.gguf", "short.gguf", "notes.txt", "empty.gguf"}) {
    auto reply = handle_extract_n_ctx_train_from_gguf_command((dir / file).string());
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(shell::reply_text(*reply), not_found) << file;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qel::commands
