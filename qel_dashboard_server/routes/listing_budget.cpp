#include "qel_dashboard_server/routes/listing_budget.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/artifact_access.h"
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"
#include "qel_dashboard_server/routes/available_resources.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/workspace_files_common.h"
#include "qel_dashboard_server/routes/workspace_files_rules.h"
#include "qel_dashboard_server/routes/workspace_routes.h"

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

// Everyone whose GetAvailableResources lists the workspace's contents: its members and its
// groups' members, each once, in the order first seen.
Result<std::vector<RecordId>, RpcStatus> workspace_readers(docdb::Database& db, const RecordId& workspace_id) {
  QEL_TRY(auto workspace, select_one<records::RoleMembers>(db, "SELECT members FROM workspace WHERE id = $workspace_id",
                                                           {{"workspace_id", Value(workspace_id)}},
                                                           "Failed to query workspace: ",
                                                           "Failed to take workspace result: "));
  std::vector<RecordId> out;
  std::set<std::string> seen;
  auto add = [&](const RecordId& id) {
    if (seen.insert(records::record_key_text(id)).second) out.push_back(id);
  };
  if (workspace) {
    for (const auto& id : workspace->members) add(id);
  }
  QEL_TRY(auto groups, select_list<records::RoleMembers>(db, "SELECT members FROM group WHERE workspace_id = $workspace_id",
                                                         {{"workspace_id", Value(workspace_id)}},
                                                         "Failed to query groups: ", "Failed to take groups result: "));
  for (const auto& g : groups) {
    for (const auto& id : g.members) add(id);
  }
  return out;
}

std::atomic<uint64_t> replies_built{0};
std::atomic<uint64_t> listings_read{0};

// The size of the reader's GetAvailableResources as `db` sees it; none for an account that is gone.
Result<std::optional<size_t>, RpcStatus> resources_size(docdb::Database& db, const RecordId& reader,
                                                        const sc::ServerConfig& config) {
  QEL_TRY(auto user, select_one<records::IdRow>(db, "SELECT id FROM user WHERE id = $user_id",
                                               {{"user_id", Value(reader)}}, "Failed to query user: ",
                                               "Failed to take user result: "));
  if (!user || !user->id) return std::optional<size_t>{};
  replies_built.fetch_add(1, std::memory_order_relaxed);
  QEL_TRY(auto reply, get_available_resources(db, reader, config));
  return std::optional<size_t>(reply.ByteSizeLong());
}

Result<std::string, RpcStatus> username_of(docdb::Database& db, const RecordId& id) {
  QEL_TRY(auto user, select_one<records::User>(db, "SELECT * FROM user WHERE id = $user_id", {{"user_id", Value(id)}},
                                               "Failed to query user: ", "Failed to take user result: "));
  return user ? user->username : records::record_key_text(id);
}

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

// The sizes of listings as committed (exact, or no less than them), per workspace of each listing
// and, for the resources, per reader too. Each listing's figures hang on one chain: the commits,
// one after another with no other between, that carried them (listing_budget_committed), with what
// each added to any reply (growth) and the largest reply it built (floor). A figure kept at some
// step of the chain is, at its end, no less than its bound plus the growth since and, for a
// workspace's figure (the largest of its readers), the floor of every step since plus the growth
// after it. The chain holds while no commit it did not carry changed the listing's tables (and, for
// a listing that shows some of the configuration, while the one its figures were measured under is
// the published one); a commit it did not carry ends it, and every figure on it with it. Carrying a
// commit costs the same however many figures hang on the chain.
class KeptListingSizes {
 public:
  struct Kept {
    size_t bound = 0;
    bool exact = false;
    // A reader's figure that counts a workspace's figure whole (a bound of a reader shown more of
    // a workspace): another such bound from it would count that workspace twice.
    bool loose = false;
    // For a reader's base (base_key): the workspace whose part of the reply it leaves out.
    std::string within{};
  };
  // Where a listing's chain stood when a check found it in step with the store.
  struct Position {
    uint64_t chain = 0;
    uint64_t steps = 0;
  };
  static constexpr size_t kMaxFigures = size_t{1} << 15;
  static constexpr size_t kMaxFloors = 4096;

