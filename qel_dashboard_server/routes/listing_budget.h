// Budgets of the listings that answer many stored records at once without paging, so that no
// sequence of accepted writes can make a later listing pass the reply limit. A write that adds to
// such a listing runs its check inside its own transaction, after its writes and before the
// commit: the listing is built as the transaction sees it, and a write that would make it pass its
// budget is refused with InvalidArgument and leaves nothing. A write that does not make a listing
// larger is never refused, so data stored before a budget held can still be read, shortened and
// deleted.
//
//   GetAvailableResources of every member of the workspace the write touches   60 MiB
//     (and of the invited account, for an invitation)
//   ListArtifacts of the workspace the write touches                            60 MiB
//   ListArtifactEndpoints of the workspace the write touches                    60 MiB
//   ListWorkspaceFiles and ListDir of the workspace the write touches, for      60 MiB
//     every caller (one bound over all of them, files_listing_bound)
//   ListFilesystemSandboxGrants of the workspace the write touches, unfiltered   60 MiB
//     (every filtered listing holds some of its grants)
//
// Every method whose reply holds a repeated field is named in listing_bounds() with what keeps
// its reply within the limit; a test walks the methods and fails on one that is not.
//
// Each is 4 MiB below the reply limit: room for what a write outside these checks can still add
// (an upload's progress in an artifact's fields, the configured public models). Each listing's
// size as committed (for the resources, the largest of the workspace's readers, and each reader's
// own) is kept per workspace between writes, so that a write whose growth is known costs the same
// at any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/objects/sandbox_grant.h"
#include "qel_dashboard_server/objects/workspace_file.h"
#include "qel_dashboard_server/routes/text_limits.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

inline constexpr size_t kListingBudget = kListingReplyLimit - 4 * 1024 * 1024;
// What an artifact's record can still grow by once listed (its uploaded size, status and
// completion mark as its upload goes on).
inline constexpr size_t kArtifactGrowth = 32;

// What a check leaves for after the commit of the write it let through: the size of the listing
// it commits (exact, or no less than it), kept by listing_budget_committed for the workspace's
// next check as long as no other commit came between.
struct ListingBudgetNote {
  std::string key;                      // the listing and the workspace
  docdb::Database::ChangeStamp seen{};  // the store as the transaction saw it, before its commit
  size_t bound = 0;
  bool exact = false;
  bool set = false;
  std::shared_ptr<const void> made_under{};  // the configuration the size was measured under, if it shows some
  // The chain of the listing's kept figures (every workspace's, and for the resources every
  // reader's), when it was in step with the store at the check: carried past the commit rather
  // than dropped. Each figure becomes no less than itself plus `carried_growth` (no less than what
  // the write added to the reply of any reader it did not build) and, for a workspace's figure,
  // `carried_floor` (the largest reply it built): a reader of the workspace written to may read
  // others too, so their figures grow alike.
  std::string carried_listing{};
  uint64_t carried_chain = 0;
  uint64_t carried_steps = 0;
  size_t carried_growth = 0;
  size_t carried_floor = 0;
  // The write left the listings of the carried figures as they were (other workspaces' listings
  // of their own, which a write of this workspace does not touch): exact ones stay exact.
  bool carried_unchanged = false;
  // The readers whose replies the check built or bounded (their keys as kept_key makes them), kept
  // with the commit: a reader's own figure counts only the growth of the writes that did not.
  struct Reader {
    std::string key;
    size_t bound = 0;
    bool exact = false;
    bool loose = false;  // the bound counts the workspace's figure whole
    // With `loose`: no less than what the reader's reply holds outside the workspace `base_within`.
    std::optional<size_t> base{};
    std::string base_within{};
  };
  std::vector<Reader> readers{};
  // The workspace's view (workspace_view_size) as the commit leaves it, no less than it, when the
  // check bounded a reader by it: kept under `view_key` with the commit.
  std::string view_key{};
  size_t view = 0;
  // The chains of other listings whose tables the write changes while it lengthens none of
  // their listings: carried alike, with no growth, exact figures staying exact unless `shortened`
  // (some listing may have become shorter, so its figure is only no less than it).
  struct LeftAlone {
    std::string listing;
    uint64_t chain = 0;
    uint64_t steps = 0;
    bool shortened = false;
  };
  std::vector<LeftAlone> left_alone{};
};
using FilesBudgetNote = ListingBudgetNote;
// Inside a write to the tables GetAvailableResources reads that the budget does not check and that
// adds no more than `growth` to any reader's reply (none for a deletion, an unlink, a member's
// removal, an account no list can name yet): fills `note` so that listing_budget_committed carries
// every workspace's kept resources figure past the commit, rather than the commit dropping them.
void resources_budget_unchecked(const docdb::Database& committed, ListingBudgetNote* note, size_t growth = 0);
// After the commit of the write that filled `note` on `db`: keeps its size for the workspace's
// listing when the store's only commit since the check was that one.
void listing_budget_committed(const docdb::Database& db, const ListingBudgetNote& note);

