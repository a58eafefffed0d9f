#include "common/temporary_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

namespace qel::files {
namespace {

namespace fs = std::filesystem;

// The id of a process that ran and is gone.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

class TemporaryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qel-temporaries-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    outside_ = root_.string() + "-outside";
    fs::remove_all(outside_);
    fs::create_directories(outside_);
  }
  void TearDown() override {
    fs::remove_all(root_);
    fs::remove_all(outside_);
  }
  void file(const fs::path& relative) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << "x";
  }
  // Every entry under the root, as relative paths.
  std::set<std::string> left() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) out.insert(e.path().lexically_relative(root_).string());
    return out;
  }
  fs::path root_, outside_;
};

TEST_F(TemporaryFiles, NamesCarryTheWriterAndAreUnique) {
  const std::string a = temporary_name("model.gguf"), b = temporary_name("model.gguf");
  EXPECT_NE(a, b);
  EXPECT_EQ(temporary_writer(a), ::getpid());
  EXPECT_EQ(temporary_purpose(a), "model.gguf");
  EXPECT_EQ(temporary_beside(root_ / "x" / "f.json").parent_path(), root_ / "x");
  EXPECT_EQ(temporary_purpose(temporary_beside(root_ / "f.json").filename().string()), "f.json");
  auto made = make_temporary_folder(root_, "staging");
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_EQ(temporary_purpose(made->filename().string()), "staging");
  EXPECT_EQ((fs::status(*made).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_FALSE(make_temporary_folder(root_ / "missing", "staging").ok());
}

TEST_F(TemporaryFiles, OnlyNamesOfTheRuleAreRead) {
  struct Case {
    const char* name;
    std::optional<pid_t> writer;
    const char* purpose;
  };
  const Case cases[] = {
      {".a.tmp-12-0", 12, "a"},
      {"..qel-dev-source.tmp-345-17", 345, ".qel-dev-source"},
      {".m.gguf.tmp-9-3", 9, "m.gguf"},
      {".x.tmp-1.tmp-2-3", 2, "x.tmp-1"},
      {"a.tmp-12-0", std::nullopt, nullptr},          // not hidden: a user's name
      {".tmp-12-0", std::nullopt, nullptr},           // no purpose
      {"..tmp-12-0", std::nullopt, nullptr},          // an empty purpose
      {".a.tmp-12", std::nullopt, nullptr},           // no counter
      {".a.tmp--0", std::nullopt, nullptr},           // no writer
      {".a.tmp-1x-0", std::nullopt, nullptr},         // no number
      {".a.tmp-12-0x", std::nullopt, nullptr},
      {".a.tmp-1234567890-0", std::nullopt, nullptr},  // longer than any process id
      {".a.tmpXYZ123", std::nullopt, nullptr},         // the system's maker
      {".m.gguf.QelTarvelDownload", std::nullopt, nullptr},
      {".m.gguf.import-12-0.part", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(temporary_writer(c.name), c.writer) << c.name;
    EXPECT_EQ(temporary_purpose(c.name), c.purpose ? std::optional<std::string>(c.purpose) : std::nullopt) << c.name;
  }
}

TEST_F(TemporaryFiles, TheClearingRemovesWhatAGoneWriterLeftAndNothingElse) {
  const std::string gone = std::to_string(gone_pid());
  const std::string running = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  file(".f.tmp-" + gone + "-0");                       // removed
  file(".f.tmp-" + own + "-1");                        // this process has written nothing yet: removed
  file(".f.tmp-" + running + "-2");                    // its writer runs: kept
  file(".staging.tmp-" + gone + "-3/extracted/a/b");   // a folder, with all it holds
  file("models/.m.gguf.tmp-" + gone + "-4");           // deeper: removed
  file("models/.m.gguf.QelTarvelDownload");            // resumable: kept
  file("models/m.gguf");
  file("f.tmp-" + gone + "-5");                        // not of the rule: kept
  file("store/.user.tmp-" + gone + "-6");              // a store the walk leaves out: kept
  fs::create_directory_symlink(outside_, root_ / ("link.tmp-" + gone));
  std::ofstream(fs::path(outside_) / (".o.tmp-" + gone + "-7")) << "x";  // behind a link: never reached
  fs::create_directory_symlink(outside_, root_ / (".l.tmp-" + gone + "-8"));  // the link goes, not its target

  const auto removed = clear_killed_temporaries(
      root_, {.descend = [&](const fs::path& folder) { return folder.filename() != "store"; }});
  EXPECT_EQ(removed.size(), 5u);
  EXPECT_EQ(left(), (std::set<std::string>{".f.tmp-" + running + "-2", "models", "models/.m.gguf.QelTarvelDownload",
                                           "models/m.gguf", "f.tmp-" + gone + "-5", "store",
                                           "store/.user.tmp-" + gone + "-6", "link.tmp-" + gone}));
  EXPECT_TRUE(fs::exists(fs::path(outside_) / (".o.tmp-" + gone + "-7")));
}

TEST_F(TemporaryFiles, DepthPurposeAndKeepNarrowTheClearing) {
  const std::string gone = std::to_string(gone_pid());
  file(".browser.tmp-" + gone + "-0/profile");
  file(".other.tmp-" + gone + "-1");
  file("sub/.browser.tmp-" + gone + "-2");
  file(".staging.tmp-" + gone + "-3/previous-install/kept.txt");
  const auto removed = clear_killed_temporaries(
      root_, {.max_depth = 0,
              .purpose = [](std::string_view purpose) { return purpose == "browser" || purpose == "staging"; },
              .keep = [](const fs::path& p) { return fs::exists(p / "previous-install"); }});
  EXPECT_EQ(removed, std::vector<fs::path>{root_ / (".browser.tmp-" + gone + "-0")});
  EXPECT_EQ(left(), (std::set<std::string>{".other.tmp-" + gone + "-1", "sub", "sub/.browser.tmp-" + gone + "-2",
                                           ".staging.tmp-" + gone + "-3", ".staging.tmp-" + gone + "-3/previous-install",
                                           ".staging.tmp-" + gone + "-3/previous-install/kept.txt"}));
  EXPECT_TRUE(clear_killed_temporaries(root_ / "missing").empty());
}

// A clearing while the program runs (not at its start) leaves this process's own temporaries.
TEST_F(TemporaryFiles, WhileWritingThisProcesssOwnTemporariesStay) {
  const std::string gone = std::to_string(gone_pid());
  const fs::path own = temporary_beside(root_ / "state.toml");
  file(own.filename());
  file(".state.toml.tmp-" + gone + "-0");
  const auto removed = clear_killed_temporaries(root_, {.while_writing = true});
  EXPECT_EQ(removed, std::vector<fs::path>{root_ / (".state.toml.tmp-" + gone + "-0")});
  EXPECT_TRUE(fs::exists(own));
}

}  // namespace
}  // namespace qel::files
