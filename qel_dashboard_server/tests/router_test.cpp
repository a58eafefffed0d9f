// The router and the unary call frame over real loopback gRPC, with a service that records what
// each operation receives: every path of the method table reaches its own operation with the
// decoded message and the request headers; other paths get status 12 with no message; the size
// limits with their texts; no message or two on a unary path; statuses and reply metadata as the
// operations give them; a cancelled call cancels the operation's token; answers given at once.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <charconv>
#include <mutex>
#include <thread>

#include "qel_dashboard/client.h"
#include "qel_dashboard/codec.h"
#include "qel_dashboard/schema.h"
#include "qel_dashboard/tests/message_fill.h"
#include "qel_dashboard_server/routes/router.h"
#include "qel_dashboard_server/server.h"
#include "qel_dashboard_server/tests/grpc_test_util.h"
#include "qel_dashboard_server/tests/recording_service.h"
#include "nlohmann/json.hpp"
#include "common/encoding.h"
#include "testing/raw_h2_requests.h"

namespace qel::dashboard_server {
namespace {

using qel_dashboard::DashboardClient;
using routes::Answer;
using routes::Request;

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_shared<RecordingService>();
    auto server = DashboardGrpcServer::start({.service = service_});
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = std::move(server).value();
    auto client = DashboardClient::connect("http://127.0.0.1:" + std::to_string(server_->port()));
    ASSERT_TRUE(client.ok()) << client.error().message;
    client_ = client->with_send_limit(128u << 20).with_receive_limit(128u << 20);
    channel_ = testing::loopback_channel(server_->port());
  }

  Result<Metadata, qel_dashboard::CallStatus> call(const qel_dashboard::MethodInfo& method,
                                                   const google::protobuf::Message& request, const Metadata& md,
                                                   google::protobuf::Message* reply) {
    return client_->call(method, request, md, reply);
  }
  qel_dashboard::MethodInfo at(const std::string& path) {
    qel_dashboard::MethodInfo m = *qel_dashboard::find_method("Login");
    m.path = path;
    return m;
  }

  std::shared_ptr<RecordingService> service_;
  std::unique_ptr<DashboardGrpcServer> server_;
  std::optional<DashboardClient> client_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(Router, EveryPathReachesItsOperationWithTheMessageAndHeaders) {
  const auto& methods = qel_dashboard::service_methods();
  ASSERT_EQ(methods.size(), 91u);
  ASSERT_EQ(routes::method_table().size(), 91u);
  for (const auto& m : methods) {
    SCOPED_TRACE(m.name);
    std::unique_ptr<google::protobuf::Message> request(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(m.request)->New());
    std::unique_ptr<google::protobuf::Message> reply(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(m.reply)->New());
    qel_dashboard::testing::fill(request.get(), qel_dashboard::testing::Fill::kValues);
    const size_t before = service_->seen().size();
    auto r = call(m, *request, {{"authorization", "token-" + m.name}, {"x-trace", "a"}, {"x-trace", "b"}}, reply.get());
    if (m.name == "DeleteRole") continue;  // answers a status, below
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto seen = service_->seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, m.name);
    EXPECT_EQ(seen.back().message, request->DebugString());
    const Metadata& md = seen.back().metadata;
    auto has = [&](const std::string& k, const std::string& v) {
      return std::find(md.begin(), md.end(), std::pair{k, v}) != md.end();
    };
    EXPECT_TRUE(has("authorization", "token-" + m.name));
    EXPECT_TRUE(has("x-trace", "a"));
    EXPECT_TRUE(has("x-trace", "b"));
  }
}

TEST_F(Router, SiblingsWithOneRequestMessageRunTheirOwnOperations) {
  qel_dashboard::ListDirObj dir;
  dir.set_workspace_id("w");
  dir.set_path("/a");
  qel_dashboard::ListWorkspaceFilesReply listing;
  qel_dashboard::CountWorkspaceFilesReply count;
  ASSERT_TRUE(call(*qel_dashboard::find_method("ListDir"), dir, {}, &listing).ok());
  ASSERT_TRUE(call(*qel_dashboard::find_method("CountFiles"), dir, {}, &count).ok());
  auto seen = service_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "ListDir");
  EXPECT_EQ(seen[1].method, "CountFiles");
  EXPECT_EQ(seen[0].message, seen[1].message);
}

