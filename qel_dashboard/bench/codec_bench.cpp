// The codec against the library's generated code on one large resource snapshot (a
// GetAvailableResourcesReply of about 3.6 MB: workspaces with groups, roles and member lists, and
// the six id maps). Encoding writes the whole message into a fresh buffer; decoding reads the same
// bytes (the codec's encoding) into a fresh message, whose destruction is timed as well.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "qel_dashboard/codec.h"
#include "qel_dashboard/schema.h"

namespace {

using qel_dashboard::GetAvailableResourcesReply;

std::string id(const char* kind, int n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s:%08x%08x", kind, static_cast<unsigned>(n * 2654435761u), static_cast<unsigned>(n));
  return buf;
}

// Readable text of about `size` bytes with an occasional non-ASCII letter.
std::string prose(int seed, size_t size) {
  static const char* const words[] = {"model", "workspace", "réponse", "tool", "agent", "settings", "the", "of", "and", "context"};
  std::string out;
  for (int i = 0; out.size() < size; ++i) {
    if (!out.empty()) out += ' ';
    out += words[(seed + i * 7) % 10];
  }
  return out;
}

std::string json_text(int seed, size_t size) {
  std::string out = "{";
  for (int i = 0; out.size() < size; ++i) {
    if (i) out += ',';
    out += "\"key" + std::to_string(i) + "\":\"" + prose(seed + i, 24) + "\"";
  }
  return out + "}";
}

constexpr int kWorkspaces = 52;

GetAvailableResourcesReply make_snapshot() {
  GetAvailableResourcesReply r;
  const uint64_t t0 = 1700000000;
  for (int w = 0; w < kWorkspaces; ++w) {
    auto* ws = r.add_workspaces();
    ws->set_id(id("workspace", w));
    ws->set_name("Workspace " + std::to_string(w));
    for (int g = 0; g < 8; ++g) {
      auto* group = ws->add_groups();
      group->set_id(id("group", w * 100 + g));
      group->set_name("Group " + std::to_string(g));
      for (int m = 0; m < 60; ++m) group->add_members(id("user", w * 1000 + g * 60 + m));
      for (int m = 0; m < 10; ++m) group->add_models(id("model", w * 10 + m));
      for (int m = 0; m < 5; ++m) group->add_agents(id("agent", w * 5 + m));
      for (int m = 0; m < 5; ++m) group->add_tools(id("tool", w * 5 + m));
      for (int m = 0; m < 40; ++m) {
        auto* p = group->add_member_permissions();
        p->set_user_id(id("user", w * 1000 + g * 60 + m));
        for (const char* perm : {"read", "write", "share", "manage_models"}) p->add_permissions(perm);
      }
      group->set_allow_local_message_retention_on_removal(g % 2 == 0);
      for (int m = 0; m < 3; ++m) group->add_extensions(id("extension", m));
    }
    for (int m = 0; m < 300; ++m) ws->add_members(id("user", w * 1000 + m));
    for (int m = 0; m < 30; ++m) ws->add_models(id("model", m));
    for (int m = 0; m < 20; ++m) ws->add_agents(id("agent", m));
    for (int m = 0; m < 20; ++m) ws->add_tools(id("tool", m));
    for (int m = 0; m < 5; ++m) ws->add_servers(id("server", m));
    for (int k = 0; k < 6; ++k) {
      auto* role = ws->add_roles();
      role->set_id(id("role", w * 10 + k));
      role->set_name("Role " + std::to_string(k));
      for (int p = 0; p < 14; ++p) role->add_permissions("permission_" + std::to_string(p));
      for (int m = 0; m < 50; ++m) role->add_members(id("user", w * 1000 + k * 50 + m));
    }
    for (int p = 0; p < 16; ++p) {
      auto* def = ws->add_permission_definitions();
      def->set_id("permission_" + std::to_string(p));
      def->set_label("Permission " + std::to_string(p));
      def->set_description(prose(p, 80));
    }
    for (int p = 0; p < 14; ++p) ws->add_current_user_permissions("permission_" + std::to_string(p));
    for (int a = 0; a < 20; ++a) ws->add_artifacts(id("artifact", w * 20 + a));
    for (int e = 0; e < 10; ++e) ws->add_extensions(id("extension", e));
    ws->set_active_artifact_endpoint_id(id("endpoint", w));
  }
  for (int m = 0; m < 3000; ++m) {
    auto& member = (*r.mutable_memberidmapping())[id("user", m)];
    member.set_id(id("user", m));
    member.set_username("user" + std::to_string(m));
    member.set_fullname("Person Number " + std::to_string(m));
    member.set_email("user" + std::to_string(m) + "@example.test");
  }
  for (int m = 0; m < 200; ++m) {
    auto& model = (*r.mutable_modelidmapping())[id("model", m)];
    model.set_name("model-" + std::to_string(m) + "-7b-instruct.Q4_K_M.gguf");
    model.add_modeltype("chat");
    model.add_modeltype("vision");
    model.set_entry(std::string(200, static_cast<char>(m)));
    model.set_extrasettingsjson(json_text(m, 300));
    model.set_location("https://models.example.test/" + std::to_string(m));
    model.set_safetylevel("standard");
  }
  for (int a = 0; a < 150; ++a) {
    auto& agent = (*r.mutable_agentidmapping())[id("agent", a)];
    agent.set_name("Agent " + std::to_string(a));
    agent.set_description(prose(a, 120));
    agent.set_instructions(prose(a, 600));
    agent.set_creativity(static_cast<uint32_t>(a % 100));
    agent.set_timestamp_created(t0 + a);
    agent.set_timestamp_updated(t0 + 2 * a);
    for (int t = 0; t < 4; ++t) agent.add_tools(id("tool", t));
  }
  for (int t = 0; t < 150; ++t) {
    auto& tool = (*r.mutable_toolidmapping())[id("tool", t)];
    tool.set_name("tool_" + std::to_string(t));
    tool.set_description(prose(t, 100));
    tool.set_tool_type("http");
    tool.set_config_json(json_text(t, 300));
    tool.set_timestamp_created(t0 + t);
    tool.set_timestamp_updated(t0 + t);
  }
  for (int s = 0; s < 30; ++s) {
    auto& server = (*r.mutable_serveridmapping())[id("server", s)];
    server.set_name("Server " + std::to_string(s));
    server.set_address("https://server" + std::to_string(s) + ".example.test/v1");
    server.set_api_key("sk-" + std::string(40, 'x'));
    server.set_timestamp_created(t0 + s);
  }
  for (int e = 0; e < 50; ++e) {
    auto& ext = (*r.mutable_extensionidmapping())[id("extension", e)];
    ext.set_name("Extension " + std::to_string(e));
    ext.set_extension_id("org.example.ext" + std::to_string(e));
    ext.set_version("1.2." + std::to_string(e));
    ext.set_author("Example Author");
    ext.set_description(prose(e, 200));
    ext.set_package_url("https://ext.example.test/" + std::to_string(e) + ".zip");
    ext.set_payload_url("https://ext.example.test/" + std::to_string(e) + ".bin");
    ext.set_payload_sha256(std::string(64, 'a'));
    ext.set_manifest_json(json_text(e, 800));
    if (e % 3 == 0) ext.set_artifact_id(id("artifact", e));
    ext.set_timestamp_created(t0 + e);
    ext.set_auto_install(e % 2 == 1);
  }
  for (int i = 0; i < 200; ++i) {
    auto* inv = r.add_pending_invites();
    inv->set_id(id("invite", i));
    if (i % 2) inv->set_group_id(id("group", i));
    inv->set_workspace_id(id("workspace", i % kWorkspaces));
    inv->set_timestamp_created(t0 + i);
    inv->set_email("invitee" + std::to_string(i) + "@example.test");
  }
  return r;
}

const GetAvailableResourcesReply& snapshot() {
  static const GetAvailableResourcesReply s = make_snapshot();
  return s;
}

const std::string& snapshot_bytes() {
  static const std::string bytes = qel_dashboard::encode(snapshot());
  return bytes;
}

void set_counters(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_EncodeCodec(benchmark::State& state) {
  const auto& message = snapshot();
  size_t size = 0;
  for (auto _ : state) {
    std::string out = qel_dashboard::encode(message);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state, size);
}

void BM_EncodeLibprotobuf(benchmark::State& state) {
  const auto& message = snapshot();
  size_t size = 0;
  for (auto _ : state) {
    std::string out;
    message.SerializeToString(&out);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state, size);
}

void BM_DecodeCodec(benchmark::State& state) {
  const std::string& bytes = snapshot_bytes();
  for (auto _ : state) {
    GetAvailableResourcesReply message;
    if (!qel_dashboard::decode(bytes, &message).ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(&message);
  }
  set_counters(state, bytes.size());
}

void BM_DecodeLibprotobuf(benchmark::State& state) {
  const std::string& bytes = snapshot_bytes();
  for (auto _ : state) {
    GetAvailableResourcesReply message;
    if (!message.ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&message);
  }
  set_counters(state, bytes.size());
}

BENCHMARK(BM_EncodeCodec)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeLibprotobuf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCodec)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLibprotobuf)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