  std::optional<Kept> find(const docdb::Database& db, const std::string& key, const std::vector<std::string>& tables,
                           const void* made_under = nullptr) {
    Kept kept;
    docdb::Database::ChangeStamp stamp;
    {
      std::lock_guard lk(mu_);
      auto it = figures_.find(key);
      if (it == figures_.end()) return std::nullopt;
      const Figure& f = it->second;
      auto c = chains_.find(listing_of(key));
      if (c == chains_.end() || c->second.id != f.chain || f.made_under.get() != made_under) return std::nullopt;
      kept = resolved(f, c->second);
      stamp = c->second.stamp;
    }
    if (!db.unchanged_since(stamp, tables)) return std::nullopt;
    return kept;
  }
  // The listing's chain, when `db` answers that no commit changed `tables` since its last step.
  std::optional<Position> in_step(const docdb::Database& db, const std::string& listing,
                                  const std::vector<std::string>& tables) {
    Position at;
    docdb::Database::ChangeStamp stamp;
    {
      std::lock_guard lk(mu_);
      auto c = chains_.find(listing);
      if (c == chains_.end()) return std::nullopt;
      at = {c->second.id, c->second.steps};
      stamp = c->second.stamp;
    }
    if (!db.unchanged_since(stamp, tables)) return std::nullopt;
    return at;
  }
  // After the commit that ended at `now`, the only one since the check that found the chain at
  // `at`: the chain takes it as its next step (when no other commit was carried meanwhile).
  // `unchanged`: the commit left the listings of the chain's figures as they were, so exact ones
  // stay exact.
  void carry(const std::string& listing, const Position& at, const docdb::Database::ChangeStamp& now, size_t growth,
             size_t floor, bool unchanged) {
    std::lock_guard lk(mu_);
    auto c = chains_.find(listing);
    if (c == chains_.end()) return;
    Chain& chain = c->second;
    if (chain.id != at.chain || chain.steps != at.steps || chain.stamp.store != now.store) return;
    ++chain.steps;
    chain.growth = sum(chain.growth, growth);
    if (!unchanged) chain.changed_step = chain.steps;
    if (floor > 0) {
      // A floor no larger, by now, than this one counts for nothing any more.
      while (!chain.floors.empty() && value_now(chain.floors.back(), chain) <= floor) chain.floors.pop_back();
      chain.floors.push_back({.step = chain.steps, .floor = floor, .growth_at = chain.growth});
      if (chain.floors.size() > kMaxFloors) {
        // The older half merged into one no less than any of them (the oldest is the largest).
        const size_t half = chain.floors.size() / 2;
        chain.floors[half].floor = chain.floors.front().floor;
        chain.floors[half].growth_at = chain.floors.front().growth_at;
        chain.floors.erase(chain.floors.begin(), chain.floors.begin() + static_cast<std::ptrdiff_t>(half));
      }
    }
    chain.stamp = now;
  }
  // Keeps `kept`, measured at `stamp` (or after it, while no commit came between), under `key`.
  // `floored` for a workspace's figure, which the floors of the chain's later steps raise; a
  // reader's figure is kept anew by every commit that builds that reader's reply.
  void keep(const docdb::Database& db, const std::string& key, const docdb::Database::ChangeStamp& stamp, Kept kept,
            bool floored, const std::vector<std::string>& tables, std::shared_ptr<const void> made_under = nullptr) {
    if (stamp.generation % 2 != 0) return;
    const std::string listing = listing_of(key);
    std::optional<Position> at;
    std::optional<docdb::Database::ChangeStamp> chain_stamp;
    {
      std::lock_guard lk(mu_);
      auto c = chains_.find(listing);
      if (c != chains_.end()) {
        at = Position{c->second.id, c->second.steps};
        chain_stamp = c->second.stamp;
      }
    }
    // On the chain at its end when nothing changed since its last step; a figure older than that
    // step counts none of it and is not kept; otherwise a chain begins at the figure.
    const bool same_store = chain_stamp && chain_stamp->store == stamp.store;
    const bool current = same_store && db.unchanged_since(*chain_stamp, tables);
    if (current && stamp.generation < chain_stamp->generation) return;
    std::lock_guard lk(mu_);
    Chain& chain = chains_[listing];
    if (current) {
      if (chain.id != at->chain || chain.steps != at->steps) return;  // a commit was carried meanwhile
    } else {
      if (at && (chain.id != at->chain || chain.steps != at->steps)) return;
      chain = Chain{.id = ++last_chain_, .stamp = stamp};
    }
    if (figures_.size() >= kMaxFigures && !figures_.contains(key)) make_room();
    figures_[key] = Figure{.chain = chain.id, .step = chain.steps, .growth_at = chain.growth, .bound = kept.bound,
                           .exact = kept.exact, .loose = kept.loose, .floored = floored,
                           .made_under = std::move(made_under), .within = std::move(kept.within)};
  }
  // Drops the figure kept under `key`, if any.
  void forget(const std::string& key) {
    std::lock_guard lk(mu_);
    figures_.erase(key);
  }

 private:
  struct Floor {
    uint64_t step = 0;
    size_t floor = 0;
    size_t growth_at = 0;  // the chain's growth after that step
  };
  struct Chain {
    uint64_t id = 0;
    docdb::Database::ChangeStamp stamp{};  // the store as its last step (or its start) left it
    uint64_t steps = 0;
    size_t growth = 0;                     // what every step added, in all
    uint64_t changed_step = 0;             // the last step that may have shortened a listing
    std::vector<Floor> floors{};           // by step; each larger by now than every later one
  };
  struct Figure {
    uint64_t chain = 0;
    uint64_t step = 0;
    size_t growth_at = 0;
    size_t bound = 0;
    bool exact = false;
    bool loose = false;
    bool floored = false;
    std::shared_ptr<const void> made_under{};
    std::string within{};
  };

