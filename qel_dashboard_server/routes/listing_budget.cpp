#include "qel_dashboard_server/routes/listing_budget.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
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

// The size of a workspace's listing as committed when `stamp` was taken (exact, or no less than
// it), for a few workspaces per listing: used while no commit has changed the listing's tables
// since (and, for a listing that shows some of the configuration, while the one it was measured
// under is the published one). Keys are the listing's name and the workspace's key (kept_key).
class KeptListingSizes {
 public:
  struct Kept {
    docdb::Database::ChangeStamp stamp;
    size_t bound = 0;
    bool exact = false;
    std::shared_ptr<const void> made_under{};
  };
  static constexpr size_t kMaxWorkspaces = 256;

  std::optional<Kept> find(const docdb::Database& db, const std::string& key, const std::vector<std::string>& tables,
                           const void* made_under = nullptr) {
    std::optional<Kept> kept;
    {
      std::lock_guard lk(mu_);
      auto it = kept_.find(key);
      if (it == kept_.end()) return std::nullopt;
      kept = it->second;
    }
    if (kept->made_under.get() != made_under || !db.unchanged_since(kept->stamp, tables)) return std::nullopt;
    return kept;
  }
  // The kept figures whose keys begin with `prefix`, other than `except`, that `db` answers are in
  // step with it: no commit changed `tables` since they were kept. Their keys and generations.
  std::vector<std::pair<std::string, uint64_t>> in_step(const docdb::Database& db, std::string_view prefix,
                                                        const std::string& except,
                                                        const std::vector<std::string>& tables) {
    std::vector<std::pair<std::string, docdb::Database::ChangeStamp>> candidates;
    {
      std::lock_guard lk(mu_);
      for (auto it = kept_.lower_bound(std::string(prefix)); it != kept_.end() && it->first.starts_with(prefix);
           ++it) {
        if (it->first != except) candidates.emplace_back(it->first, it->second.stamp);
      }
    }
    std::vector<std::pair<std::string, uint64_t>> out;
    for (auto& [key, stamp] : candidates) {
      if (db.unchanged_since(stamp, tables)) out.emplace_back(std::move(key), stamp.generation);
    }
    return out;
  }
  // After the commit that ended at `now`, the only one since the figures of `carried` were found
  // in step: each still kept at the generation it was found at becomes no less than what the
  // commit left, the larger of itself plus `growth` and `floor`.
  void carry(const std::vector<std::pair<std::string, uint64_t>>& carried,
             const docdb::Database::ChangeStamp& now, size_t growth, size_t floor, bool unchanged) {
    std::lock_guard lk(mu_);
    for (const auto& [key, generation] : carried) {
      auto it = kept_.find(key);
      if (it == kept_.end() || it->second.stamp.store != now.store || it->second.stamp.generation != generation) {
        continue;
      }
      Kept& k = it->second;
      const size_t grown = k.bound > SIZE_MAX - growth ? SIZE_MAX : k.bound + growth;
      k.bound = std::max(grown, floor);
      k.exact = k.exact && unchanged;  // else the commit may also have shortened some replies
      k.stamp = now;
    }
  }
  void keep(const std::string& key, Kept kept) {
    std::lock_guard lk(mu_);
    auto it = kept_.find(key);
    // One of a later state of the same store replaces it; another store's starts anew.
    if (it != kept_.end() && it->second.stamp.store == kept.stamp.store &&
        it->second.stamp.generation > kept.stamp.generation) {
      return;
    }
    if (it == kept_.end() && kept_.size() >= kMaxWorkspaces) kept_.erase(kept_.begin());
    kept_[key] = std::move(kept);
  }

 private:
  std::mutex mu_;
  std::map<std::string, Kept> kept_;
};

KeptListingSizes& kept_sizes() {
  static KeptListingSizes* kept = new KeptListingSizes();  // never destroyed: calls may run until the process ends
  return *kept;
}

std::string kept_key(std::string_view listing, const std::string& workspace_key) {
  return std::string(listing) + '\n' + workspace_key;
}

