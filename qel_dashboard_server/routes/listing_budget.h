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
// (an upload's progress in an artifact's fields, the configured public models). What the listings
// take is kept as stored figures (no less than the listings) in the store's `listing_size` table,
// changed in the same transaction as the writes that change the listings, so that a check reads a
// few numbers, whatever the size of the listings, and no write reads another workspace's records.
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
#include "qel_dashboard_server/objects/pending_invite.h"
#include "qel_dashboard_server/objects/sandbox_grant.h"
#include "qel_dashboard_server/objects/workspace_file.h"
#include "qel_dashboard_server/routes/text_limits.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

inline constexpr size_t kListingBudget = kListingReplyLimit - 4 * 1024 * 1024;
// What an artifact's record can still grow by once listed (its uploaded size, status and
// completion mark as its upload goes on).
inline constexpr size_t kArtifactGrowth = 32;

// Left by the budget calls of a write inside its transaction and read after its commit
// (listing_budget_committed, or when it goes out of scope): whether the stored figures were in step
// with the store at the write, so that the commit keeps them in step. Every write to the tables of a
// bounded listing passes one, checked or not; a commit to those tables that none accounts for (a
// record written straight into the store) makes the next check measure the figures anew.
class ListingBudgetNote {
 public:
  ListingBudgetNote() = default;
  ListingBudgetNote(const ListingBudgetNote&) = delete;
  ListingBudgetNote& operator=(const ListingBudgetNote&) = delete;
  ~ListingBudgetNote();

 private:
  friend void listing_budget_committed(const docdb::Database& db, ListingBudgetNote& note);
  friend struct NoteAccess;
  std::optional<docdb::Database> db_{};
  docdb::Database::ChangeStamp seen_{};
  bool pending_ = false;
};
using FilesBudgetNote = ListingBudgetNote;
// After the transaction of the write whose budget calls filled `note` on `db` (committed or not).
void listing_budget_committed(const docdb::Database& db, ListingBudgetNote& note);
inline void files_budget_committed(const docdb::Database& db, FilesBudgetNote& note) {
  listing_budget_committed(db, note);
}

// What a write changes of the GetAvailableResources listings, for the stored figures they are
// bounded by: each workspace's view (workspace_view_size: all of it, as one holding every key sees
// it), its head (what each of its members reads whatever their keys: its entry, its roles), each
// group's part (the group and what it lists), each account's place in each workspace (whether its
// keys show it the whole workspace, and its groups there) and what its invitations show it. An
// account's listing is no more than the public entries plus its invitations plus, for each
// workspace it reads, the workspace's view where its keys show it the whole workspace and its head
// and its groups' parts otherwise.
struct ResourcesChange {
  docdb::RecordId workspace;
  // No less than what the write adds to the listing of any reader of the workspace other than
  // those of `readers` (resources_growth_of, member_growth): the view grows by it, and so do the
  // head (with `head`) and the parts of `groups`.
  size_t growth = 0;
  // No more than what the write takes from the view (and with `head` the head, and the parts of
  // `groups`): those figures lose it.
  size_t shrink = 0;
  bool head = false;
  std::vector<docdb::RecordId> groups{};
  // Accounts whose place in the workspace the write changed (a member joining or leaving it or one
  // of its groups, keys given or taken): their places are read anew from the workspace's records,
  // and the listings of those shown more are bounded again.
  std::vector<docdb::RecordId> readers{};
  // An account invited by the write, whose listing gains `invite_growth` (invitation_growth).
  std::optional<docdb::RecordId> invited{};
  size_t invite_growth = 0;
};

// Whether an account holding `keys` in a workspace reads the whole of it (any key of the catalogue),
// rather than its head and its groups' parts.
bool keys_show_whole_workspace(const std::vector<std::string>& keys);

// After a write in `tx` that adds to what readers of the workspace see: InvalidArgument "The
// resources listed to <username> would take N bytes, more than the listing budget of B bytes" for
// the first reader whose listing would pass the budget and grow. `committed` reads the store as it
// was before the transaction. The figures are kept in the same transaction: a check reads a few of
// them and builds no listing; only when a reader's bound passes the budget are the figures of the
// workspace written to measured from its own records, before and after the write.
Result<void, RpcStatus> check_resources_budget(docdb::Database& tx, docdb::Database& committed,
                                               const ResourcesChange& change, ListingBudgetNote* note);
