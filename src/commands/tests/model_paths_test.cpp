/*
 * Checks how a model's URL and file reference become a place on disk, and which files there are
 * accepted. The path helpers first derive a repository folder from the URL and keep the reference
 * inside the base folder; the resolvers then look for existing files or report which one is
 * missing. A last check takes regular files only and names the cause of a refusal. The tests work
 * in a temporary folder, and some build up its files step by step, so the order of their
 * statements matters.
 */
#include "src/commands/model_paths.h"

#include <fstream>

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/stat.h>

#include "src/commands/tests/temp_folder.h"
#include "testing/descriptors.h"

namespace {

namespace fs = std::filesystem;
using namespace qel::commands::set_model_command;
using qel::url::Url;

// For literals known to parse: the result is dereferenced without a check.
Url url(std::string_view text) { return *Url::parse(text); }

class ModelPaths : public qel::commands::testing::TempFolderTest {
 protected:
  // Makes the parent folders too, so a test can name a nested file directly.
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
};

const Url kHub = url("https://huggingface.co/owner/repo/resolve/main/model.gguf");

// The expected paths are relative to the base folder. References that try to climb out or start at
// a root are cut down and kept inside it, not rejected.
TEST_F(ModelPaths, RepositoryFolderAndConfinement) {
  struct Case {
    // A reference that already begins with the repository folder does not get it twice, but
    // "./owner--repo/x.gguf" does, as it begins with "./". Parts such as "..", a leading slash and
    // a drive letter are dropped, and backslashes separate folders. The host must match as a
    // whole: nothuggingface.co gets no repository folder. One path segment alone gives none
    // either, while "owner/" with an empty second segment is filled in as "model".
    std::string url, reference, expected;
  } cases[] = {
      {kHub.as_str(), "model.gguf", "owner--repo/model.gguf"},
      {kHub.as_str(), "owner--repo/model.gguf", "owner--repo/model.gguf"},
      {kHub.as_str(), "../../x.gguf", "owner--repo/x.gguf"},
      {kHub.as_str(), "/etc/passwd", "owner--repo/etc/passwd"},
      {kHub.as_str(), "C:\\w\\x.gguf", "owner--repo/w/x.gguf"},
      {kHub.as_str(), "./owner--repo/x.gguf", "owner--repo/owner--repo/x.gguf"},
      {"https://huggingface.co/single", "m.gguf", "m.gguf"},
      {"https://example.com/owner/repo/m.gguf", "m.gguf", "m.gguf"},
      {"https://nothuggingface.co/owner/repo/m.gguf", "../m.gguf", "m.gguf"},
      {"https://huggingface.co/a:b/r/m.gguf", "m.gguf", "a_b--r/m.gguf"},
      {"https://huggingface.co/owner/", "m.gguf", "owner--model/m.gguf"},
  };
  for (const auto& c : cases) {
    fs::path got = local_path_for_model_url(dir, url(c.url), c.reference);
    EXPECT_EQ(got, dir / c.expected) << c.url << " " << c.reference;
    // Checked on the normalized path, because a ".." left in the middle would still begin with the
    // base folder as plain text.
    EXPECT_EQ(got.lexically_normal().string().rfind(dir.string(), 0), 0u) << got;
  }
  // The hub that QEL_MODEL_HUB_URL names counts as the hub too (its host and port).
  ::setenv("QEL_MODEL_HUB_URL", "http://127.0.0.1:8123", 1);
  EXPECT_EQ(hub_repo_folder_name(url("http://127.0.0.1:8123/o/r/resolve/main/m.gguf")), "o--r");
  // The port is part of the match: 8124 is another server than 8123.
  EXPECT_EQ(hub_repo_folder_name(url("http://127.0.0.1:8124/o/r/resolve/main/m.gguf")), std::nullopt);
  // Naming another hub adds to the public one and does not replace it.
  EXPECT_EQ(hub_repo_folder_name(url("https://huggingface.co/o/r/resolve/main/m.gguf")), "o--r");
  ::unsetenv("QEL_MODEL_HUB_URL");
  // The variable is read at the time of the call, so unsetting it takes effect at once.
  EXPECT_EQ(hub_repo_folder_name(url("http://127.0.0.1:8123/o/r/resolve/main/m.gguf")), std::nullopt);
  EXPECT_EQ(sanitize_path_component(".."), "model");
  // Each of the seven special characters becomes one underscore. The percent sign stays and "%2F"
  // is not decoded, so it cannot turn into a separator.
  EXPECT_EQ(sanitize_path_component("a%2F\"*<>?|\\"), "a%2F_______");
}

// Files are added from the lowest rank to the highest, and each new one must win over those
// already there. With no file at all the owner--repo path is returned, so a result does not prove
// that the file exists.
TEST_F(ModelPaths, ResolvePrefersPrimaryThenRepositoryThenFlat) {
  EXPECT_EQ(resolve_model_file_path(dir, kHub, "model.gguf"), dir / "owner--repo/model.gguf");
  touch(dir / "model.gguf");
  EXPECT_EQ(resolve_model_file_path(dir, kHub, "model.gguf"), dir / "model.gguf");
  touch(dir / "repo/model.gguf");
  EXPECT_EQ(resolve_model_file_path(dir, kHub, "model.gguf"), dir / "repo/model.gguf");
  touch(dir / "owner--repo/model.gguf");
  EXPECT_EQ(resolve_model_file_path(dir, kHub, "model.gguf"), dir / "owner--repo/model.gguf");
}

TEST_F(ModelPaths, MissingFilesAndReferencesLeavingTheFolder) {
  touch(dir / "m.gguf");
  // This file really exists, so the refusals below come from its place outside the folder and not
  // from its absence.
  touch(dir.parent_path() / "qel-model-paths-outside.gguf");
  auto ok = resolve_model_and_mmproj_paths(dir, std::nullopt, "m.gguf", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<qel::commands::set_model_command::ModelPaths>(ok));
  EXPECT_EQ(std::get<0>(ok).model, dir / "m.gguf");

  // A climbing reference, an absolute path and a missing file get the same error type.
  for (const std::string& ref : std::vector<std::string>{"../qel-model-paths-outside.gguf", (dir.parent_path() / "qel-model-paths-outside.gguf").string(),
                          "missing.gguf"}) {
    auto r = resolve_model_and_mmproj_paths(dir, std::nullopt, ref, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<qel::json::Value>(r)) << ref;
    EXPECT_EQ(std::get<1>(r)["error_type"], "non_existent_path");
    // The first 15 characters are compared to pin error_type as the first key of the written
    // answer.
    EXPECT_EQ(std::get<1>(r).dump().substr(0, 15), R"({"error_type":")");
  }
  // Removed by hand because it lies beside the test's folder, not in it.
  fs::remove(dir.parent_path() / "qel-model-paths-outside.gguf");

  // With both files missing the model is reported, so the projector's own error type appears only
  // when the model was found.
  auto both_missing = resolve_model_and_mmproj_paths(dir, kHub, "x.gguf", std::string("p.gguf"));
  EXPECT_EQ(std::get<1>(both_missing)["error_type"], "non_existent_path");
  auto proj_missing = resolve_model_and_mmproj_paths(dir, std::nullopt, "m.gguf", std::string("p.gguf"));
  EXPECT_EQ(std::get<1>(proj_missing),
            (qel::json::Value{{"error_type", "non_existent_mmproj_path"}, {"path", (dir / "p.gguf").string()},
                              {"status", "error"}}));
}

// Only a regular file (empty or not, or a link to one) is taken; anything else is answered with
// the path and the reason, nothing of it being read (a FIFO without a writer answers at once).
TEST_F(ModelPaths, OnlyRegularFilesAreTaken) {
  touch(dir / "m.gguf");
  // Opening the stream creates the file; nothing is written, so its length stays zero.
  std::ofstream(dir / "empty.gguf").flush();
  fs::create_symlink(dir / "m.gguf", dir / "link.gguf");
  // Opening a FIFO for reading normally blocks until a writer comes, so a check that did so would
  // hang here.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const char* name : {"m.gguf", "empty.gguf", "link.gguf"}) EXPECT_EQ(require_regular_file(dir / name), std::nullopt) << name;
  // A device and a pipe get the check's own wording, while a directory and a missing path carry
  // the system's error text.
  const std::pair<fs::path, std::string> refused[] = {
      {"/dev/zero", "not a regular file"}, {dir / "pipe", "not a regular file"}, {dir, "Is a directory"},
      {dir / "missing", "No such file or directory"}};
  for (const auto& [path, reason] : refused) {
    EXPECT_EQ(require_regular_file(path), (qel::json::Value{{"error_type", "not_a_regular_file"},
                                                            {"message", path.string() + ": " + reason},
                                                            {"path", path.string()},
                                                            {"status", "error"}}));
  }
}

// A regular file that cannot be opened because no descriptor is left is not called "not a regular
// file": the answer names the cause.
TEST_F(ModelPaths, NoDescriptorLeftIsNamedAsTheCause) {
  // The file must be made first, as creating it needs a descriptor too.
  touch(dir / "m.gguf");
  const fs::path path = dir / "m.gguf";
  std::optional<qel::json::Value> refused;
  {
    // Holds the descriptors until the block ends; the answer is kept outside so that it can be
    // compared once they are free again.
    qel::testing::NoDescriptorLeft full;
    ASSERT_TRUE(full.full());
    refused = require_regular_file(path);
  }
  EXPECT_EQ(refused, (qel::json::Value{{"error_type", "too_many_open_files"},
                                       {"message", path.string() + ": Too many open files"},
                                       {"path", path.string()},
                                       {"status", "error"}}));
  // The same path is accepted now, so the refusal came from the shortage and left nothing behind.
  EXPECT_EQ(require_regular_file(path), std::nullopt);
}

// The projector has no URL of its own; it is derived from the model's URL by exchanging the
// reference at its end.
TEST_F(ModelPaths, ProjectorOutputUrl) {
  auto plain = model_and_mmproj_output_paths(dir, url("https://huggingface.co/o/r/resolve/main/sub/model.gguf"),
                                             "sub/model.gguf", std::string("sub/mmproj.gguf"));
  ASSERT_EQ(plain.size(), 2u);
  // The URL ends in the reference "sub/model.gguf", which is swapped for "sub/mmproj.gguf"; what
  // stands before it stays.
  EXPECT_EQ(plain[1].first.as_str(), "https://huggingface.co/o/r/resolve/main/sub/mmproj.gguf");
  EXPECT_EQ(plain[1].second, dir / "o--r/sub/mmproj.gguf");

  // The local folder prefix in the reference is no part of the URL and must not hinder the match.
  // The space in the projector's name is percent-encoded in the URL.
  auto encoded = model_and_mmproj_output_paths(dir, kHub, "owner--repo/model.gguf", std::string("my proj.gguf"));
  ASSERT_EQ(encoded.size(), 2u);
  EXPECT_EQ(encoded[1].first.as_str(), "https://huggingface.co/owner/repo/resolve/main/my%20proj.gguf");

  // The URL ends in model.gguf, not other.gguf, so no projector URL can be derived and only the
  // model's pair is returned.
  auto none = model_and_mmproj_output_paths(dir, kHub, "other.gguf", std::string("p.gguf"));
  EXPECT_EQ(none.size(), 1u);
  EXPECT_EQ(model_and_mmproj_output_paths(dir, kHub, "model.gguf", std::nullopt).size(), 1u);
}

}  // namespace