  static std::string listing_of(const std::string& key) { return key.substr(0, key.find('\n')); }
  static size_t value_now(const Floor& f, const Chain& chain) { return sum(f.floor, chain.growth - f.growth_at); }
  static Kept resolved(const Figure& f, const Chain& chain) {
    Kept out{.bound = sum(f.bound, chain.growth - f.growth_at), .exact = f.exact && chain.changed_step <= f.step,
             .loose = f.loose, .within = f.within};
    if (chain.growth != f.growth_at) out.exact = false;
    if (f.floored) {
      auto later = std::upper_bound(chain.floors.begin(), chain.floors.end(), f.step,
                                    [](uint64_t step, const Floor& x) { return step < x.step; });
      if (later != chain.floors.end()) {
        const size_t floor = value_now(*later, chain);
        if (floor > out.bound) out = {.bound = floor, .exact = false, .loose = f.loose, .within = f.within};
      }
    }
    return out;
  }
  // Figures of ended chains go first; then as many others as keep the count well below the limit.
  void make_room() {
    std::erase_if(figures_, [&](const auto& entry) {
      auto c = chains_.find(listing_of(entry.first));
      return c == chains_.end() || c->second.id != entry.second.chain;
    });
    for (auto it = figures_.begin(); it != figures_.end() && figures_.size() > kMaxFigures * 7 / 8;) {
      it = figures_.erase(it);
    }
  }

  std::mutex mu_;
  std::unordered_map<std::string, Figure> figures_;
  std::map<std::string, Chain> chains_;  // by listing
  uint64_t last_chain_ = 0;
};

KeptListingSizes& kept_sizes() {
  static KeptListingSizes* kept = new KeptListingSizes();  // never destroyed: calls may run until the process ends
  return *kept;
}

std::string kept_key(std::string_view listing, const std::string& workspace_key) {
  return std::string(listing) + '\n' + workspace_key;
}

// Keeps `size`, measured on `committed` after `stamp` was taken, for later checks.
void keep_measured(const docdb::Database& committed, const std::string& key,
                   const std::optional<docdb::Database::ChangeStamp>& stamp, size_t size,
                   const std::vector<std::string>& tables, bool floored = true,
                   std::shared_ptr<const void> made_under = nullptr) {
  if (!stamp) return;
  kept_sizes().keep(committed, key, *stamp, {.bound = size, .exact = true}, floored, tables, std::move(made_under));
}

// What a check leaves in `note` (when given) for listing_budget_committed: `size` of the listing
// under `key` once the write it let through is committed, as `committed` saw the store before.
void note_size(ListingBudgetNote* note, docdb::Database& committed, const std::string& key, size_t size, bool exact,
               std::shared_ptr<const void> made_under = nullptr) {
  if (!note) return;
  const auto seen = committed.change_stamp();
  if (!seen) return;
  *note = ListingBudgetNote{.key = key, .seen = *seen, .bound = size, .exact = exact, .set = true,
                            .made_under = std::move(made_under)};
}

// Notes the chain of `listing`'s figures as found at the check, to be carried past the commit.
void note_carried(ListingBudgetNote* note, const std::string& listing,
                  const std::optional<KeptListingSizes::Position>& at) {
  if (!note || !note->set || !at) return;
  note->carried_listing = listing;
  note->carried_chain = at->chain;
  note->carried_steps = at->steps;
}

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

// A listing whose size as committed is kept between writes: its name among the kept sizes, the
// tables it is made of, how its size is measured (with, for the file listings, a file as a
// pending replacement would leave it, counted in place of its record), and how a refusal names it.
struct KeptListing {
  std::string_view name;
  std::vector<std::string> tables;
  Result<size_t, RpcStatus> (*size_of)(docdb::Database&, const RecordId&, const records::WorkspaceFile* replaced);
  std::string_view what;
};

const KeptListing& grants_listing() {
  static const KeptListing listing{"grants", {"workspace_filesystem_sandbox_grant"}, grants_size,
                                   "The sandbox grant listing of this workspace"};
  return listing;
}
const KeptListing& endpoints_listing() {
  static const KeptListing listing{"endpoints", {"artifact_endpoint", "workspace"}, endpoints_size,
                                   "The endpoint listing of this workspace"};
  return listing;
}
const KeptListing& artifacts_listing() {
  static const KeptListing listing{"artifacts", {"artifact", "artifact_endpoint"}, artifacts_size,
                                   "The artifact listing of this workspace"};
  return listing;
}
// The bound of every file listing of the workspace (files_listing_bound).
const KeptListing& files_listing() {
  static const KeptListing listing{"files", tree_tables(), files_listing_bound, "The file listing of this workspace"};
  return listing;
}

// The key of the workspace an artifact names by its key.
RecordId artifacts_workspace(const std::string& workspace_key) { return RecordId{"workspace", workspace_key}; }

