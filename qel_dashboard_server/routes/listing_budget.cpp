#include "qel_dashboard_server/routes/listing_budget.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

#include "common/log.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/artifact_access.h"
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"
#include "qel_dashboard_server/routes/available_resources.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/workspace_files_common.h"
#include "qel_dashboard_server/routes/workspace_files_rules.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;
namespace sc = objects::server_config;
using docdb::RecordId;
using docdb::Value;

namespace {

// Longer than any key the store gives a new record.
constexpr size_t kLongestArtifactKey = 64;

std::string over_budget(const std::string& what, size_t size) {
  return what + " would take " + std::to_string(size) + " bytes, more than the listing budget of " +
         std::to_string(kListingBudget) + " bytes";
}

std::atomic<uint64_t> rebuilds{0};
std::atomic<uint64_t> listings_read{0};

}  // namespace

Result<pb::ListArtifactsReply, RpcStatus> workspace_artifacts_listing(docdb::Database& db,
                                                                      const std::string& workspace_key) {
  QEL_TRY(auto artifacts, select_list<records::Artifact>(
                              db, "SELECT * FROM artifact WHERE workspace_id = $workspace_id ORDER BY created_at DESC",
                              {{"workspace_id", Value(workspace_key)}}, "Failed to query artifacts: ",
                              "Failed to take artifacts result: "));
  std::map<std::string, std::string> names;
  if (!artifacts.empty()) {
    docdb::Array ids;
    for (const auto& a : artifacts) ids.push_back(Value(a.artifact_endpoint_id));
    QEL_TRY(auto endpoints, select_list<records::ArtifactEndpoint>(
                                db, "SELECT * FROM artifact_endpoint WHERE id IN $endpoint_ids",
                                {{"endpoint_ids", Value(std::move(ids))}}, "Failed to query artifact endpoints: ",
                                "Failed to take artifact endpoints result: "));
    for (const auto& e : endpoints) {
      if (e.id) names.emplace(records::record_key_text(*e.id), e.name);
    }
  }
  pb::ListArtifactsReply reply;
  for (const auto& a : artifacts) {
    auto it = names.find(records::record_key_text(a.artifact_endpoint_id));
    *reply.add_artifacts() = artifact_to_object(a, it == names.end() ? "" : it->second);
  }
  return reply;
}

Result<pb::ListFilesystemSandboxGrantsReply, RpcStatus> workspace_grants_listing(
    docdb::Database& db, const RecordId& workspace_id,
    const std::optional<records::FilesystemSandboxSubjectType>& subject_type,
    const std::optional<std::string>& subject_id) {
  QEL_TRY(auto grants, select_list<records::FilesystemSandboxGrant>(
                           db,
                           "SELECT * FROM workspace_filesystem_sandbox_grant WHERE workspace_id = $workspace_id "
                           "ORDER BY path_prefix ASC",
                           {{"workspace_id", Value(workspace_id)}}, "Failed to query filesystem sandbox grants: ",
                           "Failed to take filesystem sandbox grants: "));
  pb::ListFilesystemSandboxGrantsReply reply;
  for (auto& g : sandbox_grants_to_objects(std::move(grants), subject_type, subject_id)) {
    *reply.add_grants() = std::move(g);
  }
  return reply;
}

std::span<const ListingCover> listing_bounds() {
  static constexpr ListingCover kCovers[] = {
      {"GetAvailableResources", ListingBound::Budget},
      {"SearchUserByUsername", ListingBound::AlwaysEmpty},
      {"GetFeedbackEntries", ListingBound::OldestThatFit},
      {"ListArtifacts", ListingBound::Budget},
      {"ListWorkspaceFiles", ListingBound::Budget},
      {"ListDir", ListingBound::Budget},
      {"ListFilesystemSandboxGrants", ListingBound::Budget},
      {"ListArtifactEndpoints", ListingBound::Budget},
  };
  return kCovers;
}