TEST_F(Router, PathsThatNameNoMethodGetStatus12AndNoMessage) {
  for (std::string path : {"/qel_dashboard.Dashboard/login", "/qel_dashboard.Dashboard/LOGIN",
                           "/qel_dashboard.Dashboard/Login/", "/qel_dashboard.Dashboard/%4Cogin",
                           "/qel_dashboard.Dashboard/", "/other.Service/Login"}) {
    SCOPED_TRACE(path);
    qel_dashboard::LoginReply reply;
    auto r = call(at(path), qel_dashboard::LoginObj(), {}, &reply);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, 12);
    EXPECT_EQ(r.error().message, "");
  }
  EXPECT_TRUE(service_->seen().empty());
  // A large body on such a path changes nothing.
  auto big = testing::raw_call(channel_, "/qel_dashboard.Dashboard/echo", {std::string(8 << 20, 'a')});
  EXPECT_EQ(big.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_FALSE(big.has_reply);
}

TEST_F(Router, RequestLimitIs64MiBWithTheFramesText) {
  const auto& echo = *qel_dashboard::find_method("Echo");
  qel_dashboard::EchoObj request;
  qel_dashboard::StandardReply reply;
  request.set_msg(std::string(67108859, 'a'));  // 1 + 4 + 67108859 = 67108864 bytes encoded
  ASSERT_EQ(qel_dashboard::encoded_len(request), 67108864u);
  auto ok = call(echo, request, {}, &reply);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(reply.result(), "length 67108859");

  request.mutable_msg()->push_back('a');
  auto over = call(echo, request, {}, &reply);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, 11);
  EXPECT_EQ(over.error().message,
            "Error, decoded message length too large: found 67108865 bytes, the limit is: 67108864 bytes");
  EXPECT_EQ(service_->seen().size(), 1u);
}

TEST_F(Router, ReplyLimitIs64MiBWithTheFramesText) {
  const auto& echo = *qel_dashboard::find_method("Echo");
  qel_dashboard::EchoObj request;
  qel_dashboard::StandardReply reply;
  request.set_msg("big:67108859");
  ASSERT_TRUE(call(echo, request, {}, &reply).ok());
  EXPECT_EQ(reply.result().size(), 67108859u);
  request.set_msg("big:67108860");
  auto over = call(echo, request, {}, &reply);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, 11);
  EXPECT_EQ(over.error().message,
            "Error, encoded message length too large: found 67108865 bytes, the limit is: 67108864 bytes");
}

// A reply of held pieces arrives whole, in order, under the same limit, and the frame lets go of
// the memory once it is sent (a small one is copied, a larger one sent from the pieces).
TEST_F(Router, HeldPiecesGoOutWholeAndAreLetGo) {
  const auto& list = *qel_dashboard::find_method("ListWorkspaceFiles");
  for (int n : {3, 2000}) {
    qel_dashboard::ListWorkspaceFilesObj request;
    request.set_workspace_id(std::to_string(n));
    qel_dashboard::ListWorkspaceFilesReply reply;
    auto answered = call(list, request, {}, &reply);
    ASSERT_TRUE(answered.ok()) << answered.error().message;
    ASSERT_EQ(reply.files_size(), n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(reply.files(i).path(), "/f-" + std::to_string(i)) << n;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!service_->last_held().expired() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(service_->last_held().expired()) << n;
  }
  qel_dashboard::ListWorkspaceFilesObj over;
  over.set_workspace_id("over");
  qel_dashboard::ListWorkspaceFilesReply reply;
  auto refused = call(list, over, {}, &reply);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 11);
  EXPECT_EQ(refused.error().message,
            "Error, encoded message length too large: found 67108865 bytes, the limit is: 67108864 bytes");
}