// The exact size of the listing as committed, kept for later checks.
Result<size_t, RpcStatus> committed_size(const KeptListing& listing, docdb::Database& committed,
                                         const RecordId& workspace_id) {
  const auto stamp = committed.change_stamp();  // before the reads: a commit racing them drops it
  listings_read.fetch_add(1, std::memory_order_relaxed);
  QEL_TRY(size_t size, listing.size_of(committed, workspace_id, nullptr));
  keep_measured(committed, kept_key(listing.name, workspace_id.key), stamp, size, listing.tables);
  return size;
}

// After a write in `tx`: InvalidArgument "<listing> would take N bytes, ..." when the listing
// passes the budget and is larger than as committed. With `growth` (no less than what the write
// added to the listing's size) and the size as committed kept from an earlier check, a write
// within the budget is let through without reading the listing, so that a write costs the same
// however large the listing is. `replaced` (the file listings only): a file as a replacement being
// started would leave it; the write itself changes no entry, so nothing is noted for after it.
Result<void, RpcStatus> check_kept_listing(const KeptListing& listing, docdb::Database& tx,
                                           docdb::Database& committed, const RecordId& workspace_id,
                                           std::optional<size_t> growth, ListingBudgetNote* note,
                                           const records::WorkspaceFile* replaced = nullptr) {
  const std::string key = kept_key(listing.name, workspace_id.key);
  if (replaced) note = nullptr;
  // The other workspaces' figures of this listing in step before the write, which leaves their
  // listings as they are.
  const std::string chain_name(listing.name);
  // The chain of this listing's figures in step before the write, which leaves the other
  // workspaces' listings as they are.
  auto carried = note ? kept_sizes().in_step(committed, chain_name, listing.tables) : std::nullopt;
  auto noted = [&](size_t size, bool exact) {
    note_size(note, committed, key, size, exact);
    note_carried(note, chain_name, carried);
    if (note && note->set) note->carried_unchanged = true;
  };
  auto kept = kept_sizes().find(committed, key, listing.tables);
  if (growth) {
    if (!kept) {
      QEL_TRY(size_t before, committed_size(listing, committed, workspace_id));
      kept = KeptListingSizes::Kept{.bound = before, .exact = true};
    }
    if (kept->bound + *growth <= kListingBudget) {
      noted(kept->bound + *growth, false);
      return {};
    }
  }
  listings_read.fetch_add(1, std::memory_order_relaxed);
  QEL_TRY(size_t after, listing.size_of(tx, workspace_id, replaced));
  if (after <= kListingBudget) {
    noted(after, true);
    return {};
  }
  size_t before = 0;
  if (kept && kept->exact) {
    before = kept->bound;
  } else {
    QEL_TRY(before, committed_size(listing, committed, workspace_id));
  }
  if (after <= before) {
    noted(after, true);
    return {};
  }
  return Err(invalid_argument(over_budget(std::string(listing.what), after)));
}

constexpr std::string_view kResourcesListing = "resources";
// The chain of the resources figures, the workspaces' and the readers'.
const std::string& resources_chain() {
  static const std::string name(kResourcesListing);
  return name;
}
// A reader's own figure: its reply as committed (a key no workspace's figure takes, workspace keys
// holding no line break).
std::string reader_key(const RecordId& reader) {
  return kept_key(kResourcesListing, "\n" + records::record_key_text(reader));
}
// A reader's base: no less than what its reply holds outside the one workspace it names (`within`),
// kept beside a figure that counts that workspace's figure whole. A later bound of the same reader
// shown more of the same workspace adds that workspace's figure to the base again, rather than to
// the figure that counts it already, so that any number of such writes cost no reply built.
std::string base_key(const RecordId& reader) { return reader_key(reader) + "\nbase"; }

// The tables of the listing a kept figure's key names.
const std::vector<std::string>& listing_tables(const std::string& key) {
  const std::string_view listing = std::string_view(key).substr(0, key.find('\n'));
  for (const KeptListing* l : {&grants_listing(), &endpoints_listing(), &artifacts_listing(), &files_listing()}) {
    if (l->name == listing) return l->tables;
  }
  return resource_tables();
}

// The reader's GetAvailableResources as committed, no less than it: its kept figure (`tight`: one
// that counts no workspace's figure whole), or built (and kept). None for an account that is gone.
Result<std::optional<size_t>, RpcStatus> committed_reply_bound(docdb::Database& committed, const RecordId& reader,
                                                               const std::shared_ptr<const sc::ServerConfig>& config,
                                                               bool tight = false) {
  if (auto kept = kept_sizes().find(committed, reader_key(reader), resource_tables(), config.get())) {
    if (!tight || !kept->loose) return std::optional<size_t>(kept->bound);
  }
  const auto stamp = committed.change_stamp();  // before the reads: a commit racing them drops it
  QEL_TRY(auto size, resources_size(committed, reader, *config));
  if (size) keep_measured(committed, reader_key(reader), stamp, *size, resource_tables(), false, config);
  return size;
}

// A workspace's view: its kept figure, under a key no other figure takes (workspace keys hold no
// line break).
std::string view_key(const RecordId& workspace_id) { return kept_key(kResourcesListing, workspace_id.key) + "\nview"; }