namespace {

// Saturating: a bound that would pass SIZE_MAX is SIZE_MAX, which no budget admits.
size_t sum(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// One stored figure of the `listing_size` table. Its key names what it bounds:
//   view/<workspace>            the workspace's view (`v`) and head (`h`), and `m`: no less than the
//                               listing of any of its readers once `g` (the global figure) has
//                               grown past `g_at` by what every write since added to any reader
//   group/<group>               the group's part (`v`), of workspace `ws`
//   seat/<workspace>/<account>  the account's place in the workspace: `whole` when its keys show it
//                               all of it, else the `groups` it reads there
//   reader/<account>            what its invitations show the account (`v`)
//   bound/<account>             `m`: no less than the account's listing once `g` has grown past
//                               `g_at` (as for a view), kept where working it out read every place
//                               of the account, so that a later check of the account reads this
//                               one figure instead while it holds
//   global                      `v`: what every checked write added to any reader, in all
//   files|grants|endpoints|artifacts/<workspace>   that listing of the workspace (`v`)
struct Figure {
  std::optional<RecordId> id{};
  std::string kind{};
  std::optional<RecordId> ws{};
  std::optional<RecordId> user{};
  uint64_t v = 0;
  uint64_t h = 0;
  uint64_t m = 0;  // 0: not measured yet
  uint64_t g_at = 0;
  bool whole = false;
  std::vector<RecordId> groups{};

  static constexpr std::string_view kTypeName = "ListingSize";
  static auto fields() {
    using records::field;
    return std::tuple{field("id", &Figure::id),     field("kind", &Figure::kind),   field("ws", &Figure::ws),
                      field("user", &Figure::user), field("v", &Figure::v),         field("h", &Figure::h),
                      field("m", &Figure::m),       field("g_at", &Figure::g_at),   field("whole", &Figure::whole),
                      field("groups", &Figure::groups)};
  }
};

constexpr std::string_view kFigures = "listing_size";
constexpr std::string_view kFigureTarget = "qel_dashboard_server_lib::routes::listing_budget";

RecordId figure_id(std::string_view kind, const std::string& a, const std::string& b = {}) {
  std::string key(kind);
  key += '/';
  key += a;
  if (!b.empty()) key += '/' + b;
  return RecordId{std::string(kFigures), std::move(key)};
}

// Whether a figure read back holds what its key names: its kind is the key's, and a place, a
// workspace's view and a reader figure name the account and workspace their keys name; one that
// does not (a field edited from outside) is measured again from the records, as one that no
// longer reads.
bool holds_its_key(const Figure& f) {
  if (!f.id) return false;
  const std::string& key = f.id->key;
  const std::string_view kind = std::string_view(key).substr(0, key.find('/'));
  if (kind.size() == key.size() || f.kind != kind) return false;
  const bool ws = f.ws && f.ws->table == "workspace";
  const bool user = f.user && f.user->table == "user";
  if (kind == "seat") return ws && user && figure_id(kind, f.ws->key, f.user->key).key == key;
  if (kind == "view") return ws && figure_id(kind, f.ws->key).key == key;
  if (kind == "reader" || kind == "bound") return user && figure_id(kind, f.user->key).key == key;
  return true;
}

// A figure row read back, or none with a WARN where it no longer decodes or does not hold what
// its key names.
std::optional<Figure> checked_figure(const Value& row, const RecordId& id) {
  auto f = records::decode<Figure>(row);
  if (f.ok()) f->id = id;
  if (f.ok() && holds_its_key(*f)) return std::move(f).value();
  QEL_WARN(kFigureTarget, "The listing figure {} no longer decodes; it is measured again{}", id.to_string(),
           f.ok() ? std::string() : ": " + f.error().message.substr(0, 512));
  return std::nullopt;
}

// The stored figure `id`; none where there is none, and where the one stored no longer reads or
// decodes (`unread` then tells so): such a figure is derived from the other records, so it
// counts as none and is measured again.
Result<std::optional<Figure>, RpcStatus> load_figure(docdb::Database& db, const RecordId& id, bool* unread = nullptr) {
  if (unread) *unread = false;
  auto v = db.select(id);
  if (!v.ok() && v.error().kind == docdb::kDamagedRecordKind) {
    QEL_WARN(kFigureTarget, "The listing figure {} no longer reads; it is measured again: {}", id.to_string(),
             v.error().message);
    if (unread) *unread = true;
    return std::optional<Figure>{};
  }
  if (!v.ok()) return Err(internal_error("Failed to read a listing figure: " + v.error().message));
  if (v->is_none() || v->is_null()) return std::optional<Figure>{};
  auto f = checked_figure(*v, id);
  if (!f && unread) *unread = true;
  return f;
}

Result<void, RpcStatus> store_figure(docdb::Database& tx, Figure f) {
  const RecordId id = *f.id;
  f.id.reset();
  auto written = tx.upsert(id, records::encode(f));
  if (!written.ok() && written.error().kind == docdb::kDamagedRecordKind) {
    // A figure the store can no longer read stays unread: every check that needs it measures it
    // again, as this one did, and no write fails for it.
    return {};
  }
  if (!written.ok()) return Err(internal_error("Failed to store a listing figure: " + written.error().message));
  return {};
}

Result<void, RpcStatus> drop_figure(docdb::Database& tx, const RecordId& id) {
  auto removed = tx.remove(id);
  // One the store can no longer read is never read again as a figure (load_figure).
  if (!removed.ok() && removed.error().kind == docdb::kDamagedRecordKind) return {};
  if (!removed.ok()) return Err(internal_error("Failed to drop a listing figure: " + removed.error().message));
  return {};
}

// Calls `each(row, id)` for every figure row a condition selects (every figure when it is empty);
// `left_out` gets the ids of those the store could no longer read.
template <class Each>
Result<void, RpcStatus> each_figure_row(docdb::Database& db, std::string_view condition, const docdb::Params& params,
                                        std::vector<RecordId>& left_out, Each&& each) {
  std::string query = "SELECT * FROM listing_size";
  if (!condition.empty()) query += " WHERE " + std::string(condition);
  auto result = db.query(query, params, left_out);
  if (!result.ok()) return Err(internal_error("Failed to query listing figures: " + result.error().message));
  if (result->empty() || !(*result)[0].ok()) {
    return Err(internal_error("Failed to query listing figures: " +
                              (result->empty() ? std::string("no answer") : (*result)[0].error().message)));
  }
  static const docdb::Array kNone;
  const Value& rows = *(*result)[0];
  for (const auto& row : rows.is_array() ? rows.as_array() : kNone) {
    const Value& id = row.get("id");
    if (id.is_record_id()) each(row, id.as_record_id());
  }
  return {};
}

// The figures a condition selects. Those the store could no longer read, those that no longer
// decode and those that do not hold what their keys name are left out with a WARN each and their
// ids added to `unread` (when given), so that the caller measures them again.
Result<std::vector<Figure>, RpcStatus> figures_where(docdb::Database& db, std::string_view condition,
                                                     const docdb::Params& params,
                                                     std::vector<RecordId>* unread = nullptr) {
  std::vector<RecordId> left_out;
  std::vector<Figure> out;
  QEL_TRY_VOID(each_figure_row(db, condition, params, left_out, [&](const Value& row, const RecordId& id) {
    if (auto f = checked_figure(row, id)) {
      out.push_back(std::move(*f));
    } else if (unread) {
      unread->push_back(id);
    }
  }));
  for (auto& id : left_out) {
    if (id.table != kFigures) continue;
    QEL_WARN(kFigureTarget, "The listing figure {} no longer reads; it is measured again", id.to_string());
    if (unread) unread->push_back(std::move(id));
  }
  return out;
}

Result<std::optional<Figure>, RpcStatus> measure_seat(docdb::Database& db, const RecordId& workspace,
                                                      const RecordId& account);

// The workspace and account of a place whose figure `key` names them, one of them known.
std::optional<std::pair<RecordId, RecordId>> seat_named(const std::string& key, std::string_view field,
                                                        const RecordId& known) {
  const std::string lead = "seat/";
  if (!key.starts_with(lead)) return std::nullopt;
  if (field == "ws") {
    const std::string ws_lead = lead + known.key + "/";
    if (!key.starts_with(ws_lead) || key.size() == ws_lead.size()) return std::nullopt;
    return std::pair{known, RecordId{"user", key.substr(ws_lead.size())}};
  }
  const std::string tail = "/" + known.key;
  if (!key.ends_with(tail) || key.size() <= lead.size() + tail.size()) return std::nullopt;
  return std::pair{RecordId{"workspace", key.substr(lead.size(), key.size() - lead.size() - tail.size())}, known};
}

// The places among the figures whose `field` ("user" or "ws") is `id`, read by that field's index
// alone (a second equality on `kind` may make the store walk every figure of the kind instead), of
// the first `most` figures of `id` when `most` is given. A place whose figure no longer reads is
// measured again from its workspace's records (`measured` tells which ones were).
Result<std::vector<Figure>, RpcStatus> seats_by(docdb::Database& db, std::string_view field, const RecordId& id,
                                               std::optional<size_t> most = std::nullopt,
                                               std::set<std::string>* measured = nullptr) {
  std::string condition = std::string(field) + " = $id";
  if (most) condition += " LIMIT " + std::to_string(*most);
  std::vector<RecordId> unread;
  QEL_TRY(auto figures, figures_where(db, condition, {{"id", Value(id)}}, &unread));
  std::erase_if(figures, [](const Figure& f) { return f.kind != "seat"; });
  for (const auto& figure : unread) {
    const auto named = seat_named(figure.key, field, id);
    if (!named) continue;
    QEL_TRY(auto seat, measure_seat(db, named->first, named->second));
    if (!seat) continue;
    if (measured) measured->insert(seat->id->key);
    figures.push_back(std::move(*seat));
  }
  return figures;
}

Result<void, RpcStatus> drop_figures_where(docdb::Database& tx, std::string_view condition,
                                           const docdb::Params& params) {
  return run_statement(tx, "DELETE listing_size WHERE " + std::string(condition) + " RETURN NONE", params,
                       "Failed to drop listing figures: ");
}

// ---- Whether the stored figures are in step with the store.
//
// Every write that changes the tables of a bounded listing keeps the figures in its transaction
// and notes so (a ListingBudgetNote). The figures are in step while every commit to those tables
// since the store opened was such a write: `in_step` is the store after the last of them, and
// `pending` the store as the transaction of a noted write saw it, whose commit, if it is the next
// one, is such a write too. A commit none accounts for (a record written straight into the store)
// makes the next noted write measure the figures of the listings whose tables it changed.

enum Listing : size_t { kResources, kFiles, kGrants, kEndpoints, kArtifacts, kListings };

const std::vector<std::string>& tables_of(Listing listing) {
  static const std::vector<std::string> grants{"workspace_filesystem_sandbox_grant"};
  static const std::vector<std::string> endpoints{"artifact_endpoint", "workspace"};
  static const std::vector<std::string> artifacts{"artifact", "artifact_endpoint"};
  // The resource figures themselves too: a place figure edited from outside hides what it bounds.
  static const std::vector<std::string> resources = [] {
    std::vector<std::string> tables = resource_tables();
    tables.emplace_back(kFigures);
    return tables;
  }();
  switch (listing) {
    case kResources: return resources;
    case kFiles: return tree_tables();
    case kGrants: return grants;
    case kEndpoints: return endpoints;
    default: return artifacts;
  }
}

constexpr std::string_view kKindOf[kListings] = {"", "files", "grants", "endpoints", "artifacts"};

bool same(const docdb::Database::ChangeStamp& a, const docdb::Database::ChangeStamp& b) {
  return a.store == b.store && a.generation == b.generation;
}

struct InStep {
  std::mutex mu;
  std::optional<docdb::Database::ChangeStamp> in_step;
  std::optional<docdb::Database::ChangeStamp> pending;
  bool pending_clean = false;  // the figures were in step when `pending` was noted
};

InStep& in_step_state() {
  static InStep* state = new InStep();  // never destroyed: calls may run until the process ends
  return *state;
}

// The listings whose figures no noted write kept since the last one, as `committed` reads the store
// (inside the writing transaction); notes the write in `note`.
// `mend`: the caller measures those figures anew in its transaction; otherwise a write that finds
// figures out of step leaves them so (and its commit counts as one no write accounted for).
std::array<bool, kListings> note_write(const docdb::Database& committed, ListingBudgetNote* note, bool mend);

}  // namespace

struct NoteAccess {
  static void fill(ListingBudgetNote& note, const docdb::Database& db, const docdb::Database::ChangeStamp& seen) {
    note.db_ = db;
    note.seen_ = seen;
    note.pending_ = true;
  }
};

void listing_budget_committed(const docdb::Database& db, ListingBudgetNote& note) {
  if (!note.pending_) return;
  note.pending_ = false;
  const auto now = db.change_stamp();
  InStep& state = in_step_state();
  std::lock_guard lk(state.mu);
  if (!state.pending || !same(*state.pending, note.seen_)) return;
  if (!now || now->store != note.seen_.store) {
    state.pending.reset();
    return;
  }
  // The commit seen begins at generation + 1 and ends at + 2.
  if (now->generation == note.seen_.generation + 2) {
    state.in_step = now;
    state.pending.reset();
  } else if (now->generation == note.seen_.generation) {
    state.pending.reset();  // not committed
  }
}

ListingBudgetNote::~ListingBudgetNote() {
  if (pending_ && db_) listing_budget_committed(*db_, *this);
}

namespace {

std::array<bool, kListings> note_write(const docdb::Database& committed, ListingBudgetNote* note, bool mend) {
  std::array<bool, kListings> stale{};
  const auto cur = committed.change_stamp();
  if (!cur) return stale;
  InStep& state = in_step_state();
  {
    std::lock_guard lk(state.mu);
    if (state.pending && state.pending->store == cur->store && cur->generation == state.pending->generation + 2) {
      state.in_step = cur;
      state.pending.reset();
    }
    if (!(state.pending && same(*state.pending, *cur) && state.pending_clean)) {
      std::optional<docdb::Database::ChangeStamp> base = state.in_step;
      if (!base || base->store != cur->store) base = database::opened_stamp(cur->store);
      for (size_t i = 0; i < kListings; ++i) {
        stale[i] = !base || !(same(*base, *cur) || committed.unchanged_since(*base, tables_of(Listing(i))));
      }
    }
    const bool clean = std::none_of(stale.begin(), stale.end(), [](bool b) { return b; });
    if (!clean && !mend) return stale;
    state.pending = cur;
    state.pending_clean = clean;
  }
  if (note) NoteAccess::fill(*note, committed, *cur);
  return stale;
}

// Whether `committed` (outside a transaction) reads the figures of `listing` in step.
bool figures_in_step(const docdb::Database& committed, Listing listing) {
  const auto cur = committed.change_stamp();
  if (!cur) return false;
  InStep& state = in_step_state();
  std::lock_guard lk(state.mu);
  if (state.pending && same(*state.pending, *cur) && state.pending_clean) return true;
  std::optional<docdb::Database::ChangeStamp> base = state.in_step;
  if (state.pending && state.pending->store == cur->store && cur->generation == state.pending->generation + 2) {
    base = cur;
  }
  if (!base || base->store != cur->store) base = database::opened_stamp(cur->store);
  return base && (same(*base, *cur) || committed.unchanged_since(*base, tables_of(listing)));
}

// ---- The resource figures.

// What every account's listing may hold of the public entries: the "Public" workspace and the
// built-in public models.
Result<size_t, RpcStatus> public_part(const sc::ServerConfig& config) {
  QEL_TRY(auto builtin, public_model_entries(config.public_model_base_url));
  pb::GetAvailableResourcesReply reply;
  pb::Workspace* w = reply.add_workspaces();
  w->set_id(std::string(kPublicWorkspaceId));
  w->set_name(std::string(kPublicWorkspaceName));
  pb::Group* g = w->add_groups();
  g->set_id(std::string(kPublicWorkspaceId));
  g->set_name(std::string(kPublicWorkspaceName));
  g->set_allow_local_message_retention_on_removal(true);
  for (auto& [key, model] : builtin) {
    w->add_models(key);
    g->add_models(key);
    (*reply.mutable_modelidmapping())[key] = std::move(model);
  }
  return resources_growth_of(reply);
}

// The workspace's head: what each of its members reads of it whatever its keys (its entry without
// lists, with every key a member can hold, and its roles).
Result<std::optional<size_t>, RpcStatus> measure_head(docdb::Database& db, const RecordId& workspace) {
  QEL_TRY(auto head, select_head<records::WorkspaceHead>(db, workspace, "Failed to query workspace: ",
                                                         "Failed to take workspace result: "));
  if (!head || !head->id) return std::optional<size_t>{};
  pb::GetAvailableResourcesReply reply;
  pb::Workspace* entry = reply.add_workspaces();
  entry->set_id(records::record_key_text(workspace));
  entry->set_name(head->name);
  if (head->active_artifact_endpoint_id) {
    entry->set_active_artifact_endpoint_id(records::record_key_text(*head->active_artifact_endpoint_id));
  }
  for (auto& d : permissions::workspace_permission_definitions()) *entry->add_permission_definitions() = std::move(d);
  for (const auto& p : permissions::catalogue()) entry->add_current_user_permissions(std::string(p.key));
  QEL_TRY(auto roles, permissions::load_workspace_roles(db, workspace));
  for (const auto& role : roles) *entry->add_roles() = role_to_message(role);
  return std::optional<size_t>(resources_growth_of(reply));
}

template <class T>
Result<std::vector<T>, RpcStatus> listed_records(docdb::Database& db, const std::string& table,
                                                 const std::vector<RecordId>& ids) {
  if (ids.empty()) return std::vector<T>{};
  docdb::Array list;
  for (const auto& id : ids) list.emplace_back(id);
  return select_list<T>(db, "SELECT * FROM " + table + " WHERE id IN $ids", {{"ids", Value(std::move(list))}},
                        "Failed to query " + table + "s: ", "Failed to take " + table + "s result: ");
}

// The group's part: its entry and the records its lists show (members with their addresses).
Result<std::optional<size_t>, RpcStatus> measure_group(docdb::Database& db, const RecordId& group_id) {
  QEL_TRY(auto group, select_one<records::Group>(db, "SELECT * FROM group WHERE id = $id", {{"id", Value(group_id)}},
                                                 "Failed to query group: ", "Failed to take group result: "));
  if (!group || !group->id) return std::optional<size_t>{};
  pb::GetAvailableResourcesReply reply;
  *reply.add_workspaces()->add_groups() = group_to_message(*group);
  QEL_TRY(auto users, listed_records<records::User>(db, "user", group->members));
  for (const auto& u : users) {
    if (u.id) (*reply.mutable_memberidmapping())[records::record_key_text(*u.id)] = member_to_message(u, true);
  }
  QEL_TRY(auto models, listed_records<records::Model>(db, "model", group->models));
  for (const auto& m : models) {
    if (!m.id) continue;
    QEL_TRY(auto message, model_to_message(m));
    (*reply.mutable_modelidmapping())[records::record_key_text(*m.id)] = std::move(message);
  }
  QEL_TRY(auto agents, listed_records<records::Agent>(db, "agent", group->agents));
  for (const auto& a : agents) {
    if (a.id) (*reply.mutable_agentidmapping())[records::record_key_text(*a.id)] = agent_to_message(a);
  }
  QEL_TRY(auto tools, listed_records<records::Tool>(db, "tool", group->tools));
  for (const auto& t : tools) {
    if (t.id) (*reply.mutable_toolidmapping())[records::record_key_text(*t.id)] = tool_to_message(t);
  }
  QEL_TRY(auto extensions, listed_records<records::Extension>(db, "extension", group->extensions));
  for (const auto& e : extensions) {
    if (e.id) (*reply.mutable_extensionidmapping())[records::record_key_text(*e.id)] = extension_to_message(e);
  }
  return std::optional<size_t>(resources_growth_of(reply));
}

bool manages(const std::vector<std::string>& keys) {
  for (const auto& p : permissions::catalogue()) {
    if (std::find(keys.begin(), keys.end(), p.key) != keys.end()) return true;
  }
  return false;
}

struct IdMembersRow {
  std::optional<RecordId> id{};
  std::vector<RecordId> members{};
  static constexpr std::string_view kTypeName = "Group";
  static constexpr bool kReadInPart = true;
  static auto fields() {
    using records::field;
    return std::tuple{field("id", &IdMembersRow::id), field("members", &IdMembersRow::members)};
  }
};

// The account's place in the workspace as `db` reads the workspace's records: none when it reads
// nothing of it.
Result<std::optional<Figure>, RpcStatus> measure_seat(docdb::Database& db, const RecordId& workspace,
                                                      const RecordId& account) {
  QEL_TRY(bool member, list_holds(db, workspace, "members", Value(account), "Failed to query workspace: "));
  QEL_TRY(auto groups, select_list<records::IdRow>(
                           db, "SELECT id FROM group WHERE workspace_id = $workspace AND $user IN members",
                           {{"workspace", Value(workspace)}, {"user", Value(account)}}, "Failed to query groups: ",
                           "Failed to take groups result: "));
  if (!member && groups.empty()) return std::optional<Figure>{};
  Figure seat{.id = figure_id("seat", workspace.key, records::record_key_text(account)),
              .kind = "seat",
              .ws = workspace,
              .user = account};
  if (member) {
    QEL_TRY(auto keys, permissions::user_workspace_permissions(db, account, workspace));
    seat.whole = manages(keys);
  }
  for (const auto& g : groups) {
    if (g.id) seat.groups.push_back(*g.id);
  }
  return std::optional<Figure>(std::move(seat));
}

// The workspace's entry as an invitation shows it to the account it is addressed to, its name and
// endpoint counted at their longest.
size_t invited_workspace_entry(const RecordId& workspace) {
  pb::GetAvailableResourcesReply reply;
  pb::Workspace* w = reply.add_workspaces();
  w->set_id(records::record_key_text(workspace));
  w->set_name(std::string(kNameTextLimit, 'n'));
  w->set_active_artifact_endpoint_id(std::string(kLongestArtifactKey + 16, 'e'));
  return resources_growth_of(reply);
}

// What the invitations addressed to the account (by its link or by its address, each once) show
// it, as `db` reads them: its reader figure measured again.
Result<uint64_t, RpcStatus> measure_reader(docdb::Database& db, const RecordId& account) {
  QEL_TRY(auto invites, select_list<records::PendingInvite>(db, "SELECT * FROM pending_invite WHERE user = $user",
                                                           {{"user", Value(account)}}, "Failed to query invites: ",
                                                           "Failed to take invites result: "));
  QEL_TRY(auto user, select_one<records::IdEmailRow>(db, "SELECT id, email FROM user WHERE id = $id",
                                                    {{"id", Value(account)}}, "Failed to query user: ",
                                                    "Failed to take user result: "));
  if (user) {
    QEL_TRY(auto by_email, select_list<records::PendingInvite>(
                               db, "SELECT * FROM pending_invite WHERE email = $email",
                               {{"email", Value(normalize_email(user->email))}}, "Failed to query invites: ",
                               "Failed to take invites result: "));
    for (auto& invite : by_email) {
      if (std::none_of(invites.begin(), invites.end(), [&](const auto& i) { return i.id == invite.id; })) {
        invites.push_back(std::move(invite));
      }
    }
  }
  uint64_t total = 0;
  for (const auto& invite : invites) {
    QEL_TRY(size_t growth, invitation_growth(db, invite, account));
    total = sum(total, growth);
  }
  return total;
}

// What a place shows of its workspace: the whole view for one that shows it whole, else the
// workspace's head and the part of each of its groups (`part_of`: none for a group that is gone).
template <class PartOf>
Result<size_t, RpcStatus> place_part(const Figure& seat, const Figure& view, PartOf&& part_of) {
  if (seat.whole) return static_cast<size_t>(view.v);
  size_t part = view.h;
  for (const auto& g : seat.groups) {
    QEL_TRY(std::optional<uint64_t> group_part, part_of(g));
    if (group_part) part = sum(part, *group_part);
  }
  return part;
}

// The figures a check reads and changes, read from the transaction once each and written back
// (flush) before its bounds are worked out.
class Figures {
 public:
  explicit Figures(docdb::Database& tx) : tx_(tx) {}