TEST_F(Router, NoMessageOrTwoOnAUnaryPath) {
  auto none = testing::raw_call(channel_, "/qel_dashboard.Dashboard/Echo", {});
  EXPECT_EQ(none.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(none.status.error_message(), "Missing request message.");
  EXPECT_TRUE(service_->seen().empty());

  qel_dashboard::EchoObj first, second;
  first.set_msg("first");
  second.set_msg("second");
  auto two = testing::raw_call(channel_, "/qel_dashboard.Dashboard/Echo",
                               {qel_dashboard::encode(first), qel_dashboard::encode(second)});
  ASSERT_TRUE(two.status.ok()) << two.status.error_message();
  qel_dashboard::StandardReply reply;
  ASSERT_TRUE(qel_dashboard::decode(two.reply, &reply).ok());
  EXPECT_EQ(reply.result(), "first");
  ASSERT_EQ(service_->seen().size(), 1u);

  // A second message that does not decode fails the call before the operation runs.
  auto bad_second = testing::raw_call(channel_, "/qel_dashboard.Dashboard/Echo", {qel_dashboard::encode(first), "\xff"});
  EXPECT_EQ(bad_second.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(bad_second.status.error_message().rfind("failed to decode Protobuf message: ", 0), 0u);
  EXPECT_EQ(service_->seen().size(), 1u);

  // An empty message is the request with every field at its default.
  auto empty = testing::raw_call(channel_, "/qel_dashboard.Dashboard/GetInfo", {""});
  EXPECT_TRUE(empty.status.ok());
  EXPECT_EQ(service_->seen().back().method, "GetInfo");
}

TEST_F(Router, ADecodeErrorNamesTheNestedFieldAndTheOperationIsNotCalled) {
  qel_dashboard::AddModelObj add;
  add.mutable_model()->set_name("\xff");
  auto r = testing::raw_call(channel_, "/qel_dashboard.Dashboard/AddModel", {qel_dashboard::encode(add)});
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(r.status.error_message(),
            "failed to decode Protobuf message: ModelObject.name: AddModelObj.model: invalid string value: data is not "
            "UTF-8 encoded");
  EXPECT_TRUE(service_->seen().empty());
}

TEST_F(Router, StatusesAndReplyMetadataGoOutAsTheOperationGivesThem) {
  qel_dashboard::StandardReply reply;
  auto status = call(*qel_dashboard::find_method("DeleteRole"), qel_dashboard::DeleteRoleObj(), {}, &reply);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, 16);
  EXPECT_EQ(status.error().message, "No valid auth token");
  EXPECT_EQ(status.error().details, "detail-bytes");
  const Metadata& md = status.error().metadata;
  EXPECT_NE(std::find(md.begin(), md.end(), std::pair<std::string, std::string>{"x-why", "because"}), md.end());

  qel_dashboard::GetInfoReply info;
  auto ok = call(*qel_dashboard::find_method("GetInfo"), qel_dashboard::GetInfoObj(), {}, &info);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  auto value = [&](const std::string& k) {
    for (const auto& [name, v] : *ok) {
      if (name == k) return v;
    }
    return std::string("<absent>");
  };
  EXPECT_EQ(value("x-reply"), "1");
  EXPECT_NE(value("content-type"), "text/plain");  // the transport's own stays (gRPC does not show it)
  EXPECT_EQ(value("grpc-status"), "<absent>");  // a reply's own reserved entries are dropped
}

TEST_F(Router, ACancelledCallCancelsTheOperation) {
  auto client = DashboardClient::lazy("http://127.0.0.1:" + std::to_string(server_->port()),
                                      {.call_timeout = std::chrono::milliseconds(300), .connect_timeout = {}});
  ASSERT_TRUE(client.ok());
  qel_dashboard::EchoObj request;
  request.set_msg("slow");
  qel_dashboard::StandardReply reply;
  auto started = std::chrono::steady_clock::now();
  auto r = client->call(*qel_dashboard::find_method("Echo"), request, {}, &reply);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Timeout expired");
  for (int i = 0; i < 500 && !service_->slow_cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(service_->slow_started);
  EXPECT_TRUE(service_->slow_cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}


// Blocking operations take at most max_operations_under_way() threads; later calls wait without
// one, in turn, and one whose deadline passes while it waits is answered without running.
TEST_F(Router, OperationsUnderWayAreBoundedAndALateCallIsNotRun) {
  rt::Runtime runtime;
  auto server = DashboardGrpcServer::start({.service = service_, .runtime = &runtime});
  ASSERT_TRUE(server.ok()) << server.error().message;
  const std::string address = "http://127.0.0.1:" + std::to_string((*server)->port());
  auto client = DashboardClient::connect(address);
  ASSERT_TRUE(client.ok());
  const size_t limit = routes::max_operations_under_way();
  const auto echo = [&](DashboardClient& c, const std::string& msg) {
    qel_dashboard::EchoObj request;
    request.set_msg(msg);
    qel_dashboard::StandardReply reply;
    auto r = c.call(*qel_dashboard::find_method("Echo"), request, {}, &reply);
    return r.ok() ? reply.result() : "error " + std::to_string(r.error().code) + ": " + r.error().message;
  };
  std::vector<std::thread> callers;
  std::vector<std::string> answers(3 * limit);
  for (size_t i = 0; i < answers.size(); ++i) callers.emplace_back([&, i] { answers[i] = echo(*client, "hold"); });
  for (int i = 0; i < 1000 && static_cast<size_t>(service_->holding) < limit; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(static_cast<size_t>(service_->holding), limit);

  // Behind them, a call with a 300 ms deadline: its time passes while it waits.
  auto hasty = DashboardClient::lazy(address, {.call_timeout = std::chrono::milliseconds(300), .connect_timeout = {}});
  ASSERT_TRUE(hasty.ok());
  EXPECT_NE(echo(*hasty, "late").find("Timeout expired"), std::string::npos);
  // An answer given at once needs no turn.
  EXPECT_EQ(echo(*hasty, "at once"), "answered at once");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(static_cast<size_t>(service_->holding), limit);
  EXPECT_LE(runtime.worker_count(), limit + 2);

  service_->release_holds.cancel();
  for (auto& t : callers) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "held");
  EXPECT_EQ(echo(*client, "after"), "after");
  size_t late = 0, held = 0, at_once = 0;
  for (const auto& seen : service_->seen()) {
    late += seen.message.find("late") != std::string::npos;
    held += seen.message.find("hold") != std::string::npos;
    at_once += seen.message.find("at once") != std::string::npos;
  }
  EXPECT_EQ(late, 0u);  // never run
  EXPECT_EQ(at_once, 0u);  // answered without its operation
  EXPECT_EQ(held, 3 * limit);
}


// Raw HTTP/2 requests (Debian's python3-h2 as the client) with the frames no gRPC library sends:
// what the frame answers, and whether the operation ran.
class RawFrames : public Router {
 protected:
  using path = std::filesystem::path;
  static std::string frame(std::string_view message, uint8_t flag = 0, std::optional<uint32_t> length = {}) {
    const uint32_t n = length.value_or(static_cast<uint32_t>(message.size()));
    std::string out{static_cast<char>(flag), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + std::string(message);
  }
  static std::string hex(std::string_view bytes) { return encoding::hex_encode(bytes); }
  nlohmann::json run(const nlohmann::json& cases) {
    auto answer = qel::testing::run_raw_h2_peer(QEL_RAW_H2_PEER_SCRIPT, server_->port(), cases);
    EXPECT_TRUE(answer.results.is_object()) << answer.output;
    return answer.results;
  }
  static std::optional<std::string> header(const nlohmann::json& result, const std::string& name) {
    return qel::testing::raw_h2_header(result, name);
  }
};

TEST_F(RawFrames, EachMalformedRequestGetsItsStatusBeforeTheOperationRuns) {
  qel_dashboard::AddWorkspaceObj add;
  add.set_name("raw");
  const std::string request = qel_dashboard::encode(add);
  const std::string path = "/qel_dashboard.Dashboard/AddWorkspace";
  nlohmann::json cases = nlohmann::json::array();
  auto add_case = [&](std::string name, std::vector<std::string> data, nlohmann::json headers = nlohmann::json::array(),
                      std::string end = "stream", double wait = 5) {
    std::vector<std::string> chunks;
    for (auto& d : data) chunks.push_back(hex(d));
    cases.push_back({{"name", name}, {"path", path}, {"headers", headers}, {"data", chunks}, {"end", end},
                     {"wait", wait}});
  };
  add_case("gzip", {frame(request, 1)}, {{"grpc-encoding", "gzip"}});
  add_case("deflate", {frame(request, 1)}, {{"grpc-encoding", "deflate"}});
  add_case("identity_flag_1", {frame(request, 1)}, {{"grpc-encoding", "identity"}});
  add_case("second_flag_1", {frame(request), frame(request, 1)});
  add_case("capital_identity", {frame(request)}, {{"grpc-encoding", "Identity"}});
  add_case("percent_in_encoding", {frame(request)}, {{"grpc-encoding", "50% x"}});
  add_case("identity", {frame(request)}, {{"grpc-encoding", "identity"}});
  add_case("flag_1", {frame(request, 1)});
  add_case("flag_2", {frame(request, 2)});
  add_case("second_too_long", {frame(request), frame("", 0, 64 * 1024 * 1024 + 1)});
  add_case("second_cut_short", {frame(request), frame("ab").substr(0, 6)});
  add_case("second_flag_2", {frame(request), frame(request, 2)});
  add_case("announced_too_long_held_open", {frame("", 0, 64 * 1024 * 1024 + 1)}, nlohmann::json::array(), "open", 3);
  add_case("prefix_cut", {std::string("\0\0", 2)});
  add_case("payload_cut", {frame(request).substr(0, 7)});
  add_case("cut_before_trailers", {frame(request).substr(0, 7)}, nlohmann::json::array(), "trailers");
  add_case("no_message", {});
  add_case("flag_255", {frame(request, 255)});
  // A second ":path" naming the method after one that names none: no request at all.
  cases.push_back({{"name", "second_path"}, {"path", "/other"}, {"pseudo", {{":path", path}}},
                   {"data", {hex(frame(request, 2))}}, {"end", "stream"}, {"wait", 5}});
  // The query is no part of the method: checked all the same.
  cases.push_back({{"name", "flag_2_with_query"}, {"path", path + "?x=1"}, {"data", {hex(frame(request, 2))}},
                   {"end", "stream"}, {"wait", 5}});
  add_case("two_messages", {frame(request), frame(request)});
  const auto results = run(cases);
  struct Expected {
    std::string name;
    int code;
    std::string message;
  };
  const std::string compressed_flag = "protocol error: received message with compressed-flag but no grpc-encoding was specified";
  const auto invalid_flag = [](int flag) {
    return "protocol error: received message with invalid compression flag: " + std::to_string(flag) +
           " (valid flags are 0 and 1), while sending request";
  };
  const std::string past_limit = "Error, decoded message length too large: found 67108865 bytes, the limit is: 67108864 bytes";
  // Refused before the operation runs, the body's end included: a length past the limit is refused
  // on its prefix, while the body is still open.
  for (const Expected& e : {Expected{"gzip", 12, "Content is compressed with `gzip` which isn't supported"},
                            Expected{"deflate", 12, "Content is compressed with `deflate` which isn't supported"},
                            Expected{"capital_identity", 12, "Content is compressed with `Identity` which isn't supported"},
                            // "grpc-message" as sent, percent-encoded
                            Expected{"percent_in_encoding", 12, "Content is compressed with `50%25 x` which isn't supported"},
                            Expected{"flag_1", 13, compressed_flag}, Expected{"identity_flag_1", 13, compressed_flag},
                            Expected{"second_flag_1", 13, compressed_flag}, Expected{"flag_2", 13, invalid_flag(2)},
                            Expected{"flag_255", 13, invalid_flag(255)},
                            Expected{"flag_2_with_query", 13, invalid_flag(2)},
                            Expected{"second_flag_2", 13, invalid_flag(2)},
                            Expected{"second_too_long", 11, past_limit},
                            Expected{"announced_too_long_held_open", 11, past_limit},
                            Expected{"second_cut_short", 13, "Unexpected EOF decoding stream."},
                            Expected{"prefix_cut", 13, "Unexpected EOF decoding stream."},
                            Expected{"payload_cut", 13, "Unexpected EOF decoding stream."},
                            Expected{"cut_before_trailers", 13, "Unexpected EOF decoding stream."},
                            Expected{"no_message", 13, "Missing request message."}}) {
    SCOPED_TRACE(e.name);
    const auto& r = results[e.name];
    EXPECT_TRUE(r["ended"].get<bool>());
    EXPECT_EQ(r["data"], "");
    EXPECT_EQ(header(r, ":status"), "200");
    EXPECT_EQ(header(r, "content-type"), "application/grpc");
    EXPECT_EQ(header(r, "grpc-status"), std::to_string(e.code));
    EXPECT_EQ(header(r, "grpc-message"), e.message);
    if (e.code == 12) {
      EXPECT_EQ(header(r, "grpc-accept-encoding"), "identity");
    }
  }
  // Two paths make a malformed request, reset as one (PROTOCOL_ERROR).
  EXPECT_EQ(results["second_path"]["reset"], 1);
  EXPECT_EQ(results["second_path"]["headers"], nullptr);
  // Well-formed: a second whole message is checked and dropped.
  for (const char* name : {"identity", "two_messages"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(header(results[name], "grpc-status"), "0");
  }
  size_t ran = 0;
  for (const auto& seen : service_->seen()) ran += seen.method == "AddWorkspace";
  EXPECT_EQ(ran, 2u);
}

// Refused requests and well-formed ones, one after the other on one connection: the front's own
// answers, the core's header blocks that pass beside them and the windows it gives back for the
// frames it drops keep the connection whole for every call after them.
TEST_F(RawFrames, RefusalsLeaveTheirConnectionWholeForTheCallsAfterThem) {
  qel_dashboard::EchoObj echo;
  echo.set_msg("still here");
  const std::string good = hex(frame(qel_dashboard::encode(echo)));
  qel_dashboard::StandardReply answer;
  answer.set_result("still here");
  const std::string answered = hex(frame(qel_dashboard::encode(answer)));
  // A message announced with flag 2 whose 256 KiB follow in frames of 16 KiB: dropped by the front
  // as they come, 10 MiB in all, more than the connection window the core grants.
  nlohmann::json refused_body = nlohmann::json::array({hex(frame(std::string(16 * 1024 - 5, 'x'), 2, 256 * 1024))});
  for (int i = 1; i < 16; ++i) refused_body.push_back(hex(std::string(16 * 1024, 'x')));
  nlohmann::json streams = nlohmann::json::array();
  for (int i = 0; i < 40; ++i) {
    streams.push_back({{"path", "/qel_dashboard.Dashboard/Echo"}, {"data", refused_body}, {"end", "stream"}, {"wait", 5}});
    streams.push_back({{"path", "/qel_dashboard.Dashboard/Echo"},
                       {"headers", {{"grpc-encoding", "br"}, {"x-round", std::to_string(i)}}},
                       {"data", {good}},
                       {"end", "stream"},
                       {"wait", 5}});
    streams.push_back({{"path", "/qel_dashboard.Dashboard/Echo"},
                       {"headers", {{"x-round", std::to_string(i)}}},
                       {"data", {good}},
                       {"end", "stream"},
                       {"wait", 5}});
    // Cut inside its message, ended by trailers.
    streams.push_back({{"path", "/qel_dashboard.Dashboard/Echo"},
                       {"data", {good.substr(0, 14)}},
                       {"end", "trailers"},
                       {"wait", 5}});
  }
  const auto results = run(nlohmann::json::array({{{"name", "one_connection"}, {"streams", streams}}}));
  const auto& seen = results["one_connection"];
  ASSERT_EQ(seen.size(), streams.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = seen[i];
    EXPECT_TRUE(r["ended"].get<bool>());
    EXPECT_FALSE(r.contains("goaway"));
    switch (i % 4) {
      case 0:
        EXPECT_EQ(header(r, "grpc-status"), "13");
        break;
      case 3:
        EXPECT_EQ(header(r, "grpc-message"), "Unexpected EOF decoding stream.");
        break;
      case 1:
        EXPECT_EQ(header(r, "grpc-status"), "12");
        EXPECT_EQ(header(r, "grpc-message"), "Content is compressed with `br` which isn't supported");
        break;
      case 2:
        EXPECT_EQ(header(r, "grpc-status"), "0");
        EXPECT_EQ(r["data"], answered);
        EXPECT_EQ(header(r, "content-type"), "application/grpc");
    }
  }
  // The connection window the client may still send in: dropped frames that were not given back
  // would have taken it down to a frame's worth.
  EXPECT_GT(seen.back()["window"].get<int64_t>(), 1 << 20);
}

// A "grpc-timeout" that runs out ends the call with CANCELLED "Timeout expired" and cancels the
// operation; a reflection stream held open past its time ends alike. (A gRPC client ends its call
// at the same moment on its own, so raw frames show what the server answers.)
TEST_F(RawFrames, ATimeoutThatRunsOutIsCancelledWithTimeoutExpired) {
  qel_dashboard::EchoObj slow;
  slow.set_msg("slow");
  nlohmann::json cases = nlohmann::json::array();
  cases.push_back({{"name", "echo"},
                   {"path", "/qel_dashboard.Dashboard/Echo"},
                   {"headers", {{"grpc-timeout", "300m"}}},
                   {"data", {hex(frame(qel_dashboard::encode(slow)))}},
                   {"end", "stream"},
                   {"wait", 10}});
  cases.push_back({{"name", "reflection"},
                   {"path", "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"},
                   {"headers", {{"grpc-timeout", "300m"}}},
                   {"data", nlohmann::json::array()},
                   {"end", "open"},
                   {"wait", 10}});
  const auto started = std::chrono::steady_clock::now();
  const auto results = run(cases);
  for (const char* name : {"echo", "reflection"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(results[name]["ended"].get<bool>());
    EXPECT_EQ(header(results[name], "grpc-status"), "1");
    EXPECT_EQ(header(results[name], "grpc-message"), "Timeout expired");
  }
  EXPECT_TRUE(service_->slow_started);
  for (int i = 0; i < 500 && !service_->slow_cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(service_->slow_cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qel::dashboard_server
