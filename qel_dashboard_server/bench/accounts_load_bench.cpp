// Load on the dashboard server against its limit. The server runs on a temporary folder in this
// process; a load client runs as a second process (this program with --load): 64 calls in flight
// over 4 connections for a bounded time, answering calls per second and the 99th percentile
// latency. The limit is a minimal grpc++ server answering the same method paths with a fixed reply
// (a generic callback service doing no work), driven by the same client.
//
// Methods: Echo, GetUserInfo, ListWorkspaceFiles over a workspace of 1,000 entries, and
// GetAvailableResources over a workspace of 50 models, 50 agents and 50 tools.
//
//   qel_dashboard_accounts_load_bench [seconds]        (10 by default)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <nlohmann/json.hpp>

#include "qel-objects/src/compact.h"
#include "qel_dashboard/client.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/server.h"

namespace {
namespace fs = std::filesystem;
namespace pb = qel_dashboard;

constexpr int kInFlight = 64;
constexpr int kChannels = 4;
constexpr size_t kMaxCalls = 20'000'000;  // a bound besides the time

grpc::ByteBuffer buffer_of(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// The load client: prints {"calls", "errors", "seconds", "p99_us"}.
std::string hex_of(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}
std::string bytes_of(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

int run_load(const std::string& address, const std::string& path, const std::string& token, double seconds,
             const std::string& request) {
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < kChannels; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    args.SetInt("qel.bench.channel", i);
    channels.push_back(grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::atomic<size_t> calls{0}, errors{0};
  std::mutex mu;
  std::vector<uint32_t> latencies;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kInFlight; ++w) {
    workers.emplace_back([&, w] {
      grpc::GenericStub stub(channels[w % kChannels]);
      std::vector<uint32_t> mine;
      while (std::chrono::steady_clock::now() < deadline && calls.fetch_add(1) < kMaxCalls) {
        grpc::ClientContext ctx;
        if (!token.empty()) ctx.AddMetadata("authorization", token);
        grpc::ByteBuffer req = buffer_of(request), reply;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        grpc::Status status;
        const auto t0 = std::chrono::steady_clock::now();
        stub.UnaryCall(&ctx, path, grpc::StubOptions(), &req, &reply, [&](grpc::Status s) {
          std::lock_guard lock(m);
          status = std::move(s);
          done = true;
          cv.notify_one();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
        if (!status.ok()) ++errors;
        mine.push_back(static_cast<uint32_t>(us.count()));
      }
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : workers) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  const uint32_t p99 = latencies.empty() ? 0 : latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  std::printf("%s\n", nlohmann::json{{"calls", latencies.size()}, {"errors", errors.load()}, {"seconds", elapsed},
                                     {"p99_us", p99}}
                          .dump()
                          .c_str());
  return 0;
}

// The limit: every call answered at once with the method's fixed reply.
class FixedReplies final : public grpc::CallbackGenericService {
 public:
  std::map<std::string, std::string> replies;
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    auto it = replies.find(ctx->method());
    return new Call(it == replies.end() ? nullptr : &it->second);
  }

 private:
  class Call final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Call(const std::string* reply) : reply_(reply) {
      if (reply_) StartRead(&in_);
      else Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    }
    void OnReadDone(bool) override {
      out_ = buffer_of(*reply_);
      StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnDone() override { delete this; }

   private:
    const std::string* reply_;
    grpc::ByteBuffer in_, out_;
  };
};

struct Outcome {
  double rate = 0;
  double p99_ms = 0;
  size_t errors = 0;
};

Outcome drive(const std::string& self, int port, const std::string& path, const std::string& token, double seconds,
              const std::string& request) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    const std::string address = "127.0.0.1:" + std::to_string(port), secs = std::to_string(seconds);
    const std::string hex = hex_of(request);
    ::execl(self.c_str(), self.c_str(), "--load", address.c_str(), path.c_str(), token.c_str(), secs.c_str(),
            hex.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object()) {
    std::fprintf(stderr, "load client answered: %s\n", out.c_str());
    return {};
  }
  return {j["calls"].get<double>() / j["seconds"].get<double>(), j["p99_us"].get<double>() / 1000.0,
          j["errors"].get<size_t>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--load") {
    return run_load(argv[2], argv[3], argv[4], std::stod(argv[5]), bytes_of(argv[6]));
  }
  const double seconds = argc > 1 ? std::min(60.0, std::max(1.0, std::stod(argv[1]))) : 10.0;
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  const fs::path root = fs::temp_directory_path() / ("qel-dash-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto server = qel::dashboard_server::start_local_dashboard(
      {.database_dir = root / "db", .signing_key = std::vector<uint8_t>(32, 3)});
  if (!server.ok()) {
    std::fprintf(stderr, "the server did not start: %s\n", server.error().message.c_str());
    return 1;
  }
  auto client = *pb::DashboardClient::connect("http://" + (*server)->socket_address());
  pb::RegisterUserObj reg;
  reg.set_username("bench");
  reg.set_password("bench");
  reg.set_email("bench@example.org");
  pb::LoginObj login;
  login.set_username("bench");
  login.set_password("bench");
  auto registered = client.register_user(reg);
  auto signed_in = client.login(login);
  if (!registered.ok() || !signed_in.ok()) {
    std::fprintf(stderr, "registration or sign-in failed\n");
    return 1;
  }
  const std::string token = signed_in->message.token();
  auto info = client.get_user_info(pb::Request<pb::GetUserInfoObj>{{}, {{"authorization", token}}});
  pb::StandardReply echo_reply;
  echo_reply.set_result("ping");
  echo_reply.set_status("ok");

  // A workspace of 1,000 entries for the listing.
  pb::AddWorkspaceObj add;
  add.set_name("Bench");
  auto added = client.add_workspace(pb::Request<pb::AddWorkspaceObj>{add, {{"authorization", token}}});
  if (!added.ok()) {
    std::fprintf(stderr, "the workspace was not made: %s\n", added.error().message.c_str());
    return 1;
  }
  for (int i = 0; i < 1000; ++i) {
    pb::CreateWorkspaceFolderObj folder;
    folder.set_workspace_id(added->message.created_id());
    folder.set_name(fmt::format("entry-{:04}", i));
    if (!client.create_workspace_folder(pb::Request<pb::CreateWorkspaceFolderObj>{folder, {{"authorization", token}}}).ok()) {
      std::fprintf(stderr, "entry %d was not made\n", i);
      return 1;
    }
  }
  pb::ListWorkspaceFilesObj listing;
  listing.set_workspace_id(added->message.created_id());
  listing.set_recursive(true);
  auto listed = client.list_workspace_files(pb::Request<pb::ListWorkspaceFilesObj>{listing, {{"authorization", token}}});
  if (!listed.ok() || listed->message.files_size() != 1000) {
    std::fprintf(stderr, "the listing did not answer the 1,000 entries\n");
    return 1;
  }
  // 50 models, agents and tools in the workspace for the resources answer.
  const std::string model_entry = *qel_objects::model::serialize_compact(qel_objects::model::NormalHttp{
      .url = *qel::url::Url::parse("https://models.example.test/m.gguf"), .output_file = "m.gguf", .auto_download = true});
  for (int i = 0; i < 50; ++i) {
    const std::string ws = added->message.created_id();
    pb::AddToolObj tool;
    tool.set_workspace_id(ws);
    tool.mutable_tool()->set_name(fmt::format("tool-{:02}", i));
    auto tool_added = client.add_tool(pb::Request<pb::AddToolObj>{tool, {{"authorization", token}}});
    pb::AddAgentObj agent;
    agent.set_workspace_id(ws);
    agent.mutable_agent()->set_name(fmt::format("agent-{:02}", i));
    if (tool_added.ok()) agent.mutable_agent()->add_tools(tool_added->message.created_id());
    auto agent_added = client.add_agent(pb::Request<pb::AddAgentObj>{agent, {{"authorization", token}}});
    pb::AddModelObj model;
    model.set_workspace_id(ws);
    pb::ModelObject* m = model.mutable_model();
    m->set_name(fmt::format("model-{:02}", i));
    m->add_modeltype("chatLlm");
    m->set_entry(model_entry);
    m->set_extrasettingsjson("{}");
    m->set_location("Local");
    m->set_safetylevel("High");
    auto model_added = client.add_model(pb::Request<pb::AddModelObj>{model, {{"authorization", token}}});
    if (!tool_added.ok() || !agent_added.ok() || !model_added.ok()) {
      std::fprintf(stderr, "resource %d was not made\n", i);
      return 1;
    }
  }
  auto resources = client.get_available_resources(
      pb::Request<pb::GetAvailableResourcesObj>{pb::GetAvailableResourcesObj(), {{"authorization", token}}});
  if (!resources.ok() || resources->message.modelidmapping_size() < 50 || resources->message.agentidmapping_size() < 50) {
    std::fprintf(stderr, "the resources answer does not hold the 50 models and agents\n");
    return 1;
  }
  pb::EchoObj echo;
  echo.set_msg("ping");

  FixedReplies limit;
  limit.replies["/qel_dashboard.Dashboard/ListWorkspaceFiles"] = listed->message.SerializeAsString();
  limit.replies["/qel_dashboard.Dashboard/Echo"] = echo_reply.SerializeAsString();
  limit.replies["/qel_dashboard.Dashboard/GetUserInfo"] = info->message.SerializeAsString();
  limit.replies["/qel_dashboard.Dashboard/GetAvailableResources"] = resources->message.SerializeAsString();
  int limit_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &limit_port);
  builder.RegisterCallbackGenericService(&limit);
  auto limit_server = builder.BuildAndStart();

  std::printf("%-18s %14s %10s %14s %10s %8s\n", "method", "server call/s", "p99 ms", "limit call/s", "p99 ms", "ratio");
  const std::pair<const char*, std::string> methods[] = {
      {"Echo", echo.SerializeAsString()}, {"GetUserInfo", ""}, {"ListWorkspaceFiles", listing.SerializeAsString()},
      {"GetAvailableResources", ""}};
  for (const auto& [method, request] : methods) {
    const std::string path = std::string("/qel_dashboard.Dashboard/") + method;
    const std::string auth = std::string(method) == "Echo" ? "" : token;
    const Outcome real = drive(self, (*server)->port(), path, auth, seconds, request);
    const Outcome fixed = drive(self, limit_port, path, auth, seconds, request);
    std::printf("%-18s %14.0f %10.2f %14.0f %10.2f %8.3f%s\n", method, real.rate, real.p99_ms, fixed.rate, fixed.p99_ms,
                fixed.rate > 0 ? real.rate / fixed.rate : 0.0,
                real.errors || fixed.errors ? fmt::format("  ({} / {} failed calls)", real.errors, fixed.errors).c_str()
                                            : "");
  }
  limit_server->Shutdown();
  (*server)->shutdown();
  fs::remove_all(root);
  return 0;
}