  // The workspace's view and head; measured as `tx` sees them where none is stored (`fresh`).
  Result<Figure*, RpcStatus> view(const RecordId& workspace, bool* fresh = nullptr) {
    const RecordId id = figure_id("view", workspace.key);
    if (fresh) *fresh = false;
    QEL_TRY(Figure * f, find(id));
    if (f) return f;
    QEL_TRY(size_t v, workspace_view_size(tx_, workspace));
    QEL_TRY(auto h, measure_head(tx_, workspace));
    listings_read.fetch_add(1, std::memory_order_relaxed);
    if (fresh) *fresh = true;
    return put(Figure{.id = id, .kind = "view", .ws = workspace, .v = v, .h = h.value_or(0)});
  }
  // The group's part; measured where none is stored (`fresh`); null for a group that is gone.
  Result<Figure*, RpcStatus> group(const RecordId& group_id, bool* fresh = nullptr) {
    const RecordId id = figure_id("group", group_id.key);
    if (fresh) *fresh = false;
    QEL_TRY(Figure * f, find(id));
    if (f) return f;
    QEL_TRY(auto v, measure_group(tx_, group_id));
    if (!v) return static_cast<Figure*>(nullptr);
    listings_read.fetch_add(1, std::memory_order_relaxed);
    if (fresh) *fresh = true;
    QEL_TRY(auto head, select_head<records::GroupHead>(tx_, group_id, "Failed to query group: ",
                                                       "Failed to take group result: "));
    return put(Figure{.id = id, .kind = "group", .ws = head ? std::optional<RecordId>(head->workspace_id) : std::nullopt,
                      .v = *v});
  }
  Result<Figure*, RpcStatus> global() {
    const RecordId id = figure_id("global", "all");
    QEL_TRY(Figure * f, find(id));
    if (f) return f;
    return put(Figure{.id = id, .kind = "global"});
  }
  // What the account's invitations show it; measured again where the stored figure no longer
  // reads (none stored: no invitation shows it anything).
  Result<Figure*, RpcStatus> reader(const RecordId& account) {
    const RecordId id = figure_id("reader", records::record_key_text(account));
    QEL_TRY(Figure * f, find(id));
    if (f) return f;
    uint64_t v = 0;
    if (unread_.contains(id.key)) {
      QEL_TRY(v, measure_reader(tx_, account));
    }
    return put(Figure{.id = id, .kind = "reader", .user = account, .v = v});
  }
  // The account's place in the workspace read anew from the workspace's records.
  Result<void, RpcStatus> refresh_seat(const RecordId& workspace, const RecordId& account) {
    QEL_TRY(auto seat, measure_seat(tx_, workspace, account));
    const RecordId id = figure_id("seat", workspace.key, records::record_key_text(account));
    if (seat) {
      put(std::move(*seat));
    } else {
      known_[id.key] = std::nullopt;
      dirty_.insert(id.key);
    }
    return {};
  }
  void changed(const Figure* f) { dirty_.insert(f->id->key); }
  // The kept bound of the account's listing, or none.
  Result<Figure*, RpcStatus> kept_bound(const RecordId& account) {
    return find(figure_id("bound", records::record_key_text(account)));
  }
  // Keeps `bound` as the bound of the account's listing while the global figure is `g`.
  void keep_bound(const RecordId& account, size_t bound, uint64_t g) {
    put(Figure{.id = figure_id("bound", records::record_key_text(account)), .kind = "bound", .user = account,
               .m = std::max<uint64_t>(bound, 1), .g_at = g});
  }
  // The account's place in the workspace as the figures hold it (a copy), or none.
  Result<std::optional<Figure>, RpcStatus> seat(const RecordId& workspace, const RecordId& account) {
    QEL_TRY(Figure * f, find(figure_id("seat", workspace.key, records::record_key_text(account))));
    return f ? std::optional<Figure>(*f) : std::nullopt;
  }