// Keeps `size`, measured on `committed` after `stamp` was taken, for later checks.
void keep_measured(const std::string& key, const std::optional<docdb::Database::ChangeStamp>& stamp, size_t size,
                   std::shared_ptr<const void> made_under = nullptr) {
  if (!stamp || stamp->generation % 2 != 0) return;
  kept_sizes().keep(key, {.stamp = *stamp, .bound = size, .exact = true, .made_under = std::move(made_under)});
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
  keep_measured(kept_key(listing.name, workspace_id.key), stamp, size);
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
  auto carried = note ? kept_sizes().in_step(committed, kept_key(listing.name, ""), key, listing.tables)
                      : std::vector<std::pair<std::string, uint64_t>>{};
  auto noted = [&](size_t size, bool exact) {
    note_size(note, committed, key, size, exact);
    if (!note || !note->set) return;
    note->carried = std::move(carried);
    note->carried_unchanged = true;
  };
  auto kept = kept_sizes().find(committed, key, listing.tables);
  if (growth) {
    if (!kept) {
      QEL_TRY(size_t before, committed_size(listing, committed, workspace_id));
      kept = KeptListingSizes::Kept{.stamp = {}, .bound = before, .exact = true};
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
// The start of every workspace's key of the resources figure (kept_key).
const std::string& resources_prefix() {
  static const std::string prefix = kept_key(kResourcesListing, "");
  return prefix;
}

// The largest GetAvailableResources of the workspace's readers as committed, kept for later checks
// under the configuration it was measured with.
Result<size_t, RpcStatus> committed_resources_bound(docdb::Database& committed, const RecordId& workspace_id,
                                                    const std::shared_ptr<const sc::ServerConfig>& config) {
  const auto stamp = committed.change_stamp();  // before the reads: a commit racing them drops it
  QEL_TRY(auto readers, workspace_readers(committed, workspace_id));
  size_t most = 0;
  for (const auto& reader : readers) {
    QEL_TRY(auto size, resources_size(committed, reader, *config));
    if (size) most = std::max(most, *size);
  }
  keep_measured(kept_key(kResourcesListing, workspace_id.key), stamp, most, config);
  return most;
}

}  // namespace

Result<void, RpcStatus> check_resources_budget(docdb::Database& tx, docdb::Database& committed,
                                               const RecordId& workspace_id, const std::optional<RecordId>& also,
                                               std::optional<size_t> growth, ListingBudgetNote* note,
                                               std::span<const RecordId> shown_more, bool within_workspace_view) {
  QEL_TRY(auto config, sc::server_config());
  const std::string key = kept_key(kResourcesListing, workspace_id.key);
  // The other workspaces' figures in step before this write: found before the reads below, which
  // may keep figures of their own.
  auto carried = note ? kept_sizes().in_step(committed, resources_prefix(), key, resource_tables())
                      : std::vector<std::pair<std::string, uint64_t>>{};
  // A note already filled by another check of the same transaction carries nothing: neither
  // figure would count what the other check's write added.
  const bool filled_before = note && note->set;
  // Made under `config`: a kept figure holds only while it is the published configuration.
  // `floor`: the largest reply built of a reader the write lets see more than `growth`.
  auto noted = [&](size_t size, bool exact, size_t floor) {
    if (filled_before) {
      *note = ListingBudgetNote{};
      return;
    }
    note_size(note, committed, key, size, exact, config);
    if (!note || !note->set || !growth) return;
    note->carried = std::move(carried);
    note->carried_growth = *growth;
    note->carried_floor = floor;
  };
  // The size of the reader's reply as `tx` sees it, refused when it passes the budget and grew.
  auto checked = [&](const RecordId& reader) -> Result<std::optional<size_t>, RpcStatus> {
    QEL_TRY(auto after, resources_size(tx, reader, *config));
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
    if (before + *growth <= kListingBudget) {
      // The kept figure bounds the readers as committed; those the write shows more, and an
      // invited account, which is not one of them, are built.
      size_t most = before + *growth;
      size_t floor = 0;
      std::vector<RecordId> built(shown_more.begin(), shown_more.end());
      if (also) built.push_back(*also);
      std::set<std::string> seen;
      std::optional<bool> full_view_counted;  // whether the kept figure counts a member holding every key
      for (const auto& reader : built) {
        if (!seen.insert(records::record_key_text(reader)).second) continue;
        if (within_workspace_view && !(also && reader == *also)) {
          if (!full_view_counted) {
            QEL_TRY(auto admin, permissions::member_with_every_key(committed, workspace_id, true));
            full_view_counted = admin.has_value();
          }
          if (*full_view_counted) {
            QEL_TRY(auto was, resources_size(committed, reader, *config));
            const size_t bound = (was ? *was : 0) + before + *growth;
            if (bound <= kListingBudget) {
              floor = std::max(floor, bound);
              continue;
            }
          }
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
  auto carried = kept_sizes().in_step(committed, kept_key(listing.name, ""), key, listing.tables);
  if (auto kept = kept_sizes().find(committed, key, listing.tables)) {
    note_size(note, committed, key, kept->bound, false);
  } else if (const auto seen = committed.change_stamp()) {
    *note = ListingBudgetNote{};
    note->seen = *seen;
    note->set = true;
  }
  if (!note->set) return;
  note->carried = std::move(carried);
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
  note->carried = kept_sizes().in_step(committed, resources_prefix(), "", resource_tables());
  note->carried_growth = growth;
}

void listing_budget_committed(const docdb::Database& db, const ListingBudgetNote& note) {
  if (!note.set || note.seen.generation % 2 != 0) return;
  const auto now = db.change_stamp();
  // The commit seen begins at generation + 1 and ends at + 2: any other commit makes it more.
  if (!now || now->store != note.seen.store || now->generation != note.seen.generation + 2) return;
  if (!note.carried.empty()) {
    kept_sizes().carry(note.carried, *now, note.carried_growth, note.carried_floor, note.carried_unchanged);
  }
  if (note.key.empty()) return;
  kept_sizes().keep(note.key, {.stamp = *now, .bound = note.bound, .exact = note.exact, .made_under = note.made_under});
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
