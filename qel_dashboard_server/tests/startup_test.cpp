// The local dashboard's start on a temporary folder, each test in a process of its own (the
// configuration and the database handle are published once per process): reflection v1 answers
// from the embedded descriptor set, tokens signed with the published key authenticate, a second
// start is refused, and an independent client (Python's grpcio) sees the frame's answers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <set>

#include <google/protobuf/descriptor.pb.h>
#include <nlohmann/json.hpp>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "qel_dashboard/client.h"
#include "qel_dashboard/schema.h"
#include "qel_dashboard_server/check_auth.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/reflection.h"
#include "qel_dashboard_server/server.h"
#include "qel_dashboard_server/tests/grpc_test_util.h"
#include "qel_dashboard_server/utils/jwt.h"

namespace qel::dashboard_server {
namespace {
namespace fs = std::filesystem;
namespace v1 = grpc::reflection::v1;

// The fixture holds a running server and a connected client, and each test body may use both
// unchecked: a failed ASSERT in SetUp makes gtest skip the body, while TearDown still runs.
// Members are destroyed in reverse order of declaration, so the client goes before the server it
// talks to.
class LocalDashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qel-local-dash-" + std::to_string(::getpid()));
    // Process ids are reused, so a run that died before TearDown may have left a folder of the
    // same name; starting on it would mix old data into the test.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only root_ exists at this point. The database folder is left for the start to create, which
    // lets a test check the permissions it is given. The key is 32 bytes of 7, so tests can
    // recognise it later.
    auto server = start_local_dashboard({.database_dir = root_ / "main_db_local_dashboard",
                                         .signing_key = std::vector<uint8_t>(32, 7)});
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = std::move(server).value();
    auto client = qel_dashboard::DashboardClient::connect(address());
    ASSERT_TRUE(client.ok()) << client.error().message;
    client_ = std::move(client).value();
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  fs::path root_;
  std::unique_ptr<DashboardGrpcServer> server_;
  std::optional<qel_dashboard::DashboardClient> client_;
};

// Sends one request over a new bidirectional stream and returns the one answer. The checks are
// EXPECT because ASSERT needs a function returning void; if the read fails, the caller gets an
// empty response along with the recorded failure.
v1::ServerReflectionResponse reflect(int port, const v1::ServerReflectionRequest& request) {
  auto stub = v1::ServerReflection::NewStub(testing::loopback_channel(port));
  grpc::ClientContext ctx;
  auto stream = stub->ServerReflectionInfo(&ctx);
  EXPECT_TRUE(stream->Write(request));
  // Closes the client's side of the stream. A server that reads requests until the client is done
  // would otherwise keep waiting, and Finish with it.
  stream->WritesDone();
  v1::ServerReflectionResponse response;
  EXPECT_TRUE(stream->Read(&response));
  EXPECT_TRUE(stream->Finish().ok());
  return response;
}

TEST_F(LocalDashboard, ServesReflectionV1FromTheEmbeddedDescriptorSet) {
  // The mask drops the set-id and sticky bits. What remains must be exactly 0700: full access for
  // the owner, none for group or others.
  EXPECT_EQ(fs::status(root_ / "main_db_local_dashboard").permissions() & fs::perms::all, fs::perms::owner_all);

  v1::ServerReflectionRequest list;
  list.set_list_services("");
  std::set<std::string> services;
  // The response needs a name: looping directly over a field of the temporary returned by reflect
  // would, before C++23, leave the loop reading a destroyed message.
  const auto listed = reflect(server_->port(), list);
  for (const auto& s : listed.list_services_response().service()) services.insert(s.name());
  EXPECT_TRUE(services.contains("qel_dashboard.Dashboard"));
  EXPECT_TRUE(services.contains("grpc.reflection.v1.ServerReflection"));

  v1::ServerReflectionRequest symbol;
  symbol.set_file_containing_symbol("qel_dashboard.Dashboard");
  auto by_symbol = reflect(server_->port(), symbol);
  ASSERT_EQ(by_symbol.file_descriptor_response().file_descriptor_proto_size(), 1);
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(by_symbol.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.name(), "qel_dashboard.proto");
  EXPECT_EQ(file.package(), "qel_dashboard");
  ASSERT_EQ(file.service_size(), 1);
  EXPECT_EQ(file.service(0).name(), "Dashboard");
  // This count follows the proto: adding or removing a method of the Dashboard service means
  // changing it here.
  EXPECT_EQ(file.service(0).method_size(), 91);
  EXPECT_EQ(by_symbol.original_request().file_containing_symbol(), "qel_dashboard.Dashboard");

  v1::ServerReflectionRequest by_name;
  by_name.set_file_by_filename("qel_dashboard.proto");
  // Compares the serialized bytes, so lookup by file name and lookup by symbol must give the same
  // descriptor.
  EXPECT_EQ(reflect(server_->port(), by_name).file_descriptor_response().file_descriptor_proto(0),
            by_symbol.file_descriptor_response().file_descriptor_proto(0));

  v1::ServerReflectionRequest method;
  // A method's full name resolves too, to the file that declares its service.
  method.set_file_containing_symbol("qel_dashboard.Dashboard.Login");
  EXPECT_EQ(reflect(server_->port(), method).file_descriptor_response().file_descriptor_proto_size(), 1);

  v1::ServerReflectionRequest unknown;
  unknown.set_file_containing_symbol("qel_dashboard.Nothing");
  auto missing = reflect(server_->port(), unknown);
  // The error travels inside the response message. The stream itself still ends with an OK status,
  // which reflect checks.
  EXPECT_EQ(missing.error_response().error_code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));
}

