// The program's peak memory while it takes dashboard replies of many small items: the real
// qel-tarvel-headless program, a hand-made HTTP/2 dashboard on loopback answering
// GetAvailableResources with one workspace and N tools (each in the workspace's list and in the
// tool mapping), N groups or N members, or ListWorkspaceFiles with N entries; each item carries a
// text of 12 or 28 bytes. Each line gives the reply's size, how the command answered (refused while
// the reply decoded, or answered), the growth of the program's peak resident size during the call,
// and that growth against the reply's bytes and against its decode budget (16 times its size and
// 16 MiB).
//
// Last, servers with every field filled (name, address, access key, time of creation), each in
// the workspace's list and the server mapping, through get_available_resources and
// get_and_sync_dashboard, each in a program of its own.
//
//   qel_reply_items_bench [--help | --servers]
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "qel_dashboard/codec.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "testing/bench_help.h"
#include "testing/headless_program.h"
#include "testing/processes.h"
#include "testing/raw_grpc_dashboard.h"
#include "testing/reply_items.h"

namespace {
namespace fs = std::filesystem;
using Json = qel::testing::HeadlessProgram::Json;

std::string id(const char* kind, int i, size_t length) {
  std::string out = kind + std::to_string(i);
  if (out.size() < length) out.append(length - out.size(), 'x');
  return out;
}

std::string tools(int n, size_t length) {
  qel_dashboard::GetAvailableResourcesReply reply;
  auto* w = reply.add_workspaces();
  w->set_id("w");
  for (int i = 0; i < n; ++i) {
    const std::string t = id("t", i, length);
    w->add_tools(t);
    (*reply.mutable_toolidmapping())[t];
  }
  return reply.SerializeAsString();
}
std::string groups(int n, size_t length) {
  qel_dashboard::GetAvailableResourcesReply reply;
  auto* w = reply.add_workspaces();
  w->set_id("w");
  for (int i = 0; i < n; ++i) w->add_groups()->set_id(id("g", i, length));
  return reply.SerializeAsString();
}
std::string members(int n, size_t length) {
  qel_dashboard::GetAvailableResourcesReply reply;
  auto* w = reply.add_workspaces();
  w->set_id("w");
  for (int i = 0; i < n; ++i) {
    const std::string m = id("m", i, length);
    w->add_members(m);
    (*reply.mutable_memberidmapping())[m].set_id(m);
  }
  return reply.SerializeAsString();
}
std::string files(int n, size_t length) {
  qel_dashboard::ListWorkspaceFilesReply reply;
  for (int i = 0; i < n; ++i) reply.add_files()->set_id(id("f", i, length));
  return reply.SerializeAsString();
}

}  // namespace

constexpr std::string_view kHelp =
    "qel_reply_items_bench: the program's peak memory while it takes dashboard replies of many small items\n"
    "cases:\n"
    "  tools, groups, members (GetAvailableResources) and files (ListWorkspaceFiles), items with a 12- or\n"
    "  28-byte text, replies of about 1, 3 and 9 MB; per line: reply bytes, answer, peak growth in MiB,\n"
    "  growth per reply byte, growth against the reply's decode budget\n"
    "  servers with every field filled, 12,500 to 100,000, through get_available_resources and\n"
    "  get_and_sync_dashboard\n"
    "usage:\n"
    "  qel_reply_items_bench [--servers]   (--servers: only the servers)\n";