// The same figure changes for a write the budget does not check (one that lengthens no listing, or
// adds a known amount: a group's setting, an active endpoint).
Result<void, RpcStatus> resources_written(docdb::Database& tx, docdb::Database& committed,
                                          const ResourcesChange& change, ListingBudgetNote* note);
// Inside a write to the resource tables that leaves every figure an upper bound as it is (a
// deletion, an unlink, a declined invitation): keeps the figures in step past its commit.
void resources_budget_unchecked(const docdb::Database& committed, ListingBudgetNote* note);
// Inside the deletion of a workspace, of an account and of a group: their figures go with them.
Result<void, RpcStatus> resources_workspace_deleted(docdb::Database& tx, docdb::Database& committed,
                                                    const docdb::RecordId& workspace, ListingBudgetNote* note);
Result<void, RpcStatus> resources_account_deleted(docdb::Database& tx, docdb::Database& committed,
                                                  const docdb::RecordId& account, ListingBudgetNote* note);
Result<void, RpcStatus> resources_group_deleted(docdb::Database& tx, docdb::Database& committed,
                                                const docdb::RecordId& group, ListingBudgetNote* note);
// Inside a registration: what the invitations by the new account's address show it.
Result<void, RpcStatus> resources_account_registered(docdb::Database& tx, docdb::Database& committed,
                                                     const docdb::RecordId& account, ListingBudgetNote* note);
// What an invitation adds to the listing of the account it is addressed to: its entry, the
// workspace's entry as an invitation shows it (its name counted at the longest a rename gives) and
// the account's own entry.
Result<size_t, RpcStatus> invitation_growth(docdb::Database& tx, const records::PendingInvite& invite,
                                            const docdb::RecordId& account);
// The groups of the workspace that list the record (its id in their list `field`): those whose
// parts an update of it lengthens.
Result<std::vector<docdb::RecordId>, RpcStatus> groups_listing(docdb::Database& tx, const docdb::RecordId& workspace,
                                                               std::string_view field, const docdb::RecordId& id);

// How many times the checks have measured every workspace's resource figures since the process
// started (after a commit no write accounted for): a check builds no listing otherwise.
uint64_t resources_replies_built();
// How many file, grant, endpoint and artifact listings and workspace figures the checks have read
// whole (a workspace's first check, or one whose bound passes the budget).
uint64_t kept_listings_read();
// What a start of the process makes of the store as it then is: the stored figures are taken as in
// step with it (they were kept by the writes that committed before the stop; a record edited while
// the program was stopped is not measured again). For tests that stop and start the server.
void listing_figures_as_at_start(const docdb::Database& db);
// What the start checks of the stored figures, once: a place or reader figure that does not hold
// what its key names (its fields edited while the program was stopped) makes every resource
// figure measured anew from the records. Checks read an account's figures by its `user`, so one
// edited so would otherwise go unseen.
Result<void, RpcStatus> check_listing_figures_at_start(const docdb::Database& db);
// For tests: the stored figures of the workspace's view, head and readers' listings' bound, as
// `db` reads them (none where none is stored).
struct StoredResourceFigures {
  std::optional<size_t> view, head;
};
Result<StoredResourceFigures, RpcStatus> stored_resource_figures(docdb::Database& db,
                                                                 const docdb::RecordId& workspace);
// For tests: the bound of the account's listing the stored figures give, and the figure of a group.
Result<size_t, RpcStatus> stored_reader_bound(docdb::Database& db, const docdb::RecordId& account);
Result<std::optional<size_t>, RpcStatus> stored_group_figure(docdb::Database& db, const docdb::RecordId& group);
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
// What a change of the fields set in `before` to those set in `after` (the same places of one
// workspace entry, or mapping and invitation entries) does to a reader's listing: no less than what
// it adds (`growth`), and no more than what it takes away (`shrink`). An entry removed is `after`
// empty.
struct ResourcesDelta {
  size_t growth = 0;
  size_t shrink = 0;
};
ResourcesDelta resources_delta(const qel_dashboard::GetAvailableResourcesReply& before,
                               const qel_dashboard::GetAvailableResourcesReply& after);