  // Writes what changed back to the transaction.
  Result<void, RpcStatus> flush() {
    for (const auto& key : dirty_) {
      const auto& f = known_.at(key);
      const RecordId id{std::string(kFigures), key};
      if (f) {
        QEL_TRY_VOID(store_figure(tx_, *f));
      } else {
        QEL_TRY_VOID(drop_figure(tx_, id));
      }
    }
    dirty_.clear();
    return {};
  }

  // The bound of the account's listing from the stored figures, as flushed: the public part plus
  // its invitations plus each place it has.
  // A figure the store no longer reads is measured again from the records (and written anew).
  Result<size_t, RpcStatus> bound(const RecordId& account, size_t public_size) {
    std::vector<RecordId> unread;
    QEL_TRY(auto mine, figures_where(tx_, "user = $user", {{"user", Value(account)}}, &unread));
    size_t total = public_size;
    const std::string reader_key = figure_id("reader", records::record_key_text(account)).key;
    bool reader_read = false;
    for (const auto& id : unread) {
      if (id.key == reader_key) reader_read = true;
    }
    for (auto& f : mine) {
      if (f.kind == "reader") {
        reader_read = true;
        total = sum(total, f.v);
      } else if (f.kind == "seat" && f.ws) {
        bool gone = false;
        QEL_TRY(size_t part, seat_part(f, &gone));
        if (gone) {
          // Its list of groups edited from outside, or one of them deleted since: read anew.
          QEL_TRY(auto anew, measure_seat(tx_, *f.ws, account));
          if (anew) {
            QEL_TRY(size_t part_anew, seat_part(*anew));
            part = std::max(part, part_anew);
            put(std::move(*anew));
          }
        }
        total = sum(total, part);
      }
    }
    // A place or reader figure that no longer names the account (its `user` edited from outside)
    // is not found by it: edited while the server runs, the commit makes the next write measure
    // every figure anew; edited while it was stopped, the start finds it and does the same
    // (check_listing_figures_at_start). The reader figure is also read by its key.
    if (!reader_read) {
      QEL_TRY(Figure * stored, find(RecordId{std::string(kFigures), reader_key}));
      if (!stored && unread_.contains(reader_key)) {
        QEL_TRY(stored, reader(account));
      }
      if (stored) total = sum(total, stored->v);
    }
    for (const auto& id : unread) {
      const bool reader_figure = id.key == reader_key;
      const auto named = reader_figure ? std::nullopt : seat_named(id.key, "user", account);
      if (!reader_figure && !named) continue;
      // What this check holds of it already (it kept it: the store did not take its write).
      const auto held = known_.find(id.key);
      if (held != known_.end() && held->second) {
        if (reader_figure) {
          total = sum(total, held->second->v);
        } else {
          QEL_TRY(size_t part, seat_part(*held->second));
          total = sum(total, part);
        }
        continue;
      }
      if (reader_figure) {
        known_[id.key] = std::nullopt;
        unread_.insert(id.key);
        QEL_TRY(Figure * reader, reader(account));
        total = sum(total, reader->v);
        continue;
      }
      QEL_TRY(auto seat, measure_seat(tx_, named->first, account));
      if (!seat) {
        known_[id.key] = std::nullopt;
        dirty_.insert(id.key);
        continue;
      }
      QEL_TRY(size_t part, seat_part(*seat));
      total = sum(total, part);
      put(std::move(*seat));
    }
    return total;
  }
  // What a place shows of its workspace (`gone`: it lists a group that is no longer there).
  Result<size_t, RpcStatus> seat_part(const Figure& seat, bool* gone = nullptr) {
    QEL_TRY(Figure * w, view(*seat.ws));
    return place_part(seat, *w, [&](const RecordId& g) -> Result<std::optional<uint64_t>, RpcStatus> {
      QEL_TRY(Figure * gv, group(g));
      if (!gv && gone) *gone = true;
      return gv ? std::optional<uint64_t>(gv->v) : std::nullopt;
    });
  }
  // The places of the account as flushed.
  Result<std::vector<Figure>, RpcStatus> seats_of(const RecordId& account) {
    return seats_by(tx_, "user", account);
  }

 private:
  Result<Figure*, RpcStatus> find(const RecordId& id) {
    auto it = known_.find(id.key);
    if (it == known_.end()) {
      bool unread = false;
      QEL_TRY(auto f, load_figure(tx_, id, &unread));
      if (unread) unread_.insert(id.key);
      it = known_.emplace(id.key, std::move(f)).first;
    }
    return it->second ? &*it->second : nullptr;
  }
  Figure* put(Figure f) {
    const std::string key = f.id->key;
    dirty_.insert(key);
    auto& slot = known_[key];
    slot = std::move(f);
    return &*slot;
  }

