// The codec against libprotobuf's generated code (SerializeToString, ParseFromString) on four
// messages: a user search answering 10,000 users, a nested resource snapshot of about 0.6 MB, a
// full resource snapshot of about 3.6 MB (52 workspaces with groups, roles and member lists, 3,000
// members and the other five id maps) and a list of 2,000 artifacts with metadata maps. Encoding
// writes the whole message into a fresh buffer; decoding reads the codec's bytes into a fresh
// message, whose destruction is timed as well.
//
// The two sides run in interleaved rounds (the order flips every round), each side for a fixed
// slice of thread CPU time; every line gives the median over the rounds of the per-round ratio:
//
//   encode users: codec / libprotobuf = 0.62  (codec 0.91 ms, libprotobuf 1.47 ms; rounds 0.55..0.70)
//
// qel_dashboard_codec_bench [--rounds N] [--slice-ms M] [--only NAME]
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testing/bench_help.h"
#include "qel_dashboard/codec.h"
#include "qel_dashboard/schema.h"

namespace {

using qel_dashboard::GetAvailableResourcesReply;
using qel_dashboard::ListArtifactsReply;
using qel_dashboard::UsersList;

// The product wraps modulo 2^32 and scatters the leading digits, while the last eight digits are n
// itself, so ids of one kind never collide for different n. id("user", 1) is
// "user:9e3779b100000001". The buffer leaves room for a kind of up to 30 characters; a longer one
// would lose digits at the end.
std::string id(const char* kind, int n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s:%08x%08x", kind, static_cast<unsigned>(n * 2654435761u), static_cast<unsigned>(n));
  return buf;
}

// Readable text of about `size` bytes with an occasional non-ASCII letter.
std::string prose(int seed, size_t size) {
  static const char* const words[] = {"model", "workspace", "réponse", "tool", "agent", "settings", "the", "of", "and", "context"};
  std::string out;
  // The size is tested only between whole words, so the text can run over it by part of a word but
  // never splits a letter of several bytes.
  for (int i = 0; out.size() < size; ++i) {
    if (!out.empty()) out += ' ';
    // 7 and 10 share no factor, so the step visits all ten words before one repeats: seed 0 starts
    // with "model of agent". The seed must not be negative, or the index could be too.
    out += words[(seed + i * 7) % 10];
  }
  return out;
}

// Builds an object of string members and stops at the first whole member that reaches the size, so
// the result runs over it somewhat. The words contain no quotes or backslashes, so nothing needs
// escaping. Seeds differ from member to member, which gives neighbouring values different text.
std::string json_text(int seed, size_t size) {
  std::string out = "{";
  for (int i = 0; out.size() < size; ++i) {
    if (i) out += ',';
    out += "\"key" + std::to_string(i) + "\":\"" + prose(seed + i, 24) + "\"";
  }
  return out + "}";
}

// A resource snapshot of `workspaces` workspaces (each with 8 groups, 300 members, 6 roles) and
// `members` entries in the member map; the other maps keep their sizes.
GetAvailableResourcesReply make_snapshot(int workspaces, int members) {
  // Everything is derived from the loop counters, so each run measures the same message. There
  // must be at least one workspace, because the invites take their workspace by a remainder.
  GetAvailableResourcesReply r;
  const uint64_t t0 = 1700000000;
  for (int w = 0; w < workspaces; ++w) {
    auto* ws = r.add_workspaces();
    ws->set_id(id("workspace", w));
    ws->set_name("Workspace " + std::to_string(w));
    for (int g = 0; g < 8; ++g) {
      auto* group = ws->add_groups();
      group->set_id(id("group", w * 100 + g));
      group->set_name("Group " + std::to_string(g));
      // Each workspace has its own block of 1000 user numbers, and its groups take 60 in a row:
      // group 3 of workspace 2 holds users 2180 to 2239. Eight groups use 480 numbers, so blocks
      // do not overlap.
      for (int m = 0; m < 60; ++m) group->add_members(id("user", w * 1000 + g * 60 + m));
      for (int m = 0; m < 10; ++m) group->add_models(id("model", w * 10 + m));
      for (int m = 0; m < 5; ++m) group->add_agents(id("agent", w * 5 + m));
      for (int m = 0; m < 5; ++m) group->add_tools(id("tool", w * 5 + m));
      // Only the first 40 of the 60 members get a permission entry. These small messages, four
      // short strings each, are the deepest nesting in the snapshot.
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
      // Six roles of 50 members split the 300 members of the workspace without overlap: role 0 has
      // the first 50 and role 5 has numbers 250 to 299 of the block.
      for (int m = 0; m < 50; ++m) role->add_members(id("user", w * 1000 + k * 50 + m));
    }
    // Sixteen permissions are defined, but the roles and the current user get the first fourteen,
    // so the last two are defined without being granted.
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
  for (int m = 0; m < members; ++m) {
    // Indexing the map creates the entry and gives a reference to fill in place. As the ids are
    // distinct, the map ends up with exactly the requested number of members.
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
    // For m = 0 the content is 200 zero bytes, and from m = 128 on it is not valid UTF-8, so this
    // is binary content rather than text.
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
    // Set for every third extension only, so entries with and without the field both occur in the
    // map.
    if (e % 3 == 0) ext.set_artifact_id(id("artifact", e));
    ext.set_timestamp_created(t0 + e);
    ext.set_auto_install(e % 2 == 1);
  }
  for (int i = 0; i < 200; ++i) {
    auto* inv = r.add_pending_invites();
    inv->set_id(id("invite", i));
    // Even-numbered invites have no group, so both shapes are measured.
    if (i % 2) inv->set_group_id(id("group", i));
    inv->set_workspace_id(id("workspace", i % workspaces));
    inv->set_timestamp_created(t0 + i);
    inv->set_email("invitee" + std::to_string(i) + "@example.test");
  }
  return r;
}


// Every fourth user has no email: of 10,000 users, 2,500 leave it unset.
UsersList make_users(int count) {
  UsersList list;
  for (int u = 0; u < count; ++u) {
    auto* user = list.add_users();
    user->set_id(id("user", u));
    user->set_username("user" + std::to_string(u));
    if (u % 4 != 0) user->set_email("user" + std::to_string(u) + "@example.test");
  }
  return list;
}

ListArtifactsReply make_artifacts(int count) {
  ListArtifactsReply reply;
  for (int a = 0; a < count; ++a) {
    auto* artifact = reply.add_artifacts();
    artifact->set_id(id("artifact", a));
    artifact->set_filename("report-" + std::to_string(a) + ".pdf");
    artifact->set_workspace_id(id("workspace", a % 7));
    if (a % 3 == 0) artifact->set_group_id(id("group", a % 11));
    artifact->set_user_id(id("user", a % 97));
    // The cast makes the multiplication 64 bits wide. With 2,000 artifacts the sizes run from
    // 1,000 to 15,831,081.
    artifact->set_file_size(1000 + static_cast<uint64_t>(a) * 7919);
    artifact->set_uploaded_size(artifact->file_size());
    artifact->set_status("complete");
    artifact->set_is_complete(true);
    artifact->set_created_at("2024-05-01T12:00:00Z");
    artifact->set_object_key("workspaces/" + std::to_string(a % 7) + "/" + id("artifact", a));
    artifact->set_content_type("application/pdf");
    artifact->set_artifact_endpoint_id(id("endpoint", 1));
    artifact->set_artifact_endpoint_name("Primary storage");
    if (a % 2) artifact->set_resource_type("document");
    // This has to be a reference, as a copy would leave the artifact without metadata.
    auto& metadata = *artifact->mutable_metadata();
    metadata["source"] = "upload";
    metadata["pages"] = std::to_string(1 + a % 40);
    metadata["title"] = prose(a, 30);
    // Adds a fourth entry with an empty value to every fifth artifact; the key is present all the
    // same and has to be encoded.
    if (a % 5 == 0) metadata["note"] = "";
  }
  return reply;
}

// The message is borrowed and has to outlive the case. The bytes stay empty until main encodes the
// message, and both decoders then read them.
struct Case {
  const char* name;
  const google::protobuf::Message* message;
  std::string bytes;  // the codec's encoding
};

// Counts only the CPU time of the calling thread, so waiting while other processes run is left
// out. Work handed to another thread would be left out too. Only the difference between two
// readings is of use.
double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds per call of `op`, over at least `slice` seconds.
double per_call(const std::function<void()>& op, double slice) {
  op();  // warm
  long calls = 0;
  double start = thread_seconds();
  double now = start;
  // At least three calls are made however slow the operation is: one of 60 ms with a slice of 50
  // ms still runs three times. The clock is read after every call, so its small cost is part of
  // both sides' times.
  while (now - start < slice || calls < 3) {
    op();
    ++calls;
    now = thread_seconds();
  }
  return (now - start) / static_cast<double>(calls);
}

// Takes a copy, because sorting would otherwise disturb the caller's order of rounds. It needs at
// least one value; for an even count it gives the mean of the middle two, so 1, 2, 4, 9 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One measured operation with the codec as ours and libprotobuf as peer. The three lists grow
// together, one value per round, so the same index in each belongs to the same round.
struct Op {
  std::string name;
  std::function<void()> ours;
  std::function<void()> peer;
  std::vector<double> ours_s, peer_s, ratios;
};

}  // namespace

// The defaults quoted here are set separately in main, as 11 rounds and 0.05 seconds, so a change
// has to be made in both places.
constexpr const char* kHelp = R"(qel_dashboard_codec_bench: the codec against libprotobuf's generated code (SerializeToString,
ParseFromString), in interleaved rounds of a fixed slice of thread CPU time each; every line gives
the median of the per-round ratios, encoding and decoding per message.

