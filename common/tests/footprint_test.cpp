// The footprint check: which touches a call's turns cover, and what a violation names.
#include "common/footprint.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace qel::footprint {
namespace {

namespace fs = std::filesystem;

// Records the violations instead of stopping the test.
class Footprint : public ::testing::Test {
 protected:
  // The check's settings are global to the process, so they are made anew for each test and taken
  // back in TearDown. Only folders are created: the files the tests name never exist on disk,
  // since a touch reports an access and does not perform it.
  void SetUp() override {
    check_on();
    // The handler holds a pointer to this fixture, so it must be gone before the fixture is
    // destroyed; TearDown clears it first.
    on_violation([this](const Violation& v) { seen_.push_back(v); });
    root_ = fs::temp_directory_path() / ("footprint_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data" / "dlp" / "inner");
    fs::create_directories(root_ / "data" / "extensions" / "notes");
    fs::create_directories(root_ / "outside");
    set_data_folder(root_ / "data");
    // Files below this folder count as members of the kind "extension":
    // data/extensions/notes/extension.json is covered by a turn on the extension "notes".
    own_folder("extension", root_ / "data" / "extensions");
  }
  void TearDown() override {
    on_violation(nullptr);
    own_folder("extension", {});
    set_data_folder({});
    fs::remove_all(root_);
  }
  // Turn keys and touched paths must agree on one spelling. The weak form also resolves paths
  // whose last parts do not exist, and it follows a symbolic link in the temporary folder's own
  // path.
  std::string canonical(const fs::path& p) { return fs::weakly_canonical(p).string(); }
  // The kind under which a folder's files are keyed: a file's key is this text plus the file name,
  // the folder's listing is the listing key of the same text.
  std::string files_in(const fs::path& folder) { return std::string(kFilesIn) + canonical(folder); }