  docdb::Database& tx_;
  std::map<std::string, std::optional<Figure>> known_;
  std::set<std::string> dirty_;
  std::set<std::string> unread_;  // figures stored that no longer read
};

constexpr std::string_view kTarget = kFigureTarget;

// The records a statement selects as the store holds them, whether or not they decode.
Result<docdb::Array, RpcStatus> stored_values(docdb::Database& db, const std::string& text,
                                              const docdb::Params& params) {
  auto result = db.query(text, params);
  if (!result.ok()) return Err(internal_error("Failed to query stored records: " + result.error().message));
  if (result->empty() || !(*result)[0].ok()) {
    return Err(internal_error("Failed to query stored records: " +
                              (result->empty() ? std::string("no answer") : (*result)[0].error().message)));
  }
  const Value& rows = *(*result)[0];
  return rows.is_array() ? rows.as_array() : docdb::Array{};
}

// No less than what a stored record takes in any listing, read from its stored text whether or not
// it decodes: its fields are there with their names and quotes, its id in the key texts of the
// lists that name it and of the mapping entry around it.
size_t stored_size(const Value& record) { return record.to_json_text().size() + 3 * 80 + 32; }

void add_listed(const Value& record, std::string_view field, std::map<std::string, std::vector<RecordId>>& by_table) {
  const Value& list = record.get(std::string(field));
  if (!list.is_array()) return;
  for (const auto& id : list.as_array()) {
    if (id.is_record_id()) by_table[id.as_record_id().table].push_back(id.as_record_id());
  }
}

// No less than the workspace's view and head, from what the store holds of its records, for a
// workspace one of whose records no longer decodes: every record it and its groups, roles and
// invitations name, at its stored size.
Result<size_t, RpcStatus> stored_view_bound(docdb::Database& db, const RecordId& workspace) {
  const docdb::Params by_workspace{{"workspace", Value(workspace)}};
  size_t total = 0;
  std::map<std::string, std::vector<RecordId>> listed;
  QEL_TRY(auto own, stored_values(db, "SELECT * FROM workspace WHERE id = $workspace", by_workspace));
  QEL_TRY(auto groups, stored_values(db, "SELECT * FROM group WHERE workspace_id = $workspace", by_workspace));
  QEL_TRY(auto roles, stored_values(db, "SELECT * FROM role WHERE workspace_id = $workspace", by_workspace));
  QEL_TRY(auto invites, stored_values(db, "SELECT * FROM pending_invite WHERE workspace_id = $workspace",
                                      by_workspace));
  for (const auto* records : {&own, &groups, &roles, &invites}) {
    for (const auto& r : *records) {
      total = sum(total, stored_size(r));
      for (const char* field : {"members", "models", "agents", "tools", "extensions", "servers", "user"}) {
        add_listed(r, field, listed);
      }
      if (r.get("user").is_record_id()) listed["user"].push_back(r.get("user").as_record_id());
    }
  }
  for (auto& [table, ids] : listed) {
    docdb::Array list;
    for (const auto& id : ids) list.emplace_back(id);
    QEL_TRY(auto named, stored_values(db, "SELECT * FROM " + table + " WHERE id IN $ids",
                                      {{"ids", Value(std::move(list))}}));
    for (const auto& r : named) total = sum(total, stored_size(r));
  }
  pb::Workspace entry;
  for (auto& d : permissions::workspace_permission_definitions()) *entry.add_permission_definitions() = std::move(d);
  for (const auto& p : permissions::catalogue()) entry.add_current_user_permissions(std::string(p.key));
  return sum(total, listed_entry_size(entry));
}

// The same for one group (its part).
Result<size_t, RpcStatus> stored_group_bound(docdb::Database& db, const RecordId& group) {
  QEL_TRY(auto own, stored_values(db, "SELECT * FROM group WHERE id = $id", {{"id", Value(group)}}));
  size_t total = 0;
  std::map<std::string, std::vector<RecordId>> listed;
  for (const auto& r : own) {
    total = sum(total, stored_size(r));
    for (const char* field : {"members", "models", "agents", "tools", "extensions"}) add_listed(r, field, listed);
  }
  for (auto& [table, ids] : listed) {
    docdb::Array list;
    for (const auto& id : ids) list.emplace_back(id);
    QEL_TRY(auto named, stored_values(db, "SELECT * FROM " + table + " WHERE id IN $ids",
                                      {{"ids", Value(std::move(list))}}));
    for (const auto& r : named) total = sum(total, stored_size(r));
  }
  return total;
}

// `measured`, or, when a record it read no longer decodes (or the reading failed), `stored`: one
// damaged record of a workspace fails no write that measures the figures anew.
template <class Measure, class Stored>
Result<size_t, RpcStatus> measured_or_stored(const std::string& what, Measure&& measured, Stored&& stored) {
  auto m = measured();
  if (m.ok()) return std::move(m).value();
  log::warn(kTarget, "The listing figures of " + what + " are counted from its stored records, one of which no "
                     "longer decodes: " + m.error().message);
  return stored();
}

// Measures every resource figure anew from the store as committed before the write (whose own
// changes its check then adds), into `tx`: after a commit that no write accounted for changed the
// resource tables (or on a store that has none yet).
Result<void, RpcStatus> rebuild_resource_figures(docdb::Database& tx, docdb::Database& committed) {
  rebuilds.fetch_add(1, std::memory_order_relaxed);
  docdb::Array kinds{Value("view"), Value("group"), Value("seat"), Value("reader"), Value("bound"), Value("global")};
  QEL_TRY_VOID(drop_figures_where(tx, "kind IN $kinds", {{"kinds", Value(std::move(kinds))}}));
  // Kept until every figure is known: each view's `m` is then the largest bound of its readers'
  // listings as these figures give them (as a check that bounds every reader leaves it), so the
  // first check of each workspace after the rebuild needs no reader's places read again.
  std::vector<Figure> views;
  std::map<std::string, uint64_t> group_parts;  // by group key
  std::vector<Figure> all_seats;
  QEL_TRY(auto workspaces, select_list<records::IdRow>(committed, "SELECT id FROM workspace", {},
                                                       "Failed to query workspaces: ",
                                                       "Failed to take workspaces result: "));
  for (const auto& w : workspaces) {
    if (!w.id) continue;
    const std::string named = "workspace " + records::record_key_text(*w.id);
    QEL_TRY(size_t view, measured_or_stored(
                             named, [&] { return workspace_view_size(committed, *w.id); },
                             [&] { return stored_view_bound(committed, *w.id); }));
    QEL_TRY(size_t head, measured_or_stored(
                             named,
                             [&]() -> Result<size_t, RpcStatus> {
                               QEL_TRY(auto h, measure_head(committed, *w.id));
                               return h.value_or(0);
                             },
                             [&] { return stored_view_bound(committed, *w.id); }));
    views.push_back(Figure{.id = figure_id("view", w.id->key), .kind = "view", .ws = *w.id, .v = view, .h = head});
    std::optional<records::RoleMembers> members;
    if (auto read = select_one<records::RoleMembers>(committed, "SELECT members FROM workspace WHERE id = $id",
                                                     {{"id", Value(*w.id)}}, "Failed to query workspace: ",
                                                     "Failed to take workspace result: ");
        read.ok()) {
      members = std::move(read).value();
    }
    // A role that no longer decodes gives its members no key here.
    std::vector<records::Role> roles;
    if (auto read = permissions::load_workspace_roles(committed, *w.id); read.ok()) roles = std::move(read).value();
    QEL_TRY(auto stored_groups, stored_values(committed, "SELECT id, members FROM group WHERE workspace_id = $id",
                                              {{"id", Value(*w.id)}}));
    std::vector<IdMembersRow> groups;
    for (const auto& value : stored_groups) {
      if (auto g = records::decode<IdMembersRow>(value); g.ok()) {
        groups.push_back(std::move(g).value());
      } else if (value.get("id").is_record_id()) {
        // Its members cannot be told: it counts for nobody, as listings leave it out.
        groups.push_back(IdMembersRow{.id = value.get("id").as_record_id()});
      }
    }
    std::map<std::string, Figure> seats;
    auto seat_of = [&](const RecordId& account) -> Figure& {
      const std::string key = records::record_key_text(account);
      auto it = seats.find(key);
      if (it == seats.end()) {
        it = seats.emplace(key, Figure{.id = figure_id("seat", w.id->key, key), .kind = "seat", .ws = *w.id,
                                       .user = account}).first;
      }
      return it->second;
    };
    if (members) {
      const auto held = permissions::permissions_by_member(roles);
      for (const auto& account : members->members) {
        auto keys = held.find(account.table + ':' + account.key);
        seat_of(account).whole = keys != held.end() && manages(keys->second);
      }
    }
    for (const auto& g : groups) {
      if (!g.id) continue;
      QEL_TRY(size_t part, measured_or_stored(
                               "group " + records::record_key_text(*g.id),
                               [&]() -> Result<size_t, RpcStatus> {
                                 QEL_TRY(auto v, measure_group(committed, *g.id));
                                 return v.value_or(0);
                               },
                               [&] { return stored_group_bound(committed, *g.id); }));
      group_parts[g.id->key] = part;
      QEL_TRY_VOID(
          store_figure(tx, Figure{.id = figure_id("group", g.id->key), .kind = "group", .ws = *w.id, .v = part}));
      for (const auto& account : g.members) {
        Figure& seat = seat_of(account);
        if (std::find(seat.groups.begin(), seat.groups.end(), *g.id) == seat.groups.end()) seat.groups.push_back(*g.id);
      }
    }
    for (auto& [key, seat] : seats) {
      QEL_TRY_VOID(store_figure(tx, seat));
      all_seats.push_back(std::move(seat));
    }
  }
  QEL_TRY(auto stored_invites, stored_values(committed, "SELECT * FROM pending_invite", {}));
  std::map<std::string, Figure> readers;
  for (const auto& value : stored_invites) {
    // One that no longer decodes is shown to nobody.
    auto decoded = records::decode<records::PendingInvite>(value);
    if (!decoded.ok()) continue;
    const records::PendingInvite& invite = *decoded;
    std::vector<RecordId> addressed;
    if (invite.user) addressed.push_back(*invite.user);
    if (invite.email) {
      QEL_TRY(auto accounts, select_list<records::IdRow>(committed,
                                                         "SELECT id FROM user WHERE email_normalized = $email",
                                                         {{"email", Value(*invite.email)}}, "Failed to query users: ",
                                                         "Failed to take users result: "));
      for (const auto& a : accounts) {
        if (a.id) addressed.push_back(*a.id);
      }
    }
    for (const auto& account : addressed) {
      QEL_TRY(size_t growth, invitation_growth(committed, invite, account));
      const std::string key = records::record_key_text(account);
      auto [it, made] = readers.try_emplace(key, Figure{.id = figure_id("reader", key), .kind = "reader", .user = account});
      it->second.v = sum(it->second.v, growth);
    }
  }
  for (auto& [key, reader] : readers) QEL_TRY_VOID(store_figure(tx, reader));

  // Each account's bound as Figures::bound reads it: the public part, its invitations and each
  // place it has; the global figure starts again from 0, where every `g_at` is set.
  std::optional<size_t> public_size;
  if (auto config = sc::server_config(); config.ok()) {
    if (auto part = public_part(**config); part.ok()) public_size = *part;
  }
  std::map<std::string, const Figure*> view_of;  // by workspace key
  for (const auto& v : views) view_of[v.ws->key] = &v;
  std::map<std::string, size_t> bounds;  // by account key
  if (public_size) {
    for (const auto& seat : all_seats) {
      const std::string key = records::record_key_text(*seat.user);
      auto [it, made] = bounds.try_emplace(key, *public_size);
      if (made) {
        if (auto r = readers.find(key); r != readers.end()) it->second = sum(it->second, r->second.v);
      }
      QEL_TRY(size_t part, place_part(seat, *view_of.at(seat.ws->key),
                                      [&](const RecordId& g) -> Result<std::optional<uint64_t>, RpcStatus> {
                                        const auto gp = group_parts.find(g.key);
                                        return gp != group_parts.end() ? std::optional<uint64_t>(gp->second)
                                                                       : std::nullopt;
                                      }));
      it->second = sum(it->second, part);
    }
  }
  std::map<std::string, size_t> most;  // by workspace key
  for (const auto& seat : all_seats) {
    size_t& m = most[seat.ws->key];
    if (auto b = bounds.find(records::record_key_text(*seat.user)); b != bounds.end()) m = std::max(m, b->second);
  }
  for (auto& v : views) {
    if (public_size) {
      v.m = std::max<size_t>(most[v.ws->key], 1);
      v.g_at = 0;
    }
    QEL_TRY_VOID(store_figure(tx, v));
  }
  return {};
}

// Notes the write and measures anew the figures no write kept in step.
Result<void, RpcStatus> keep_in_step(docdb::Database& tx, docdb::Database& committed, ListingBudgetNote* note) {
  const auto stale = note_write(committed, note, true);
  if (std::none_of(stale.begin(), stale.end(), [](bool b) { return b; })) return {};
  // Once per transaction: a mark in it tells a later check of the same write that it is done (a
  // cancelled transaction takes its mark with it).
  const auto cur = committed.change_stamp();
  const RecordId mark = figure_id("mended", std::to_string(cur->store) + "-" + std::to_string(cur->generation));
  QEL_TRY(auto done, load_figure(tx, mark));
  if (done) return {};
  QEL_TRY_VOID(drop_figures_where(tx, "kind = 'mended'", {}));
  QEL_TRY_VOID(store_figure(tx, Figure{.id = mark, .kind = "mended"}));
  if (stale[kResources]) QEL_TRY_VOID(rebuild_resource_figures(tx, committed));
  for (size_t i = kFiles; i < kListings; ++i) {
    if (stale[i]) QEL_TRY_VOID(drop_figures_where(tx, "kind = $kind", {{"kind", Value(kKindOf[i])}}));
  }
  return {};
}

size_t reach_now(const Figure& view, uint64_t global) { return sum(view.m, global - std::min(global, view.g_at)); }

Result<std::string, RpcStatus> username_of(docdb::Database& db, const RecordId& id) {
  QEL_TRY(auto user, select_one<records::User>(db, "SELECT * FROM user WHERE id = $user_id", {{"user_id", Value(id)}},
                                               "Failed to query user: ", "Failed to take user result: "));
  return user ? user->username : records::record_key_text(id);
}

// The workspace's figures measured from its own records as `db` reads them, for a reader whose
// bound passes the budget: its view, head and the parts of the groups asked for.
struct Measured {
  size_t view = 0, head = 0;
  std::map<std::string, size_t> groups;
};
Result<size_t, RpcStatus> measured_part(docdb::Database& db, Measured& m, const std::optional<Figure>& seat) {
  if (!seat) return size_t{0};
  if (seat->whole) return m.view;
  size_t part = m.head;
  for (const auto& g : seat->groups) {
    auto it = m.groups.find(g.key);
    if (it == m.groups.end()) {
      QEL_TRY(auto v, measure_group(db, g));
      listings_read.fetch_add(1, std::memory_order_relaxed);
      it = m.groups.emplace(g.key, v.value_or(0)).first;
    }
    part = sum(part, it->second);
  }
  return part;
}
Result<Measured, RpcStatus> measure_workspace(docdb::Database& db, const RecordId& workspace) {
  listings_read.fetch_add(1, std::memory_order_relaxed);
  Measured m;
  QEL_TRY(m.view, workspace_view_size(db, workspace));
  QEL_TRY(auto head, measure_head(db, workspace));
  m.head = head.value_or(0);
  return m;
}

Result<void, RpcStatus> apply_resources_change(docdb::Database& tx, docdb::Database& committed,
                                               const ResourcesChange& change, ListingBudgetNote* note, bool check) {
  QEL_TRY_VOID(keep_in_step(tx, committed, note));
  Figures figures(tx);
  const RecordId& workspace = change.workspace;
  bool fresh = false;
  QEL_TRY(Figure * view, figures.view(workspace, &fresh));
  auto changed = [&](uint64_t& figure) {
    figure = sum(figure, change.growth);
    figure -= std::min<uint64_t>(figure, change.shrink);
  };
  if (!fresh && (change.growth > 0 || change.shrink > 0)) {
    changed(view->v);
    if (change.head) changed(view->h);
    figures.changed(view);
  }
  for (const auto& g : change.groups) {
    bool new_group = false;
    QEL_TRY(Figure * part, figures.group(g, &new_group));
    if (part && !new_group && (change.growth > 0 || change.shrink > 0)) {
      changed(part->v);
      figures.changed(part);
    }
  }
  std::map<std::string, std::optional<Figure>> seats_before;
  for (const auto& account : change.readers) {
    QEL_TRY(seats_before[records::record_key_text(account)], figures.seat(workspace, account));
    QEL_TRY_VOID(figures.refresh_seat(workspace, account));
  }
  std::optional<uint64_t> invited_before;
  if (change.invited) {
    QEL_TRY(Figure * reader, figures.reader(*change.invited));
    invited_before = reader->v;
    reader->v = sum(reader->v, change.invite_growth);
    figures.changed(reader);
  }
  QEL_TRY(Figure * global, figures.global());
  global->v = sum(global->v, change.growth);
  figures.changed(global);
  const uint64_t g = global->v;
  QEL_TRY_VOID(figures.flush());
  if (!check) return {};

  QEL_TRY(auto config, sc::server_config());
  QEL_TRY(const size_t public_size, public_part(*config));
  // The readers whose bounds are worked out: those shown more, and every reader of the workspace
  // when the kept bound of its readers with this write's growth would pass the budget.
  std::vector<RecordId> shown(change.readers.begin(), change.readers.end());
  if (change.invited) shown.push_back(*change.invited);
  std::set<std::string> shown_keys;
  for (const auto& account : shown) shown_keys.insert(records::record_key_text(account));
  const bool fast = view->m > 0 && reach_now(*view, g) <= kListingBudget;
  std::vector<RecordId> bounded = shown;
  if (!fast) {
    QEL_TRY(auto seats, seats_by(tx, "ws", workspace));
    std::set<std::string> listed = shown_keys;  // `bounded` is `shown` here
    for (const auto& s : seats) {
      if (s.user && listed.insert(records::record_key_text(*s.user)).second) bounded.push_back(*s.user);
    }
  }
  std::optional<Measured> after, before;
  size_t most = 0;
  std::map<std::string, size_t> bounds;
  // What the write shows each account shown more, beyond what every reader gains: by its place in
  // the workspace before and after, and its new invitation.
  std::map<std::string, size_t> shown_growth;
  // A bound of the listing of an account shown more that reads a few figures: its listing before the
  // write (no more than the kept bound of the readers of a workspace it read, or, reading none, the
  // public entries and its invitations) plus what the write shows it.
  auto quick_bound = [&](const RecordId& account) -> Result<std::optional<size_t>, RpcStatus> {
    const std::string key = records::record_key_text(account);
    const std::optional<Figure>& was = seats_before[key];
    QEL_TRY(auto now, figures.seat(workspace, account));
    size_t part_before = 0, part_after = 0;
    if (was) {
      QEL_TRY(part_before, figures.seat_part(*was));
    }
    if (now) {
      QEL_TRY(part_after, figures.seat_part(*now));
    }
    size_t more = part_after > part_before ? part_after - part_before : 0;
    const bool invited = change.invited && account == *change.invited;
    if (invited) more = sum(more, change.invite_growth);
    shown_growth[key] = more;
    std::optional<size_t> before;
    if (was && view->m > 0) before = reach_now(*view, g);
    QEL_TRY(Figure * kept, figures.kept_bound(account));
    if (kept && kept->m > 0) before = std::min(before.value_or(SIZE_MAX), reach_now(*kept, g));
    if (!before) {
      // Its reader figure and a few places: enough to tell whether it reads another workspace.
      QEL_TRY(auto seats, seats_by(tx, "user", account, 5));
      bool elsewhere = false;
      for (const auto& s : seats) {
        if (!s.ws || *s.ws == workspace) continue;
        elsewhere = true;
        QEL_TRY(Figure * other, figures.view(*s.ws));
        if (other->m > 0) before = std::min(before.value_or(SIZE_MAX), reach_now(*other, g));
      }
      if (!before && !elsewhere && seats.size() < 4) {
        QEL_TRY(Figure * reader, figures.reader(account));
        before = sum(public_size, invited && invited_before ? *invited_before : reader->v);
      }
    }
    if (!before) return std::optional<size_t>{};
    return std::optional<size_t>(sum(*before, more));
  };
  for (const auto& account : bounded) {
    std::optional<size_t> quick;
    if (shown_keys.contains(records::record_key_text(account))) {
      QEL_TRY(quick, quick_bound(account));
    }
    size_t bound = 0;
    if (quick && *quick <= kListingBudget) {
      bound = *quick;
    } else {
      // The account's kept bound, while it holds; else every place it has is read, and what they
      // give kept for the next check of the account.
      std::optional<size_t> kept_bound;
      if (!quick) {
        QEL_TRY(Figure * kept, figures.kept_bound(account));
        if (kept && kept->m > 0 && reach_now(*kept, g) <= kListingBudget) kept_bound = reach_now(*kept, g);
      }
      if (kept_bound) {
        bound = *kept_bound;
      } else {
        QEL_TRY(bound, figures.bound(account, public_size));
        figures.keep_bound(account, bound, g);
      }
    }
    if (bound > kListingBudget) {
      // Measured for the workspace written to alone, from its own records before and after the
      // write; every other place of the account keeps its figures.
      if (!after) {
        QEL_TRY(after, measure_workspace(tx, workspace));
        QEL_TRY(before, measure_workspace(committed, workspace));
      }
      const RecordId seat_id = figure_id("seat", workspace.key, records::record_key_text(account));
      QEL_TRY(auto seat_now, load_figure(tx, seat_id));
      QEL_TRY(auto seat_was, measure_seat(committed, workspace, account));
      size_t stored_part = 0;
      if (seat_now) {
        QEL_TRY(stored_part, figures.seat_part(*seat_now));
      }
      QEL_TRY(size_t part_after, measured_part(tx, *after, seat_now));
      QEL_TRY(size_t part_before, measured_part(committed, *before, seat_was));
      const size_t elsewhere = bound - std::min(bound, stored_part);
      const size_t bound_after = sum(elsewhere, part_after);
      size_t bound_before = sum(elsewhere, part_before);
      if (change.invited && account == *change.invited && invited_before) {
        bound_before -= std::min(bound_before, change.invite_growth);
      }
      if (bound_after > kListingBudget && bound_after > bound_before) {
        QEL_TRY(std::string name, username_of(tx, account));
        return Err(invalid_argument(over_budget("The resources listed to " + name, bound_after)));
      }
      bound = bound_after;
      figures.keep_bound(account, bound, g);
    }
    bounds[records::record_key_text(account)] = bound;
    most = std::max(most, bound);
  }
  if (after) {
    // What was measured bounds the workspace's readers more tightly than the figures it replaces.
    view->v = after->view;
    view->h = after->head;
    figures.changed(view);
    for (const auto& [key, v] : after->groups) {
      QEL_TRY(Figure * part, figures.group(RecordId{"group", key}));
      if (part) {
        part->v = v;
        figures.changed(part);
      }
    }
  }
  if (!fast) {
    view->m = std::max<size_t>(most, 1);
    view->g_at = g;
    figures.changed(view);
  }
  // The listings of those shown more now bound the readers of every workspace they read: what a
  // write shows one of them by a little is counted by the global figure (as every reader's growth
  // is), more than that in the bound of each workspace it reads.
  constexpr size_t kCountedForAll = 64 * 1024;
  size_t for_all = 0;
  for (const auto& account : shown) {
    const std::string key = records::record_key_text(account);
    const size_t bound = bounds[key];
    if (shown_growth.contains(key) && shown_growth[key] <= kCountedForAll) {
      for_all = std::max(for_all, shown_growth[key]);
      if (view->m > 0) {
        view->m = std::max(reach_now(*view, g), bound);
        view->g_at = g;
        figures.changed(view);
      }
      continue;
    }
    // Shown more than the global figure counts: its kept bound, where it has one, is its bound now.
    QEL_TRY(Figure * kept, figures.kept_bound(account));
    if (kept) figures.keep_bound(account, bound, g);
    QEL_TRY(auto seats, figures.seats_of(account));
    for (const auto& s : seats) {
      if (!s.ws) continue;
      QEL_TRY(Figure * other, figures.view(*s.ws));
      if (other->m == 0) continue;  // measured at its next check
      other->m = std::max(reach_now(*other, g), bound);
      other->g_at = g;
      figures.changed(other);
    }
  }
  if (for_all > 0) {
    global->v = sum(global->v, for_all);
    figures.changed(global);
  }
  return figures.flush();
}

}  // namespace

bool keys_show_whole_workspace(const std::vector<std::string>& keys) { return manages(keys); }

Result<void, RpcStatus> check_resources_budget(docdb::Database& tx, docdb::Database& committed,
                                               const ResourcesChange& change, ListingBudgetNote* note) {
  return apply_resources_change(tx, committed, change, note, true);
}

Result<void, RpcStatus> resources_written(docdb::Database& tx, docdb::Database& committed,
                                          const ResourcesChange& change, ListingBudgetNote* note) {
  return apply_resources_change(tx, committed, change, note, false);
}

void resources_budget_unchecked(const docdb::Database& committed, ListingBudgetNote* note) {
  // A stale figure is measured anew by the next check, whose transaction can write it.
  (void)note_write(committed, note, false);
}

Result<void, RpcStatus> resources_workspace_deleted(docdb::Database& tx, docdb::Database& committed,
                                                    const RecordId& workspace, ListingBudgetNote* note) {
  QEL_TRY_VOID(keep_in_step(tx, committed, note));
  return drop_figures_where(tx, "ws = $ws", {{"ws", Value(workspace)}});
}

Result<void, RpcStatus> resources_account_deleted(docdb::Database& tx, docdb::Database& committed,
                                                  const RecordId& account, ListingBudgetNote* note) {
  QEL_TRY_VOID(keep_in_step(tx, committed, note));
  return drop_figures_where(tx, "user = $user", {{"user", Value(account)}});
}

Result<void, RpcStatus> resources_group_deleted(docdb::Database& tx, docdb::Database& committed,
                                                const RecordId& group, ListingBudgetNote* note) {
  QEL_TRY_VOID(keep_in_step(tx, committed, note));
  return drop_figure(tx, figure_id("group", group.key));
}

Result<void, RpcStatus> resources_account_registered(docdb::Database& tx, docdb::Database& committed,
                                                     const RecordId& account, ListingBudgetNote* note) {
  QEL_TRY_VOID(keep_in_step(tx, committed, note));
  // Every invitation shows something: none shows it nothing.
  QEL_TRY(uint64_t shown, measure_reader(tx, account));
  if (shown == 0) return {};
  Figures figures(tx);
  QEL_TRY(Figure * reader, figures.reader(account));
  reader->v = sum(reader->v, shown);
  figures.changed(reader);
  return figures.flush();
}

Result<size_t, RpcStatus> invitation_growth(docdb::Database& tx, const records::PendingInvite& invite,
                                            const RecordId& account) {
  pb::GetAvailableResourcesReply listed;
  records::PendingInvite shown = invite;
  if (!shown.id) shown.id = RecordId{"pending_invite", std::string(kLongestArtifactKey, 'x')};
  *listed.add_pending_invites() = invite_to_message(shown, true);
  QEL_TRY(size_t member, member_growth(tx, account, {.workspace = false}));
  return sum(sum(resources_growth_of(listed), member), invited_workspace_entry(invite.workspace_id));
}

Result<std::vector<RecordId>, RpcStatus> groups_listing(docdb::Database& tx, const RecordId& workspace,
                                                        std::string_view field, const RecordId& id) {
  QEL_TRY(auto rows, select_list<records::IdRow>(
                         tx, "SELECT id FROM group WHERE workspace_id = $workspace AND $id IN " + std::string(field),
                         {{"workspace", Value(workspace)}, {"id", Value(id)}}, "Failed to query groups: ",
                         "Failed to take groups result: "));
  std::vector<RecordId> out;
  for (const auto& r : rows) {
    if (r.id) out.push_back(*r.id);
  }
  return out;
}

void listing_figures_as_at_start(const docdb::Database& db) {
  {
    InStep& state = in_step_state();
    std::lock_guard lk(state.mu);
    state.in_step = db.change_stamp();
    state.pending.reset();
  }
  if (auto checked = check_listing_figures_at_start(db); !checked.ok()) {
    QEL_WARN(kFigureTarget, "The listing figures were not checked: {}", checked.error().message);
  }
  // The check's own commit, when it mended the figures, leaves them in step.
  InStep& state = in_step_state();
  std::lock_guard lk(state.mu);
  state.in_step = db.change_stamp();
  state.pending.reset();
}

Result<void, RpcStatus> check_listing_figures_at_start(const docdb::Database& db) {
  // Every place and reader figure, whatever its fields say (its key tells what it is): one whose
  // fields were edited is found by its key. One the store can no longer read is left as it is: it
  // cannot be removed, and the writes that would read it measure its place anew.
  std::vector<RecordId> left_out;
  docdb::Database committed = db;
  std::vector<RecordId> astray;
  QEL_TRY_VOID(each_figure_row(committed, "", {}, left_out, [&](const Value& row, const RecordId& id) {
    if (!id.key.starts_with("seat/") && !id.key.starts_with("reader/")) return;
    if (!checked_figure(row, id)) astray.push_back(id);
  }));
  if (astray.empty()) return {};
  // Such a figure may hide a place its account has: every resource figure is measured anew.
  return run_transaction(db, "check listing figures", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    for (const auto& id : astray) QEL_TRY_VOID(drop_figure(tx, id));
    return rebuild_resource_figures(tx, committed);
  });
}