// The set is read when a request first needs its files: one that does not parse still lists the
// services, and every request about files answers why it cannot.
TEST(Reflection, ASetThatDoesNotParseAnswersEachFileRequestWithTheReason) {
  auto service = ReflectionService::create("\x0a\xff not a descriptor set", {"qel_dashboard.Dashboard"});
  ASSERT_TRUE(service.ok());
  v1::ServerReflectionRequest list;
  list.set_list_services("");
  const auto listed = (*service)->answer(list);
  // The single name is the one passed to create, so the list does not depend on the unreadable
  // set.
  ASSERT_EQ(listed.list_services_response().service_size(), 1);
  EXPECT_EQ(listed.list_services_response().service(0).name(), "qel_dashboard.Dashboard");
  // The kinds of request share a oneof, so each entry sets a different member to cover one kind of
  // file request.
  std::vector<v1::ServerReflectionRequest> asks(4);
  asks[0].set_file_by_filename("qel_dashboard.proto");
  asks[1].set_file_containing_symbol("qel_dashboard.Dashboard");
  asks[2].mutable_file_containing_extension()->set_containing_type("qel_dashboard.LoginObj");
  asks[3].set_all_extension_numbers_of_type("qel_dashboard.LoginObj");
  for (const auto& ask : asks) {
    const auto answered = (*service)->answer(ask);
    EXPECT_EQ(answered.error_response().error_code(), static_cast<int>(grpc::StatusCode::INTERNAL));
    EXPECT_EQ(answered.error_response().error_message(), "the descriptor set does not parse");
  }
}

TEST_F(LocalDashboard, TokensSignedWithThePublishedKeyAuthenticate) {
  auto config = objects::server_config::server_config();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ((*config)->signing_key, std::vector<uint8_t>(32, 7));
  EXPECT_EQ((*config)->template_environment.size(), 3u);
  auto db = database::get_database();
  ASSERT_TRUE(db.ok());
  // The record id must match the subject of the token issued below, since the caller's full name
  // is expected to come from this record.
  ASSERT_TRUE(db->query("CREATE user:k3j9x0 CONTENT {timestamp_created: 1, timestamp_updated: 1, username: 'user', "
                        "full_name: 'Local User', hashed_password: 'h', email: '', is_activated: true, "
                        "last_feedback_entry_timestamp: 0}")
                  .ok());
  const uint64_t now = get_unix_time();
  auto token = jwt::issue_token("user:k3j9x0", now, (*config)->token_validity_seconds, (*config)->signing_key);
  ASSERT_TRUE(token.ok());
  auto caller = check_auth::authenticate_request({{"authorization", *token}});
  ASSERT_TRUE(caller.ok()) << caller.error().message;
  EXPECT_EQ(caller->full_name, "Local User");

  // The user exists and the token is fresh, so only the key, 32 bytes of 8 instead of 7, can cause
  // the refusal.
  auto foreign = jwt::issue_token("user:k3j9x0", now, 60, std::vector<uint8_t>(32, 8));
  auto refused = check_auth::authenticate_request({{"authorization", *foreign}});
  EXPECT_EQ(refused.error().message, "Token invalid: invalid signature");
}