// No less than what the workspace as committed adds to any reader's reply (workspace_view_size): its
// kept figure, or measured (and kept, carried by every later write's growth like the readers'
// figures). Counted as a listing read whole.
Result<size_t, RpcStatus> committed_view_bound(docdb::Database& committed, const RecordId& workspace_id,
                                               const std::shared_ptr<const sc::ServerConfig>& config) {
  if (auto kept = kept_sizes().find(committed, view_key(workspace_id), resource_tables(), config.get())) {
    return kept->bound;
  }
  const auto stamp = committed.change_stamp();  // before the reads: a commit racing them drops it
  listings_read.fetch_add(1, std::memory_order_relaxed);
  QEL_TRY(size_t size, workspace_view_size(committed, workspace_id));
  keep_measured(committed, view_key(workspace_id), stamp, size, resource_tables(), false, config);
  return size;
}

// The largest GetAvailableResources of the workspace's readers as committed, kept for later checks
// under the configuration it was measured with: each reader's kept figure, or its reply built.
Result<size_t, RpcStatus> committed_resources_bound(docdb::Database& committed, const RecordId& workspace_id,
                                                    const std::shared_ptr<const sc::ServerConfig>& config) {
  const auto stamp = committed.change_stamp();  // before the reads: a commit racing them drops it
  QEL_TRY(auto readers, workspace_readers(committed, workspace_id));
  size_t most = 0;
  for (const auto& reader : readers) {
    QEL_TRY(auto size, committed_reply_bound(committed, reader, config));
    if (size) most = std::max(most, *size);
  }
  if (stamp) {
    kept_sizes().keep(committed, kept_key(kResourcesListing, workspace_id.key), *stamp, {.bound = most}, true,
                      resource_tables(), config);
  }
  return most;
}

}  // namespace

