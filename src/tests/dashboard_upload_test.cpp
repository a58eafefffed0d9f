// The three uploads of a local file to the dashboard, called through the dispatcher of a headless
// shell against the loopback stand-in dashboard: what each sends (announcing request, chunk sizes,
// indexes and offsets), the progress events every listener gets, and what each answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/task.h"
#include "platform/shell/context.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/ui_assets.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "src/dashboard_commands/client_holder.h"
#include "src/dashboard_commands/upload_transfer.h"
#include "src/dispatcher.h"
#include "testing/fake_dashboard.h"
#include "testing/headless_output.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commands::Json;
using qel::testing::FakeDashboard;
using qel::testing::FakeDashboardAnswer;
// Unsigned 64-bit, so size products such as 29 * 20 * kMiB are worked out without overflow.
constexpr uint64_t kMiB = 1024 * 1024;
const std::string kChunk = "/qel_dashboard.Dashboard/UploadChunk";

// The ids differ from those of the announcing reply ("art-c" and "key-c" against "art-i" and
// "key-i"), so an answer shows which reply its values came from. The status "partial" is there to
// be ignored: the expected results say "ok" whatever the chunk reply holds.
qel_dashboard::UploadChunkReply chunk_reply(uint64_t received, bool complete = false) {
  qel_dashboard::UploadChunkReply r;
  r.set_result("stored");
  r.set_status("partial");
  r.set_bytes_received(received);
  r.set_is_complete(complete);
  r.set_file_path("ws/f.bin");
  r.set_download_url("https://files.example/f");
  r.set_artifact_id("art-c");
  r.set_object_key("key-c");
  return r;
}

// One of the three commands: its name, its arguments besides the file and tag, its announcing
// method, what it answers for the reply chunk_reply(received, complete), and its file-error texts.
struct UploadCommand {
  std::string name;
  Json extra;
  std::string init_method;
  // True only for upload_file_from_path. It selects the snake_case keys with download_url and
  // file_path, the longer error texts, and the case where a completing reply sends no closing 100.
  bool artifact;
  Json result(uint64_t received, bool complete) const {
    if (artifact) {
      return Json{{"artifact_id", "art-c"}, {"bytes_received", received}, {"download_url", "https://files.example/f"},
                  {"file_path", "ws/f.bin"}, {"is_complete", complete},   {"object_key", "key-c"},
                  {"result", "stored"},      {"status", "ok"}};
    }
    return Json{{"artifactId", "art-c"}, {"bytesReceived", received}, {"isComplete", complete},
                {"objectKey", "key-c"},  {"result", "stored"},        {"status", "ok"}};
  }
};

// The null groupId matters: ChunksOffsetsAndProgress checks that it leaves group_id unset in the
// announcing request rather than set to an empty value.
const std::vector<UploadCommand> kCommands = {
    {"upload_file_from_path", Json{{"workspaceId", "ws"}, {"groupId", nullptr}}, "InitUpload", true},
    {"upload_workspace_file_from_path", Json{{"workspaceId", "ws"}, {"parentId", "p"}}, "InitWorkspaceFileUpload",
     false},
    {"replace_workspace_file_from_path", Json{{"workspaceId", "ws"}, {"fileId", "f-1"}},
     "InitWorkspaceFileReplacement", false},
};

class DashboardUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders; a folder left behind under a reused process id is emptied first.
    dir_ = fs::temp_directory_path() / ("qel-upload-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    holder_ = std::make_shared<app::DashboardClientHolderState>();
    app_ = shell::HeadlessShell::create(shell::build_application_context(ui::interface_assets()).value(),
                                        output_.sink());
    app_->set_spawner([](std::function<void()> task) { (void)rt::spawn(std::move(task)); });
    app_->set_dispatcher(&app::dispatch);
    // The shell and the fixture share this one holder, so a client that connect() puts in later is
    // seen by the commands without restarting the shell.
    app_->manage(holder_);
    // The shell's loop needs its own thread because the test thread blocks in call() while it
    // waits for the answer.
    loop_ = std::thread([this] { app_->run(); });
    qel_dashboard::InitUploadReply started;
    started.set_upload_id("up-1");
    started.set_artifact_id("art-i");
    started.set_object_key("key-i");
    // These are standing answers. One queued with answer_next goes first and is used up, after
    // which the standing one applies again; Failures relies on this.
    for (const auto& c : kCommands) dashboard_.answer("/qel_dashboard.Dashboard/" + c.init_method,
                                                      FakeDashboardAnswer::Reply(started));
  }
  void TearDown() override {
    // The exit must come before the join, since it is what lets run() return. The join in turn
    // must come before the fixture is destroyed: destroying a std::thread that is still joinable
    // terminates the process.
    app_->exit(0);
    loop_.join();
    fs::remove_all(dir_);
  }
  // Not part of SetUp, because Failures first needs the commands to run with no client in the
  // holder.
  void connect() { (*holder_->write())->client = qel_dashboard::DashboardClient::connect(dashboard_.address()).value(); }
  // The name comes from the size, so a second file of the same size within a test overwrites the
  // first. For size 0 the loop is skipped, but opening the stream has already created the empty
  // file. The stream closes on return, so the caller finds all bytes written.
  std::string file(uint64_t size) {
    fs::path p = dir_ / ("f" + std::to_string(size));
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    for (uint64_t left = size; left > 0;) {
      auto n = std::min<uint64_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    return p.string();
  }
  // {"ok": value} or {"error": value}.
  Json call(const UploadCommand& c, const std::string& path, const std::string& tag = "t1") {
    // A copy, so that the arguments added here do not stay in the shared kCommands entry.
    Json args = c.extra;
    args["filePath"] = path;
    args["filename"] = "f.bin";
    args["token"] = "tok";
    args["eventTag"] = tag;
    // Answers are looked up by id, so each call in a test takes a fresh one.
    int id = next_id_++;
    shell::IncomingCall in;
    in.command = c.name;
    in.body = std::move(args);
    app_->call(id, std::move(in));
    Json line = output_.answer(id, 60s);
    return line.value("ok", false) ? Json{{"ok", line["value"]}} : Json{{"error", line["error"]}};
  }
  // Events of a tag pile up for the whole test and reading does not remove them, which is why the
  // loops over kCommands give each command a tag of its own.
  std::vector<Json> progress(const std::string& tag = "t1") {
    return output_.events(std::string(dashboard_commands::upload_transfer::kProgressEventPrefix) + tag);
  }
  // In order of arrival and counted from the start of the test, so callers compare against an
  // earlier size or take back() for the latest call.
  std::vector<qel::testing::FakeDashboardCall> calls_of(const std::string& method) {
    std::vector<qel::testing::FakeDashboardCall> out;
    for (auto& call : dashboard_.calls()) {
      if (call.method == method) out.push_back(call);
    }
    return out;
  }

  fs::path dir_;
  FakeDashboard dashboard_;
  std::shared_ptr<app::DashboardClientHolderState> holder_;
  // Declared before app_, which writes to its sink: members are destroyed in reverse order, so the
  // fixture lets go of the shell first.
  qel::testing::HeadlessOutput output_;
  std::shared_ptr<shell::HeadlessShell> app_;
  std::thread loop_;
  int next_id_ = 1;
};