int main(int argc, char** argv) {
  qel::bench::answer_help(argc, argv, kHelp);
  const fs::path root = fs::temp_directory_path() / ("qel-reply-items-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  qel::testing::RawGrpcDashboard dashboard;
  std::string error;
  // The program, connected to the dashboard; none when it did not start.
  auto launch = [&] {
    auto started = qel::testing::HeadlessProgram::start(
        QEL_HEADLESS_PATH,
        {{"QEL_APP_DATA_DIR", (root / "data").string()}, {"XDG_CONFIG_HOME", (root / "config").string()},
         {"XDG_DATA_HOME", (root / "xdg").string()}, {"QEL_LOG", "error"}},
        root / "stderr.log", &error);
    if (!started) {
      std::fprintf(stderr, "the program did not start: %s\n", error.c_str());
      return started;
    }
    started->call("init_client", {{"dashboardUrl", dashboard.address()}}, std::chrono::seconds(60));
    return started;
  };
  auto program = launch();
  if (!program) return 1;
  struct Case {
    const char* name;
    const char* method;
    const char* command;
    Json args;
    std::string (*make)(int, size_t);
    int per_mb;  // items per MB of reply, about
  } cases[] = {
      {"tools", "GetAvailableResources", "get_available_resources", {{"token", "t"}}, tools, 1000000 / 32},
      {"groups", "GetAvailableResources", "get_available_resources", {{"token", "t"}}, groups, 1000000 / 18},
      {"members", "GetAvailableResources", "get_available_resources", {{"token", "t"}}, members, 1000000 / 50},
      {"files", "ListWorkspaceFiles", "list_workspace_files",
       {{"token", "t"}, {"workspaceId", "w"}, {"parentId", nullptr}, {"pathPrefix", nullptr}, {"recursive", true}},
       files, 1000000 / 18},
  };
  std::printf("%-8s %5s %12s %-9s %12s %10s %10s\n", "items", "text", "reply bytes", "answer", "growth MiB",
              "per byte", "of budget");
  const bool servers_only = argc > 1 && std::string_view(argv[1]) == "--servers";
  for (const auto& c : cases) {
    if (servers_only) break;
    for (size_t text : {size_t{12}, size_t{28}}) {
      for (int mb : {1, 3, 9}) {
        const std::string bytes = c.make(c.per_mb * mb * 12 / static_cast<int>(text + 2), text);
        dashboard.answer(std::string("/qel_dashboard.Dashboard/") + c.method,
                         qel::testing::RawGrpcReply{.data = {qel::testing::grpc_frame(bytes)}});
        qel::testing::reset_peak(program->pid());
        const double before = static_cast<double>(qel::testing::status_kib(program->pid(), "VmHWM"));
        const Json answer = program->call(c.command, c.args, std::chrono::seconds(300));
        const double grown = (static_cast<double>(qel::testing::status_kib(program->pid(), "VmHWM")) - before) / 1024;
        const char* how = answer.is_null() ? "none" : answer.value("ok", false) ? "answered" : "refused";
        const double budget = static_cast<double>(qel_dashboard::decode_memory_budget(bytes.size())) / (1 << 20);
        std::printf("%-8s %5zu %12zu %-9s %12.1f %10.1f %10.2f\n", c.name, text, bytes.size(), how, grown,
                    grown * (1 << 20) / static_cast<double>(bytes.size()), grown / budget);
        std::fflush(stdout);
      }
    }
  }
  // Servers with every field filled, through both commands that convert the resources (the
  // synchronisation stores them and answers the stored row).
  qel_dashboard::GetInfoReply info;
  info.mutable_info()->set_name("Team");
  dashboard.answer("/qel_dashboard.Dashboard/GetInfo",
                   qel::testing::RawGrpcReply{.data = {qel::testing::grpc_frame(info.SerializeAsString())}});
  for (const char* command : {"get_available_resources", "get_and_sync_dashboard"}) {
    for (int n : {12500, 25000, 50000, 100000}) {
      const std::string bytes = qel::testing::servers_reply(static_cast<size_t>(n));
      // A program of its own for each: what an earlier conversion left to the allocator would be
      // used again unseen.
      (void)program->finish();
      program = launch();
      if (!program) return 1;
      dashboard.answer("/qel_dashboard.Dashboard/GetAvailableResources",
                       qel::testing::RawGrpcReply{.data = {qel::testing::grpc_frame(bytes)}});
      qel::testing::reset_peak(program->pid());
      const double before = static_cast<double>(qel::testing::status_kib(program->pid(), "VmHWM"));
      const Json answer = program->call(command, {{"token", "t"}}, std::chrono::seconds(300));
      const double grown = (static_cast<double>(qel::testing::status_kib(program->pid(), "VmHWM")) - before) / 1024;
      const char* how = answer.is_null() ? "none" : answer.value("ok", false) ? "answered" : "refused";
      const double budget = static_cast<double>(qel_dashboard::decode_memory_budget(bytes.size())) / (1 << 20);
      std::printf("%-8s %5d %12zu %-9s %12.1f %10.1f %10.2f  %s\n", "servers", n, bytes.size(), how, grown,
                  grown * (1 << 20) / static_cast<double>(bytes.size()), grown / budget, command);
      std::fflush(stdout);
    }
  }
  (void)program->finish();
  fs::remove_all(root);
  return 0;
}