Result<void, RpcStatus> check_resources_budget(docdb::Database& tx, docdb::Database& committed,
                                               const RecordId& workspace_id, const std::optional<RecordId>& also,
                                               std::optional<size_t> growth, ListingBudgetNote* note,
                                               std::span<const RecordId> shown_more, bool within_workspace_view,
                                               std::optional<size_t> shown_growth) {
  QEL_TRY(auto config, sc::server_config());
  const std::string key = kept_key(kResourcesListing, workspace_id.key);
  // The chain of the figures in step before this write: found before the reads below, which may
  // keep figures of their own.
  auto carried = note ? kept_sizes().in_step(committed, resources_chain(), resource_tables()) : std::nullopt;
  // The writes checked here change no endpoint and no workspace's active endpoint: the endpoint
  // listings, which read the workspace table, stay as they were.
  const std::string endpoints_chain(endpoints_listing().name);
  auto endpoints_carried =
      note ? kept_sizes().in_step(committed, endpoints_chain, endpoints_listing().tables) : std::nullopt;
  // A note already filled by another check of the same transaction carries nothing: neither
  // figure would count what the other check's write added.
  const bool filled_before = note && note->set;
  // The readers' replies built or bounded, kept with the commit as their own figures.
  std::vector<ListingBudgetNote::Reader> readers_kept;
  // The workspace's view once the write is committed, when a reader was bounded by it.
  std::optional<size_t> view_after;
  // Made under `config`: a kept figure holds only while it is the published configuration.
  // `floor`: the largest reply built of a reader the write lets see more than `growth`.
  auto noted = [&](size_t size, bool exact, size_t floor) {
    if (filled_before) {
      *note = ListingBudgetNote{};
      return;
    }
    note_size(note, committed, key, size, exact, config);
    if (!note || !note->set) return;
    note->readers = std::move(readers_kept);
    if (view_after) {
      note->view_key = view_key(workspace_id);
      note->view = *view_after;
    }
    if (endpoints_carried) {
      note->left_alone.push_back(
          {.listing = endpoints_chain, .chain = endpoints_carried->chain, .steps = endpoints_carried->steps});
    }
    if (!growth) return;
    note_carried(note, resources_chain(), carried);
    note->carried_growth = *growth;
    note->carried_floor = floor;
  };
  // The size of the reader's reply as `tx` sees it, refused when it passes the budget and grew.
  auto checked = [&](const RecordId& reader) -> Result<std::optional<size_t>, RpcStatus> {
    QEL_TRY(auto after, resources_size(tx, reader, *config));
    if (after) readers_kept.push_back({.key = reader_key(reader), .bound = *after, .exact = true});
    if (!after || *after <= kListingBudget) return after;
    // Stored before the budget held: a write that does not make it larger still goes through.
    QEL_TRY(auto before, resources_size(committed, reader, *config));
    if (before && *after <= *before) return after;
    QEL_TRY(std::string name, username_of(tx, reader));
    return Err(invalid_argument(over_budget("The resources listed to " + name, *after)));
  };
  if (growth) {
    auto kept = kept_sizes().find(committed, key, resource_tables(), config.get());
    size_t before = 0;
    if (kept) {
      before = kept->bound;
    } else {
      QEL_TRY(before, committed_resources_bound(committed, workspace_id, config));
    }
    if (sum(before, *growth) <= kListingBudget) {
      // The kept figure bounds the readers as committed; those the write shows more, and an
      // invited account, which is not one of them, are bounded by their own replies as committed
      // where the write says by how much they grow, and otherwise built.
      size_t most = before + *growth;
      size_t floor = 0;
      std::vector<RecordId> built(shown_more.begin(), shown_more.end());
      if (also) built.push_back(*also);
      std::set<std::string> seen;
      std::optional<size_t> view;  // the workspace's view as committed (committed_view_bound)
      // The reader's reply as committed plus `more`, when that is within the budget. `whole`: `more`
      // counts the workspace's view, which the reader's own figure then must not count already
      // (else every such write would add it again).
      auto bounded = [&](const RecordId& reader, size_t more, bool whole) -> Result<bool, RpcStatus> {
        // With `whole`, what the reply holds outside this workspace: the reader's figure when it
        // counts no workspace whole, else its base within this workspace, else the reply built.
        std::optional<size_t> was;
        if (whole) {
          if (auto own = kept_sizes().find(committed, reader_key(reader), resource_tables(), config.get());
              own && !own->loose) {
            was = own->bound;
          } else if (auto base = kept_sizes().find(committed, base_key(reader), resource_tables(), config.get());
                     base && base->within == workspace_id.key) {
            was = base->bound;
          }
        }
        if (!was) {
          QEL_TRY(was, committed_reply_bound(committed, reader, config, whole));
        }
        const size_t bound = sum(was.value_or(0), more);
        if (bound > kListingBudget) return false;
        floor = std::max(floor, bound);
        ListingBudgetNote::Reader kept{.key = reader_key(reader), .bound = bound, .exact = false, .loose = whole};
        if (whole) {
          // Outside this workspace the write added no more than its growth.
          kept.base = sum(was.value_or(0), *growth);
          kept.base_within = workspace_id.key;
        }
        readers_kept.push_back(std::move(kept));
        return true;
      };
      for (const auto& reader : built) {
        if (!seen.insert(records::record_key_text(reader)).second) continue;
        const bool invited = also && reader == *also;
        if (!invited && shown_growth) {
          QEL_TRY(bool fits, bounded(reader, *shown_growth, false));
          if (fits) continue;
        } else if (!invited && within_workspace_view) {
          if (!view) {
            QEL_TRY(view, committed_view_bound(committed, workspace_id, config));
            view_after = sum(*view, *growth);  // the write adds no more than its growth to it
          }
          QEL_TRY(bool fits, bounded(reader, sum(*view, *growth), true));
          if (fits) continue;
        }
        QEL_TRY(auto after, checked(reader));
        if (after) floor = std::max(floor, *after);
      }
      noted(std::max(most, floor), false, floor);
      return {};
    }
  }
  QEL_TRY(auto readers, workspace_readers(tx, workspace_id));
  if (also && std::find(readers.begin(), readers.end(), *also) == readers.end()) readers.push_back(*also);
  auto shown = [&](const RecordId& reader) {
    return (also && reader == *also) || std::find(shown_more.begin(), shown_more.end(), reader) != shown_more.end();
  };
  size_t most = 0;
  size_t floor = 0;
  for (const auto& reader : readers) {
    QEL_TRY(auto after, checked(reader));
    if (!after) continue;
    most = std::max(most, *after);
    if (shown(reader)) floor = std::max(floor, *after);
  }
  noted(most, true, floor);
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

// `list` picks the list of the record's kind in a workspace or group entry; `mapping` the kind's
// mapping in the reply.
template <bool kInGroups = true, class Message, class List, class Mapping>
size_t listed_record_growth(const std::string& key, const Message& message, ListedIn in, List&& list,
                            Mapping&& mapping) {
  pb::GetAvailableResourcesReply listed;
  pb::Workspace* entry = listed.add_workspaces();
  if (in.workspace) list(*entry)->Add(std::string(key));
  if constexpr (kInGroups) {
    for (size_t i = 0; i < in.groups; ++i) list(*entry->add_groups())->Add(std::string(key));
  }
  (*mapping(listed))[key] = message;
  return resources_growth(listed);
}

}  // namespace