// After a write in `tx` that adds to what the members of the workspace see: InvalidArgument
// "The resources listed to <username> would take N bytes, more than the listing budget of B
// bytes" for the first member whose GetAvailableResources would pass the budget and grow.
// `committed` reads the store as it was before the transaction.
// `also` is one more reader (an invited account, which sees the invitation).
// `growth`, for a write that leaves the workspace's readers as they were and knows it
// (resources_growth_of), is no less than what it added to any reader's reply: then the largest reply
// of the workspace's readers as committed, kept from the last check or commit while no commit has
// changed the tables those replies are made of and the configuration is the one it was measured
// under, plus `growth` decides without building the replies when it is within the budget.
// `shown_more`, with `growth`: the readers the write lets see more than `growth` (one who joins the
// workspace or one of its groups, one whose keys now show more of it: keys_show_more), whose replies
// are built as the transaction sees them; `growth` bounds what it added to every other reader's
// reply, and `also` is built likewise. A write that adds readers names each of them here.
// `note`, when given, is filled for listing_budget_committed.
// `within_workspace_view`: the readers of `shown_more` see more of the workspace only as one of its
// members with their keys sees it (a role given or changed; the workspace or one of its groups
// joined, with keys the joiner does not hold yet). Such a reader's reply is then no more than what
// it holds outside the workspace (its reply as committed) plus the workspace's view as committed
// (workspace_view_size: all of the workspace any key shows, measured once and kept like the
// readers' figures) plus `growth`, which decides without building its reply anew when it is within
// the budget.
// `shown_growth`, with `shown_more`: no less than what the write added to each of their replies (a
// new workspace to its creator's): their replies as committed plus it decide likewise.
// A reader's reply as committed is its own kept figure (kept by every check that builds or bounds
// it, and carried past other commits by their growth), or built.
Result<void, RpcStatus> check_resources_budget(docdb::Database& tx, docdb::Database& committed,
                                               const docdb::RecordId& workspace_id,
                                               const std::optional<docdb::RecordId>& also = std::nullopt,
                                               std::optional<size_t> growth = std::nullopt,
                                               ListingBudgetNote* note = nullptr,
                                               std::span<const docdb::RecordId> shown_more = {},
                                               bool within_workspace_view = false,
                                               std::optional<size_t> shown_growth = std::nullopt);
// How many readers' GetAvailableResources the checks have built since the process started: what a
// check costs beyond its own reads grows with the replies it builds (for cost checks in tests and
// benchmarks).
uint64_t resources_replies_built();
// Likewise, how many file, grant, endpoint and artifact listings and workspace views
// (workspace_view_size) the checks have read whole.
uint64_t kept_listings_read();
// Where a write lists a record it adds to what the workspace's readers see: in the workspace
// entry's list of the record's kind and in the lists of `groups` of the workspace's group entries
// (servers are listed by the workspace only).
struct ListedIn {
  bool workspace = true;
  size_t groups = 0;
};
// No less than what listing the record of key text `key` where `in` says, with `message` in its
// kind's mapping, adds to the GetAvailableResources of any reader of the workspace: the `growth`
// of check_resources_budget for an add or a link. `message` as a reply would show it at its
// largest (a server with its access key).
size_t resources_growth_of(const std::string& key, const qel_dashboard::ModelObject& message, ListedIn in);
size_t resources_growth_of(const std::string& key, const qel_dashboard::AgentObject& message, ListedIn in);
size_t resources_growth_of(const std::string& key, const qel_dashboard::ToolObject& message, ListedIn in);
size_t resources_growth_of(const std::string& key, const qel_dashboard::ExtensionObject& message, ListedIn in);
size_t resources_growth_of(const std::string& key, const qel_dashboard::ServerObject& message, ListedIn in);
// The account as `tx` stores it (its address shown, as at its largest; one that is gone by its key
// alone), with its key listed where `in` says in the workspace entry's and groups' lists of members.
Result<size_t, RpcStatus> member_growth(docdb::Database& tx, const docdb::RecordId& account, ListedIn in);
// No less than what the fields set in `listed` add to any reader's GetAvailableResources where
// they sit, for a reply of one workspace entry (with one group or role at most) and mapping or
// invitation entries: an added entry in full, a changed one at its new size (an upper bound on what
// it grew by), with room for the length prefixes around them.
size_t resources_growth_of(const qel_dashboard::GetAvailableResourcesReply& listed);
// No less than what naming `endpoint` as a workspace's active artifact endpoint adds to any reader's
// GetAvailableResources (the workspace entry shows it).
size_t active_endpoint_growth(const docdb::RecordId& endpoint);
// Whether a member whose keys in a workspace go from `before` to `after` may see more of its
// listing than the keys themselves: the whole workspace as one who holds a catalogue key, its
// servers' access keys or its members' addresses, none of which `before` showed.
bool keys_show_more(const std::vector<std::string>& before, const std::vector<std::string>& after);