// 20 MiB goes as 8, 8 and 4 MiB; each offset is the reply before it, even when that reply counts
// fewer bytes than were sent (the file is read on in sequence); the percentages follow the replies.
TEST_F(DashboardUpload, ChunksOffsetsAndProgress) {
  connect();
  const std::string path = file(20 * kMiB);
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c.name);
    dashboard_.answer_next(kChunk, FakeDashboardAnswer::Reply(chunk_reply(8 * kMiB)));
    dashboard_.answer_next(kChunk, FakeDashboardAnswer::Reply(chunk_reply(6 * kMiB)));
    // The reply counts all 20 MiB but is not marked complete, so the transfer ends because the
    // file is read to its end, and the result keeps the reply's false.
    dashboard_.answer_next(kChunk, FakeDashboardAnswer::Reply(chunk_reply(20 * kMiB)));
    const size_t before = calls_of(kChunk).size();
    const std::string tag = "tag-" + c.name;
    EXPECT_EQ(call(c, path, tag), (Json{{"ok", c.result(20 * kMiB, false)}}));

    auto chunks = calls_of(kChunk);
    ASSERT_EQ(chunks.size(), before + 3);
    const uint64_t sizes[] = {8 * kMiB, 8 * kMiB, 4 * kMiB};
    // The second reply counts 6 MiB, so the third chunk announces offset 6 MiB although 16 MiB
    // were read; its size is still 20 - 16 = 4 MiB.
    const uint64_t offsets[] = {0, 8 * kMiB, 6 * kMiB};
    uint64_t read = 0;
    for (uint32_t i = 0; i < 3; ++i) {
      auto m = chunks[before + i].request_as<qel_dashboard::UploadChunkObj>();
      EXPECT_EQ(m.upload_id(), "up-1");
      EXPECT_EQ(m.chunk_index(), i);
      EXPECT_EQ(m.offset(), offsets[i]);
      ASSERT_EQ(m.chunk_data().size(), sizes[i]);
      // The file repeats every 1 MiB and read is a whole number of MiB, so the expected value is
      // 12345 * 7 = 86415, which is 143 as a byte. The casts bring both sides to the same
      // signedness.
      EXPECT_EQ(static_cast<char>(m.chunk_data()[12345]), static_cast<char>(((read + 12345) % kMiB) * 7));
      EXPECT_EQ(chunks[before + i].authorization(), std::vector<std::string>{"tok"});
      read += sizes[i];
    }
    auto init = calls_of("/qel_dashboard.Dashboard/" + c.init_method).back();
    EXPECT_EQ(init.authorization(), std::vector<std::string>{"tok"});
    // The last events may be recorded after the answer, so this polls for up to 100 * 5 ms. It
    // only waits; the comparison below decides.
    for (int i = 0; i < 100 && progress("tag-" + c.name).size() < 4; ++i) std::this_thread::sleep_for(5ms);
    // 8/20, 6/20 and 20/20 give 40, 30 and 100, so progress may go backwards; the second 100 is
    // the closing event. The prefix is spelled out here so that a change to the constant behind
    // progress() is noticed.
    EXPECT_EQ(output_.events("onUploadProgress_" + tag), (std::vector<Json>{40, 30, 100, 100}));
  }
  auto artifact = calls_of("/qel_dashboard.Dashboard/InitUpload").back().request_as<qel_dashboard::InitUploadObj>();
  EXPECT_EQ(artifact.file_size(), 20 * kMiB);
  EXPECT_FALSE(artifact.has_group_id());
  // No content type is passed in the arguments, so this is the value the command fills in for
  // "f.bin".
  EXPECT_EQ(artifact.content_type(), "application/octet-stream");
  auto replace = calls_of("/qel_dashboard.Dashboard/InitWorkspaceFileReplacement")
                     .back()
                     .request_as<qel_dashboard::InitWorkspaceFileReplacementObj>();
  EXPECT_EQ(replace.file_id(), "f-1");
  EXPECT_EQ(replace.file_size(), 20 * kMiB);
  auto upload = calls_of("/qel_dashboard.Dashboard/InitWorkspaceFileUpload")
                    .back()
                    .request_as<qel_dashboard::InitWorkspaceFileUploadObj>();
  EXPECT_EQ(upload.parent_id(), "p");
  EXPECT_FALSE(upload.has_visibility());
}

// A completing reply ends the transfer: the artifact answers at once, the workspace forms still
// emit the closing 100; the rest of the file is not sent.
TEST_F(DashboardUpload, CompletingReplyEndsTheTransfer) {
  connect();
  const std::string path = file(20 * kMiB);
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c.name);
    // 29% of 20 MiB is 6081740.8 bytes. The division truncates to 6081740, which would show as 28,
    // so one more byte is added to reach 29.
    dashboard_.answer_next(kChunk, FakeDashboardAnswer::Reply(chunk_reply(29 * 20 * kMiB / 100 + 1)));
    // 16 of 20 MiB gives 80. Two chunks of 8 MiB have gone out by then, and the last 4 MiB must
    // stay unsent.
    dashboard_.answer_next(kChunk, FakeDashboardAnswer::Reply(chunk_reply(16 * kMiB, true)));
    const size_t before = calls_of(kChunk).size();
    const std::string tag = "c-" + c.name;
    EXPECT_EQ(call(c, path, tag), (Json{{"ok", c.result(16 * kMiB, true)}}));
    EXPECT_EQ(calls_of(kChunk).size(), before + 2);
    std::vector<Json> expected = {29, 80};
    if (!c.artifact) expected.push_back(100);
    for (int i = 0; i < 100 && progress(tag).size() < expected.size(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(progress(tag), expected);
  }
}

// An empty file: the announcing call with size 0, no chunk, one 100, the announced ids.
TEST_F(DashboardUpload, EmptyFile) {
  connect();
  const std::string path = file(0);
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c.name);
    // With no chunk reply to draw on, the ids are those of the announcing reply and the remaining
    // fields take fixed values.
    Json expected = c.artifact ? Json{{"artifact_id", "art-i"}, {"bytes_received", 0}, {"download_url", ""},
                                      {"file_path", ""},        {"is_complete", true},  {"object_key", "key-i"},
                                      {"result", "ok"},         {"status", "ok"}}
                               : Json{{"artifactId", "art-i"}, {"bytesReceived", 0}, {"isComplete", true},
                                      {"objectKey", "key-i"},  {"result", "ok"},     {"status", "ok"}};
    const std::string tag = "e-" + c.name;
    EXPECT_EQ(call(c, path, tag), (Json{{"ok", expected}}));
    for (int i = 0; i < 100 && progress(tag).empty(); ++i) std::this_thread::sleep_for(5ms);
    // progress_percent(0, 0) is 0, so this 100 is the closing event and not a computed ratio.
    EXPECT_EQ(progress(tag), std::vector<Json>{100});
  }
  EXPECT_TRUE(calls_of(kChunk).empty());
}