uint64_t resources_replies_built() { return rebuilds.load(std::memory_order_relaxed); }
uint64_t kept_listings_read() { return listings_read.load(std::memory_order_relaxed); }

Result<StoredResourceFigures, RpcStatus> stored_resource_figures(docdb::Database& db, const RecordId& workspace) {
  QEL_TRY(auto view, load_figure(db, figure_id("view", workspace.key)));
  StoredResourceFigures out;
  if (view) {
    out.view = view->v;
    out.head = view->h;
  }
  return out;
}

Result<size_t, RpcStatus> stored_reader_bound(docdb::Database& db, const RecordId& account) {
  QEL_TRY(auto config, sc::server_config());
  QEL_TRY(const size_t public_size, public_part(*config));
  Figures figures(db);
  return figures.bound(account, public_size);
}

Result<std::optional<size_t>, RpcStatus> stored_group_figure(docdb::Database& db, const RecordId& group) {
  QEL_TRY(auto f, load_figure(db, figure_id("group", group.key)));
  if (!f) return std::optional<size_t>{};
  return std::optional<size_t>(f->v);
}

// ---- The listings of a workspace's own records.

namespace {

// ListArtifactEndpoints' reply for the workspace, as `db` sees it.
Result<size_t, RpcStatus> endpoints_size(docdb::Database& db, const RecordId& workspace_id,
                                         const records::WorkspaceFile*) {
  QEL_TRY(auto workspace, select_head<records::WorkspaceHead>(db, workspace_id, "Failed to query workspace: ",
                                                              "Failed to take workspace result: "));
  QEL_TRY(auto endpoints, select_list<records::ArtifactEndpoint>(
                              db, "SELECT * FROM artifact_endpoint WHERE workspace_id = $workspace_id",
                              {{"workspace_id", Value(workspace_id)}}, "Failed to query artifact endpoints: ",
                              "Failed to take artifact endpoints result: "));
  pb::ListArtifactEndpointsReply reply;
  const std::optional<RecordId> active = workspace ? workspace->active_artifact_endpoint_id : std::nullopt;
  for (const auto& e : endpoints) *reply.add_endpoints() = artifact_endpoint_to_object(e, active);
  return reply.ByteSizeLong();
}

// ListFilesystemSandboxGrants' unfiltered reply for the workspace, as `db` sees it.
Result<size_t, RpcStatus> grants_size(docdb::Database& db, const RecordId& workspace_id,
                                      const records::WorkspaceFile*) {
  QEL_TRY(auto listing, workspace_grants_listing(db, workspace_id, std::nullopt, std::nullopt));
  return listing.ByteSizeLong();
}

// ListArtifacts' reply for the workspace as `db` sees it, each artifact counted kArtifactGrowth
// bytes more for what its upload still adds.
Result<size_t, RpcStatus> artifacts_size(docdb::Database& db, const RecordId& workspace_id,
                                         const records::WorkspaceFile*) {
  QEL_TRY(auto listing, workspace_artifacts_listing(db, workspace_id.key));
  return listing.ByteSizeLong() + kArtifactGrowth * static_cast<size_t>(listing.artifacts_size());
}

// A listing of one workspace's own records: its figures' kind, how its size is measured (with, for
// the file listings, a file as a pending replacement would leave it, counted in place of its
// record), and how a refusal names it.
struct OwnListing {
  Listing listing;
  Result<size_t, RpcStatus> (*size_of)(docdb::Database&, const RecordId&, const records::WorkspaceFile* replaced);
  std::string_view what;
};

const OwnListing& own_listing(Listing listing) {
  static const OwnListing listings[] = {
      {kResources, nullptr, ""},
      {kFiles, files_listing_bound, "The file listing of this workspace"},
      {kGrants, grants_size, "The sandbox grant listing of this workspace"},
      {kEndpoints, endpoints_size, "The endpoint listing of this workspace"},
      {kArtifacts, artifacts_size, "The artifact listing of this workspace"},
  };
  return listings[listing];
}

// The key of the workspace an artifact names by its key.
RecordId artifacts_workspace(const std::string& workspace_key) { return RecordId{"workspace", workspace_key}; }

Result<size_t, RpcStatus> measure_own(const OwnListing& listing, docdb::Database& db, const RecordId& workspace,
                                      const records::WorkspaceFile* replaced = nullptr) {
  listings_read.fetch_add(1, std::memory_order_relaxed);
  return listing.size_of(db, workspace, replaced);
}

// After a write in `tx`: InvalidArgument "<listing> would take N bytes, ..." when the listing
// passes the budget and is larger than as committed.
Result<void, RpcStatus> check_own_listing(Listing which, docdb::Database& tx, docdb::Database& committed,
                                          const RecordId& workspace, std::optional<size_t> growth,
                                          ListingBudgetNote* note, const records::WorkspaceFile* replaced = nullptr) {
  const OwnListing& listing = own_listing(which);
  QEL_TRY_VOID(keep_in_step(tx, committed, note));
  const RecordId id = figure_id(kKindOf[which], workspace.key);
  QEL_TRY(auto figure, load_figure(tx, id));
  auto keep = [&](size_t size) -> Result<void, RpcStatus> {
    if (replaced) return {};  // the write itself changes no entry
    return store_figure(tx, Figure{.id = id, .kind = std::string(kKindOf[which]), .ws = workspace, .v = size});
  };
  if (growth) {
    if (!figure) {
      QEL_TRY(size_t before, measure_own(listing, committed, workspace));
      figure = Figure{.v = before};
    }
    if (sum(figure->v, *growth) <= kListingBudget) return keep(sum(figure->v, *growth));
  }
  QEL_TRY(size_t after, measure_own(listing, tx, workspace, replaced));
  if (after <= kListingBudget) return keep(after);
  QEL_TRY(size_t before, measure_own(listing, committed, workspace));
  if (after <= before) return keep(after);
  return Err(invalid_argument(over_budget(std::string(listing.what), after)));
}

}  // namespace

