// Dashboard replies that no gRPC server sends, made by hand on HTTP/2, through the real
// qel-tarvel-headless program: each answers at once as the protocol says; a dashboard that is gone
// is "not ready"; and behind one that does not answer, a queued command gives up after one call's
// bound (and a quarter) instead of waiting its turn and then a whole call of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "qel_dashboard/codec.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard/tests/message_fill.h"
#include "src/tests/model_program_fixture.h"
#include "testing/processes.h"
#include "testing/raw_grpc_dashboard.h"
#include "testing/reply_items.h"

namespace qel::app {
namespace {

using qel::testing::grpc_frame;
using qel::testing::HeaderList;
using qel::testing::RawGrpcDashboard;
using qel::testing::RawGrpcReply;

const std::string kRenameGroup = "/qel_dashboard.Dashboard/RenameGroup";
const qel::testing::HeadlessProgram::Json kRename = {
    {"token", "t"}, {"workspaceId", "w"}, {"groupId", "g"}, {"newName", "n"}};

qel::testing::HeadlessProgram::Json rename_failure(const std::string& status_text) {
  return {{"rejected", {{"message", status_text}, {"status", "rename_group_error"}}}};
}

class DashboardRepliesProgram : public testing::ModelProgramFixture {
 protected:
  void SetUp() override {
    ModelProgramFixture::SetUp();
    ASSERT_NE(dashboard_.port(), 0);
    start();
    ASSERT_EQ(call("init_client", {{"dashboardUrl", dashboard_.address()}}), (Json{{"success", "all"}}));
  }
  RawGrpcDashboard dashboard_;
};

TEST_F(DashboardRepliesProgram, UnusualRepliesAnswerAtOnce) {
  qel_dashboard::StandardReply reply;
  reply.set_result("done");
  const std::string bytes = reply.SerializeAsString();
  struct Case {
    const char* what;
    RawGrpcReply reply;
    Json answer;
  } cases[] = {
      {"two messages, then status 0", {.data = {grpc_frame(bytes), grpc_frame(bytes)}}, Json{{"status", "ok"}}},
      {"grpc-encoding gzip",
       {.headers = {{"grpc-encoding", "gzip"}}, .data = {grpc_frame(bytes)}},
       rename_failure("code: 'Operation is not implemented or not supported', message: \"Content is compressed with "
                      "`gzip` which isn't supported\"")},
      {"a body that ends without trailers", {.data = {grpc_frame(bytes)}, .trailers = std::nullopt},
       rename_failure("code: 'Unknown error', message: \"protocol error: missing grpc-status trailer, stream was "
                      "terminated without a final status (possible truncation by a proxy or load balancer)\"")},
      {"HTTP 404 without grpc-status", {.http_status = 404, .data = {}, .trailers = std::nullopt},
       rename_failure("code: 'Operation is not implemented or not supported', message: \"grpc-status header missing, "
                      "mapped from HTTP status code 404\"")},
      {"a frame marked compressed", {.data = {grpc_frame(bytes, 1)}},
       rename_failure("code: 'Internal error', message: \"protocol error: received message with compressed-flag but no "
                      "grpc-encoding was specified\"")},
      {"grpc-message that is not UTF-8",
       RawGrpcReply::trailers_only({{"grpc-status", "9"}, {"grpc-message", "no%FFpe"}}),
       rename_failure("code: 'Unknown error', message: \"Error deserializing status message header: invalid utf-8 "
                      "sequence of 1 bytes from index 2\"")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    dashboard_.answer(kRenameGroup, c.reply);
    // Waiting for more than the first message would end at the call's deadline, Cancelled.
    EXPECT_EQ(call("rename_group", kRename), c.answer);
  }
}

// With the dashboard gone, the channel cannot take the request: Unknown, "Service was not ready: "
// and the channel's reason. The reason is the library's and depends on when the channel noticed
// the server go: "failed to connect to all addresses; ..." once it tried again, "Transport closed"
// while it still held the connection that the stop closed. The stop returns only once the program
// has closed its end of that connection: before, a call could still go out on it and end as a
// dashboard lost in the middle of a call does (Unavailable, "Broken pipe"), which a loaded machine
// made happen.
TEST_F(DashboardRepliesProgram, ADashboardThatIsGoneIsNotReady) {
  dashboard_.stop();
  const Json renamed = call("rename_group", kRename);
  const std::string prefix = "Service was not ready: ";
  ASSERT_TRUE(renamed.contains("rejected")) << renamed;
  EXPECT_EQ(renamed["rejected"]["status"], "rename_group_error");
  const std::string text = renamed["rejected"]["message"].get<std::string>();
  EXPECT_TRUE(text.starts_with("code: 'Unknown error', message: \"" + prefix)) << text;
  EXPECT_GT(text.size(), std::string("code: 'Unknown error', message: \"\"").size() + prefix.size()) << text;
  EXPECT_EQ(text.find(", source: "), std::string::npos) << text;

  const Json forgot = call("forgot_password", {{"email", "a@b.example"}});
  ASSERT_TRUE(forgot.contains("rejected")) << forgot;
  EXPECT_EQ(forgot["rejected"]["status"], "forgot_password_error");
  EXPECT_TRUE(forgot["rejected"]["message"].get<std::string>().starts_with(prefix)) << forgot;
}

// Three commands behind a dashboard that takes calls and never answers (call bound 30 s): the
// first runs out after 30 s; the second gets the lock then and makes its own call; the third
// gives up after 37.5 s of waiting, naming the dashboard (its address as the interface gave it,
// normalised), without sending anything. A command
// that does not use the dashboard answers meanwhile.
TEST_F(DashboardRepliesProgram, BehindASilentDashboardAQueuedCommandGivesUp) {
  dashboard_.answer(kRenameGroup, RawGrpcReply{.silent = true});
  const int first = program_->send("rename_group", kRename);
  while (dashboard_.paths().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int second = program_->send("rename_group", kRename);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int third = program_->send("rename_group", kRename);
  // Answered while all three still wait.
  EXPECT_FALSE(call("get_thread_list").is_null());
  EXPECT_TRUE(program_->answer(first, std::chrono::milliseconds(0)).is_null());

  const Json timed_out = rename_failure(
      "code: 'The operation was cancelled', message: \"Timeout expired\", source: the call's time-out of 30000 ms "
      "expired");
  EXPECT_EQ(value_of(program_->answer(first, std::chrono::seconds(60))), timed_out);
  EXPECT_EQ(value_of(program_->answer(third, std::chrono::seconds(60))),
            rename_failure("code: 'The service is currently unavailable', message: \"The dashboard at " +
                           dashboard_.address() +
                           "/ is not answering: an earlier call to it has kept the dashboard connection for more than "
                           "37500 ms, so this command gave up waiting for it\""));
  // The second is still waiting for its reply: only the first two calls reached the dashboard.
  EXPECT_EQ(dashboard_.paths().size(), 3u);
  dashboard_.stop();
  EXPECT_TRUE(value_of(program_->answer(second, std::chrono::seconds(60))).contains("rejected"));
}

// The same program with the reply bounds shortened to 2.5 s each (until the header block, and
// without progress after it), logging warnings.
class PacedRepliesProgram : public testing::ModelProgramFixture {
 protected:
  void SetUp() override {
    ModelProgramFixture::SetUp();
    ASSERT_NE(dashboard_.port(), 0);
    start({{"QEL_DASHBOARD_CALL_TIMEOUT_MS", "2500"}, {"QEL_DASHBOARD_STALL_TIMEOUT_MS", "2500"}, {"QEL_LOG", "warn"}});
    ASSERT_EQ(call("init_client", {{"dashboardUrl", dashboard_.address()}}), (Json{{"success", "all"}}));
  }
  RawGrpcDashboard dashboard_;
};

// A reply is bounded until its header block and then only while it stops arriving: one that
// trickles in over several bounds is read whole; one that stops after its header block, or never
// sends one, ends with Cancelled "Timeout expired" naming which bound ran out. No request tells
// the dashboard a deadline.
TEST_F(PacedRepliesProgram, AReplyIsCutWhenItStopsNotWhileItArrives) {
  qel_dashboard::StandardReply reply;
  reply.set_result(std::string(6000, 'r'));
  const std::string frame = grpc_frame(reply.SerializeAsString());
  std::vector<std::string> pieces;
  for (size_t at = 0; at < frame.size(); at += 1000) pieces.push_back(frame.substr(at, 1000));
  struct Case {
    const char* what;
    RawGrpcReply reply;
    Json answer;
  } cases[] = {
      {"seven pieces 500 ms apart (3.5 s in all)", {.data = pieces, .pause = std::chrono::milliseconds(500)},
       Json{{"status", "ok"}}},
      {"the body 1 s after the header block", {.data = {frame}, .pause = std::chrono::milliseconds(1000)},
       Json{{"status", "ok"}}},
      {"the header block, then nothing", {.data = {frame}, .silent_after = 0},
       rename_failure("code: 'The operation was cancelled', message: \"Timeout expired\", source: the reply made no "
                      "progress for 2500 ms after its header block")},
      {"half the message, then nothing", {.data = {frame.substr(0, 3000), frame.substr(3000)}, .silent_after = 1},
       rename_failure("code: 'The operation was cancelled', message: \"Timeout expired\", source: the reply made no "
                      "progress for 2500 ms after its header block")},
      {"no header block", {.silent = true},
       rename_failure("code: 'The operation was cancelled', message: \"Timeout expired\", source: the call's "
                      "time-out of 2500 ms expired")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    dashboard_.answer(kRenameGroup, c.reply);
    EXPECT_EQ(call("rename_group", kRename), c.answer);
  }
  for (const HeaderList& headers : dashboard_.request_headers()) {
    for (const auto& [name, value] : headers) EXPECT_NE(name, "grpc-timeout") << value;
  }
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// The same with room for two calls under way at once and a call bound of 3 s.
class NarrowRepliesProgram : public testing::ModelProgramFixture {
 protected:
  void SetUp() override {
    ModelProgramFixture::SetUp();
    ASSERT_NE(dashboard_.port(), 0);
    start({{"QEL_MAX_CALLS_IN_FLIGHT", "2"}, {"QEL_DASHBOARD_CALL_TIMEOUT_MS", "3000"},
           {"QEL_DASHBOARD_STALL_TIMEOUT_MS", "3000"}, {"QEL_LOG", "warn"}});
    ASSERT_EQ(call("init_client", {{"dashboardUrl", dashboard_.address()}}), (Json{{"success", "all"}}));
  }
  RawGrpcDashboard dashboard_;
};

// Behind a dashboard that does not answer, dashboard commands sent 50 ms apart wait in the
// connection's lock, holding no place among the calls under way: the settings, which need no
// dashboard, are read and written while the first of them still waits for its reply. Round after
// round, with two and with five dashboard calls.
TEST_F(NarrowRepliesProgram, CallsWaitingForTheDashboardHoldNoPlace) {
  dashboard_.answer(kRenameGroup, RawGrpcReply{.silent = true});
  for (int waiting : {2, 5, 2}) {
    SCOPED_TRACE(waiting);
    std::vector<int> renames;
    for (int i = 0; i < waiting; ++i) {
      renames.push_back(program_->send("rename_group", kRename));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int set = program_->send("set_settings", {{"json", {{"waiting", waiting}}}});
    const int get = program_->send("get_settings");
    EXPECT_EQ(value_of(program_->answer(set, std::chrono::seconds(60))), Json());
    EXPECT_EQ(value_of(program_->answer(get, std::chrono::seconds(60))), (Json{{"waiting", waiting}}));
    // Answered while the dashboard still holds the first call.
    EXPECT_TRUE(program_->answer(renames.front(), std::chrono::milliseconds(0)).is_null())
        << "the settings waited for the dashboard calls";
    for (int id : renames) EXPECT_TRUE(value_of(program_->answer(id, std::chrono::seconds(60))).contains("rejected"));
  }
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// Only a reply's own bytes count as its progress: a dashboard that sends the header block and then
// an HTTP/2 PING every 500 ms (which the client answers), or an empty DATA frame every second on the
// call's own stream or on one the client never opened, and nothing of the reply is cut after the
// stall bound as one that sends nothing, for a command and for init_client alike.
TEST_F(PacedRepliesProgram, PingsAndEmptyFramesAreNoProgressOfAReply) {
  const std::pair<const char*, RawGrpcReply> cases[] = {
      {"pings", {.data = {grpc_frame("")}, .silent_after = 0, .ping_every = std::chrono::milliseconds(500)}},
      {"empty DATA on the call's stream",
       {.data = {grpc_frame("")}, .silent_after = 0, .empty_data_every = std::chrono::milliseconds(1000)}},
      {"empty DATA on stream 1001",
       {.data = {grpc_frame("")},
        .silent_after = 0,
        .empty_data_every = std::chrono::milliseconds(1000),
        .empty_data_stream = 1001}},
  };
  for (const auto& [what, reply] : cases) {
    SCOPED_TRACE(what);
    dashboard_.answer(kRenameGroup, reply);
    EXPECT_EQ(call("rename_group", kRename),
              rename_failure("code: 'The operation was cancelled', message: \"Timeout expired\", source: the reply made "
                             "no progress for 2500 ms after its header block"));
    dashboard_.answer("/qel_dashboard.Dashboard/GetInfo", reply);
    const Json connected = call("init_client", {{"dashboardUrl", dashboard_.address()}});
    EXPECT_NE(connected.dump().find("the reply made no progress for 2500 ms"), std::string::npos) << connected;
  }
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// The end of the program's input ends a dashboard call that waits for its reply: behind a
// dashboard that never answers (a call's bound of 30 s), the program ends within seconds of its
// input closing.
TEST_F(DashboardRepliesProgram, TheEndOfInputEndsACallThatWaits) {
  dashboard_.answer(kRenameGroup, RawGrpcReply{.silent = true});
  (void)program_->send("rename_group", kRename);
  while (dashboard_.paths().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(program_->finish(std::chrono::seconds(10)), std::optional<int>(0));
}

// A reply that does not decode takes the offline road of get_and_sync_dashboard: the answer is the
// stored copy, or "cant_find_state" without one; either way the log names the cause.
TEST_F(PacedRepliesProgram, ASyncThatFailsSaysWhyInTheLog) {
  const std::string resources = "/qel_dashboard.Dashboard/GetAvailableResources";
  // A workspace whose name is the one byte 0xFF.
  const std::string bad_name("\x0a\x06\x0a\x01w\x12\x01\xff", 8);
  const std::string cause = "invalid string value: data is not UTF-8 encoded";
  dashboard_.answer(resources, RawGrpcReply{.data = {grpc_frame(bad_name)}});
  EXPECT_EQ(call("get_and_sync_dashboard", {{"token", "t"}}),
            (Json{{"rejected",
                   {{"message", "No offline state found, and online state can't be synced"}, {"status", "cant_find_state"}}}}));
  const std::string first_log = program_->log_text();
  EXPECT_NE(first_log.find("WARN"), std::string::npos) << first_log;
  EXPECT_NE(first_log.find("no copy of them is stored"), std::string::npos) << first_log;
  EXPECT_NE(first_log.find(cause), std::string::npos) << first_log;

  qel_dashboard::GetAvailableResourcesReply good;
  auto* w = good.add_workspaces();
  w->set_id("w");
  w->set_name("Work");
  qel_dashboard::GetInfoReply info;
  info.mutable_info()->set_name("Team");
  dashboard_.answer(resources, RawGrpcReply{.data = {grpc_frame(good.SerializeAsString())}});
  dashboard_.answer("/qel_dashboard.Dashboard/GetInfo", RawGrpcReply{.data = {grpc_frame(info.SerializeAsString())}});
  const Json online = call("get_and_sync_dashboard", {{"token", "t"}});
  ASSERT_EQ(online["dashboardName"], "Team") << online;

  dashboard_.answer(resources, RawGrpcReply{.data = {grpc_frame(bad_name)}});
  const Json offline = call("get_and_sync_dashboard", {{"token", "t"}});
  EXPECT_EQ(offline["state"], online["state"]) << offline;
  const std::string log = program_->log_text().substr(first_log.size());
  EXPECT_NE(log.find("answering the copy stored last"), std::string::npos) << log;
  EXPECT_NE(log.find(cause), std::string::npos) << log;
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// The program's peak resident size since its latest reset_peak, in KiB.
size_t peak_kib(pid_t pid) { return qel::testing::status_kib(pid, "VmHWM"); }

// A reply of 5 MB listing 400,000 workspaces of a short id each (some 300 bytes apiece once
// decoded, and an object of fourteen members in each converted form) is refused while it decodes,
// with the codec's text for what converting its items would build, by both commands that read it; the
// program's peak stays far below what building it would take, and it ends at the end of its input.
TEST_F(DashboardRepliesProgram, AListingOfTinyItemsIsRefusedWhileItDecodes) {
  qel_dashboard::GetAvailableResourcesReply reply;
  for (int i = 0; i < 400000; ++i) reply.add_workspaces()->set_id("w" + std::to_string(1000000 + i));
  const std::string bytes = reply.SerializeAsString();
  ASSERT_GT(bytes.size(), 4'000'000u);
  reply.Clear();
  dashboard_.answer("/qel_dashboard.Dashboard/GetAvailableResources", RawGrpcReply{.data = {grpc_frame(bytes)}});
  ASSERT_TRUE(qel::testing::reset_peak(program_->pid()));
  const size_t before = peak_kib(program_->pid());
  const Json resources = call("get_available_resources", {{"token", "t"}});
  ASSERT_TRUE(resources.contains("rejected")) << resources.dump().substr(0, 300);
  const std::string text = resources["rejected"].get<std::string>();
  EXPECT_NE(text.find("failed to decode Protobuf message: "), std::string::npos) << text;
  EXPECT_NE(text.find("GetAvailableResourcesReply.workspaces: the reply's items take more than"), std::string::npos)
      << text;
  EXPECT_EQ(call("get_and_sync_dashboard", {{"token", "t"}}),
            (Json{{"rejected",
                   {{"message", "No offline state found, and online state can't be synced"}, {"status", "cant_find_state"}}}}));
  // Decoding stops at 16 times the reply and 16 MiB (96 MB); before, the program grew past 6.8 GB.
  EXPECT_LT(peak_kib(program_->pid()), before + 256 * 1024) << "KiB";
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A reply of 1 MB that names its one tool, of a 1 MiB configuration, 300 times: each listed id
// would become a copy of the tool (300 MiB, and the answer and stored row made from them), so both
// commands refuse it before converting, and the program's peak stays near the reply's size.
TEST_F(DashboardRepliesProgram, AReplyNamingALargeRecordOverAndOverIsRefused) {
  qel_dashboard::GetAvailableResourcesReply reply;
  qel_dashboard::ToolObject tool;
  tool.set_name("big");
  tool.set_config_json(std::string(1 << 20, 'c'));
  (*reply.mutable_toolidmapping())["t"] = tool;
  auto* workspace = reply.add_workspaces();
  workspace->set_id("w");
  for (int i = 0; i < 300; ++i) workspace->add_tools("t");
  const std::string bytes = reply.SerializeAsString();
  dashboard_.answer("/qel_dashboard.Dashboard/GetAvailableResources", RawGrpcReply{.data = {grpc_frame(bytes)}});
  qel_dashboard::GetInfoReply info;
  info.mutable_info()->set_name("Team");
  dashboard_.answer("/qel_dashboard.Dashboard/GetInfo", RawGrpcReply{.data = {grpc_frame(info.SerializeAsString())}});
  ASSERT_TRUE(qel::testing::reset_peak(program_->pid()));
  const size_t before = peak_kib(program_->pid());
  const std::string refusal =
      "the dashboard's resources name their records so often that their views would take more than ";
  const Json resources = call("get_available_resources", {{"token", "t"}});
  ASSERT_TRUE(resources["rejected"].is_string()) << resources.dump().substr(0, 300);
  const std::string text = resources["rejected"].get<std::string>();
  EXPECT_TRUE(text.starts_with(refusal)) << text;
  const Json synced = call("get_and_sync_dashboard", {{"token", "t"}});
  EXPECT_EQ(synced, (Json{{"rejected", {{"message", "Failed to convert the dashboard's resources: " + text},
                                        {"status", "error"}}}}));
  EXPECT_LT(peak_kib(program_->pid()), before + 64 * 1024) << "KiB";
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// Every repeated and map field of every reply that a command converts, found from the schema's
// descriptors, filled with 4 MB of items each of whose fields is set (nested messages, their lists
// and maps included, every text distinct in its item's key), and the servers a workspace names
// with each server's fields set in the server mapping: the command answers (a refusal while the
// reply decodes, the conversion's own error, or the converted value), and the program's peak grows
// by less than kReplyPeakFactor times the reply's decode budget (16 times its size and 16 MiB),
// the same for every reply. A reply type that no command converts is named as such, so that a
// reply added later is not left out unseen.
TEST_F(DashboardRepliesProgram, EveryListInEveryReplyIsBoundedByTheReplysSize) {
  struct Command {
    const char* method;
    const char* command;
    Json args;
  };
  const Json ws = {{"token", "t"}, {"workspaceId", "w"}};
  const Json token = {{"token", "t"}};
  const Command resources{"GetAvailableResources", "get_available_resources", token};
  const std::map<std::string, std::optional<Command>> commands = {
      {"GetAvailableResourcesReply", resources},
      {"GetFeedbackEntriesReply", Command{"GetFeedbackEntries", "get_dashboard_feedback", ws}},
      {"ListArtifactsReply", Command{"ListArtifacts", "list_artifacts", ws}},
      {"ListWorkspaceFilesReply",
       Command{"ListWorkspaceFiles", "list_workspace_files",
               {{"token", "t"}, {"workspaceId", "w"}, {"parentId", nullptr}, {"pathPrefix", nullptr}, {"recursive", true}}}},
      {"ListArtifactEndpointsReply", Command{"ListArtifactEndpoints", "list_artifact_endpoints", ws}},
      // Answered by no command of the program (search_user answers without the dashboard; the
      // extensions' file listing reads ListDir, whose reply is ListWorkspaceFilesReply).
      {"UsersList", std::nullopt},
      {"ListFilesystemSandboxGrantsReply", std::nullopt},
  };
  qel_dashboard::GetInfoReply info;
  info.mutable_info()->set_name("Team");
  dashboard_.answer("/qel_dashboard.Dashboard/GetInfo", RawGrpcReply{.data = {grpc_frame(info.SerializeAsString())}});
  struct Reply {
    std::string name;
    Command command;
    std::string bytes;
  };
  std::vector<Reply> replies;
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const auto& field : qel::testing::reply_item_fields()) {
    auto row = commands.find(field.reply->name());
    ASSERT_NE(row, commands.end()) << "no command is named for the reply " << field.reply->name();
    if (!row->second) continue;
    const auto* leaf = field.path.back();
    // One item with every field set, its texts made distinct by the item's number.
    auto item = [&](size_t i) {
      using google::protobuf::FieldDescriptor;
      const FieldDescriptor* value = leaf->is_map() ? leaf->message_type()->map_value() : leaf;
      std::string body;
      if (value->type() == FieldDescriptor::TYPE_MESSAGE) {
        std::unique_ptr<google::protobuf::Message> m(factory->GetPrototype(value->message_type())->New());
        qel_dashboard::testing::fill(m.get(), qel_dashboard::testing::Fill::kValues, 1);
        body = m->SerializeAsString();
      } else {
        body = qel::testing::distinct_text(i, 12);
      }
      return leaf->is_map() ? qel::testing::map_entry_bytes(qel::testing::distinct_text(i, 12), body) : body;
    };
    size_t count = 1;
    while (qel::testing::reply_of_items(field, count, item).size() < 4'000'000) count *= 2;
    replies.push_back({field.name(), *row->second, qel::testing::reply_of_items(field, count, item)});
  }
  // A workspace naming 100,000 servers, each in the server mapping with its fields set (about
  // 7.6 MB), through both commands that convert the resources.
  const std::string servers = qel::testing::servers_reply(100000);
  replies.push_back({"servers named by a workspace", resources, servers});
  replies.push_back({"servers named by a workspace, synchronised",
                     Command{"GetAvailableResources", "get_and_sync_dashboard", token}, servers});
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.name);
    // A program of its own for each reply: memory that an earlier reply's conversion left to the
    // allocator would be used again unseen.
    ASSERT_EQ(program_->finish(), std::optional<int>(0));
    start();
    ASSERT_EQ(call("init_client", {{"dashboardUrl", dashboard_.address()}}), (Json{{"success", "all"}}));
    dashboard_.answer(std::string("/qel_dashboard.Dashboard/") + reply.command.method,
                      RawGrpcReply{.data = {grpc_frame(reply.bytes)}});
    ASSERT_TRUE(qel::testing::reset_peak(program_->pid()));
    const auto before = static_cast<int64_t>(peak_kib(program_->pid()));
    const Json answer = call(reply.command.command, reply.command.args);
    ASSERT_FALSE(answer.is_null());
    const int64_t grown = static_cast<int64_t>(peak_kib(program_->pid())) - before;
    std::printf("%-70s %9zu bytes %8.1f MiB %6.1f per byte %s\n", reply.name.c_str(), reply.bytes.size(),
                static_cast<double>(grown) / 1024, static_cast<double>(grown) * 1024 / static_cast<double>(reply.bytes.size()),
                answer.contains("rejected") ? "refused" : "answered");
    EXPECT_LT(grown, static_cast<int64_t>(qel_dashboard::kReplyPeakFactor *
                                          qel_dashboard::decode_memory_budget(reply.bytes.size()) / 1024))
        << "KiB for " << reply.bytes.size() << " bytes; " << answer.dump().substr(0, 200);
  }
  EXPECT_GT(replies.size(), 2u);
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A listing of the same size with items as dashboards send them (ids of 36 characters, names,
// members listed by id and in the member mapping) decodes, converts, is stored and answered.
TEST_F(DashboardRepliesProgram, ALargeListingOfRealItemsIsAnswered) {
  qel_dashboard::GetAvailableResourcesReply reply;
  auto id = [](const char* kind, int i) {
    char text[40];
    std::snprintf(text, sizeof text, "%s%07d-0000-4000-8000-000000000000", kind, i);
    return std::string(text, 36);
  };
  for (int m = 0; m < 20000; ++m) {
    qel_dashboard::Member member;
    member.set_id(id("m", m));
    member.set_username("user" + std::to_string(m));
    member.set_fullname("User Number " + std::to_string(m));
    member.set_email("user" + std::to_string(m) + "@example.org");
    (*reply.mutable_memberidmapping())[member.id()] = member;
  }
  for (int w = 0; w < 2000; ++w) {
    auto* workspace = reply.add_workspaces();
    workspace->set_id(id("w", w));
    workspace->set_name("Workspace " + std::to_string(w));
    for (int m = 0; m < 40; ++m) workspace->add_members(id("m", (w * 7 + m) % 20000));
    auto* group = workspace->add_groups();
    group->set_id(id("g", w));
    group->set_name("Group " + std::to_string(w));
    for (int m = 0; m < 10; ++m) group->add_members(id("m", (w * 7 + m) % 20000));
  }
  const std::string bytes = reply.SerializeAsString();
  const size_t size = bytes.size();
  reply.Clear();
  qel_dashboard::GetInfoReply info;
  info.mutable_info()->set_name("Team");
  dashboard_.answer("/qel_dashboard.Dashboard/GetAvailableResources", RawGrpcReply{.data = {grpc_frame(bytes)}});
  dashboard_.answer("/qel_dashboard.Dashboard/GetInfo", RawGrpcReply{.data = {grpc_frame(info.SerializeAsString())}});
  ASSERT_TRUE(qel::testing::reset_peak(program_->pid()));
  const size_t before = peak_kib(program_->pid());
  const Json resources = call("get_available_resources", {{"token", "t"}});
  ASSERT_TRUE(resources.contains("workspaces")) << resources.dump().substr(0, 300);
  EXPECT_EQ(resources["workspaces"].size(), 2000u);
  const Json synced = call("get_and_sync_dashboard", {{"token", "t"}});
  ASSERT_TRUE(synced.contains("state")) << synced.dump().substr(0, 300);
  EXPECT_EQ(synced["state"]["memberIdMapping"].size(), 20000u);
  // Each member id of a workspace becomes the member's whole view, in the answer and in the stored
  // row: some 70 times the reply here, at the peak of storing the row.
  EXPECT_LT(peak_kib(program_->pid()), before + 100 * size / 1024) << "KiB";
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

}  // namespace
}  // namespace qel::app
