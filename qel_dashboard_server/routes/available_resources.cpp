/*
 * Builds the listing of what one account may see: workspaces, groups, roles, invitations, and maps
 * from record keys to the objects behind them. The listing is gathered in passes: groups,
 * invitations and memberships decide which workspaces appear, permission keys widen an entry to
 * the whole workspace, and the maps are filled last from the keys the entries ended up with. A
 * shared disclosure record collects which addresses and access keys may be shown, so it has to be
 * complete before the maps are written. The request handler wraps this in a cache of encoded
 * answers, validated by configuration and by a change stamp.
 */
#include "qel_dashboard_server/routes/available_resources.h"
#include "qel_dashboard_server/routes/listing_budget.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/log.h"
#include "qel-objects/src/compact.h"
#include "qel_dashboard/codec.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/pending_invite.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/objects/shared_resources.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;
namespace sc = objects::server_config;
using docdb::RecordId;
using docdb::Value;

namespace {

template <class Field>
void set_keys(Field* out, const std::vector<RecordId>& ids) {
  // Cleared first, so a call replaces the field instead of adding to it. Keys added by other means
  // before the call are lost.
  out->Clear();
  for (auto& key : records::record_id_keys(ids)) out->Add(std::move(key));
}

bool has_key(const std::vector<std::string>& keys, std::string_view key) {
  for (const auto& k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Starts an entry with its head data alone; lists, groups and roles stay empty for the caller to
// fill. The workspace must carry an id, which is dereferenced unchecked. Leaving out the
// definitions gives the short form used for a workspace known through an invitation.
pb::Workspace new_workspace_entry(const records::WorkspaceHead& w, bool with_definitions) {
  pb::Workspace out;
  out.set_id(records::record_key_text(*w.id));
  out.set_name(w.name);
  if (with_definitions) {
    for (auto& d : permissions::workspace_permission_definitions()) *out.add_permission_definitions() = std::move(d);
  }
  if (w.active_artifact_endpoint_id) out.set_active_artifact_endpoint_id(records::record_key_text(*w.active_artifact_endpoint_id));
  return out;
}

}  // namespace

// The last argument is the caller's judgement about the reader, not something stored in the
// invitation. Id, group, address and account are optional and stay unset in the message when the
// record has none.
pb::PendingInvite invite_to_message(const records::PendingInvite& invite, bool is_mine) {
  pb::PendingInvite out;
  if (invite.id) out.set_id(records::record_key_text(*invite.id));
  if (invite.group_id) out.set_group_id(records::record_key_text(*invite.group_id));
  out.set_workspace_id(records::record_key_text(invite.workspace_id));
  out.set_timestamp_created(invite.timestamp_created);
  out.set_timestamp_updated(invite.timestamp_updated);
  if (invite.email) out.set_email(*invite.email);
  if (invite.user) out.set_user_id(records::record_key_text(*invite.user));
  out.set_is_mine(is_mine);
  return out;
}

namespace {

Value ids_value(const std::vector<RecordId>& ids) {
  docdb::Array out;
  for (const auto& id : ids) out.emplace_back(id);
  return Value(std::move(out));
}

// The key texts of a workspace's list and its groups' lists of one kind, each once, first seen
// first.
template <bool kWithGroups = true, class Pick>
std::vector<std::string> collected_keys(const pb::Workspace& w, Pick&& pick) {
  // The vector keeps the order and the set drops repeats: a workspace listing a, b with a group
  // listing b, c gives a, b, c.
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const auto& keys) {
    for (const auto& k : keys) {
      if (seen.insert(k).second) out.push_back(k);
    }
  };
  add(pick(w));
  // This has to be decided at compile time: groups have no server list, so instantiating the
  // servers picker for a group would not compile even if the loop were not run.
  if constexpr (kWithGroups) {
    for (const auto& g : w.groups()) add(pick(g));
  }
  return out;
}

// The records of one table whose keys are listed.
template <class T>
Result<std::vector<T>, RpcStatus> records_by_keys(docdb::Database& db, std::string_view table,
                                                  const std::vector<std::string>& keys) {
  // Without keys the answer is known and no query is made. The table name becomes part of the
  // statement text, so callers pass fixed names, while the keys travel as a parameter.
  if (keys.empty()) return std::vector<T>{};
  const std::string name(table);
  return select_list<T>(db, "SELECT * FROM " + name + " WHERE id IN $ids",
                        {{"ids", ids_value(records::record_ids_of(table, keys))}}, "Failed to query " + name + "s: ",
                        "Failed to take " + name + "s result: ");
}

constexpr const char* kTarget = "qel_dashboard_server_lib::routes::available_resources";

// Names in a WARN line each stored `kind` record a read left out because the store can no longer
// read it (once for each reply: `named` holds those named so far).
void warn_unread(std::string_view kind, const std::vector<RecordId>& unread, std::set<std::string>& named) {
  for (const auto& id : unread) {
    if (named.insert(id.to_string()).second) {
      log::warn(kTarget, "The stored " + std::string(kind) + " " + id.to_string() +
                             " can no longer be read and is left out of the available resources");
    }
  }
}

// The groups the statement selects. A stored group that no longer decodes, or that the store can
// no longer read, is left out of the listing, named in a WARN line (once for each reply: `named`
// holds those named so far): it fails only the calls that name that group, not every listing (and
// every checked write) of the workspaces' members.
Result<std::vector<records::Group>, RpcStatus> decodable_groups(docdb::Database& db, std::string_view text,
                                                                const docdb::Params& params,
                                                                std::set<std::string>* named = nullptr) {
  // Records drop out in two stages: those the store cannot read are reported by the query in
  // `unread`, and those read but not convertible to a group come back from take_decodable_list in
  // `undecoded`. A failure of the query or of taking the list as a whole still fails the call.
  std::vector<RecordId> unread;
  auto result = db.query(text, params, unread);
  if (!result.ok()) return Err(internal_error("Failed to query groups: " + result.error().message));
  std::vector<records::UndecodedRecord> undecoded;
  auto groups = records::take_decodable_list<records::Group>(*result, 0, undecoded);
  if (!groups.ok()) return Err(internal_error("Failed to take groups result: " + groups.error().message));
  std::set<std::string> here;
  // Without a set from the caller, a local one stands in, so a record is named once for this call
  // rather than once for the reply.
  if (!named) named = &here;
  warn_unread("group", unread, *named);
  for (const auto& record : undecoded) {
    // A record without an id cannot be recognised again, so it is logged each time it turns up.
    if (!record.id.empty() && !named->insert(record.id).second) continue;
    log::warn(kTarget, "The stored group " + (record.id.empty() ? std::string("without an id") : record.id) +
                           " no longer decodes and is left out of the available resources: " + record.reason);
  }
  return std::move(groups).value();
}

// The one record `text` selects, as T, for a listing: none when it no longer decodes or the store
// can no longer read it (named in a WARN line, once for each reply where `named` holds those named
// so far), so that it leaves the listing instead of failing it.
template <class T>
Result<std::optional<T>, RpcStatus> listed_one(docdb::Database& db, const std::string& text, const docdb::Params& params,
                                               std::string_view what, std::set<std::string>* named = nullptr) {
  std::vector<RecordId> unread;
  auto result = db.query(text, params, unread);
  if (!result.ok()) return Err(internal_error("Failed to query " + std::string(what) + ": " + result.error().message));
  std::set<std::string> here;
  warn_unread(what, unread, named ? *named : here);
  auto one = records::take_one<T>(*result, 0);
  if (one.ok()) return std::move(one).value();
  // A decode error is the one failure turned into "no record"; other errors in taking the result
  // are passed on, so a broken answer is not mistaken for a missing record.
  if (one.error().kind != records::kDecodeErrorKind) {
    return Err(internal_error("Failed to take " + std::string(what) + " result: " + one.error().message));
  }
  // The failed record yields no id of its own here, so the id is recovered from the statement's
  // "id" parameter. A statement that binds none, or binds something other than a record id, is
  // logged with an empty id and without the once-for-each-reply check.
  const auto id = params.find("id");
  const std::string id_text = id != params.end() && id->second.is_record_id() ? id->second.as_record_id().to_string() : "";
  if (named && !id_text.empty() && !named->insert(id_text).second) return std::optional<T>();
  records::warn_left_out(T::kTypeName, {id_text, one.error().message});
  return std::optional<T>();
}

// What the caller may read of secrets.
struct Disclosure {
  // Both sets hold record_key_text forms and apply to the whole reply, not to one workspace: the
  // maps are shared, so an address opened by one of the caller's workspaces is shown wherever that
  // account appears. Lookups compare text, so insertions must use the same form.
  std::set<std::string> server_keys;  // servers whose access key is shown
  std::set<std::string> user_keys;    // accounts whose e-mail address is shown
  bool everything = false;            // every access key and address is shown
};

// The workspace's own lists in its entry.
void set_workspace_lists(pb::Workspace& entry, const records::Workspace& listed) {
  // These calls overwrite the entry's lists, so they must come before GroupListsMerge adds the
  // groups' tools and extensions, which would otherwise be wiped.
  set_keys(entry.mutable_members(), listed.members);
  set_keys(entry.mutable_models(), listed.models);
  set_keys(entry.mutable_agents(), listed.agents);
  set_keys(entry.mutable_tools(), listed.tools);
  set_keys(entry.mutable_extensions(), listed.extensions);
  set_keys(entry.mutable_servers(), listed.servers);
}

// A group's tools and extensions count as the workspace's; its members, models and agents do not.
// Adds the tools and extensions of the workspace's groups to its entry, each key once, after those it
// lists: the keys already in the entry are kept in sets, so each group costs what it lists.
class GroupListsMerge {
 public:
  // The sets are a snapshot of the entry at construction. Build this after the workspace's own
  // lists are in place, and let later additions of tools and extensions go through add, or
  // duplicates can slip in.
  explicit GroupListsMerge(const pb::Workspace& entry)
      : tools_(entry.tools().begin(), entry.tools().end()),
        extensions_(entry.extensions().begin(), entry.extensions().end()) {}
  void add(pb::Workspace& entry, const records::Group& group) {
    for (auto& k : records::record_id_keys(group.tools)) {
      // The set takes a copy of the key, which leaves the original free to be moved into the
      // entry. With t1 already listed, a group holding t1 and t2 adds just t2.
      if (tools_.insert(k).second) entry.add_tools(std::move(k));
    }
    for (auto& k : records::record_id_keys(group.extensions)) {
      if (extensions_.insert(k).second) entry.add_extensions(std::move(k));
    }
  }

 private:
  std::unordered_set<std::string> tools_, extensions_;
};

// The id is dereferenced without a test, so callers check that the user has one first.
pb::Member member_message(const records::User& user, const Disclosure& disclosure) {
  return member_to_message(user,
                           disclosure.everything || disclosure.user_keys.contains(records::record_key_text(*user.id)));
}

// An invitation in the reply (`addressed`: to the reader), and the account it names among the
// members.
Result<void, RpcStatus> list_invite(docdb::Database& db, const records::PendingInvite& invite, bool addressed,
                                    const Disclosure& disclosure, pb::GetAvailableResourcesReply& reply) {
  *reply.add_pending_invites() = invite_to_message(invite, addressed);
  // An invitation made by address alone names no account, so there is nothing to add to the member
  // map.
  if (!invite.user) return {};
  // The invited account need not be in a member list, so the maps built from those lists could
  // miss it. If its record is gone or no longer decodes, the invitation stays in the reply and
  // just the map entry is absent.
  QEL_TRY(auto invited, listed_one<records::User>(db, "SELECT * FROM user WHERE id = $id", {{"id", Value(*invite.user)}}, "user"));
  if (invited && invited->id) {
    (*reply.mutable_memberidmapping())[records::record_key_text(*invited->id)] = member_message(*invited, disclosure);
  }
  return {};
}

// The six id mappings of one workspace entry (the groups' lists count too; groups list no servers).
Result<void, RpcStatus> fill_mappings(docdb::Database& db, const pb::Workspace& w, const Disclosure& disclosure,
                                      pb::GetAvailableResourcesReply& reply) {
  // A key whose record no longer exists stays in the entry's list but gets no map entry: members
  // u1 and u2 with u2 deleted leave both keys listed and u1 alone mapped. The same holds for the
  // other kinds below. A record shared by several workspaces is written again under the same key,
  // which does not duplicate it.
  QEL_TRY(auto users, records_by_keys<records::User>(db, "user", collected_keys(w, [](const auto& x) -> const auto& { return x.members(); })));
  for (const auto& u : users) {
    if (u.id) (*reply.mutable_memberidmapping())[records::record_key_text(*u.id)] = member_message(u, disclosure);
  }
  QEL_TRY(auto models, records_by_keys<records::Model>(db, "model", collected_keys(w, [](const auto& x) -> const auto& { return x.models(); })));
  for (const auto& m : models) {
    if (!m.id) continue;
    // Encoding a model can fail, unlike converting the other kinds, and one failure here fails the
    // whole reply.
    QEL_TRY(auto message, model_to_message(m));
    (*reply.mutable_modelidmapping())[records::record_key_text(*m.id)] = std::move(message);
  }
  QEL_TRY(auto agents, records_by_keys<records::Agent>(db, "agent", collected_keys(w, [](const auto& x) -> const auto& { return x.agents(); })));
  for (const auto& a : agents) {
    if (a.id) (*reply.mutable_agentidmapping())[records::record_key_text(*a.id)] = agent_to_message(a);
  }
  QEL_TRY(auto tools, records_by_keys<records::Tool>(db, "tool", collected_keys(w, [](const auto& x) -> const auto& { return x.tools(); })));
  for (const auto& t : tools) {
    if (t.id) (*reply.mutable_toolidmapping())[records::record_key_text(*t.id)] = tool_to_message(t);
  }
  QEL_TRY(auto extensions, records_by_keys<records::Extension>(db, "extension", collected_keys(w, [](const auto& x) -> const auto& { return x.extensions(); })));
  for (const auto& e : extensions) {
    if (e.id) (*reply.mutable_extensionidmapping())[records::record_key_text(*e.id)] = extension_to_message(e);
  }
  // The false argument leaves the groups out of the key collection.
  QEL_TRY(auto servers, records_by_keys<records::Server>(db, "server", collected_keys<false>(w, [](const auto& x) -> const auto& { return x.servers(); })));
  for (const auto& s : servers) {
    if (!s.id) continue;
    const std::string key = records::record_key_text(*s.id);
    (*reply.mutable_serveridmapping())[key] =
        server_to_message(s, disclosure.everything || disclosure.server_keys.contains(key));
  }
  return {};
}

// Assembled from the built-in models without touching the store. The single group shares the
// workspace's id and name, and a model key stands in both lists; collected_keys later folds the
// two into one.
pb::Workspace public_workspace(const std::vector<std::pair<std::string, pb::ModelObject>>& builtin) {
  pb::Workspace w;
  w.set_id(std::string(kPublicWorkspaceId));
  w.set_name(std::string(kPublicWorkspaceName));
  pb::Group* g = w.add_groups();
  g->set_id(std::string(kPublicWorkspaceId));
  g->set_name(std::string(kPublicWorkspaceName));
  g->set_allow_local_message_retention_on_removal(false);
  for (const auto& [key, model] : builtin) {
    w.add_models(key);
    g->add_models(key);
  }
  return w;
}

}  // namespace

// Without permission the address field is left unset, and the other fields are the same either
// way. The decision belongs to the caller, as this function knows nothing of the reader.
pb::Member member_to_message(const records::User& user, bool with_email) {
  pb::Member out;
  if (user.id) out.set_id(records::record_key_text(*user.id));
  out.set_username(user.username);
  out.set_fullname(user.full_name);
  if (with_email) out.set_email(user.email);
  return out;
}

pb::Role role_to_message(const records::Role& role) {
  pb::Role out;
  if (role.id) out.set_id(records::record_key_text(*role.id));
  out.set_name(role.name);
  for (const auto& p : role.permissions) out.add_permissions(p);
  set_keys(out.mutable_members(), role.members);
  return out;
}

// Permissions are carried as one entry for each stored user, separate from the member list; the
// two are copied as they stand and not checked against each other.
pb::Group group_to_message(const records::Group& group) {
  pb::Group out;
  if (group.id) out.set_id(records::record_key_text(*group.id));
  out.set_name(group.name);
  set_keys(out.mutable_members(), group.members);
  set_keys(out.mutable_models(), group.models);
  set_keys(out.mutable_agents(), group.agents);
  set_keys(out.mutable_tools(), group.tools);
  for (const auto& entry : group.member_permissions) {
    pb::GroupMemberPermissions* p = out.add_member_permissions();
    p->set_user_id(records::record_key_text(entry.user_id));
    for (const auto& k : entry.permissions) p->add_permissions(k);
  }
  out.set_allow_local_message_retention_on_removal(group.allow_local_message_retention_on_removal);
  set_keys(out.mutable_extensions(), group.extensions);
  return out;
}

// Groups not being replaced keep their order and come first, then the replacements follow. With A,
// B listed and B1, C, B2 replacing, where B1 and B2 share B's key, `last` maps B to 2 and C to 1,
// so the result is A, C, B2.
void replace_group_messages(google::protobuf::RepeatedPtrField<pb::Group>& groups,
                            const std::vector<records::Group>& replacing) {
  // The last of `replacing` under each key is the one listed, at its place among the others.
  std::unordered_map<std::string, size_t> last;
  std::vector<std::string> keys(replacing.size());
  for (size_t i = 0; i < replacing.size(); ++i) {
    // A replacement without an id leaves its slot in `keys` empty and is absent from `last`; the
    // second loop tests the id before calling last.at, which would throw for it.
    if (!replacing[i].id) continue;
    keys[i] = records::record_key_text(*replacing[i].id);
    last[keys[i]] = i;
  }
  google::protobuf::RepeatedPtrField<pb::Group> out;
  out.Reserve(groups.size() + static_cast<int>(last.size()));
  for (auto& g : groups) {
    if (!last.contains(g.id())) *out.Add() = std::move(g);
  }
  for (size_t i = 0; i < replacing.size(); ++i) {
    if (replacing[i].id && last.at(keys[i]) == i) *out.Add() = group_to_message(replacing[i]);
  }
  groups.Swap(&out);
}

bool is_public_workspace_account(const records::User& user, std::string_view domain) {
  if (domain.empty() || !user.is_activated) return false;
  const std::string email = normalize_email(user.email);
  const std::string suffix = "@" + normalize_email(domain);
  return email.size() >= suffix.size() && email.compare(email.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> model_type_names(const std::vector<records::ModelType>& types) {
  std::vector<std::string> out;
  for (auto t : types) out.emplace_back(qel_objects::model::to_string(t));
  return out;
}

// The message gets no id, as for agents, tools, extensions and servers below: the reader learns it
// from the map key the caller stores the message under.
Result<pb::ModelObject, RpcStatus> model_to_message(const records::Model& model) {
  pb::ModelObject out;
  out.set_name(model.name);
  for (auto& t : model_type_names(model.model_type)) out.add_modeltype(std::move(t));
  auto entry = qel_objects::model::serialize_compact(model.entry);
  if (!entry.ok()) return Err(internal_error("Failed to encode model entry: " + std::string(entry.error().message())));
  out.set_entry(std::move(entry).value());
  // The replace handler substitutes invalid UTF-8 in the settings; the default handler would throw
  // from dump and end the request. Indent -1 gives the compact one-line form.
  out.set_extrasettingsjson(model.extra_settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  switch (model.location) {
    case records::ModelLocation::Local: out.set_location("Local"); break;
    case records::ModelLocation::PrivateServer: out.set_location("private_server"); break;
    case records::ModelLocation::Cloud: out.set_location("Cloud"); break;
  }
  switch (model.safety_level) {
    case records::ModelSafetyLevel::High: out.set_safetylevel("High"); break;
    case records::ModelSafetyLevel::Medium: out.set_safetylevel("Medium"); break;
    case records::ModelSafetyLevel::Low: out.set_safetylevel("Low"); break;
  }
  return out;
}

// Tools are given as keys. Their contents reach the reader through the tool map, provided the tool
// is also in a list of the workspace or of one of its listed groups.
pb::AgentObject agent_to_message(const records::Agent& a) {
  pb::AgentObject o;
  o.set_name(a.name);
  o.set_description(a.description);
  o.set_instructions(a.instructions);
  o.set_creativity(a.creativity);
  o.set_timestamp_created(a.timestamp_created);
  o.set_timestamp_updated(a.timestamp_updated);
  set_keys(o.mutable_tools(), a.tools);
  return o;
}

pb::ToolObject tool_to_message(const records::Tool& t) {
  pb::ToolObject o;
  o.set_name(t.name);
  o.set_description(t.description);
  o.set_tool_type(t.tool_type);
  o.set_config_json(t.config_json);
  o.set_timestamp_created(t.timestamp_created);
  o.set_timestamp_updated(t.timestamp_updated);
  return o;
}

pb::ExtensionObject extension_to_message(const records::Extension& e) {
  pb::ExtensionObject o;
  o.set_name(e.name);
  o.set_extension_id(e.extension_id);
  o.set_version(e.version);
  o.set_author(e.author);
  o.set_description(e.description);
  o.set_package_url(e.package_url);
  o.set_payload_url(e.payload_url);
  o.set_payload_sha256(e.payload_sha256);
  o.set_manifest_json(e.manifest_json);
  // Set just for an extension that has an artifact, so the reader can tell absence from a key.
  if (e.artifact_id) o.set_artifact_id(records::record_key_text(*e.artifact_id));
  o.set_timestamp_created(e.timestamp_created);
  o.set_timestamp_updated(e.timestamp_updated);
  o.set_auto_install(e.auto_install);
  return o;
}

// The address is shown to whoever sees the server; the access key alone depends on the flag.
pb::ServerObject server_to_message(const records::Server& s, bool with_access_key) {
  pb::ServerObject o;
  o.set_name(s.name);
  o.set_address(s.address);
  if (with_access_key) o.set_api_key(s.api_key);
  o.set_timestamp_created(s.timestamp_created);
  o.set_timestamp_updated(s.timestamp_updated);
  return o;
}

// Builds the models offered without a store record. Keys are the prefix followed by the row's
// index, so the first row ends in 0. Inserting or reordering rows changes the keys of the rows
// behind them; appending leaves the existing keys alone.
Result<std::vector<std::pair<std::string, pb::ModelObject>>, RpcStatus> public_model_entries(const url::Url& base_url) {
  struct Row {
    std::string_view id;
    records::ModelType type;
  };
  static constexpr Row kRows[] = {{kPublicModelId, records::ModelType::TextEmbedding}};
  std::vector<std::pair<std::string, pb::ModelObject>> out;
  for (size_t i = 0; i < std::size(kRows); ++i) {
    // One id serves as the path joined to the configured base address, the output file name and
    // the displayed name. An address that cannot be joined fails the listing.
    auto address = base_url.join(kRows[i].id);
    if (!address.ok()) return Err(internal_error("Failed to build public model address: " + address.error().message));
    qel_objects::model::NormalHttp http{.url = std::move(address).value(),
                                        .output_file = std::string(kRows[i].id),
                                        .auto_download = true};
    auto entry = qel_objects::model::serialize_compact(records::ModelDownloadEntry(std::move(http)));
    if (!entry.ok()) return Err(internal_error("Failed to encode model entry: " + std::string(entry.error().message())));
    pb::ModelObject o;
    o.set_name(std::string(kRows[i].id));
    o.add_modeltype(std::string(qel_objects::model::to_string(kRows[i].type)));
    o.set_entry(std::move(entry).value());
    o.set_extrasettingsjson("{}");
    o.set_location("cloud");
    o.set_safetylevel("high");
    out.emplace_back(std::string(kPublicModelKeyPrefix) + std::to_string(i), std::move(o));
  }
  return out;
}

// Without a user id the account part is skipped and the reply holds the built-in models' map
// alone. With one, the order matters: collect workspaces, widen them by permission, then write
// invitations and maps from the finished disclosure. Other accounts can be listed too, since the
// user id is an argument and not taken from the request.
Result<pb::GetAvailableResourcesReply, RpcStatus> get_available_resources(docdb::Database& db,
                                                                          const std::optional<RecordId>& user_id,
                                                                          const sc::ServerConfig& config) {
  pb::GetAvailableResourcesReply reply;
  // Ordered maps join what several passes find under one key, and give the workspaces in the reply
  // a stable order by key.
  std::map<std::string, pb::Workspace> workspaces;        // by workspace key
  std::map<std::string, records::PendingInvite> invites;  // by invite key
  Disclosure disclosure;
  bool public_account = false;
  std::set<std::string> named_left_out;  // the records left out so far, each named once

  if (user_id) {
    // A caller signed in has a record that decodes (the authentication read it). Another
    // account's listing, read for the listing budget, lists nothing for an account whose record
    // no longer decodes or is gone (a member list's link to nothing).
    QEL_TRY(auto user, listed_one<records::User>(db, "SELECT * FROM user WHERE id = $id", {{"id", Value(*user_id)}}, "user"));
    // Returns before the built-in models are added, so the reply for such an account is entirely
    // empty.
    if (!user || !user->id) return reply;
    public_account = is_public_workspace_account(*user, config.public_workspace_email_domain);
    const std::string email = normalize_email(user->email);
    // The caller's own address is shown whatever their permissions are.
    disclosure.user_keys.insert(records::record_key_text(*user->id));
    // Without the lists: only a manager's entry shows them, read for that entry alone.
    auto load = [&](const RecordId& id) {
      return listed_one<records::WorkspaceHead>(
          db, "SELECT " + records::projection_of<records::WorkspaceHead>() + " FROM workspace WHERE id = $id",
          {{"id", Value(id)}}, "workspace", &named_left_out);
    };

    // The caller's groups bring their workspaces (a group whose workspace is gone is skipped).
    QEL_TRY(auto groups, decodable_groups(db, "SELECT * FROM group WHERE $user_id IN members",
                                          {{"user_id", Value(*user->id)}}, &named_left_out));
    std::map<std::string, std::unordered_set<std::string>> listed_groups;  // group keys by workspace key
    for (const auto& group : groups) {
      if (!group.id) continue;
      const std::string key = records::record_key_text(group.workspace_id);
      // The head is loaded for the first group of a workspace and reused for the rest. A workspace
      // that is gone leaves no entry, so its next group tries again; the shared name set keeps the
      // warnings from repeating.
      if (!workspaces.contains(key)) {
        QEL_TRY(auto workspace, load(group.workspace_id));
        if (!workspace || !workspace->id) continue;
        workspaces.emplace(key, new_workspace_entry(*workspace, true));
      }
      if (listed_groups[key].insert(records::record_key_text(*group.id)).second) {
        *workspaces.at(key).add_groups() = group_to_message(group);
      }
    }

    // The caller's own invitations, by account or by address (compared in the one normalised form).
    QEL_TRY(auto own, select_list<records::PendingInvite>(
                          db, "SELECT * FROM pending_invite WHERE email != NONE OR user = $user_id",
                          {{"user_id", Value(*user->id)}}, "Failed to query invites: ",
                          "Failed to take invites result: "));
    // The statement selects every invitation that carries an address, not just the caller's. This
    // filter is what narrows them down, so dropping it would list other people's invitations.
    for (auto& invite : own) {
      if (!invite_matches_user(invite, *user, email)) continue;
      // The key is read before the record is moved: std::move is a cast, and the move itself
      // happens in the assignment, after the index has been evaluated.
      if (invite.id) invites[records::record_key_text(*invite.id)] = std::move(invite);
    }

    std::vector<RecordId> unread_workspaces;
    auto member_answer = db.query(
        "SELECT " + records::projection_of<records::WorkspaceHead>() + " FROM workspace WHERE $user_id IN members",
        {{"user_id", Value(*user->id)}}, unread_workspaces);
    if (!member_answer.ok()) return Err(internal_error("Failed to query workspaces: " + member_answer.error().message));
    warn_unread("workspace", unread_workspaces, named_left_out);
    std::vector<records::UndecodedRecord> undecoded_workspaces;
    auto taken = records::take_decodable_list<records::WorkspaceHead>(*member_answer, 0, undecoded_workspaces);
    if (!taken.ok()) return Err(internal_error("Failed to take workspaces result: " + taken.error().message));
    const std::vector<records::WorkspaceHead> member_of = std::move(taken).value();
    for (const auto& record : undecoded_workspaces) {
      // An undecodable workspace may already have been named while loading it for a group, in
      // which case it is not logged again.
      if (record.id.empty() || named_left_out.insert(record.id).second) {
        records::warn_left_out(records::WorkspaceHead::kTypeName, record);
      }
    }
    // A workspace reached only through an invitation shows its id and name.
    for (const auto& [key, invite] : invites) {
      // This pass runs after the groups and leaves existing entries alone, so a workspace already
      // reached through a group keeps its definitions. The one reached just by invitation is added
      // without them.
      QEL_TRY(auto workspace, load(invite.workspace_id));
      if (!workspace || !workspace->id) continue;
      const std::string ws_key = records::record_key_text(invite.workspace_id);
      if (!workspaces.contains(ws_key)) workspaces.emplace(ws_key, new_workspace_entry(*workspace, false));
    }
    // Every workspace in this list with an id has an entry after this loop, which the `at` in the
    // next loop relies on.
    for (const auto& workspace : member_of) {
      if (!workspace.id) continue;
      const std::string key = records::record_key_text(*workspace.id);
      if (!workspaces.contains(key)) workspaces.emplace(key, new_workspace_entry(workspace, true));
    }

    for (const auto& workspace : member_of) {
      if (!workspace.id) continue;
      pb::Workspace& entry = workspaces.at(records::record_key_text(*workspace.id));
      QEL_TRY(auto roles, permissions::load_workspace_roles(db, *workspace.id));
      const std::vector<std::string> keys = permissions::collect_user_permissions(roles, *user->id);
      // The definitions may be present from a group or missing because an invitation created the
      // entry first. Clearing and refilling gives one full set in both cases.
      entry.clear_permission_definitions();
      for (auto& d : permissions::workspace_permission_definitions()) *entry.add_permission_definitions() = std::move(d);
      entry.clear_current_user_permissions();
      for (const auto& k : keys) entry.add_current_user_permissions(k);
      entry.clear_roles();
      for (const auto& role : roles) *entry.add_roles() = role_to_message(role);

      // Members whose keys do not open the whole workspace stop here, with the roles and the
      // groups they belong to, and no workspace lists.
      if (!keys_show_whole_workspace(keys)) continue;
      QEL_TRY(auto whole, listed_one<records::Workspace>(db, "SELECT * FROM workspace WHERE id = $id",
                                                         {{"id", Value(*workspace.id)}}, "workspace", &named_left_out));
      if (!whole) {
        // Deleted since, or no longer decoding whole: not listed.
        workspaces.erase(records::record_key_text(*workspace.id));
        continue;
      }
      const records::Workspace& listed = *whole;
      // Each permission opens just its own kind of secret: managing servers opens the access keys
      // of this workspace's servers, and managing or inviting users opens its members' addresses.
      // The whole-workspace view alone opens neither.
      if (has_key(keys, "manage_servers")) {
        for (auto& k : records::record_id_keys(listed.servers)) disclosure.server_keys.insert(std::move(k));
      }
      if (has_key(keys, "manage_users") || has_key(keys, "invite_users")) {
        for (auto& k : records::record_id_keys(listed.members)) disclosure.user_keys.insert(std::move(k));
      }
      set_workspace_lists(entry, listed);
      QEL_TRY(auto all_groups, decodable_groups(db, "SELECT * FROM group WHERE workspace_id = $workspace_id",
                                                {{"workspace_id", Value(*workspace.id)}}, &named_left_out));
      // The caller's own groups were added in the first pass and are read again here with the
      // rest, so replacing by key avoids listing them twice and keeps the later reading.
      replace_group_messages(*entry.mutable_groups(), all_groups);
      GroupListsMerge merged(entry);
      for (const auto& group : all_groups) {
        // A group without an id is not listed by replace_group_messages, and its tools and
        // extensions are left out to match.
        if (group.id) merged.add(entry, group);
      }
      QEL_TRY(auto workspace_invites, select_list<records::PendingInvite>(
                                          db, "SELECT * FROM pending_invite WHERE workspace_id = $workspace_id",
                                          {{"workspace_id", Value(*workspace.id)}}, "Failed to query invites: ",
                                          "Failed to take invites result: "));
      for (auto& invite : workspace_invites) {
        // Invitations addressed to the caller are already in the map from the earlier pass and
        // stay as read there; this adds those for other people.
        if (!invite.id || invite_matches_user(invite, *user, email)) continue;
        invites[records::record_key_text(*invite.id)] = std::move(invite);
      }
    }

    // Waits until every workspace has been handled: an invitation may name an account whose
    // address is opened by a workspace that comes later in the loop.
    for (const auto& [key, invite] : invites) {
      QEL_TRY_VOID(list_invite(db, invite, invite_matches_user(invite, *user, email), disclosure, reply));
    }
  }

  QEL_TRY(auto builtin, public_model_entries(config.public_model_base_url));
  // Replaces whatever entry stands under the public id, so the built-in one wins.
  if (public_account) workspaces.insert_or_assign(std::string(kPublicWorkspaceId), public_workspace(builtin));
  for (auto& [key, entry] : workspaces) *reply.add_workspaces() = std::move(entry);
  // Keys are collected from the entries as they now stand in the reply. The calls write just to
  // the maps, so the workspace list being walked does not change.
  for (const auto& w : reply.workspaces()) QEL_TRY_VOID(fill_mappings(db, w, disclosure, reply));
  // Written after the store's maps, so a built-in model takes precedence over a stored one under
  // the same key.
  for (auto& [key, model] : builtin) (*reply.mutable_modelidmapping())[key] = std::move(model);
  return reply;
}

// Measures the encoded size of one workspace as its most privileged reader would get it, by
// assembling the same kind of entry and maps with nothing withheld. Built-in models and the public
// workspace are not counted.
Result<size_t, RpcStatus> workspace_view_size(docdb::Database& db, const RecordId& workspace_id) {
  QEL_TRY(auto whole, select_one<records::Workspace>(db, "SELECT * FROM workspace WHERE id = $workspace_id",
                                                     {{"workspace_id", Value(workspace_id)}},
                                                     "Failed to query workspace: ", "Failed to take workspace result: "));
  // A workspace that does not exist counts as zero bytes, not as an error.
  if (!whole || !whole->id) return size_t{0};
  const records::Workspace& listed = *whole;
  pb::GetAvailableResourcesReply reply;
  pb::Workspace entry = new_workspace_entry(
      records::WorkspaceHead{.id = listed.id, .name = listed.name,
                             .active_artifact_endpoint_id = listed.active_artifact_endpoint_id},
      true);
  QEL_TRY(auto roles, permissions::load_workspace_roles(db, workspace_id));
  // Every key any of its roles gives: no member's own keys are more.
  std::set<std::string> keys;
  // The set counts a shared key once: roles giving x, y and y, z make three keys, not four.
  for (const auto& role : roles) keys.insert(role.permissions.begin(), role.permissions.end());
  for (const auto& k : keys) entry.add_current_user_permissions(k);
  for (const auto& role : roles) *entry.add_roles() = role_to_message(role);
  set_workspace_lists(entry, listed);
  QEL_TRY(auto all_groups, decodable_groups(db, "SELECT * FROM group WHERE workspace_id = $workspace_id",
                                            {{"workspace_id", Value(workspace_id)}}));
  GroupListsMerge merged(entry);
  for (const auto& group : all_groups) {
    if (!group.id) continue;
    *entry.add_groups() = group_to_message(group);
    merged.add(entry, group);
  }
  Disclosure disclosure;
  // Shows all access keys and addresses, so the size does not depend on who reads.
  disclosure.everything = true;
  QEL_TRY(auto invites, select_list<records::PendingInvite>(
                            db, "SELECT * FROM pending_invite WHERE workspace_id = $workspace_id",
                            {{"workspace_id", Value(workspace_id)}}, "Failed to query invites: ",
                            "Failed to take invites result: "));
  for (const auto& invite : invites) {
    // Counts the invitations as if addressed to the reader, including the member entries they
    // bring in.
    QEL_TRY_VOID(list_invite(db, invite, true, disclosure, reply));
  }
  *reply.add_workspaces() = std::move(entry);
  QEL_TRY_VOID(fill_mappings(db, reply.workspaces(0), disclosure, reply));
  return reply.ByteSizeLong();
}

// The tables a cached answer depends on. A listing that starts reading another table needs it
// added here, or kept answers would survive commits to that table.
const std::vector<std::string>& resource_tables() {
  static const std::vector<std::string> tables{"user",  "group", "workspace", "pending_invite", "role",
                                               "model", "agent", "tool",      "extension",      "server"};
  return tables;
}

namespace {

// The encoded answers given to the callers that asked lately (anonymous callers share one), each
// with the configuration it was made under and the stamp taken before its reads. One is given
// again only while that configuration is the published one and the store answers that no commit
// has changed the tables it was read from, so every committed change shows in the next answer.
class ResourcesCache {
 public:
  // Limits on the whole cache: 256 callers and 64 << 20 = 67,108,864 bytes of encoded answers. Map
  // keys and bookkeeping are not part of the byte count.
  static constexpr size_t kMaxAnswers = 256;
  static constexpr size_t kMaxBytes = size_t{64} << 20;

  // Sharing ownership of the configuration matters for the pointer comparison in find: while an
  // answer is kept its configuration stays alive, so a newer one cannot be allocated at the same
  // address and be taken for it.
  struct Kept {
    std::shared_ptr<const sc::ServerConfig> config;
    docdb::Database::ChangeStamp stamp;
    std::shared_ptr<const std::string> bytes;
  };

  std::shared_ptr<const std::string> find(const docdb::Database& db, const std::string& caller,
                                          const sc::ServerConfig* config) {
    // Copied under the lock, which is cheap because the bytes are shared, and checked after
    // releasing it, so asking the store does not hold up other callers. The copy also keeps the
    // bytes alive if another thread clears the cache meanwhile.
    Kept kept;
    {
      std::lock_guard lk(mu_);
      auto it = answers_.find(caller);
      if (it == answers_.end()) return nullptr;
      kept = it->second;
    }
    // An outdated answer is passed over but not removed here; it goes when keep replaces it or
    // empties the cache.
    if (kept.config.get() != config || !db.unchanged_since(kept.stamp, resource_tables())) return nullptr;
    return kept.bytes;
  }

  void keep(const std::string& caller, Kept kept) {
    // Answers above 4,194,304 bytes, a sixteenth of the total, are not kept, so a few large
    // accounts cannot push out everyone else.
    if (kept.bytes->size() > kMaxBytes / 16) return;
    std::lock_guard lk(mu_);
    auto it = answers_.find(caller);
    if (it != answers_.end()) {
      // An answer read later than the one kept replaces it.
      const auto& old = it->second.stamp;
      // Two calls of one caller can finish in the opposite order to their stamps. Generations are
      // comparable within one store only, so an answer from a different store replaces the old one
      // regardless.
      if (old.store == kept.stamp.store && old.generation > kept.stamp.generation) return;
      bytes_ -= it->second.bytes->size();
      answers_.erase(it);
    }
    // Room is made by emptying the cache, not by picking a victim. At 62 MiB, a 3 MiB answer would
    // make 65, so all is dropped and the count restarts at 3. The caller's old answer has been
    // taken off already, so replacing one of 256 does not trigger this by number.
    if (answers_.size() >= kMaxAnswers || bytes_ + kept.bytes->size() > kMaxBytes) {
      answers_.clear();
      bytes_ = 0;
    }
    bytes_ += kept.bytes->size();
    answers_.emplace(caller, std::move(kept));
  }

 private:
  // Guards both members below, which must change together: bytes_ equals the summed size of the
  // kept answers.
  std::mutex mu_;
  std::unordered_map<std::string, Kept> answers_;
  size_t bytes_ = 0;
};

ResourcesCache& resources_cache() {
  static ResourcesCache* cache = new ResourcesCache();  // never destroyed: calls may run until the process ends
  return *cache;
}

}  // namespace

// Authentication comes before the cache lookup, so a kept answer is given out just to a caller
// identified in this call. A miss builds the reply, encodes it once and uses the same bytes for
// the cache and the response.
Answer<pb::GetAvailableResourcesReply> DashboardServiceImpl::get_available_resources(
    Request<pb::GetAvailableResourcesObj> r) const {
  std::optional<RecordId> user;
  // Without an "authorization" entry the caller is anonymous and sees only the public entries.
  if (metadata_value(r.metadata, "authorization")) {
    // A caller who sends the entry but fails authentication gets the error and is not treated as
    // anonymous.
    QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
    user = caller.id;
  }
  // Held for the whole call, so the lookup, the listing and the kept answer refer to one
  // configuration even if another is published meanwhile.
  QEL_TRY(auto config, sc::server_config());
  QEL_TRY(docdb::Database db, database::get_database());
  // Anonymous callers under "", an account under its id (the table's length first: no two share).
  const std::string caller = user ? std::to_string(user->table.size()) + ":" + user->table + user->key : "";
  if (auto kept = resources_cache().find(db, caller, config.get())) {
    return reply_encoded<pb::GetAvailableResourcesReply>(*kept);
  }
  // Taken before the reads: a commit after it, even one racing them, makes the next call read.
  const auto stamp = db.change_stamp();
  QEL_TRY(auto out, routes::get_available_resources(db, user, *config));
  auto bytes = std::make_shared<const std::string>(qel_dashboard::encode(out));
  // Without a stamp there would be no way to tell later whether the answer still holds, so it is
  // sent but not kept.
  if (stamp) resources_cache().keep(caller, {config, *stamp, bytes});
  return reply_encoded<pb::GetAvailableResourcesReply>(*bytes);
}

}  // namespace qel::dashboard_server::routes