size_t resources_growth_of(const std::string& key, const pb::ModelObject& message, ListedIn in) {
  return listed_record_growth(key, message, in, [](auto& e) { return e.mutable_models(); },
                              [](auto& r) { return r.mutable_modelidmapping(); });
}
size_t resources_growth_of(const std::string& key, const pb::AgentObject& message, ListedIn in) {
  return listed_record_growth(key, message, in, [](auto& e) { return e.mutable_agents(); },
                              [](auto& r) { return r.mutable_agentidmapping(); });
}
size_t resources_growth_of(const std::string& key, const pb::ToolObject& message, ListedIn in) {
  return listed_record_growth(key, message, in, [](auto& e) { return e.mutable_tools(); },
                              [](auto& r) { return r.mutable_toolidmapping(); });
}
size_t resources_growth_of(const std::string& key, const pb::ExtensionObject& message, ListedIn in) {
  return listed_record_growth(key, message, in, [](auto& e) { return e.mutable_extensions(); },
                              [](auto& r) { return r.mutable_extensionidmapping(); });
}
size_t resources_growth_of(const std::string& key, const pb::ServerObject& message, ListedIn in) {
  return listed_record_growth<false>(key, message, in, [](auto& e) { return e.mutable_servers(); },
                                     [](auto& r) { return r.mutable_serveridmapping(); });
}
Result<size_t, RpcStatus> member_growth(docdb::Database& tx, const RecordId& account, ListedIn in) {
  QEL_TRY(auto user, select_one<records::User>(tx, "SELECT * FROM user WHERE id = $user_id",
                                               {{"user_id", Value(account)}}, "Failed to query user: ",
                                               "Failed to take user result: "));
  records::User shown = user ? std::move(*user) : records::User{};
  shown.id = account;
  return listed_record_growth(records::record_key_text(account), member_to_message(shown, true), in,
                              [](auto& e) { return e.mutable_members(); },
                              [](auto& r) { return r.mutable_memberidmapping(); });
}
size_t resources_growth_of(const pb::GetAvailableResourcesReply& listed) { return resources_growth(listed); }
size_t active_endpoint_growth(const RecordId& endpoint) {
  pb::GetAvailableResourcesReply listed;
  listed.add_workspaces()->set_active_artifact_endpoint_id(records::record_key_text(endpoint));
  return resources_growth(listed);
}