  std::vector<Violation> seen_;
  fs::path root_;
};

TEST_F(Footprint, TheTurnsCoverWhatTheyNameAndNothingElse) {
  const fs::path dlp = root_ / "data" / "dlp";
  // One row: the turns a call holds, one action, and whether that action must be reported. The
  // name \"touch\" is a field here; inside the lambdas it still means the free function.
  struct Case {
    const char* what;
    std::map<std::string, Turn> turns;
    std::function<void()> touch;
    bool violates;
    // Whether the message must say \"under a read turn\". Only the write to a member held by a
    // read turn expects it; the folder removed under a read of its listing is a violation too, but
    // without that phrase.
    bool under_read_turn = false;
  };
  const std::string thread_a = thing_key("thread", "thread:a");
  // The rows come mostly in pairs, one covered and one just outside. A read of the listing covers
  // reading each member, but a turn on one member does not cover the listing. ReadOne and WriteOne
  // on the listing stand beside other members' turns: WriteOne allows a new member, ReadOne does
  // not. For all data, and for a folder as a whole, only a write turn covers what lies inside; a
  // read turn there covers nothing.
  const Case cases[] = {
      {"a read under its read turn", {{thread_a, Turn::Read}}, [] { touch("thread", "thread:a", Access::Read); }, false},
      {"a write under a read turn", {{thread_a, Turn::Read}}, [] { touch("thread", "thread:a", Access::Write); }, true,
       true},
      {"another member", {{thread_a, Turn::Write}}, [] { touch("thread", "thread:b", Access::Read); }, true},
      {"a member under a read of the listing", {{listing_key("thread"), Turn::Read}},
       [] { touch("thread", "thread:b", Access::Read); }, false},
      {"the listing under a turn on one member", {{thread_a, Turn::Read}, {listing_key("thread"), Turn::ReadOne}},
       [] { touch_listing("thread", Access::Read); }, true},
      {"a new member beside the others", {{listing_key("thread"), Turn::WriteOne}}, [] { touch_new("thread"); }, false},
      {"a new member under reads only", {{listing_key("thread"), Turn::ReadOne}}, [] { touch_new("thread"); }, true},
      {"a member made under a new member's turn, then read back", {{listing_key("thread"), Turn::WriteOne}},
       [] {
         // The made member becomes the call's own, so reading it back needs no turn on
         // \"thread:n\". The next row shows that this does not extend to \"thread:o\".
         touch_made("thread", "thread:n");
         touch("thread", "thread:n", Access::Read);
       },
       false},
      {"a member made, then another member read", {{listing_key("thread"), Turn::WriteOne}},
       [] {
         touch_made("thread", "thread:n");
         touch("thread", "thread:o", Access::Read);
       },
       true},
      {"a member made under the write of its id", {{thread_a, Turn::Write}}, [] { touch_made("thread", "thread:a"); },
       false},
      {"a member made under reads only", {{listing_key("thread"), Turn::ReadOne}},
       [] { touch_made("thread", "thread:n"); }, true},
      {"a thread of its own carries the call", {{thread_a, Turn::Read}},
       [] {
         // The call belongs to the thread that runs it; carried() takes it along into the new
         // thread, so the touch there is still checked. The join comes before the scope ends and
         // before seen_ is read.
         std::thread(carried([] { touch("thread", "thread:b", Access::Read); })).join();
       },
       true},
      {"anything under the removal of all data", {{thing_key(kAllData, {}), Turn::Write}},
       [] { touch("model", "m", Access::Write); }, false},
      {"nothing under the read of all data", {{thing_key(kAllData, {}), Turn::Read}},
       [] { touch("model", "m", Access::Read); }, true},
      {"the file named", {{thing_key(files_in(dlp), "a.gguf"), Turn::Read}},
       [&] { touch_file(root_ / "data" / "./dlp//a.gguf", Access::Read); }, false},
      {"its partial file", {{thing_key(files_in(dlp), "a.gguf"), Turn::Write}},
       [&] { touch_file(dlp / "a.gguf.part-of", Access::Write); }, false},
      {"another file of the folder", {{thing_key(files_in(dlp), "a.gguf"), Turn::Read}},
       [&] { touch_file(dlp / "b.gguf", Access::Read); }, true},
      {"a file of a folder a purge writes", {{thing_key(kDataFolder, canonical(dlp)), Turn::Write}},
       [&] { touch_file(dlp / "inner" / "c.bin", Access::Write); }, false},
      {"a file of a folder only read", {{thing_key(kDataFolder, canonical(dlp)), Turn::Read}},
       [&] { touch_file(dlp / "inner" / "c.bin", Access::Read); }, true},
      {"a file outside the data folder", {}, [&] { touch_file(root_ / "outside" / "x.pdf", Access::Read); }, true},
      {"a folder's listing", {{listing_key(files_in(dlp)), Turn::Read}}, [&] { touch_folder(dlp, Access::Read); },
       false},
      {"a folder removed under a read of its listing", {{listing_key(files_in(dlp)), Turn::Read}},
       [&] { touch_folder(dlp, Access::Write); }, true},
      {"an installed extension's file", {{thing_key("extension", "notes"), Turn::Read}},
       [&] { touch_file(root_ / "data" / "extensions" / "notes" / "extension.json", Access::Read); }, false},
      {"the installed extensions' folder", {{thing_key("extension", "notes"), Turn::Read}},
       [&] { touch_folder(root_ / "data" / "extensions", Access::Read); }, true},
  };
  // Must be set before the rows run: with it, \"a.gguf.part-of\" counts as \"a.gguf\" and falls
  // under that file's write turn.
  companion_suffix(".part-of");
  for (const Case& c : cases) {
    // The list is emptied per row, so the count after the touch belongs to this row alone.
    seen_.clear();
    {
      // The block ends the scope before the checks, so no row runs under the call of the row
      // before it.
      const Scope under(std::make_shared<Call>("test_command", "test_command: its row", c.turns,
                                               std::vector<std::string>{}));
      c.touch();
    }
    // Exactly one violation is expected, not at least one, so a touch reported twice fails too.
    // The ASSERT also guards the seen_[0] accesses below.
    ASSERT_EQ(seen_.size(), c.violates ? 1u : 0u) << c.what;
    if (!c.violates) continue;
    EXPECT_EQ(seen_[0].command, "test_command") << c.what;
    EXPECT_EQ(seen_[0].row, "test_command: its row") << c.what;
    EXPECT_NE(seen_[0].message.find("test_command: its row"), std::string::npos) << seen_[0].message;
    EXPECT_EQ(seen_[0].message.find("under a read turn") != std::string::npos, c.under_read_turn) << seen_[0].message;
  }
}

TEST_F(Footprint, AViolationNamesTheThingInWords) {
  // A call with no turns and no exceptions, so any touch is reported. The message then ends in
  // \"its turns: none\".
  const Scope under(std::make_shared<Call>("add_log", "add_log: unordered(\"x\")", std::map<std::string, Turn>{},
                                           std::vector<std::string>{}));
  // The member's id is empty, which leaves the blank after \"log\" in both the thing and the
  // message.
  touch("log", {}, Access::Read);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].thing, "log ");
  EXPECT_EQ(seen_[0].message,
            "the call of add_log reads log , which none of its turns covers (its row: add_log: unordered(\"x\"); "
            "its turns: none)");
}