Result<void, RpcStatus> check_files_budget(docdb::Database& tx, docdb::Database& committed,
                                           const RecordId& workspace_id, std::optional<size_t> growth,
                                           FilesBudgetNote* note, const records::WorkspaceFile* replaced) {
  return check_own_listing(kFiles, tx, committed, workspace_id, growth, note, replaced);
}

Result<void, RpcStatus> check_grants_budget(docdb::Database& tx, docdb::Database& committed,
                                            const RecordId& workspace_id, std::optional<size_t> growth,
                                            ListingBudgetNote* note) {
  return check_own_listing(kGrants, tx, committed, workspace_id, growth, note);
}

Result<void, RpcStatus> check_endpoints_budget(docdb::Database& tx, docdb::Database& committed,
                                               const RecordId& workspace_id, std::optional<size_t> growth,
                                               ListingBudgetNote* note) {
  return check_own_listing(kEndpoints, tx, committed, workspace_id, growth, note);
}

Result<void, RpcStatus> check_artifacts_budget(docdb::Database& tx, docdb::Database& committed,
                                               const std::string& workspace_key, std::optional<size_t> growth,
                                               ListingBudgetNote* note) {
  return check_own_listing(kArtifacts, tx, committed, artifacts_workspace(workspace_key), growth, note);
}