// Failures before anything is sent, and failed calls.
TEST_F(DashboardUpload, Failures) {
  const std::string missing = (dir_ / "missing").string();
  const std::string folder = dir_.string();
  const std::string pipe = (dir_ / "pipe").string();
  // Opening a pipe for reading normally blocks until a writer appears, and none does here; a
  // command that tried it would hang instead of answering.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string path = file(10);
  const Json no_client{{"error", "client_not_defined"}, {"message", "Dashboard Client needs to be initialized!"}};
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c.name);
    Json not_found = c.artifact ? Json{{"error", "file_not_found"}, {"message", "File does not exist: " + missing}}
                                : Json{{"error", "metadata_error"},
                                       {"message", "No such file or directory (os error 2)"}};
    // There is no client yet either, so this also fixes the order of the checks: the missing file
    // is reported before the missing client.
    EXPECT_EQ(call(c, missing), (Json{{"error", not_found}}));
    EXPECT_EQ(call(c, path), (Json{{"error", no_client}}));
  }
  connect();
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c.name);
    // A tag the shell refuses in event names fails before the dashboard hears of the upload.
    EXPECT_EQ(call(c, path, "a b"),
              (Json{{"error", {{"error", "only alphanumeric, '-', '/', ':', '_' permitted for event names"}}}}));
    // A folder, or a pipe, cannot be opened as a file: refused before the announcing call.
    const std::string prefix = c.artifact ? "Failed to open file: " : "";
    EXPECT_EQ(call(c, folder),
              (Json{{"error", {{"error", "open_error"}, {"message", prefix + "Is a directory (os error 21)"}}}}));
    EXPECT_EQ(call(c, pipe), (Json{{"error", {{"error", "open_error"}, {"message", prefix + "Not a regular file"}}}}));
    // Used up by the next call, so the upload after it is announced normally and gets as far as
    // its first chunk.
    dashboard_.answer_next("/qel_dashboard.Dashboard/" + c.init_method, FakeDashboardAnswer::Status(9, "no"));
    Json init = call(c, path);
    EXPECT_EQ(init["error"].value("status", ""),
              c.artifact ? "init_upload_error"
                         : (c.init_method == "InitWorkspaceFileUpload" ? "init_workspace_file_upload_error"
                                                                       : "init_workspace_file_replacement_error"));
    dashboard_.answer_next(kChunk, FakeDashboardAnswer::Status(9, "full"));
    Json chunk = call(c, path);
    // The status code reaches the caller as this sentence, with the dashboard's own text quoted
    // after it.
    std::string text = "code: 'The system is not in a state required for the operation's execution', message: \"full\"";
    if (c.artifact) text = "Failed to upload chunk 0: " + text;
    EXPECT_EQ(chunk, (Json{{"error", {{"message", text}, {"status", "upload_chunk_error"}}}}));
  }
  for (const auto& c : kCommands) {
    // The two are the refused announcement and the accepted one whose chunk failed; the missing
    // file, missing client, bad tag, folder and pipe added none.
    EXPECT_EQ(calls_of("/qel_dashboard.Dashboard/" + c.init_method).size(), 2u) << c.name;
  }
}

TEST(UploadProgress, Percent) {
  using dashboard_commands::upload_transfer::progress_percent;
  // The ratio is taken in floating point before scaling: 29 / 100 * 100 comes to
  // 28.999999999999996 and is cut to 28, where integer arithmetic would give 29.
  EXPECT_EQ(progress_percent(29, 100), 28);
  EXPECT_EQ(progress_percent(4194304, 10000000), 41);
  // More bytes than the total are capped at 100; the zero totals below divide to no usable number,
  // yet still have to give a value from 0 to 100.
  EXPECT_EQ(progress_percent(200, 100), 100);
  EXPECT_EQ(progress_percent(0, 0), 0);
  EXPECT_EQ(progress_percent(5, 0), 100);
}

}  // namespace
}  // namespace qel