// The bytes one entry adds to a listing's reply (its key, its length, its bytes).
size_t listed_entry_size(const google::protobuf::Message& entry);

// The size checks of the endpoint and grant listings. `growth`, when the write knows it, is no
// less than what it added to the listing's reply (listed_entry_size of an added entry; what a
// changed one grew by): then the listing's size as committed, kept from the last check or commit
// while no commit has changed its tables since, plus `growth` decides without reading the
// listing when it is within the budget, so that a write costs the same at any size of the
// listing. Otherwise the listing is built as the transaction sees it. `note`, when given, is
// filled for listing_budget_committed.
//
// After a write in `tx` that adds or changes one of the workspace's storage endpoints:
// InvalidArgument "The endpoint listing of this workspace would take N bytes, more than the
// listing budget of B bytes" when ListArtifactEndpoints would pass the budget and grow.
Result<void, RpcStatus> check_endpoints_budget(docdb::Database& tx, docdb::Database& committed,
                                               const docdb::RecordId& workspace_id,
                                               std::optional<size_t> growth = std::nullopt,
                                               ListingBudgetNote* note = nullptr);

// After a write in `tx` that adds or changes one of the workspace's filesystem sandbox grants:
// InvalidArgument "The sandbox grant listing of this workspace would take N bytes, more than the
// listing budget of B bytes" when ListFilesystemSandboxGrants without a filter would pass the
// budget and grow.
Result<void, RpcStatus> check_grants_budget(docdb::Database& tx, docdb::Database& committed,
                                            const docdb::RecordId& workspace_id,
                                            std::optional<size_t> growth = std::nullopt,
                                            ListingBudgetNote* note = nullptr);

// ListFilesystemSandboxGrants' reply for the workspace: its grants by path prefix, those of the
// subject type and subject id (each filter only when given).
Result<qel_dashboard::ListFilesystemSandboxGrantsReply, RpcStatus> workspace_grants_listing(
    docdb::Database& db, const docdb::RecordId& workspace_id,
    const std::optional<records::FilesystemSandboxSubjectType>& subject_type,
    const std::optional<std::string>& subject_id);

// What keeps a reply that holds a repeated field within the reply limit.
enum class ListingBound {
  Budget,          // a listing budget above, checked by every write that adds to the listing
  OldestThatFit,   // the selection is cut to what fits (GetFeedbackEntries)
  AlwaysEmpty,     // the method answers no entries
};
struct ListingCover {
  std::string_view method;  // the method's name in the method table
  ListingBound bound;
};
// Every method of the method table whose reply holds a repeated field, with its bound.
std::span<const ListingCover> listing_bounds();


// After a write in `tx` that adds to or changes the workspace's file tree or its folder links:
// InvalidArgument "The file listing of this workspace would take N bytes, more than the listing
// budget of B bytes" when the bound of its file listings (files_listing_bound, which covers every
// caller's ListWorkspaceFiles and ListDir) would pass the budget and grow.
//
// `growth`, when the write knows it, is no less than what it added to the bound (the
// files_listing_growth_* functions): then the bound of the tree as committed, kept from the last
// check or commit while no commit has changed the tree's tables since, plus `growth` decides
// without reading the tree when it is within the budget; otherwise the tree is read as the
// transaction sees it. `replaced`: a file as a replacement being started would leave it, counted
// in place of its record (the write itself changes no entry). `note`, when given, is filled for
// files_budget_committed.
Result<void, RpcStatus> check_files_budget(docdb::Database& tx, docdb::Database& committed,
                                           const docdb::RecordId& workspace_id,
                                           std::optional<size_t> growth = std::nullopt,
                                           FilesBudgetNote* note = nullptr,
                                           const records::WorkspaceFile* replaced = nullptr);