void files_budget_not_grown(const docdb::Database& committed, const RecordId&, FilesBudgetNote* note) {
  (void)note_write(committed, note, false);
}
void grants_budget_not_grown(const docdb::Database& committed, const RecordId&, ListingBudgetNote* note) {
  (void)note_write(committed, note, false);
}
void endpoints_budget_not_grown(const docdb::Database& committed, const RecordId&, ListingBudgetNote* note) {
  (void)note_write(committed, note, false);
}
void artifacts_budget_not_grown(const docdb::Database& committed, const std::string&, ListingBudgetNote* note) {
  (void)note_write(committed, note, false);
}

Result<void, RpcStatus> artifacts_figure_dropped(docdb::Database& tx, docdb::Database& committed,
                                                 const RecordId& workspace_id, ListingBudgetNote* note) {
  QEL_TRY_VOID(keep_in_step(tx, committed, note));
  return drop_figure(tx, figure_id(kKindOf[kArtifacts], workspace_id.key));
}

std::optional<size_t> kept_files_bound(const docdb::Database& db, const RecordId& workspace_id) {
  if (!figures_in_step(db, kFiles)) return std::nullopt;
  docdb::Database reader = db;
  auto figure = load_figure(reader, figure_id(kKindOf[kFiles], workspace_id.key));
  if (!figure.ok() || !*figure) return std::nullopt;
  return static_cast<size_t>((*figure)->v);
}

Result<void, RpcStatus> check_new_artifact_budget(docdb::Database& db, const records::Artifact& artifact,
                                                  const std::string& endpoint_name) {
  const size_t growth = new_artifact_growth(artifact, endpoint_name);
  const RecordId workspace = artifacts_workspace(artifact.workspace_id);
  if (figures_in_step(db, kArtifacts)) {
    QEL_TRY(auto figure, load_figure(db, figure_id(kKindOf[kArtifacts], workspace.key)));
    if (figure && sum(figure->v, growth) <= kListingBudget) return {};
  }
  const OwnListing& listing = own_listing(kArtifacts);
  QEL_TRY(size_t before, measure_own(listing, db, workspace));
  if (sum(before, growth) > kListingBudget) {
    return Err(invalid_argument(over_budget(std::string(listing.what), sum(before, growth))));
  }
  return {};
}

namespace {

// No less than what `listed` adds to a reader's reply in place: room for the length prefixes the
// added bytes can lengthen (of the workspace entry, of a group entry inside it and of a mapping
// entry).
size_t resources_growth(const pb::GetAvailableResourcesReply& listed) {
  const size_t size = listed.ByteSizeLong();
  return size + 3 * google::protobuf::io::CodedOutputStream::VarintSize64(size);
}

using Reply = pb::GetAvailableResourcesReply;

// Where a record of each kind stands in a reply: its list in `entry` (a workspace's, or a group's
// for the kinds groups list) and its mapping.
template <class Message>
auto places(auto& entry, Reply& reply) {
  using std::is_same_v, std::pair;
  // clang-format off
  if constexpr (is_same_v<Message, pb::ModelObject>) return pair{entry.mutable_models(), reply.mutable_modelidmapping()};
  else if constexpr (is_same_v<Message, pb::AgentObject>) return pair{entry.mutable_agents(), reply.mutable_agentidmapping()};
  else if constexpr (is_same_v<Message, pb::ToolObject>) return pair{entry.mutable_tools(), reply.mutable_toolidmapping()};
  else if constexpr (is_same_v<Message, pb::ExtensionObject>) return pair{entry.mutable_extensions(), reply.mutable_extensionidmapping()};
  else if constexpr (is_same_v<Message, pb::Member>) return pair{entry.mutable_members(), reply.mutable_memberidmapping()};
  else return pair{entry.mutable_servers(), reply.mutable_serveridmapping()};
  // clang-format on
}
// Servers are listed by workspaces only.
template <class Message>
constexpr bool kListedInGroups = !std::is_same_v<Message, pb::ServerObject>;

template <class Message>
size_t listed_record_growth(const std::string& key, const Message& message, ListedIn in) {
  Reply listed;
  pb::Workspace* entry = listed.add_workspaces();
  if (in.workspace) places<Message>(*entry, listed).first->Add(std::string(key));
  if constexpr (kListedInGroups<Message>) {
    for (size_t i = 0; i < in.groups; ++i) places<Message>(*entry->add_groups(), listed).first->Add(std::string(key));
  }
  (*places<Message>(*entry, listed).second)[key] = message;
  return resources_growth(listed);
}

template <class Message>
Reply mapped_entry(const std::string& key, const Message& message, bool listed) {
  Reply reply;
  pb::Workspace scratch;
  pb::Workspace* entry = listed ? reply.add_workspaces() : &scratch;
  auto [list, mapping] = places<Message>(*entry, reply);
  if (listed) list->Add(std::string(key));
  (*mapping)[key] = message;
  return reply;
}

}  // namespace

size_t resources_growth_of(const std::string& key, const pb::ModelObject& m, ListedIn in) {
  return listed_record_growth(key, m, in);
}
size_t resources_growth_of(const std::string& key, const pb::AgentObject& m, ListedIn in) {
  return listed_record_growth(key, m, in);
}
size_t resources_growth_of(const std::string& key, const pb::ToolObject& m, ListedIn in) {
  return listed_record_growth(key, m, in);
}
size_t resources_growth_of(const std::string& key, const pb::ExtensionObject& m, ListedIn in) {
  return listed_record_growth(key, m, in);
}
size_t resources_growth_of(const std::string& key, const pb::ServerObject& m, ListedIn in) {
  return listed_record_growth(key, m, in);
}
Result<size_t, RpcStatus> member_growth(docdb::Database& tx, const RecordId& account, ListedIn in) {
  QEL_TRY(auto user, select_one<records::User>(tx, "SELECT * FROM user WHERE id = $user_id",
                                               {{"user_id", Value(account)}}, "Failed to query user: ",
                                               "Failed to take user result: "));
  records::User shown = user ? std::move(*user) : records::User{};
  shown.id = account;
  return listed_record_growth(records::record_key_text(account), member_to_message(shown, true), in);
}
size_t resources_growth_of(const pb::GetAvailableResourcesReply& listed) { return resources_growth(listed); }

ResourcesDelta resources_delta(const pb::GetAvailableResourcesReply& before, const pb::GetAvailableResourcesReply& after) {
  const size_t was = before.ByteSizeLong();
  const size_t now = after.ByteSizeLong();
  // Room for the length prefixes around the fields (a workspace entry, a group or role inside it and
  // a mapping entry), which a change may lengthen, or leave as long, by a byte or two each.
  constexpr size_t kPrefixes = 3 * 2;
  if (now > was) return {.growth = now - was + kPrefixes};
  return {.shrink = was - now > kPrefixes ? was - now - kPrefixes : 0};
}

pb::GetAvailableResourcesReply mapped(const std::string& key, const pb::ToolObject& m, bool listed) {
  return mapped_entry(key, m, listed);
}
pb::GetAvailableResourcesReply mapped(const std::string& key, const pb::AgentObject& m, bool listed) {
  return mapped_entry(key, m, listed);
}
pb::GetAvailableResourcesReply mapped(const std::string& key, const pb::ModelObject& m, bool listed) {
  return mapped_entry(key, m, listed);
}
pb::GetAvailableResourcesReply mapped(const std::string& key, const pb::ExtensionObject& m, bool listed) {
  return mapped_entry(key, m, listed);
}
pb::GetAvailableResourcesReply mapped(const std::string& key, const pb::ServerObject& m, bool listed) {
  return mapped_entry(key, m, listed);
}
size_t active_endpoint_growth(const RecordId& endpoint) {
  pb::GetAvailableResourcesReply listed;
  listed.add_workspaces()->set_active_artifact_endpoint_id(records::record_key_text(endpoint));
  return resources_growth(listed);
}

size_t listed_entry_size(const google::protobuf::Message& entry) {
  const size_t size = entry.ByteSizeLong();
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
}

size_t new_artifact_growth(const records::Artifact& artifact, const std::string& endpoint_name) {
  pb::ArtifactObject listed = artifact_to_object(artifact, endpoint_name);
  if (listed.id().empty()) listed.set_id(std::string(kLongestArtifactKey, 'x'));
  return listed_entry_size(listed) + kArtifactGrowth;
}

}  // namespace qel::dashboard_server::routes