Cases (messages):
  users       a user search answering 10,000 users
  nested      a nested resource snapshot of about 0.6 MB
  snapshot    a full resource snapshot of about 3.6 MB
  artifacts   a list of 2,000 artifacts with metadata maps

Options:
  --rounds N      rounds (default 11)
  --slice-ms M    CPU time of each side per round (default 50)
  --only NAME     one message only
  --help          this text
)";

int main(int argc, char** argv) {
  // Has to come before the loop, which has no branch for --help and would answer it with the usage
  // line and status 2.
  qel::bench::answer_help(argc, argv, kHelp);
  int rounds = 11;
  double slice = 0.05;
  std::string only;
  // Each option takes the next argument as its value. An option that comes last without one
  // matches no branch and ends in the usage message.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--slice-ms") && i + 1 < argc) slice = std::atof(argv[++i]) / 1000.0;
    else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--slice-ms M] [--only NAME]\n", argv[0]);
      return 2;
    }
  }

  // The messages live until main returns, because the cases and the timed operations keep plain
  // pointers to them.
  const UsersList users = make_users(10000);
  const GetAvailableResourcesReply nested = make_snapshot(3, 70);
  const GetAvailableResourcesReply snapshot = make_snapshot(52, 3000);
  const ListArtifactsReply artifacts = make_artifacts(2000);
  // The list must not grow after this point: the operations below point at the bytes inside its
  // elements, and a reallocation would leave them dangling.
  std::vector<Case> cases = {{"users", &users, {}}, {"nested", &nested, {}}, {"snapshot", &snapshot, {}}, {"artifacts", &artifacts, {}}};

  std::vector<Op> ops;
  // Taken by reference, so that the encoding is stored in the list element and not in a copy that
  // is gone after the iteration.
  for (Case& c : cases) {
    // A name that matches no case leaves the list of operations empty, so no results are printed.
    if (!only.empty() && only != c.name) continue;
    // Encoded once outside the timed part. Both decoders work on these same bytes, so a difference
    // between the two encodings cannot tilt the decoding result.
    c.bytes = qel_dashboard::encode(*c.message);
    std::printf("%s: %s, %.2f MB\n", c.name, c.message->GetDescriptor()->name().c_str(), static_cast<double>(c.bytes.size()) / 1e6);
    // The lambdas capture these two pointers by value, so they stay usable after the loop variable
    // is gone.
    const auto* message = c.message;
    const std::string* bytes = &c.bytes;
    ops.push_back({std::string("encode ") + c.name,
                   [message] {
                     std::string out = qel_dashboard::encode(*message);
                     // Keeps the compiler from dropping an encoding whose result is otherwise
                     // unused.
                     benchmark::DoNotOptimize(out.data());
                   },
                   [message] {
                     std::string out;
                     message->SerializeToString(&out);
                     benchmark::DoNotOptimize(out.data());
                   },
                   {}, {}, {}});
    ops.push_back({std::string("decode ") + c.name,
                   [message, bytes] {
                     // The concrete type is known only at run time, so the message itself makes an
                     // empty one of its kind. It is freed when the lambda returns, still within
                     // the timed call.
                     std::unique_ptr<google::protobuf::Message> m(message->New());
                     // A failed decode ends the program, as one that gave up early would otherwise
                     // count as a fast one.
                     if (!qel_dashboard::decode(*bytes, m.get()).ok()) std::abort();
                     benchmark::DoNotOptimize(m.get());
                   },
                   [message, bytes] {
                     std::unique_ptr<google::protobuf::Message> m(message->New());
                     if (!m->ParseFromString(*bytes)) std::abort();
                     benchmark::DoNotOptimize(m.get());
                   },
                   {}, {}, {}});
  }

  // One round measures every operation on both sides, so a slow spell of the machine touches all
  // of them a little. With the defaults and all four messages that is 11 rounds * 8 operations * 2
  // sides * 50 ms, at least 8.8 seconds of CPU time.
  for (int r = 0; r < rounds; ++r) {
    for (Op& op : ops) {
      double ours, peer;
      // Changing which side goes first keeps a steady drift, or an effect of running second, from
      // always favouring the same side.
      if (r % 2 == 0) {
        ours = per_call(op.ours, slice);
        peer = per_call(op.peer, slice);
      } else {
        peer = per_call(op.peer, slice);
        ours = per_call(op.ours, slice);
      }
      op.ours_s.push_back(ours);
      op.peer_s.push_back(peer);
      // Below 1 the codec is the faster side; 0.5 means that it needs half the time.
      op.ratios.push_back(ours / peer);
    }
  }
  for (const Op& op : ops) {
    // The ratio is the median of the rounds' ratios, not the quotient of the two medians beside
    // it. With codec times 1, 2, 3 and libprotobuf times 4, 2, 3 the ratios are 0.25, 1 and 1, so
    // the line shows 1.00, although the medians 2 and 3 would give 0.67.
    std::printf("%s: codec / libprotobuf = %.2f  (codec %.3f ms, libprotobuf %.3f ms; rounds %.2f..%.2f)\n", op.name.c_str(),
                median(op.ratios), median(op.ours_s) * 1e3, median(op.peer_s) * 1e3,
                *std::min_element(op.ratios.begin(), op.ratios.end()), *std::max_element(op.ratios.begin(), op.ratios.end()));
  }
  return 0;
}
