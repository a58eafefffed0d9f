#include "qel_dashboard_server/bench/write_growth.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/text_format.h>
#include <nlohmann/json.hpp>

#include "qel-objects/src/compact.h"
#include "qel_dashboard/client.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard/schema.h"
#include "qel_dashboard_server/artifacts/local_storage.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/record_value.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/objects/shared_resources.h"
#include "qel_dashboard_server/objects/tool.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/server.h"
#include "qel_dashboard_server/utils/jwt.h"

namespace qel::dashboard_server::bench {
namespace {
namespace fs = std::filesystem;
namespace pb = ::qel_dashboard;
namespace gp = ::google::protobuf;
namespace model = ::qel_objects::model;
using Clock = std::chrono::steady_clock;

// A move into the folder that holds the grown entries (the bench's other move goes into a folder
// that holds next to nothing).
constexpr const char* kMoveIntoFull = "MoveWorkspaceFile into full";

// The methods that change nothing stored (or only what a read leaves, such as a download link):
// every other method of the table is a write and needs a case below.
const std::set<std::string>& reads() {
  static const std::set<std::string> names{
      "GetAvailableResources", "SearchUserByUsername", "Echo",          "GetInfo",
      "GetUserInfo",           "GetLastFeedbackTimestamp", "GetFeedbackEntries", "CreateArtifactDownloadLink",
      "ListArtifacts",         "ListWorkspaceFiles",   "CountWorkspaceFiles", "CreateWorkspaceFileDownloadLink",
      "ListDir",               "CountFiles",           "CreateFileDownloadLink", "ListFilesystemSandboxGrants",
      "ListArtifactEndpoints"};
  return names;
}

// The writes whose answer in this walk is a refusal after the caller's checks: the accounts are
// activated at registration, and file bitmask permissions are always refused.
const std::set<std::string>& refused_here() {
  static const std::set<std::string> names{"ResendActivationEmail", "UpdateWorkspaceFilePermissions"};
  return names;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Account {
  std::string key, name;
  pb::Metadata md;
};

// One workspace of a local dashboard, its owner, and what the writes made so far.
class Walk {
 public:
  Walk(pb::DashboardClient& client, docdb::Database db, std::vector<uint8_t> signing_key)
      : client_(client), db_(std::move(db)), key_(std::move(signing_key)) {}

  pb::DashboardClient& client_;
  docdb::Database db_;
  std::vector<uint8_t> key_;
  Account owner;
  std::string ws, group, role, endpoint;
  std::map<std::string, std::vector<std::string>> made;  // ids by kind
  std::vector<Account> members;                          // joined the workspace by invitation
  std::vector<Account> held;                             // joined, and in the group and the role
  std::map<std::string, std::vector<double>> timed;      // ms by method, since the last mark
  // The most GetAvailableResources replies one timed call of a method had the listing budget's
  // checks build, since the last mark: what a write costs beyond its own reads grows with them.
  std::map<std::string, uint64_t> built;
  // Likewise, the most file, grant, endpoint and artifact listings one call had them read whole.
  std::map<std::string, uint64_t> read;
  std::map<std::string, std::string> failed;             // the first failure of a method
  inline static std::atomic<int> serial = 0;  // shared by every walk of the process: names stay unique
  std::string address;                        // the server's, for walks of other connections

  std::string next(const std::string& prefix) { return prefix + std::to_string(++serial); }

  // Calls `method` with the request `text` (text format) for `as`; the time in ms is kept under
  // the method (or under `label`, a case of the method's own) when `timed_call`. The reply, or none
  // when the call failed (the failure kept).
  std::unique_ptr<gp::Message> call(const std::string& method, const std::string& text, const Account& as,
                                    bool timed_call = true, const std::string& label = "") {
    const pb::MethodInfo* info = pb::find_method(method);
    auto* factory = gp::MessageFactory::generated_factory();
    std::unique_ptr<gp::Message> request(factory->GetPrototype(info->request)->New());
    if (!gp::TextFormat::ParseFromString(text, request.get())) {
      failed.emplace(method, "the bench's request does not parse: " + text);
      return nullptr;
    }
    return send(*info, *request, as, timed_call, label);
  }
  std::unique_ptr<gp::Message> send(const pb::MethodInfo& info, const gp::Message& request, const Account& as,
                                    bool timed_call = true, const std::string& label = "") {
    const std::string& key = label.empty() ? info.name : label;
    std::unique_ptr<gp::Message> reply(gp::MessageFactory::generated_factory()->GetPrototype(info.reply)->New());
    const uint64_t built_before = routes::resources_replies_built();
    const uint64_t read_before = routes::kept_listings_read();
    const auto t0 = Clock::now();
    auto r = client_.call(info, request, as.md, reply.get());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r.ok()) {
      // Timed all the same where the refusal is the method's answer here.
      if (timed_call && refused_here().contains(info.name)) timed[key].push_back(ms);
      else failed.emplace(key, r.error().message);
      return nullptr;
    }
    if (timed_call) {
      timed[key].push_back(ms);
      auto& most = built[key];
      most = std::max(most, routes::resources_replies_built() - built_before);
      auto& listings = read[key];
      listings = std::max(listings, routes::kept_listings_read() - read_before);
    }
    return reply;
  }
  // The reply's text field `field` ("created_id", "artifact_id", ...), or "" without a reply.
  static std::string field(const gp::Message* reply, const std::string& name) {
    if (!reply) return "";
    const auto* f = reply->GetDescriptor()->FindFieldByName(name);
    return f ? reply->GetReflection()->GetString(*reply, f) : "";
  }
  std::string id_of(const std::string& statement, const docdb::Params& params) {
    auto rows = db_.query(statement, params);
    if (!rows.ok()) return "";
    auto row = records::take_one<records::IdRow>(*rows, 0);
    return row.ok() && *row && (*row)->id ? (*row)->id->key : "";
  }

  Account token_for(const std::string& key, const std::string& name) {
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    auto token = jwt::issue_token("user:" + key, now, 7 * 24 * 3600, key_);
    pb::Metadata md{{"authorization", token.ok() ? *token : ""}};
    return {key, name, std::move(md)};
  }
  // A new account through RegisterUser, signed in by a token of the same key the server signs with.
  std::optional<Account> register_account(bool timed_call) {
    const std::string name = next("user-");
    if (!call("RegisterUser", fmt::format(R"(username: "{0}" password: "pw" email: "{0}@example.org")", name), owner,
              timed_call)) {
      return std::nullopt;
    }
    const std::string key = id_of("SELECT id FROM user WHERE username = $n", {{"n", docdb::Value(name)}});
    if (key.empty()) return std::nullopt;
    return token_for(key, name);
  }
  std::string invite(const Account& a, bool timed_call) {
    if (!call("InviteUser", fmt::format(R"(username: "{}" workspace_id: "{}")", a.name, ws), owner, timed_call)) {
      return "";
    }
    return id_of("SELECT id FROM pending_invite WHERE user = $u",
                 {{"u", docdb::Value(docdb::RecordId{"user", a.key})}});
  }
  // A new member: registered, invited by the owner and accepting.
  std::optional<Account> join(bool timed_call) {
    auto a = register_account(timed_call);
    if (!a) return std::nullopt;
    const std::string invite_id = invite(*a, timed_call);
    if (invite_id.empty() || !call("AcceptInvite", fmt::format(R"(invite_id: "{}")", invite_id), *a, timed_call)) {
      return std::nullopt;
    }
    return a;
  }
  // One of the made entries of a kind, taken in turn.
  std::string some(const std::string& kind, int i) {
    const auto& ids = made[kind];
    return ids.empty() ? "" : ids[static_cast<size_t>(i) % ids.size()];
  }
};

// A kind of entry: its growing write (one step of it, which may be several writes, each timed) and
// the other writes of its methods, timed at a mark (preparations untimed; a deletion takes an entry
// made for it, so the kind keeps its size).
struct Kind {
  std::string name;
  std::function<void(Walk&)> grow;
  std::function<void(Walk&, int i)> at_mark;
  std::vector<std::string> methods;  // every method it times
  std::vector<std::string> cases{};  // and the cases of those methods timed under names of their own
  // Adds `n` entries of the kind straight into the store, for the marks past kLargestThroughCalls
  // (the entries the methods would make, without their own cost: a registration's password hash
  // alone would take hours at 100,000). The next write through the methods then finds figures no
  // write kept and measures them anew, before the timed writes.
  std::function<void(Walk&, int n)> seed{};
  // Where the kind grows in the mixed sequence: the kinds whose entries the owner's
  // GetAvailableResources lists grow in a workspace apart (of this name), held by an owner of its
  // own, as a store of that many entries of every kind would hold them: one account's listing of
  // them all would pass the listing budget, which then refuses the adds. Kinds of one name share
  // that workspace. The others (""), listed by their workspace's own listings, each with a budget
  // of its own, share one workspace.
  std::string apart{};
};

// The entries past this many are seeded, where the kind can be; the last kGrownThroughCalls before
// each mark always grow through the methods.
constexpr int kLargestThroughCalls = 1000;
constexpr int kGrownThroughCalls = 40;

// Runs `write(tx, i)` for i in [0, n) straight in the store, in transactions of a thousand.
void in_store(Walk& w, int n, const std::function<void(docdb::Database&, int)>& write) {
  for (int done = 0; done < n;) {
    auto tx = w.db_.begin();
    if (!tx.ok()) return;
    for (int end = std::min(n, done + 1000); done < end; ++done) write(*tx, done);
    (void)tx->commit();
  }
}
void append_in_store(docdb::Database& tx, const std::string& owner_table, const std::string& owner,
                     const std::string& field, const docdb::RecordId& element) {
  (void)tx.query("UPDATE " + owner_table + " SET " + field + " += $element WHERE id = $owner RETURN NONE",
                 {{"owner", docdb::Value(docdb::RecordId{owner_table, owner})}, {"element", docdb::Value(element)}});
}
docdb::RecordId created_in_store(docdb::Database& tx, const std::string& table, const docdb::Value& content) {
  auto made = tx.create(table, content);
  if (!made.ok()) return {};
  const docdb::Value& record = made->is_array() && !made->as_array().empty() ? made->as_array()[0] : *made;
  return record.get("id").is_record_id() ? record.get("id").as_record_id() : docdb::RecordId{};
}
// Accounts straight in the store, members of the workspace and, with `held`, of its group and role.
void seed_members(Walk& w, int n, bool held) {
  auto owner = w.db_.select(docdb::RecordId{"user", w.owner.key});
  const std::string hash = owner.ok() && owner->get("hashed_password").is_string()
                               ? owner->get("hashed_password").as_string()
                               : std::string();
  in_store(w, n, [&](docdb::Database& tx, int) {
    const std::string name = w.next("seeded-");
    records::User u{.timestamp_created = 1, .timestamp_updated = 1, .username = name, .hashed_password = hash,
                    .email = name + "@example.org", .is_activated = true, .email_normalized = name + "@example.org"};
    const docdb::RecordId id = created_in_store(tx, "user", records::encode(u));
    if (id.key.empty()) return;
    append_in_store(tx, "workspace", w.ws, "members", id);
    if (held) {
      append_in_store(tx, "group", w.group, "members", id);
      append_in_store(tx, "role", w.role, "members", id);
    }
  });
}

// Copies of the record `like(w)` names (one the kind's own write made) straight in the store,
// each with the fields `vary` sets to keep it apart (its name, its path), and in the workspace's
// list `list` where the kind has one: the entries the methods would make, without their cost.
using Vary = std::function<void(Walk&, docdb::Object&)>;
std::function<void(Walk&, int)> copies(std::string table, std::function<std::string(Walk&)> like, Vary vary,
                                       std::string list = "") {
  return [table = std::move(table), like = std::move(like), vary = std::move(vary), list = std::move(list)](Walk& w,
                                                                                                          int n) {
    const std::string key = like(w);
    auto record = w.db_.select(docdb::RecordId{table, key.empty() ? std::string("none") : key});
    if (key.empty() || !record.ok() || !record->is_object()) {
      w.failed.emplace("seeding " + table, "no record of the kind's own write to copy");
      return;
    }
    docdb::Value base = std::move(record).value();
    base.as_object().erase("id");
    in_store(w, n, [&](docdb::Database& tx, int) {
      docdb::Value copy = base;
      vary(w, copy.as_object());
      const docdb::RecordId id = created_in_store(tx, table, copy);
      if (!id.key.empty() && !list.empty()) append_in_store(tx, "workspace", w.ws, list, id);
    });
  };
}
// The last entry of `kind` the walk made through the methods.
std::function<std::string(Walk&)> last_made(std::string kind) {
  return [kind = std::move(kind)](Walk& w) { return w.made[kind].empty() ? std::string() : w.made[kind].back(); };
}
// Sets each of `fields` to one new name.
Vary named(std::string prefix, std::vector<std::string> fields = {"name"}) {
  return [prefix = std::move(prefix), fields = std::move(fields)](Walk& w, docdb::Object& o) {
    const std::string name = w.next(prefix);
    for (const auto& f : fields) o[f] = docdb::Value(name);
  };
}
// A text field's value, or "".
std::string text_of(const docdb::Object& o, const std::string& field) {
  auto it = o.find(field);
  return it != o.end() && it->second.is_string() ? it->second.as_string() : std::string();
}

// Workspaces straight in the store, each as AddWorkspace makes one (its built-in tools, its roles
// and groups copied from one the method made), held by seeded accounts a thousand at a time: one
// account's listing of them all would pass the listing budget, which refuses AddWorkspace there.
void seed_workspaces(Walk& w, int n) {
  const std::string like = last_made("workspaces")(w);
  auto workspace = w.db_.select(docdb::RecordId{"workspace", like.empty() ? std::string("none") : like});
  const docdb::Value at = docdb::Value(docdb::RecordId{"workspace", like});
  auto roles = w.db_.query("SELECT * FROM role WHERE workspace_id = $w", {{"w", at}});
  auto groups = w.db_.query("SELECT * FROM group WHERE workspace_id = $w", {{"w", at}});
  auto owner = w.db_.select(docdb::RecordId{"user", w.owner.key});
  if (like.empty() || !workspace.ok() || !workspace->is_object() || !roles.ok() || !groups.ok() || !owner.ok() ||
      !owner->is_object()) {
    w.failed.emplace("seeding workspace", "no workspace of AddWorkspace to copy");
    return;
  }
  auto rows = [](const auto& answers) {
    return !answers->empty() && (*answers)[0].ok() && (*answers)[0]->is_array() ? (*answers)[0]->as_array()
                                                                                  : docdb::Array{};
  };
  const docdb::Array role_rows = rows(roles), group_rows = rows(groups);
  std::vector<docdb::Value> tools;
  for (const auto& t : workspace->get("tools").is_array() ? workspace->get("tools").as_array() : docdb::Array{}) {
    if (!t.is_record_id()) continue;
    if (auto tool = w.db_.select(t.as_record_id()); tool.ok() && tool->is_object()) tools.push_back(*tool);
  }
  docdb::RecordId holder;
  int held = 0;
  in_store(w, n, [&](docdb::Database& tx, int) {
    if (held++ % 1000 == 0) {
      docdb::Value account = *owner;
      const std::string name = w.next("seeded-holder-");
      auto& o = account.as_object();
      o.erase("id");
      o["username"] = docdb::Value(name);
      o["email"] = o["email_normalized"] = docdb::Value(name + "@example.org");
      holder = created_in_store(tx, "user", account);
    }
    const docdb::Value member = docdb::Value(docdb::Array{docdb::Value(holder)});
    // Its tools anew, and the lists that named the copied ones naming them.
    std::map<std::string, docdb::Value> tool_of;
    docdb::Array made_tools;
    for (const auto& t : tools) {
      docdb::Value copy = t;
      const std::string was = copy.get("id").is_record_id() ? copy.get("id").as_record_id().key : "";
      copy.as_object().erase("id");
      const docdb::RecordId id = created_in_store(tx, "tool", copy);
      tool_of[was] = docdb::Value(id);
      made_tools.push_back(docdb::Value(id));
    }
    auto renamed_tools = [&](docdb::Object& o) {
      auto it = o.find("tools");
      if (it == o.end() || !it->second.is_array()) return;
      for (auto& t : it->second.as_array()) {
        if (t.is_record_id() && tool_of.contains(t.as_record_id().key)) t = tool_of[t.as_record_id().key];
      }
    };
    docdb::Value copy = *workspace;
    auto& o = copy.as_object();
    o.erase("id");
    o.erase("name_lowercase");
    o["name"] = docdb::Value(w.next("ws-"));
    o["members"] = member;
    o["tools"] = docdb::Value(made_tools);
    const docdb::RecordId id = created_in_store(tx, "workspace", copy);
    for (const docdb::Array* list : {&role_rows, &group_rows}) {
      for (const auto& row : *list) {
        docdb::Value part = row;
        auto& p = part.as_object();
        p.erase("id");
        p["workspace_id"] = docdb::Value(id);
        p["members"] = member;
        p.erase("member_permissions");
        renamed_tools(p);
        created_in_store(tx, list == &role_rows ? "role" : "group", part);
      }
    }
  });
}

// The add `method` with the request `request(w)`, answering the made entry's id.
using Adder = std::function<std::string(Walk&, bool timed_call)>;
Adder adder(std::string method, std::function<std::string(Walk&)> request) {
  return [method = std::move(method), request = std::move(request)](Walk& w, bool timed_call) {
    return Walk::field(w.call(method, request(w), w.owner, timed_call).get(), "created_id");
  };
}
// The kind's growing write: `add`, timed, its entry kept among the kind's.
std::function<void(Walk&)> growing(const std::string& kind, Adder add) {
  return [kind, add = std::move(add)](Walk& w) {
    if (auto id = add(w, true); !id.empty()) w.made[kind].push_back(id);
  };
}

pb::AddModelObj model_request(Walk& w, const std::string& name) {
  pb::AddModelObj m;
  m.set_workspace_id(w.ws);
  auto* o = m.mutable_model();
  o->set_name(name);
  o->add_modeltype("chatLlm");
  o->set_entry(*model::serialize_compact(model::NormalHttp{
      .url = *url::Url::parse("https://files.example.test/" + name + ".gguf"), .output_file = name + ".gguf",
      .auto_download = true}));
  o->set_extrasettingsjson("{}");
  o->set_location("Local");
  o->set_safetylevel("High");
  return m;
}

// The resources the workspace shares: add, update, link and unlink into the group, delete.
Kind shared_kind(const std::string& kind, const std::string& Kind_, const std::string& object_field,
                 const std::string& id_field, std::function<std::string(const std::string& name)> object,
                 bool linkable = true) {
  Kind k;
  k.name = kind;
  k.apart = kind;
  k.methods = {"Add" + Kind_, "Update" + Kind_, "Delete" + Kind_};
  if (linkable) {
    k.methods.push_back("Link" + Kind_);
    k.methods.push_back("Unlink" + Kind_);
  }
  auto add = [=](Walk& w, bool timed_call) {
    const std::string name = w.next(kind + "-");
    if (kind == "models") {
      const auto m = model_request(w, name);
      return Walk::field(w.send(*pb::find_method("AddModel"), m, w.owner, timed_call).get(), "created_id");
    }
    return Walk::field(w.call("Add" + Kind_,
                              fmt::format(R"(workspace_id: "{}" {} {{ {} }})", w.ws, object_field, object(name)),
                              w.owner, timed_call)
                           .get(),
                       "created_id");
  };
  k.grow = growing(kind, add);
  Vary vary = named(kind + "-");
  if (kind == "extensions") {
    vary = [kind](Walk& w, docdb::Object& o) {
      const std::string name = w.next(kind + "-");
      o["name"] = o["extension_id"] = docdb::Value(name);
      o["payload_url"] = docdb::Value("https://x.test/" + name);
    };
  } else if (kind == "servers") {
    vary = [kind](Walk& w, docdb::Object& o) {
      const std::string name = w.next(kind + "-");
      o["name"] = docdb::Value(name);
      o["address"] = docdb::Value("https://" + name + ".example/v1");
    };
  }
  k.seed = copies(kind.substr(0, kind.size() - 1), last_made(kind), std::move(vary), kind);
  k.at_mark = [=](Walk& w, int i) {
    const std::string id = w.some(kind, i);
    if (kind == "models") {
      pb::UpdateModelObj u;
      u.set_workspace_id(w.ws);
      u.set_model_id(id);
      *u.mutable_model() = model_request(w, w.next("renamed-")).model();
      w.send(*pb::find_method("UpdateModel"), u, w.owner);
    } else {
      w.call("Update" + Kind_,
             fmt::format(R"(workspace_id: "{}" {}: "{}" {} {{ {} }})", w.ws, id_field, id, object_field,
                         object(w.next("renamed-"))),
             w.owner);
    }
    if (linkable) {
      const std::string ids = fmt::format(R"(workspace_id: "{}" group_id: "{}" {}: "{}")", w.ws, w.group, id_field, id);
      w.call("Link" + Kind_, ids, w.owner);
      w.call("Unlink" + Kind_, ids, w.owner);
    }
    const std::string fresh = add(w, false);
    w.call("Delete" + Kind_, fmt::format(R"(workspace_id: "{}" {}: "{}")", w.ws, id_field, fresh), w.owner);
  };
  return k;
}

// Connections made for walks of their own, kept while the process runs.
std::vector<std::unique_ptr<pb::DashboardClient>>& clients_kept() {
  static std::vector<std::unique_ptr<pb::DashboardClient>> kept;
  return kept;
}

// Eight members joining the workspace at once, each over a connection of its own, while an account
// registers beside them: that registration and the joins' acceptances are timed as cases of their
// own.
void joining_at_once(Walk& w) {
  constexpr int kJoining = 8;
  std::atomic<bool> stop = false;
  std::atomic<int> joined = 0;
  std::vector<std::unique_ptr<Walk>> walks;
  std::vector<std::thread> threads;
  for (int i = 0; i < kJoining; ++i) {
    auto client = pb::DashboardClient::connect(w.address);
    if (!client.ok()) {
      w.failed.emplace("joining at once", client.error().message);
      break;
    }
    auto& c = clients_kept().emplace_back(std::make_unique<pb::DashboardClient>(std::move(client).value()));
    auto joiner = std::make_unique<Walk>(*c, w.db_, w.key_);
    joiner->owner = w.owner;
    joiner->ws = w.ws;
    walks.push_back(std::move(joiner));
  }
  for (auto& joiner : walks) {
    threads.emplace_back([&stop, &joined, j = joiner.get()] {
      while (!stop) {
        auto a = j->register_account(false);
        if (!a) return;
        const std::string invite_id = j->invite(*a, false);
        if (invite_id.empty()) return;
        j->call("AcceptInvite", fmt::format(R"(invite_id: "{}")", invite_id), *a, true,
                "AcceptInvite of eight joining at once");
        ++joined;
      }
    });
  }
  // Registered while every joiner is under way.
  while (joined < static_cast<int>(walks.size()) && !walks.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string name = w.next("beside-");
  w.call("RegisterUser", fmt::format(R"(username: "{0}" password: "pw" email: "{0}@example.org")", name), w.owner,
         true, "RegisterUser beside eight joining");
  stop = true;
  for (auto& t : threads) t.join();
  for (auto& joiner : walks) {
    for (auto& [label, ms] : joiner->timed) w.timed[label].insert(w.timed[label].end(), ms.begin(), ms.end());
    for (auto& [label, why] : joiner->failed) w.failed.emplace(label, why);
  }
}

std::vector<Kind> kinds() {
  std::vector<Kind> out;
  out.push_back(shared_kind("tools", "Tool", "tool", "tool_id",
                            [](const std::string& n) { return fmt::format(R"(name: "{}" config_json: "{{}}")", n); }));
  out.push_back(shared_kind("agents", "Agent", "agent", "agent_id", [](const std::string& n) {
    return fmt::format(R"(name: "{}" instructions: "help")", n);
  }));
  out.push_back(shared_kind("extensions", "Extension", "extension", "dashboard_extension_id",
                            [](const std::string& n) {
                              return fmt::format(R"(extension_id: "{0}" payload_url: "https://x.test/{0}")", n);
                            }));
  out.push_back(shared_kind("models", "Model", "model", "model_id", nullptr));
  out.push_back(shared_kind("servers", "Server", "server", "server_id",
                            [](const std::string& n) {
                              return fmt::format(R"(name: "{0}" address: "https://{0}.example/v1" api_key: "k")", n);
                            },
                            false));

  Kind members;
  members.name = "members";
  members.apart = "members";
  members.methods = {"RegisterUser",      "InviteUser",        "AcceptInvite",        "AddUserToGroup",
                     "SetGroupMemberPermissions", "RemoveUserFromGroup", "AssignRoleToUser",  "RemoveRoleFromUser",
                     "RejectInvite",      "DeleteInvite",      "RemoveUserFromWorkspace", "LeaveWorkspace",
                     "DeleteUser",        "Login",             "ChangePassword",      "ForgotPassword",
                     "ResendActivationEmail", "SendExtensionEmail"};
  members.cases = {"RegisterUser beside eight joining", "AcceptInvite of eight joining at once"};
  members.grow = [](Walk& w) {
    if (auto a = w.join(true)) w.members.push_back(*a);
  };
  members.at_mark = [](Walk& w, int i) {
    if (w.members.empty()) return;
    const Account& m = w.members[static_cast<size_t>(i) % w.members.size()];
    const std::string in_group = fmt::format(R"(workspace_id: "{}" group_id: "{}" user_id: "{}")", w.ws, w.group, m.key);
    w.call("AddUserToGroup", in_group, w.owner);
    w.call("SetGroupMemberPermissions", in_group + R"( permissions: "invite_users")", w.owner);
    w.call("RemoveUserFromGroup", in_group, w.owner);
    const std::string in_role = fmt::format(R"(workspace_id: "{}" role_id: "{}" user_id: "{}")", w.ws, w.role, m.key);
    w.call("AssignRoleToUser", in_role, w.owner);
    w.call("RemoveRoleFromUser", in_role, w.owner);
    if (auto a = w.register_account(false)) {
      const std::string invite_id = w.invite(*a, false);
      w.call("RejectInvite", fmt::format(R"(invite_id: "{}")", invite_id), *a);
      const std::string again = w.invite(*a, false);
      w.call("DeleteInvite", fmt::format(R"(invite_id: "{}")", again), w.owner);
      w.call("DeleteUser", "", *a);
    }
    if (auto a = w.join(false)) {
      w.call("RemoveUserFromWorkspace", fmt::format(R"(workspace_id: "{}" user_id: "{}")", w.ws, a->key), w.owner);
    }
    if (auto a = w.join(false)) w.call("LeaveWorkspace", fmt::format(R"(workspace_id: "{}")", w.ws), *a);
    w.call("Login", fmt::format(R"(username: "{}" password: "pw")", m.name), w.owner);
    w.call("ChangePassword", R"(current_password: "pw" new_password: "pw")", m);
    w.call("ForgotPassword", fmt::format(R"(email: "{}@example.org")", m.name), w.owner);
    w.call("ResendActivationEmail", "", m);
    w.call("SendExtensionEmail", R"(to: "someone@example.org" subject: "s" html: "<p>h</p>")", m);
    joining_at_once(w);
  };
  members.seed = [](Walk& w, int n) { seed_members(w, n, false); };
  out.push_back(std::move(members));

  // The lists of one workspace, its group and its role: members join and are added to both, so
  // each write naming a member, the group, the role or the workspace reads them full.
  Kind held;
  held.name = "memberships";
  // Mixed, with the links in one workspace: its group holds both lists full.
  held.apart = "group lists";
  held.cases = {"AddUserToGroup into full group",          "AssignRoleToUser into full role",
                "SetGroupMemberPermissions in full group", "RemoveUserFromGroup from full group",
                "RemoveRoleFromUser from full role",       "RemoveUserFromWorkspace of full lists",
                "LeaveWorkspace of full lists",            "DeleteUser of full lists",
                "RenameWorkspace of full workspace",       "RenameGroup of full group",
                "UpdateGroupSettings of full group",       "UpdateRole of full role"};
  auto in_group = [](Walk& w, const Account& a) {
    return fmt::format(R"(workspace_id: "{}" group_id: "{}" user_id: "{}")", w.ws, w.group, a.key);
  };
  auto in_role = [](Walk& w, const Account& a) {
    return fmt::format(R"(workspace_id: "{}" role_id: "{}" user_id: "{}")", w.ws, w.role, a.key);
  };
  // A new member in the group and the role; those adds timed as the kind's growing writes.
  auto hold = [=](Walk& w, bool timed_call) -> std::optional<Account> {
    auto a = w.join(false);
    if (!a) return std::nullopt;
    w.call("AddUserToGroup", in_group(w, *a), w.owner, timed_call, "AddUserToGroup into full group");
    w.call("AssignRoleToUser", in_role(w, *a), w.owner, timed_call, "AssignRoleToUser into full role");
    return a;
  };
  held.grow = [=](Walk& w) {
    if (auto a = hold(w, true)) w.held.push_back(*a);
  };
  held.at_mark = [=](Walk& w, int i) {
    if (w.held.empty()) return;
    const Account& m = w.held[static_cast<size_t>(i) % w.held.size()];
    w.call("SetGroupMemberPermissions", in_group(w, m) + R"( permissions: "invite_users")", w.owner, true,
           "SetGroupMemberPermissions in full group");
    w.call("RemoveUserFromGroup", in_group(w, m), w.owner, true, "RemoveUserFromGroup from full group");
    w.call("AddUserToGroup", in_group(w, m), w.owner, false);
    w.call("RemoveRoleFromUser", in_role(w, m), w.owner, true, "RemoveRoleFromUser from full role");
    w.call("AssignRoleToUser", in_role(w, m), w.owner, false);
    if (auto a = hold(w, false)) {
      w.call("RemoveUserFromWorkspace", fmt::format(R"(workspace_id: "{}" user_id: "{}")", w.ws, a->key), w.owner,
             true, "RemoveUserFromWorkspace of full lists");
    }
    if (auto a = hold(w, false)) {
      w.call("LeaveWorkspace", fmt::format(R"(workspace_id: "{}")", w.ws), *a, true, "LeaveWorkspace of full lists");
    }
    if (auto a = hold(w, false)) w.call("DeleteUser", "", *a, true, "DeleteUser of full lists");
    w.call("RenameWorkspace", fmt::format(R"(workspace_id: "{}" new_name: "{}")", w.ws, w.next("w-")), w.owner, true,
           "RenameWorkspace of full workspace");
    w.call("RenameGroup", fmt::format(R"(workspace_id: "{}" group_id: "{}" new_name: "{}")", w.ws, w.group,
                                      w.next("g-")),
           w.owner, true, "RenameGroup of full group");
    w.call("UpdateGroupSettings",
           fmt::format(R"(workspace_id: "{}" group_id: "{}" allow_local_message_retention_on_removal: {})", w.ws,
                       w.group, i % 2 ? "true" : "false"),
           w.owner, true, "UpdateGroupSettings of full group");
    w.call("UpdateRole",
           fmt::format(R"(workspace_id: "{}" role_id: "{}" name: "{}" permissions: "view_feedback")", w.ws, w.role,
                       w.next("r-")),
           w.owner, true, "UpdateRole of full role");
  };
  held.seed = [](Walk& w, int n) { seed_members(w, n, true); };
  out.push_back(std::move(held));

  // The tools and extensions linked into the group: each write naming the group, or a linked
  // entry, reads its lists full (a listing merges each group's lists by key).
  Kind links;
  links.name = "links";
  links.apart = "group lists";
  links.cases = {"LinkTool into full group",         "LinkExtension into full group",
                 "UpdateTool linked in full group",  "UpdateExtension linked in full group",
                 "UnlinkTool from full group",       "UnlinkExtension from full group",
                 "DeleteTool linked in full group",  "DeleteExtension linked in full group",
                 "AddUserToGroup of full links",     "RemoveUserFromGroup of full links"};
  auto linked = [](Walk& w, const std::string& Kind_, const std::string& id_field, const std::string& object,
                   bool timed_call) {
    const std::string id = Walk::field(
        w.call("Add" + Kind_,
               fmt::format(R"(workspace_id: "{}" {} {{ {} }})", w.ws, Kind_ == "Tool" ? "tool" : "extension", object),
               w.owner, false)
            .get(),
        "created_id");
    if (!id.empty()) {
      w.call("Link" + Kind_, fmt::format(R"(workspace_id: "{}" group_id: "{}" {}: "{}")", w.ws, w.group, id_field, id),
             w.owner, timed_call, "Link" + Kind_ + " into full group");
    }
    return id;
  };
  auto linked_tool = [=](Walk& w, bool timed_call) {
    return linked(w, "Tool", "tool_id", fmt::format(R"(name: "{}" config_json: "{{}}")", w.next("tool-")),
                  timed_call);
  };
  auto linked_extension = [=](Walk& w, bool timed_call) {
    const std::string n = w.next("ext-");
    return linked(w, "Extension", "dashboard_extension_id",
                  fmt::format(R"(extension_id: "{0}" payload_url: "https://x.test/{0}")", n), timed_call);
  };
  links.grow = [=](Walk& w) {
    if (auto id = linked_tool(w, true); !id.empty()) w.made["linked tools"].push_back(id);
    if (auto id = linked_extension(w, true); !id.empty()) w.made["linked extensions"].push_back(id);
  };
  links.at_mark = [=](Walk& w, int i) {
    const std::string tool = w.some("linked tools", i), extension = w.some("linked extensions", i);
    w.call("UpdateTool",
           fmt::format(R"(workspace_id: "{}" tool_id: "{}" tool {{ name: "{}" config_json: "{{}}" }})", w.ws, tool,
                       w.next("renamed-")),
           w.owner, true, "UpdateTool linked in full group");
    w.call("UpdateExtension",
           fmt::format(R"(workspace_id: "{}" dashboard_extension_id: "{}" extension {{ extension_id: "{}" )"
                       R"(payload_url: "https://x.test/{}" }})",
                       w.ws, extension, w.next("renamed-"), i),
           w.owner, true, "UpdateExtension linked in full group");
    const std::string tool_ids = fmt::format(R"(workspace_id: "{}" group_id: "{}" tool_id: "{}")", w.ws, w.group, tool);
    w.call("UnlinkTool", tool_ids, w.owner, true, "UnlinkTool from full group");
    w.call("LinkTool", tool_ids, w.owner, false);
    const std::string extension_ids = fmt::format(R"(workspace_id: "{}" group_id: "{}" dashboard_extension_id: "{}")",
                                                  w.ws, w.group, extension);
    w.call("UnlinkExtension", extension_ids, w.owner, true, "UnlinkExtension from full group");
    w.call("LinkExtension", extension_ids, w.owner, false);
    w.call("DeleteTool", fmt::format(R"(workspace_id: "{}" tool_id: "{}")", w.ws, linked_tool(w, false)), w.owner,
           true, "DeleteTool linked in full group");
    w.call("DeleteExtension",
           fmt::format(R"(workspace_id: "{}" dashboard_extension_id: "{}")", w.ws, linked_extension(w, false)),
           w.owner, true, "DeleteExtension linked in full group");
    if (auto a = w.join(false)) {
      const std::string in = fmt::format(R"(workspace_id: "{}" group_id: "{}" user_id: "{}")", w.ws, w.group, a->key);
      w.call("AddUserToGroup", in, w.owner, true, "AddUserToGroup of full links");
      w.call("RemoveUserFromGroup", in, w.owner, true, "RemoveUserFromGroup of full links");
    }
  };
  links.seed = [](Walk& w, int n) {
    in_store(w, n, [&](docdb::Database& tx, int) {
      const std::string name = w.next("seeded-");
      const docdb::RecordId tool = created_in_store(
          tx, "tool", records::encode(records::Tool{.name = name, .config_json = "{}", .timestamp_created = 1}));
      records::Extension e;
      e.name = e.extension_id = name;
      e.payload_url = "https://x.test/" + name;
      const docdb::RecordId extension = created_in_store(tx, "extension", records::encode(e));
      for (const auto& [field, id] : {std::pair{"tools", tool}, std::pair{"extensions", extension}}) {
        if (id.key.empty()) continue;
        append_in_store(tx, "workspace", w.ws, field, id);
        append_in_store(tx, "group", w.group, field, id);
      }
    });
  };
  out.push_back(std::move(links));

  Kind groups;
  groups.name = "groups";
  groups.apart = "groups";
  groups.methods = {"AddGroup", "RenameGroup", "UpdateGroupSettings", "DeleteGroup"};
  auto add_group = adder("AddGroup", [](Walk& w) {
    return fmt::format(R"(workspaceId: "{}" name: "{}")", w.ws, w.next("group-"));
  });
  groups.grow = growing("groups", add_group);
  groups.seed = copies("group", last_made("groups"), named("group-"));
  groups.at_mark = [=](Walk& w, int i) {
    const std::string id = w.some("groups", i);
    w.call("RenameGroup", fmt::format(R"(workspace_id: "{}" group_id: "{}" new_name: "{}")", w.ws, id, w.next("g-")),
           w.owner);
    w.call("UpdateGroupSettings",
           fmt::format(R"(workspace_id: "{}" group_id: "{}" allow_local_message_retention_on_removal: {})", w.ws, id,
                       i % 2 ? "true" : "false"),
           w.owner);
    w.call("DeleteGroup", fmt::format(R"(workspace_id: "{}" group_id: "{}")", w.ws, add_group(w, false)), w.owner);
  };
  out.push_back(std::move(groups));

  Kind roles;
  roles.name = "roles";
  roles.apart = "roles";
  roles.methods = {"AddRole", "UpdateRole", "DeleteRole"};
  auto add_role = adder("AddRole", [](Walk& w) {
    return fmt::format(R"(workspace_id: "{}" name: "{}" permissions: "view_feedback")", w.ws, w.next("role-"));
  });
  roles.grow = growing("roles", add_role);
  roles.seed = copies("role", last_made("roles"), named("role-"));
  roles.at_mark = [=](Walk& w, int i) {
    w.call("UpdateRole",
           fmt::format(R"(workspace_id: "{}" role_id: "{}" name: "{}" permissions: "view_feedback")", w.ws,
                       w.some("roles", i), w.next("r-")),
           w.owner);
    w.call("DeleteRole", fmt::format(R"(workspace_id: "{}" role_id: "{}")", w.ws, add_role(w, false)), w.owner);
  };
  out.push_back(std::move(roles));

  Kind workspaces;
  workspaces.name = "workspaces";
  workspaces.methods = {"AddWorkspace", "RenameWorkspace", "DeleteWorkspace"};
  auto add_workspace = adder("AddWorkspace", [](Walk& w) { return fmt::format(R"(name: "{}")", w.next("ws-")); });
  workspaces.grow = growing("workspaces", add_workspace);
  workspaces.seed = seed_workspaces;
  workspaces.at_mark = [=](Walk& w, int i) {
    w.call("RenameWorkspace",
           fmt::format(R"(workspace_id: "{}" new_name: "{}")", w.some("workspaces", i), w.next("w-")), w.owner);
    w.call("DeleteWorkspace", fmt::format(R"(workspace_id: "{}")", add_workspace(w, false)), w.owner);
  };
  out.push_back(std::move(workspaces));

  Kind feedback;
  feedback.name = "feedback";
  feedback.methods = {"AddFeedbackEntry", "DeleteFeedbackEntry"};
  // The time of each entry is its own, so the entry made for a deletion is found by it: through the
  // listing's index on the workspace and time, for the pause between the calls (which the next
  // call's time depends on) stays the same at any number of entries.
  auto add_feedback = [](Walk& w, bool timed_call) {
    const int t = 1000000 + ++w.serial;
    w.call("AddFeedbackEntry", fmt::format(R"(workspace_id: "{}" feedback_content: "fine" timestamp: {})", w.ws, t),
           w.owner, timed_call);
    return t;
  };
  feedback.grow = [=](Walk& w) { (void)add_feedback(w, true); };
  feedback.seed = copies(
      "feedback_entry",
      [](Walk& w) {
        return w.id_of("SELECT id FROM feedback_entry WHERE workspace_id = $w LIMIT 1", {{"w", docdb::Value(w.ws)}});
      },
      [](Walk& w, docdb::Object& o) { o["timestamp"] = docdb::Value(int64_t{1000000 + ++w.serial}); });
  feedback.at_mark = [=](Walk& w, int) {
    const int t = add_feedback(w, false);
    const std::string id = w.id_of("SELECT id FROM feedback_entry WHERE workspace_id = $w AND timestamp = $t",
                                   {{"w", docdb::Value(w.ws)}, {"t", docdb::Value(int64_t{t})}});
    w.call("DeleteFeedbackEntry", fmt::format(R"(workspace_id: "{}" feedback_id: "{}")", w.ws, id), w.owner);
  };
  out.push_back(std::move(feedback));

  Kind files;
  files.name = "files";
  files.methods = {"CreateWorkspaceFolder",   "CreateFolder",       "RenameWorkspaceFile",
                   "MoveWorkspaceFile",       "UpdateWorkspaceFilePermissions", "LinkWorkspaceFolderToGroup",
                   "UnlinkWorkspaceFolderFromGroup", "DeleteWorkspaceFile", "DeleteFile",
                   "InitWorkspaceFileUpload", "InitWorkspaceFileReplacement"};
  // The folders grow in one folder, "full" (made first, untimed): every write naming a folder's
  // entries (creating one, renaming one, moving into it) finds that list full.
  files.cases = {kMoveIntoFull};
  auto full = [](Walk& w) -> const std::string& {
    auto& made = w.made["full"];
    if (made.empty()) {
      made.push_back(Walk::field(
          w.call("CreateWorkspaceFolder", fmt::format(R"(workspace_id: "{}" name: "full")", w.ws), w.owner, false).get(),
          "created_id"));
    }
    return made.front();
  };
  auto add_folder = adder("CreateWorkspaceFolder", [=](Walk& w) {
    const std::string& in = full(w);
    return fmt::format(R"(workspace_id: "{}" parent_id: "{}" name: "{}")", w.ws, in, w.next("folder-"));
  });
  files.grow = growing("files", add_folder);
  // Folders in "full", as the growing write makes them.
  files.seed = copies("workspace_file", last_made("files"), [](Walk& w, docdb::Object& o) {
    const std::string name = w.next("folder-"), path = text_of(o, "path");
    o["name"] = docdb::Value(name);
    o["path"] = docdb::Value(path.substr(0, path.rfind('/') + 1) + name);
  });
  files.at_mark = [=](Walk& w, int i) {
    const std::string folder = w.some("files", i);
    const std::string path = "/" + w.next("path-");
    w.call("CreateFolder", fmt::format(R"(workspace_id: "{}" path: "{}")", w.ws, path), w.owner);
    w.call("DeleteFile", fmt::format(R"(workspace_id: "{}" path: "{}")", w.ws, path), w.owner);
    const std::string fresh = add_folder(w, false);
    w.call("RenameWorkspaceFile",
           fmt::format(R"(workspace_id: "{}" file_id: "{}" new_name: "{}")", w.ws, fresh, w.next("renamed-")), w.owner);
    w.call("MoveWorkspaceFile",
           fmt::format(R"(workspace_id: "{}" file_id: "{}" new_parent_id: "{}")", w.ws, fresh, w.some("files", 0)),
           w.owner);
    w.call("MoveWorkspaceFile",
           fmt::format(R"(workspace_id: "{}" file_id: "{}" new_parent_id: "{}")", w.ws, fresh, full(w)), w.owner,
           true, kMoveIntoFull);
    w.call("UpdateWorkspaceFilePermissions",
           fmt::format(R"(workspace_id: "{}" file_id: "{}" permissions: 0)", w.ws, folder), w.owner);
    const std::string link = fmt::format(R"(workspace_id: "{}" folder_id: "{}" group_id: "{}")", w.ws, folder, w.group);
    w.call("LinkWorkspaceFolderToGroup", link, w.owner);
    w.call("UnlinkWorkspaceFolderFromGroup", link, w.owner);
    w.call("DeleteWorkspaceFile", fmt::format(R"(workspace_id: "{}" file_id: "{}" recursive: true)", w.ws, fresh),
           w.owner);
    const std::string name = w.next("upload-") + ".bin";
    w.call("InitWorkspaceFileUpload", fmt::format(R"(workspace_id: "{}" filename: "{}" file_size: 0)", w.ws, name),
           w.owner);
    const std::string file =
        w.id_of("SELECT id FROM workspace_file WHERE workspace_id = $w AND path = $p",
                {{"w", docdb::Value(docdb::RecordId{"workspace", w.ws})}, {"p", docdb::Value("/" + name)}});
    w.call("InitWorkspaceFileReplacement",
           fmt::format(R"(workspace_id: "{}" file_id: "{}" filename: "{}" file_size: 0)", w.ws, file, name), w.owner);
  };
  out.push_back(std::move(files));

  Kind grants;
  grants.name = "grants";
  grants.methods = {"AddFilesystemSandboxGrant", "UpdateFilesystemSandboxGrant", "DeleteFilesystemSandboxGrant"};
  auto add_grant = adder("AddFilesystemSandboxGrant", [](Walk& w) {
    const std::string n = w.next("");
    return fmt::format(
        R"(workspace_id: "{}" subject_type: "extension" subject_id: "e-{}" path_prefix: "/g-{}" access: "read")", w.ws,
        n, n);
  });
  grants.grow = growing("grants", add_grant);
  grants.seed = copies("workspace_filesystem_sandbox_grant", last_made("grants"), [](Walk& w, docdb::Object& o) {
    const std::string n = w.next("");
    o["subject_id"] = docdb::Value("e-" + n);
    o["path_prefix"] = docdb::Value("/g-" + n);
  });
  grants.at_mark = [=](Walk& w, int i) {
    w.call("UpdateFilesystemSandboxGrant",
           fmt::format(R"(workspace_id: "{}" grant_id: "{}" access: "{}")", w.ws, w.some("grants", i),
                       i % 2 ? "read" : "read_write"),
           w.owner);
    w.call("DeleteFilesystemSandboxGrant",
           fmt::format(R"(workspace_id: "{}" grant_id: "{}")", w.ws, add_grant(w, false)), w.owner);
  };
  out.push_back(std::move(grants));

  Kind artifacts;
  artifacts.name = "artifacts";
  artifacts.methods = {"InitUpload", "UploadChunk", "DeleteArtifact"};
  auto upload = [](Walk& w, int size, bool timed_call) {
    return w.call("InitUpload",
                  fmt::format(R"(workspace_id: "{}" filename: "{}.bin" file_size: {})", w.ws, w.next("a-"), size),
                  w.owner, timed_call);
  };
  artifacts.grow = [=](Walk& w) { (void)upload(w, 0, true); };
  artifacts.seed = copies(
      "artifact",
      [](Walk& w) {
        return w.id_of("SELECT id FROM artifact WHERE workspace_id = $w LIMIT 1", {{"w", docdb::Value(w.ws)}});
      },
      [](Walk& w, docdb::Object& o) {
        const std::string name = w.next("a-");
        o["filename"] = docdb::Value(name + ".bin");
        o["upload_id"] = docdb::Value(name);
        for (const char* f : {"object_key", "public_url"}) o[f] = docdb::Value(text_of(o, f) + "-" + name);
      });
  artifacts.at_mark = [=](Walk& w, int) {
    auto started = upload(w, 1, false);
    w.call("UploadChunk",
           fmt::format(R"(upload_id: "{}" chunk_data: "x" chunk_index: 0 offset: 0)", Walk::field(started.get(), "upload_id")),
           w.owner);
    w.call("DeleteArtifact",
           fmt::format(R"(workspace_id: "{}" artifact_id: "{}")", w.ws,
                       Walk::field(upload(w, 0, false).get(), "artifact_id")),
           w.owner);
  };
  out.push_back(std::move(artifacts));

  Kind endpoints;
  endpoints.name = "endpoints";
  endpoints.methods = {"CreateArtifactEndpoint", "UpdateArtifactEndpoint", "SetActiveArtifactEndpoint",
                       "DeleteArtifactEndpoint"};
  auto settings = [](const std::string& name) {
    return fmt::format(R"(name: "{0}" provider: "local" region: "r" bucket: "{0}" public_base_url: "https://cdn.example/")",
                       name);
  };
  auto add_endpoint = adder("CreateArtifactEndpoint", [=](Walk& w) {
    return fmt::format(R"(workspace_id: "{}" {})", w.ws, settings(w.next("e-")));
  });
  endpoints.grow = growing("endpoints", add_endpoint);
  endpoints.seed = copies("artifact_endpoint", last_made("endpoints"), named("e-"));
  endpoints.at_mark = [=](Walk& w, int i) {
    const std::string id = w.some("endpoints", i);
    w.call("UpdateArtifactEndpoint",
           fmt::format(R"(workspace_id: "{}" endpoint_id: "{}" {})", w.ws, id, settings(w.next("e-"))), w.owner);
    w.call("SetActiveArtifactEndpoint", fmt::format(R"(workspace_id: "{}" endpoint_id: "{}")", w.ws, id), w.owner);
    w.call("SetActiveArtifactEndpoint", fmt::format(R"(workspace_id: "{}" endpoint_id: "{}")", w.ws, w.endpoint),
           w.owner, false);
    w.call("DeleteArtifactEndpoint",
           fmt::format(R"(workspace_id: "{}" endpoint_id: "{}")", w.ws, add_endpoint(w, false)), w.owner);
  };
  out.push_back(std::move(endpoints));
  return out;
}

// The owner `owner` registered, and its workspace with a group, a role and an active endpoint.
bool set_up(Walk& w, const std::string& owner) {
  w.owner = Account{"", "", {}};
  if (!w.call("RegisterUser", fmt::format(R"(username: "{0}" password: "pw" email: "{0}@example.org")", owner),
              w.owner, false)) {
    std::fprintf(stderr, "the owner was not registered\n");
    return false;
  }
  w.owner = w.token_for(
      w.id_of("SELECT id FROM user WHERE username = $n", {{"n", docdb::Value(owner)}}), owner);
  w.ws = Walk::field(w.call("AddWorkspace", fmt::format(R"(name: "Growth of {}")", owner), w.owner, false).get(), "created_id");
  w.group = Walk::field(
      w.call("AddGroup", fmt::format(R"(workspaceId: "{}" name: "Linked")", w.ws), w.owner, false).get(),
      "created_id");
  w.role = Walk::field(w.call("AddRole", fmt::format(R"(workspace_id: "{}" name: "Viewers" permissions: "view_feedback")", w.ws),
                              w.owner, false)
                           .get(),
                       "created_id");
  w.endpoint = Walk::field(
      w.call("CreateArtifactEndpoint",
             fmt::format(R"(workspace_id: "{}" name: "Disk" provider: "local" region: "r" bucket: "b" )"
                         R"(public_base_url: "https://cdn.example/" set_active: true)",
                         w.ws),
             w.owner, false)
          .get(),
      "created_id");
  if (w.ws.empty() || w.group.empty() || w.role.empty() || w.endpoint.empty()) {
    std::fprintf(stderr, "the workspace was not set up: %s\n", nlohmann::json(w.failed).dump().c_str());
    return false;
  }
  return true;
}

constexpr int kTimedBeforeMark = 20;  // growing writes timed before each mark
constexpr int kTimedAtMark = 10;      // rounds of every other write at a mark
constexpr int kReference = 100;       // entries of the reference walk (it grows by the timed writes)

}  // namespace

int run_write_growth_child(const std::string& sequence, int largest) {
  const fs::path root = fs::temp_directory_path() / fmt::format("qel-dash-growth-{}-{}", sequence, ::getpid());
  fs::remove_all(root);
  const std::vector<uint8_t> signing_key(32, 3);
  auto server = start_local_dashboard({.database_dir = root / "db", .signing_key = signing_key});
  if (!server.ok()) {
    std::fprintf(stderr, "the server did not start: %s\n", server.error().message.c_str());
    return 1;
  }
  auto config = objects::server_config::server_config();
  auto db = database::get_database();
  auto client = pb::DashboardClient::connect("http://" + (*server)->socket_address());
  if (!config.ok() || !db.ok() || !client.ok() ||
      !artifacts::init_local_storage_root(root / "artifacts").ok() ||
      !artifacts::set_local_download_server("http://127.0.0.1:9/").ok() ||
      !artifacts::set_local_link_key(std::vector<uint8_t>(32, 5)).ok()) {
    std::fprintf(stderr, "the server's parts were not set up\n");
    return 1;
  }
  // The grown walks, and beside each a reference of kReference entries of its kinds on the same
  // server, timed in turn with it at each mark: the ratio of a write at a mark is read against the
  // reference at the same moment, whatever else the machine runs meanwhile. A kind alone grows in
  // one workspace; mixed, the kinds the owner's listing shows grow in workspaces apart (each with
  // its own reference, Kind::apart), the others together in the first.
  std::vector<Kind> all = kinds();
  struct Placed {
    Kind* kind;
    Walk* grown;
    Walk* ref;
  };
  std::vector<std::unique_ptr<Walk>> walks;  // grown and reference, in pairs
  std::vector<Placed> placed;
  std::map<std::string, std::pair<Walk*, Walk*>> workspace_of;  // by the owner's name
  const std::string address = "http://" + (*server)->socket_address();
  for (auto& k : all) {
    if (sequence != "mixed" && k.name != sequence) continue;
    std::string owner = "owner";
    if (sequence == "mixed" && !k.apart.empty()) {
      owner += "-" + k.apart;
      std::replace(owner.begin(), owner.end(), ' ', '-');
    }
    auto at = workspace_of.find(owner);
    if (at == workspace_of.end()) {
      for (const std::string& name : {owner, "reference-" + owner}) {
        auto& walk = walks.emplace_back(std::make_unique<Walk>(*client, *db, (*config)->signing_key));
        walk->address = address;
        if (!set_up(*walk, name)) return 1;
      }
      at = workspace_of.emplace(owner, std::pair{walks[walks.size() - 2].get(), walks.back().get()}).first;
    }
    placed.push_back({&k, at->second.first, at->second.second});
  }
  if (placed.empty()) {
    std::fprintf(stderr, "no kind is named %s\n", sequence.c_str());
    return 1;
  }
  std::vector<Walk*> grown_walks, ref_walks;
  for (const auto& [owner, pair] : workspace_of) {
    grown_walks.push_back(pair.first);
    ref_walks.push_back(pair.second);
  }
  nlohmann::json marks = nlohmann::json::object();
  nlohmann::json beside = nlohmann::json::object();
  nlohmann::json built = nlohmann::json::object();
  nlohmann::json read = nlohmann::json::object();
  // The size of the largest owner's GetAvailableResources reply at each mark (what the listing
  // budget bounds, as the grown workspaces fill it), and of each owner's.
  nlohmann::json listing = nlohmann::json::object();
  nlohmann::json listings = nlohmann::json::object();
  for (int i = 0; i < kReference; ++i) {
    for (const Placed& p : placed) p.kind->grow(*p.ref);
  }
  // The medians of what the walks timed since the last mark (a method timed in several walks
  // pooled), and the most listings one call of each had built and read.
  struct AtMark {
    nlohmann::json medians = nlohmann::json::object(), built = nlohmann::json::object(),
                   read = nlohmann::json::object();
  };
  auto take = [](const std::vector<Walk*>& from) {
    std::map<std::string, std::vector<double>> timed;
    std::map<std::string, uint64_t> most_built, most_read;
    for (Walk* walk : from) {
      for (const auto& [method, ms] : walk->timed) timed[method].insert(timed[method].end(), ms.begin(), ms.end());
      for (const auto& [method, n] : walk->built) most_built[method] = std::max(most_built[method], n);
      for (const auto& [method, n] : walk->read) most_read[method] = std::max(most_read[method], n);
      walk->timed.clear();
      walk->built.clear();
      walk->read.clear();
    }
    AtMark at;
    for (const auto& [method, ms] : timed) at.medians[method] = median(ms);
    at.built = most_built;
    at.read = most_read;
    return at;
  };
  int grown_to = 0;
  const bool seeded = std::all_of(placed.begin(), placed.end(), [](const Placed& p) { return bool(p.kind->seed); });
  for (int mark : {100, 1000, 10000, 100000}) {
    if (mark > largest || (mark > kLargestThroughCalls && !seeded)) break;
    if (mark > kLargestThroughCalls) {
      for (const Placed& p : placed) p.kind->seed(*p.grown, mark - kGrownThroughCalls - grown_to);
      grown_to = mark - kGrownThroughCalls;
    }
    for (; grown_to < mark; ++grown_to) {
      // Only the writes just before the mark are timed, each beside one of the reference.
      if (grown_to == mark - kTimedBeforeMark) {
        (void)take(grown_walks);
        (void)take(ref_walks);
      }
      for (const Placed& p : placed) {
        p.kind->grow(*p.grown);
        if (grown_to >= mark - kTimedBeforeMark) p.kind->grow(*p.ref);
      }
    }
    for (int i = 0; i < kTimedAtMark; ++i) {
      for (const Placed& p : placed) {
        p.kind->at_mark(*p.grown, i);
        p.kind->at_mark(*p.ref, i);
      }
    }
    {
      // Past the client's default receive limit: up to the listing budget and beyond.
      pb::DashboardClient large = client->with_receive_limit(size_t{256} << 20);
      size_t largest_listing = 0;
      for (const auto& [owner, pair] : workspace_of) {
        pb::GetAvailableResourcesReply listed;
        auto r = large.call(*pb::find_method("GetAvailableResources"), pb::GetAvailableResourcesObj(),
                            pair.first->owner.md, &listed);
        if (r.ok()) {
          listings[std::to_string(mark)][owner] = listed.ByteSizeLong();
          largest_listing = std::max(largest_listing, listed.ByteSizeLong());
        } else {
          // Its failure instead (the client's own decoding limits among them).
          listings[std::to_string(mark)][owner] = r.error().message.substr(0, 200);
        }
      }
      listing[std::to_string(mark)] = largest_listing;
    }
    AtMark at = take(grown_walks);
    built[std::to_string(mark)] = std::move(at.built);
    read[std::to_string(mark)] = std::move(at.read);
    marks[std::to_string(mark)] = std::move(at.medians);
    beside[std::to_string(mark)] = take(ref_walks).medians;
    // Each mark's figures as it is reached, for a long run watched or stopped before its end.
    const std::string m = std::to_string(mark);
    std::fprintf(stderr, "%s\n",
                 nlohmann::json{{"mark", mark}, {"marks", marks[m]}, {"beside", beside[m]}, {"listings", listings[m]}}
                     .dump()
                     .c_str());
  }
  std::map<std::string, std::string> failed;
  for (Walk* walk : grown_walks) failed.insert(walk->failed.begin(), walk->failed.end());
  for (Walk* walk : ref_walks) {
    for (const auto& [method, why] : walk->failed) failed.emplace("reference " + method, why);
  }
  std::printf("%s\n", nlohmann::json{{"marks", marks}, {"beside", beside}, {"built", built}, {"read", read},
                                     {"listing", listing}, {"listings", listings}, {"failed", failed}}
                          .dump()
                          .c_str());
  (*server)->shutdown();
  fs::remove_all(root);
  return 0;
}

int run_write_growth(const std::string& self, int rounds, int largest) {
  std::vector<Kind> all = kinds();
  // The walk over the method table: every write method has a kind that times it.
  std::map<std::string, std::string> kind_of;
  std::vector<std::string> rows;  // the methods of the table, each followed by its cases
  for (const auto& k : all) {
    for (const auto& m : k.methods) kind_of[m] = k.name;
  }
  bool uncovered = false;
  for (const auto& method : pb::service_methods()) {
    if (reads().contains(method.name) || kind_of.contains(method.name)) continue;
    std::fprintf(stderr, "the write method %s has no growth case\n", method.name.c_str());
    uncovered = true;
  }
  if (uncovered) return 1;
  std::vector<std::string> sequences;
  for (const auto& k : all) sequences.push_back(k.name);
  sequences.push_back("mixed");
  // figures[sequence][method][mark] = one median per round
  std::map<std::string, std::map<std::string, std::map<int, std::vector<double>>>> figures;
  // reference[sequence][method][mark]: the reference walk's, timed in turn at the same mark
  std::map<std::string, std::map<std::string, std::map<int, std::vector<double>>>> reference;
  std::map<std::string, std::string> failures;
  std::map<std::string, std::map<int, std::vector<double>>> listing;  // [sequence][mark]: bytes per round
  for (int round = 0; round < rounds; ++round) {
    for (const auto& sequence : sequences) {
      const std::string command = fmt::format("{} --growth-child {} {}", self, sequence, largest);
      FILE* child = ::popen(command.c_str(), "r");
      if (!child) return 1;
      std::string out;
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, child)) > 0;) out.append(buf, n);
      const int status = ::pclose(child);
      auto j = nlohmann::json::parse(out, nullptr, false);
      if (status != 0 || !j.is_object()) {
        std::fprintf(stderr, "the growth run of %s failed: %s\n", sequence.c_str(), out.c_str());
        return 1;
      }
      for (const auto& [mark, at] : j["marks"].items()) {
        for (const auto& [method, ms] : at.items()) {
          figures[sequence][method][std::stoi(mark)].push_back(ms.get<double>());
        }
      }
      for (const auto& [mark, at] : j["beside"].items()) {
        for (const auto& [method, ms] : at.items()) {
          reference[sequence][method][std::stoi(mark)].push_back(ms.get<double>());
        }
      }
      for (const auto& [mark, bytes] : j["listing"].items()) {
        listing[sequence][std::stoi(mark)].push_back(bytes.get<double>());
      }
      for (const auto& [method, why] : j["failed"].items()) failures[sequence + " " + method] = why.get<std::string>();
    }
  }
  std::vector<int> marks;
  for (int mark : {100, 1000, 10000, 100000}) {
    if (mark <= largest) marks.push_back(mark);
  }
  std::printf("growth: each write method in a workspace whose entries grow by their own writes through gRPC\n"
              "(past %d seeded straight into the store where the kind can be), alone (the kind the method\n"
              "writes) and mixed (every kind in turns on one server, each kind the owner's listing shows in a\n"
              "workspace of its own, the others in one); median ms of the %d growing writes before a mark and of\n"
              "%d of every other write at it (medians of %d interleaved rounds); beside: the same writes on a\n"
              "workspace of %d entries on the same server, timed in turn with those at the last mark\n",
              kLargestThroughCalls, kTimedBeforeMark, kTimedAtMark, rounds, kReference);
  std::printf("%-32s %-10s", "write", "sequence");
  for (int mark : marks) std::printf(" %10d", mark);
  std::printf(" %14s %10s %14s\n", fmt::format("{} / 100", marks.back()).c_str(), "beside",
              fmt::format("{} / beside", marks.back()).c_str());
  for (const auto& method : pb::service_methods()) {
    if (!kind_of.contains(method.name)) continue;
    rows.push_back(method.name);
    for (const auto& k : all) {
      for (const auto& c : k.cases) {
        if (c.starts_with(method.name + " ")) {
          rows.push_back(c);
          kind_of[c] = k.name;
        }
      }
    }
  }
  for (const auto& name : rows) {
    for (const std::string& sequence : {kind_of[name], std::string("mixed")}) {
      const auto& row = figures[sequence][name];
      std::printf("%-32s %-10s", name.c_str(), sequence.c_str());
      for (int mark : marks) {
        auto it = row.find(mark);
        std::printf(" %10.2f", it == row.end() ? 0.0 : median(it->second));
      }
      const auto first = row.find(marks.front()), last = row.find(marks.back());
      const double a = first == row.end() ? 0 : median(first->second), c = last == row.end() ? 0 : median(last->second);
      const auto& beside = reference[sequence][name];
      const auto at = beside.find(marks.back());
      const double r = at == beside.end() ? 0 : median(at->second);
      std::printf(" %14.2f %10.2f %14.2f\n", a > 0 ? c / a : 0.0, r, r > 0 ? c / r : 0.0);
    }
  }
  std::printf("the largest owner's GetAvailableResources reply, bytes (median), by sequence and mark:\n");
  for (const auto& [sequence, by_mark] : listing) {
    std::printf("%-32s %-10s", "listing", sequence.c_str());
    for (int mark : marks) {
      auto it = by_mark.find(mark);
      std::printf(" %10.0f", it == by_mark.end() ? 0.0 : median(it->second));
    }
    std::printf("\n");
  }
  for (const auto& [what, why] : failures) std::printf("failed: %s: %s\n", what.c_str(), why.c_str());
  return failures.empty() ? 0 : 1;
}

}  // namespace qel::dashboard_server::bench