TEST_F(LocalDashboard, ASecondStartInTheProcessIsRefusedAndChangesNothing) {
  auto second = start_local_dashboard({.database_dir = root_ / "second", .signing_key = std::vector<uint8_t>(32, 9)});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "set global error");
  // The refusal must leave no folder behind, and the published key must still be the 7s rather
  // than the 9s.
  EXPECT_FALSE(fs::exists(root_ / "second"));
  EXPECT_EQ((*objects::server_config::server_config())->signing_key, std::vector<uint8_t>(32, 7));
  EXPECT_EQ(database::set_database(*database::get_database()).error().message, "DATABASE already initialized!");
  qel_dashboard::GetInfoReply reply;
  // Uses the client from SetUp to show that the first server still answers.
  auto still = client_->call(*qel_dashboard::find_method("GetInfo"), qel_dashboard::GetInfoObj(), {}, &reply);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(reply.info().name(), "Private dashboard");
}

TEST_F(LocalDashboard, AnIndependentClientSeesTheFramesAnswers) {
  const std::string command = std::string("/usr/bin/python3 ") + QEL_GRPC_PEER_SCRIPT + " " +
                              std::to_string(server_->port());
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  // The pipe is drained to its end before pclose; a script blocked on a full pipe would never
  // exit.
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ASSERT_EQ(::pclose(pipe), 0) << out;
  // With exceptions turned off, bad JSON yields a discarded value, which fails the is_object check
  // and prints the raw output.
  auto results = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(results.is_object()) << out;
  // Indexing a non-const JSON object inserts null for an absent key, so a case the script did not
  // report fails the comparison under its traced name instead of throwing.
  auto expect = [&](const char* name, int code, const std::string& details) {
    SCOPED_TRACE(name);
    EXPECT_EQ(results[name]["code"], code);
    EXPECT_EQ(results[name]["details"], details);
  };
  EXPECT_EQ(results["echo"]["code"], 0);
  EXPECT_EQ(results["echo"]["reply"], "0a02686912026f6b");  // StandardReply {result: "hi", status: "ok"}
  // The numbers are gRPC status codes: 12 is UNIMPLEMENTED, 13 INTERNAL and 3 INVALID_ARGUMENT.
  expect("lower_case_path", 12, "");
  expect("other_service", 12, "");
  expect("no_message", 13, "Missing request message.");
  EXPECT_EQ(results["two_messages"]["reply"], "0a016112026f6b");  // the first message is the request
  // The decode error names the innermost field first, then the field that contains it.
  expect("bad_utf8", 13,
         "failed to decode Protobuf message: ModelObject.name: AddModelObj.model: invalid string value: data is not "
         "UTF-8 encoded");
  expect("login_no_token", 3, "Either username or email is required");
}

// Does not use the fixture, whose own start would already have published the configuration and
// made this one fail for a different reason.
TEST(LocalDashboardStart, AFileInPlaceOfTheDatabaseFolderFailsTheStart) {
  const fs::path file = fs::temp_directory_path() / ("qel-local-dash-file-" + std::to_string(::getpid()));
  // Opening for writing and closing at once leaves an empty regular file where the folder should
  // go.
  std::FILE* f = std::fopen(file.c_str(), "w");
  std::fclose(f);
  auto r = start_local_dashboard({.database_dir = file, .signing_key = std::vector<uint8_t>(32, 1)});
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(database::get_database().ok());  // nothing published after the failed step
  fs::remove(file);
}

}  // namespace
}  // namespace qel::dashboard_server