bool keys_show_more(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  auto holds = [](const std::vector<std::string>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  auto manages = [&](const std::vector<std::string>& keys) {
    for (const auto& p : permissions::catalogue()) {
      if (holds(keys, p.key)) return true;
    }
    return false;
  };
  auto sees_addresses = [&](const std::vector<std::string>& keys) {
    return holds(keys, "manage_users") || holds(keys, permissions::kInviteUsers);
  };
  return (manages(after) && !manages(before)) ||
         (holds(after, "manage_servers") && !holds(before, "manage_servers")) ||
         (sees_addresses(after) && !sees_addresses(before));
}

Result<void, RpcStatus> check_files_budget(docdb::Database& tx, docdb::Database& committed,
                                           const RecordId& workspace_id, std::optional<size_t> growth,
                                           FilesBudgetNote* note, const records::WorkspaceFile* replaced) {
  return check_kept_listing(files_listing(), tx, committed, workspace_id, growth, note, replaced);
}

namespace {

// Inside a write that can only shorten the workspace's `listing`: its kept figure stays (as no
// less than the listing), and so do the other workspaces', whose listings the write leaves alone.
void kept_listing_not_grown(const KeptListing& listing, docdb::Database& committed, const RecordId& workspace_id,
                            ListingBudgetNote* note) {
  if (!note) return;
  const std::string key = kept_key(listing.name, workspace_id.key);
  const std::string chain_name(listing.name);
  auto carried = kept_sizes().in_step(committed, chain_name, listing.tables);
  if (auto kept = kept_sizes().find(committed, key, listing.tables)) {
    note_size(note, committed, key, kept->bound, false);
  } else if (const auto seen = committed.change_stamp()) {
    *note = ListingBudgetNote{};
    note->seen = *seen;
    note->set = true;
  }
  if (!note->set) return;
  note_carried(note, chain_name, carried);
  note->carried_unchanged = true;
}

}  // namespace

void files_budget_not_grown(docdb::Database& committed, const RecordId& workspace_id, FilesBudgetNote* note) {
  kept_listing_not_grown(files_listing(), committed, workspace_id, note);
}

std::optional<size_t> kept_files_bound(const docdb::Database& db, const RecordId& workspace_id) {
  const KeptListing& listing = files_listing();
  auto kept = kept_sizes().find(db, kept_key(listing.name, workspace_id.key), listing.tables);
  if (!kept) return std::nullopt;
  return kept->bound;
}

void grants_budget_not_grown(docdb::Database& committed, const RecordId& workspace_id, ListingBudgetNote* note) {
  kept_listing_not_grown(grants_listing(), committed, workspace_id, note);
}

void endpoints_budget_not_grown(docdb::Database& committed, const RecordId& workspace_id, ListingBudgetNote* note) {
  kept_listing_not_grown(endpoints_listing(), committed, workspace_id, note);
}

uint64_t resources_replies_built() { return replies_built.load(std::memory_order_relaxed); }
uint64_t kept_listings_read() { return listings_read.load(std::memory_order_relaxed); }

void resources_budget_unchecked(const docdb::Database& committed, ListingBudgetNote* note, size_t growth) {
  if (!note) return;
  const auto seen = committed.change_stamp();
  if (!seen) return;
  *note = ListingBudgetNote{};
  note->seen = *seen;
  note->set = true;
  note_carried(note, resources_chain(), kept_sizes().in_step(committed, resources_chain(), resource_tables()));
  note->carried_growth = growth;
}

void listing_budget_committed(const docdb::Database& db, const ListingBudgetNote& note) {
  if (!note.set || note.seen.generation % 2 != 0) return;
  const auto now = db.change_stamp();
  // The commit seen begins at generation + 1 and ends at + 2: any other commit makes it more.
  if (!now || now->store != note.seen.store || now->generation != note.seen.generation + 2) return;
  if (!note.carried_listing.empty()) {
    kept_sizes().carry(note.carried_listing, {.chain = note.carried_chain, .steps = note.carried_steps}, *now,
                       note.carried_growth, note.carried_floor, note.carried_unchanged);
  }
  for (const auto& other : note.left_alone) {
    kept_sizes().carry(other.listing, {.chain = other.chain, .steps = other.steps}, *now, 0, 0, !other.shortened);
  }
  if (!note.key.empty()) {
    kept_sizes().keep(db, note.key, *now, {.bound = note.bound, .exact = note.exact}, true, listing_tables(note.key),
                      note.made_under);
  }
  if (!note.view_key.empty()) {
    kept_sizes().keep(db, note.view_key, *now, {.bound = note.view}, false, resource_tables(), note.made_under);
  }
  for (const auto& reader : note.readers) {
    kept_sizes().keep(db, reader.key, *now, {.bound = reader.bound, .exact = reader.exact, .loose = reader.loose}, false,
                      resource_tables(), note.made_under);
    // A base holds only while every write that showed the reader more kept it anew.
    const std::string base = reader.key + "\nbase";
    if (reader.base) {
      kept_sizes().keep(db, base, *now, {.bound = *reader.base, .within = reader.base_within}, false, resource_tables(),
                        note.made_under);
    } else {
      kept_sizes().forget(base);
    }
  }
}

size_t listed_entry_size(const google::protobuf::Message& entry) {
  const size_t size = entry.ByteSizeLong();
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
}

Result<void, RpcStatus> check_grants_budget(docdb::Database& tx, docdb::Database& committed,
                                            const RecordId& workspace_id, std::optional<size_t> growth,
                                            ListingBudgetNote* note) {
  return check_kept_listing(grants_listing(), tx, committed, workspace_id, growth, note);
}

Result<void, RpcStatus> check_endpoints_budget(docdb::Database& tx, docdb::Database& committed,
                                               const RecordId& workspace_id, std::optional<size_t> growth,
                                               ListingBudgetNote* note) {
  return check_kept_listing(endpoints_listing(), tx, committed, workspace_id, growth, note);
}

namespace {

// Notes that the write leaves `listing` as long as it was (or `shortened`), so that its kept
// sizes outlast the commit.
void listing_left_alone(const KeptListing& listing, docdb::Database& committed, ListingBudgetNote* note,
                        bool shortened) {
  if (!note || !note->set) return;
  if (auto at = kept_sizes().in_step(committed, std::string(listing.name), listing.tables)) {
    note->left_alone.push_back(
        {.listing = std::string(listing.name), .chain = at->chain, .steps = at->steps, .shortened = shortened});
  }
}

}  // namespace

void artifacts_left_alone(docdb::Database& committed, ListingBudgetNote* note, bool shortened) {
  listing_left_alone(artifacts_listing(), committed, note, shortened);
}

void endpoints_left_alone(docdb::Database& committed, ListingBudgetNote* note, bool shortened) {
  listing_left_alone(endpoints_listing(), committed, note, shortened);
}

void artifacts_budget_not_grown(docdb::Database& committed, const std::string& workspace_key,
                                ListingBudgetNote* note) {
  kept_listing_not_grown(artifacts_listing(), committed, artifacts_workspace(workspace_key), note);
}

size_t new_artifact_growth(const records::Artifact& artifact, const std::string& endpoint_name) {
  pb::ArtifactObject listed = artifact_to_object(artifact, endpoint_name);
  if (listed.id().empty()) listed.set_id(std::string(kLongestArtifactKey, 'x'));
  return listed_entry_size(listed) + kArtifactGrowth;
}

Result<void, RpcStatus> check_artifacts_budget(docdb::Database& tx, docdb::Database& committed,
                                               const std::string& workspace_key, std::optional<size_t> growth,
                                               ListingBudgetNote* note) {
  return check_kept_listing(artifacts_listing(), tx, committed, artifacts_workspace(workspace_key), growth, note);
}

Result<void, RpcStatus> check_new_artifact_budget(docdb::Database& db, const records::Artifact& artifact,
                                                  const std::string& endpoint_name) {
  const size_t growth = new_artifact_growth(artifact, endpoint_name);
  const RecordId workspace = artifacts_workspace(artifact.workspace_id);
  const auto& listing = artifacts_listing();
  auto kept = kept_sizes().find(db, kept_key(listing.name, workspace.key), listing.tables);
  if (kept && kept->bound + growth <= kListingBudget) return {};
  size_t before = 0;
  if (kept && kept->exact) {
    before = kept->bound;
  } else {
    QEL_TRY(before, committed_size(listing, db, workspace));
  }
  if (before + growth > kListingBudget) {
    return Err(invalid_argument(over_budget(std::string(listing.what), before + growth)));
  }
  return {};
}

}  // namespace qel::dashboard_server::routes