TEST_F(Footprint, NoCallNoCheckAndAnUntiedScopeLeavesTheCall) {
  touch("thread", "thread:a", Access::Write);  // the start, a server of the program's own
  // Before this line no call is active and the touch above goes unchecked. The same touch is then
  // made twice more under the call, and only the last one counts.
  const Scope under(
      std::make_shared<Call>("c", "c: row", std::map<std::string, Turn>{}, std::vector<std::string>{}));
  {
    // While this object lives, the thread is taken out of the call; its end puts the call back, as
    // the touch after the block shows.
    const Untied untied("a watch kept for every call");
    touch("thread", "thread:a", Access::Write);
  }
  EXPECT_TRUE(seen_.empty());
  touch("thread", "thread:a", Access::Write);
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(Footprint, AStatedExceptionCoversItsKind) {
  // The last argument lists the kinds the row excepts. The files kind stands here without a
  // folder, so it covers a file in any folder, even for a write, but no model.
  const Scope under(std::make_shared<Call>("ocr_document", "ocr_document: row", std::map<std::string, Turn>{},
                                           std::vector<std::string>{std::string(kFilesIn)}));
  touch_file(root_ / "outside" / "model.onnx", Access::Write);
  touch("model", "m", Access::Read);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].thing, "model m");
}

// The exception of a row that loads a model entry covers the files the load declares, read on
// the loading thread while it declares them, and no other file.
TEST_F(Footprint, TheModelEntryFilesExceptionCoversTheDeclaredFilesOnly) {
  const fs::path model = root_ / "outside" / "m.gguf", projector = root_ / "outside" / "p.gguf";
  const fs::path other = root_ / "outside" / "other.gguf";
  struct Case {
    const char* what;
    std::function<void()> touch;
    bool violates;
  };
  // The first row spells the path with \"./\" and a double slash, so the declared files must be
  // compared in canonical form.
  const Case cases[] = {
      {"the model file", [&] { touch_file(root_ / "outside" / ".//m.gguf", Access::Read); }, false},
      {"the projector", [&] { touch_file(projector, Access::Read); }, false},
      {"another file beside them", [&] { touch_file(other, Access::Read); }, true},
      {"a write of the model file", [&] { touch_file(model, Access::Write); }, true},
      {"the model file from a thread of its own", [&] { std::thread(carried([&] { touch_file(model, Access::Read); })).join(); },
       true},
  };
  for (const Case& c : cases) {
    seen_.clear();
    {
      const Scope under(std::make_shared<Call>("chat", "chat: row", std::map<std::string, Turn>{},
                                               std::vector<std::string>{std::string(kModelEntryFiles)}));
      // The declaration holds for this thread and this object's lifetime. That is why the row with
      // its own thread is a violation, even though carried() brings the call and its exception
      // along.
      const EntryFiles opened({model, projector});
      c.touch();
    }
    EXPECT_EQ(seen_.size(), c.violates ? 1u : 0u) << c.what;
  }
  // Once the load has ended, its files are files like any other.
  seen_.clear();
  {
    const Scope under(std::make_shared<Call>("chat", "chat: row", std::map<std::string, Turn>{},
                                             std::vector<std::string>{std::string(kModelEntryFiles)}));
    { const EntryFiles opened({model}); }
    // The EntryFiles object above is already destroyed, so the exception no longer has a file to
    // cover.
    touch_file(model, Access::Read);
  }
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(Footprint, AfterItsAnswerTheWorkKeepsOnlyTheTurnsItKept) {
  const std::string file = thing_key(files_in(root_ / "data" / "dlp"), "a.gguf");
  const std::string download = thing_key("download", "7");
  // The call is kept in a variable because the test moves it through its phases while the scope is
  // active: before the answer, after it, and after the kept turns are given up.
  auto call = std::make_shared<Call>("sync", "sync: row",
                                     std::map<std::string, Turn>{{file, Turn::Write}, {download, Turn::Write}},
                                     std::vector<std::string>{});
  const Scope under(call);
  // Only the turn on the file is kept. The turn on download 7 is given up here, so the later touch
  // of it is a violation marked as after the answer.
  call->answered({{file, Turn::Write}});
  touch_file(root_ / "data" / "dlp" / "a.gguf", Access::Write);
  EXPECT_TRUE(seen_.empty());
  touch("download", "7", Access::Write);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_TRUE(seen_[0].after_answer);
  EXPECT_NE(seen_[0].message.find(", after its answer,"), std::string::npos) << seen_[0].message;
  // Now the file's turn is gone as well: the same write that passed above is reported, which makes
  // two violations in all.
  call->kept_turns_left();
  touch_file(root_ / "data" / "dlp" / "a.gguf", Access::Write);
  EXPECT_EQ(seen_.size(), 2u);
}

// Without a handler of its own (the program under a test), a violation stops the program.
TEST(FootprintDeath, AViolationStopsTheProgram) {
  // A plain TEST without the fixture, so no recording handler is installed. The body of
  // EXPECT_DEATH runs in a child process, which leaves this process's environment untouched.
  check_on();
  EXPECT_DEATH(
      {
        ::setenv("QEL_CHECK_FOOTPRINTS", "1", 1);  // not a survey
        const Scope under(std::make_shared<Call>("c", "c: reads_only()", std::map<std::string, Turn>{},
                                                 std::vector<std::string>{}));
        touch("thread", "thread:a", Access::Write);
      },
      "");
}

}  // namespace
}  // namespace qel::footprint