// Inside a write that can only make the bound smaller (deleting files, unlinking): fills `note`
// with the kept bound, when there is one, so that it stays kept (as no less than the bound).
void files_budget_not_grown(docdb::Database& committed, const docdb::RecordId& workspace_id, FilesBudgetNote* note);
// Inside a write that can only make the workspace's grant listing shorter (deleting a grant): fills
// `note` as files_budget_not_grown does.
void grants_budget_not_grown(docdb::Database& committed, const docdb::RecordId& workspace_id, ListingBudgetNote* note);
// The same for the endpoint listing (deleting an endpoint).
void endpoints_budget_not_grown(docdb::Database& committed, const docdb::RecordId& workspace_id,
                                ListingBudgetNote* note);
// Inside a write that adds an artifact endpoint no artifact names yet, after the check that filled
// `note`: every workspace's artifact listing stays as it was, so their kept sizes outlast it.
// `shortened`: the write may instead shorten some of them (an artifact deleted, an endpoint's name
// made no longer), lengthening none; their kept sizes outlast it as no less than them.
void artifacts_left_alone(docdb::Database& committed, ListingBudgetNote* note, bool shortened = false);
// Inside a write that changes workspace records but no endpoint and no workspace's active endpoint
// (a list's element removed), after resources_budget_unchecked filled `note`: every workspace's
// endpoint listing stays as it was, so their kept sizes outlast it. `shortened` as for
// artifacts_left_alone (a workspace deleted: its endpoints stay, none of them listed active).
void endpoints_left_alone(docdb::Database& committed, ListingBudgetNote* note, bool shortened = false);
// Inside a write that can only shorten the workspace's artifact listing (deleting an artifact) or
// grow an artifact's entry within what the listing counts for its upload (a chunk received, the
// upload completed): fills `note` as files_budget_not_grown does.
void artifacts_budget_not_grown(docdb::Database& committed, const std::string& workspace_key,
                                ListingBudgetNote* note);
// The bound of the workspace's file listings kept from the last check or commit, while `db` answers
// that no commit has changed the tree since (none otherwise): what the next write's growth is
// added to. For tests of the growths.
std::optional<size_t> kept_files_bound(const docdb::Database& db, const docdb::RecordId& workspace_id);
// After the commit of the write that filled `note` on `db` (listing_budget_committed).
inline void files_budget_committed(const docdb::Database& db, const FilesBudgetNote& note) {
  listing_budget_committed(db, note);
}

// After a write in `tx` that adds an artifact to the workspace (the key as its artifacts keep it):
// InvalidArgument "The artifact listing of this workspace would take N bytes, more than the
// listing budget of B bytes" when ListArtifacts would pass the budget and grow. Each listed
// artifact counts kArtifactGrowth bytes more for what its upload still adds. `growth` and `note`
// as for the endpoint and grant listings (new_artifact_growth of the added record).
Result<void, RpcStatus> check_artifacts_budget(docdb::Database& tx, docdb::Database& committed,
                                               const std::string& workspace_key,
                                               std::optional<size_t> growth = std::nullopt,
                                               ListingBudgetNote* note = nullptr);
// What a new artifact's record adds to its workspace's artifact listing, its id not yet known
// counted at its longest, with what its upload still adds.
size_t new_artifact_growth(const records::Artifact& artifact, const std::string& endpoint_name);
// The same before a new artifact's record is written, for that record as it would be listed: its
// workspace's artifact listing as committed (kept from an earlier check while no commit has changed
// it) and the new record's growth would pass the budget.
Result<void, RpcStatus> check_new_artifact_budget(docdb::Database& db, const records::Artifact& artifact,
                                                  const std::string& endpoint_name);

// ListArtifacts' reply for the workspace: its artifacts, newest first, with their endpoints' names.
Result<qel_dashboard::ListArtifactsReply, RpcStatus> workspace_artifacts_listing(docdb::Database& db,
                                                                                 const std::string& workspace_key);

}  // namespace qel::dashboard_server::routes