// The reply with only the mapping entry of the record of key `key` (`message`), and with its key in
// the workspace entry's list when `listed`: what resources_delta compares for an update or a
// deletion.
qel_dashboard::GetAvailableResourcesReply mapped(const std::string& key, const qel_dashboard::ToolObject& message,
                                                 bool listed = false);
qel_dashboard::GetAvailableResourcesReply mapped(const std::string& key, const qel_dashboard::AgentObject& message,
                                                 bool listed = false);
qel_dashboard::GetAvailableResourcesReply mapped(const std::string& key, const qel_dashboard::ModelObject& message,
                                                 bool listed = false);
qel_dashboard::GetAvailableResourcesReply mapped(const std::string& key,
                                                 const qel_dashboard::ExtensionObject& message, bool listed = false);
qel_dashboard::GetAvailableResourcesReply mapped(const std::string& key, const qel_dashboard::ServerObject& message,
                                                 bool listed = false);
// No less than what naming `endpoint` as a workspace's active artifact endpoint adds to any reader's
// GetAvailableResources (the workspace entry shows it).
size_t active_endpoint_growth(const docdb::RecordId& endpoint);
// The bytes one entry adds to a listing's reply (its key, its length, its bytes).
size_t listed_entry_size(const google::protobuf::Message& entry);

// The listings of one workspace's own records (its endpoints, grants, file tree and artifacts)
// keep their size as a stored figure per workspace, no less than the listing, kept in the
// transaction of every write that lengthens it: a check adds the write's `growth` (no less than
// what it added: listed_entry_size of an added entry, what a changed one grew by) to the figure and
// reads no listing while that is within the budget; otherwise, or without a growth, it measures the
// listing as the transaction sees it (and as committed, when that passes the budget) and stores
// what it measured. Writes that shorten a listing leave its figure as it is.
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
// caller's ListWorkspaceFiles and ListDir) would pass the budget and grow. `growth` as above (the
// files_listing_growth_* functions). `replaced`: a file as a replacement being started would leave
// it, counted in place of its record (the write itself changes no entry, and no figure).
Result<void, RpcStatus> check_files_budget(docdb::Database& tx, docdb::Database& committed,
                                           const docdb::RecordId& workspace_id,
                                           std::optional<size_t> growth = std::nullopt,
                                           FilesBudgetNote* note = nullptr,
                                           const records::WorkspaceFile* replaced = nullptr);
// Inside a write that can only shorten the workspace's listing of the kind (deleting files,
// unlinking, deleting a grant or an endpoint, deleting an artifact, an upload's progress within
// what its entry counts for it): keeps the figures in step past its commit.
void files_budget_not_grown(const docdb::Database& committed, const docdb::RecordId& workspace_id, FilesBudgetNote* note);
void grants_budget_not_grown(const docdb::Database& committed, const docdb::RecordId& workspace_id, ListingBudgetNote* note);
void endpoints_budget_not_grown(const docdb::Database& committed, const docdb::RecordId& workspace_id,
                                ListingBudgetNote* note);
void artifacts_budget_not_grown(const docdb::Database& committed, const std::string& workspace_key,
                                ListingBudgetNote* note);
// Inside a write that lengthens the workspace's artifact entries by an amount it does not count (an
// endpoint's longer name): the workspace's artifact figure goes, and its next check measures it.
Result<void, RpcStatus> artifacts_figure_dropped(docdb::Database& tx, docdb::Database& committed,
                                                 const docdb::RecordId& workspace_id, ListingBudgetNote* note);
// The stored bound of the workspace's file listings, as `db` reads it (none when none is stored, or
// when the figures are not in step with the store): what the next write's growth is added to. For
// tests of the growths.
std::optional<size_t> kept_files_bound(const docdb::Database& db, const docdb::RecordId& workspace_id);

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
// workspace's artifact figure (or its listing, when that figure and the growth pass the budget) and
// the new record's growth would pass the budget.
Result<void, RpcStatus> check_new_artifact_budget(docdb::Database& db, const records::Artifact& artifact,
                                                  const std::string& endpoint_name);

// ListArtifacts' reply for the workspace: its artifacts, newest first, with their endpoints' names.
Result<qel_dashboard::ListArtifactsReply, RpcStatus> workspace_artifacts_listing(docdb::Database& db,
                                                                                 const std::string& workspace_key);

}  // namespace qel::dashboard_server::routes
