/*
 * Brings a freshly started dashboard to a usable state: account, workspace and artifact endpoint,
 * each looked for first and made only when absent, so a repeated run changes nothing that is
 * already in place. The session token from the sign-in authorizes the workspace and endpoint
 * calls, and the workspace id found or created is handed to the endpoint step. Errors travel as
 * SeedError up to wait_and_seed_local_dashboard, which decides which of them end the seeding. The
 * account's password is derived from the key file, and remember_local_login stores it separately
 * in the secrets bundle.
 */
#include "src/local_dashboard_server/seeding.h"

#include <algorithm>
#include <thread>

#include "common/log.h"
#include "qel_dashboard_server/routes/router.h"
#include "qel_dashboard_server/utils/jwt.h"
#include "src/secrets_manager/secrets.h"

namespace qel::app::local_dashboard_server {
namespace pb = ::qel_dashboard;

namespace {

constexpr std::string_view kTarget = "ponterra_lib::local_dashboard_server";
constexpr std::string_view kKeyFileWhat = "Local dashboard key file";

SeedError from_status(pb::CallStatus status) { return SeedError{status.code, std::move(status.message)}; }

// Wraps a message in a request that carries the session token. A token that cannot be attached is
// reported with code 0, since no call was made and there is no call status to keep.
template <class M>
Result<pb::Request<M>, SeedError> authorized(M message, std::string_view token) {
  pb::Request<M> r{std::move(message), {}};
  if (auto a = pb::authorize_request(r, token); !a.ok()) return Err(SeedError{0, a.error().message});
  return r;
}

pb::LoginObj login_message(std::string_view password) {
  pb::LoginObj m;
  m.set_username(std::string(kLocalUsername));
  m.set_password(std::string(password));
  return m;
}

}  // namespace

Result<std::string> local_account_password(const std::filesystem::path& key_file) {
  QEL_TRY(secrets_manager::SecretKey key, secrets_manager::read_key_file(key_file, kKeyFileWhat));
  std::vector<uint8_t> bytes(key.data(), key.data() + secrets_manager::kKeySize);
  auto mac = dashboard_server::jwt::hmac_sha256(bytes, kAccountPasswordLabel);
  std::fill(bytes.begin(), bytes.end(), 0);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two lower-case digits, high half first: 0xa7 becomes "a7". The 32-byte MAC
  // makes a password of 64 characters. A change to this form or to the label would lock existing
  // accounts out, because the stored account was registered with exactly this text.
  for (uint8_t b : mac) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  std::fill(mac.begin(), mac.end(), 0);
  return out;
}

Result<void, SeedError> wait_for_local_dashboard(std::string_view address, const SeedOptions& options) {
  // The steady clock keeps the bound right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + options.probe_bound;
  while (true) {
    if (auto probe = pb::DashboardClient::connect(address); probe.ok()) return {};
    // Gives up when the next pause would reach the deadline, rather than sleeping first and
    // failing afterwards. With 60 s and a pause of 100 ms, an attempt that fails at 59.95 s is the
    // last one. The check follows the probe, so even a bound of zero allows one attempt, and a
    // probe under way is not cut short.
    if (std::chrono::steady_clock::now() + options.pause >= deadline) {
      return Err(SeedError{0, "Local dashboard server did not become available within timeout"});
    }
    std::this_thread::sleep_for(options.pause);
  }
}

Result<std::string, SeedError> ensure_local_account(const pb::DashboardClient& client, std::string_view password) {
  // The reason for a failed first login is dropped. If the account exists and the password is
  // wrong, the registration below fails instead, and its "username_exists" is what the caller
  // recognizes.
  if (auto first = client.login(login_message(password)); first.ok()) return first->message.token();
  pb::RegisterUserObj reg;
  reg.set_username(std::string(kLocalUsername));
  reg.set_password(std::string(password));
  reg.set_fullname(std::string(kLocalFullName));
  reg.set_email(std::string(kLocalEmail));
  if (auto registered = client.register_user(reg); !registered.ok()) return Err(from_status(registered.error()));
  auto second = client.login(login_message(password));
  if (!second.ok()) return Err(from_status(second.error()));
  return second->message.token();
}

namespace {

// Names that the dashboard's name rule holds for one: equal once lower-cased (ASCII letters here;
// the stored names are already trimmed).
bool same_name_letter_case_aside(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are changed, so "WORKSPACE" equals "Workspace", while bytes outside ASCII must
    // match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The account administers a workspace when it holds every permission the workspace defines.
bool administers(const pb::Workspace& w) {
  // Without this, a workspace that defines no permissions would pass the loop below with nothing
  // checked and count as administered.
  if (w.permission_definitions().empty()) return false;
  for (const auto& d : w.permission_definitions()) {
    // One missing permission is enough to refuse: with a and b defined and only a held, the
    // account does not administer the workspace.
    if (std::find(w.current_user_permissions().begin(), w.current_user_permissions().end(), d.id()) ==
        w.current_user_permissions().end()) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::string, SeedError> ensure_default_workspace(const pb::DashboardClient& client, std::string_view token) {
  QEL_TRY(auto list, authorized(pb::GetAvailableResourcesObj{}, token));
  auto resources = client.get_available_resources(list);
  if (!resources.ok()) return Err(from_status(resources.error()));
  // Only a workspace the account administers can carry the local endpoint: one that another
  // account shares with it is never taken, whatever its name.
  const pb::Workspace* renamed = nullptr;
  // An exact name returns at once, but a match in another letter case is only remembered, because
  // an exact one may still follow. For "workspace" and then "Workspace", the second is taken. The
  // remembered pointer refers into the reply, which lives until the function returns.
  for (const auto& w : resources->message.workspaces()) {
    if (!administers(w)) continue;
    if (w.name() == kDefaultWorkspaceName) return w.id();
    if (!renamed && same_name_letter_case_aside(w.name(), kDefaultWorkspaceName)) renamed = &w;
  }
  if (renamed) return renamed->id();
  pb::AddWorkspaceObj add;
  add.set_name(std::string(kDefaultWorkspaceName));
  QEL_TRY(auto request, authorized(std::move(add), token));
  auto added = client.add_workspace(request);
  if (!added.ok()) return Err(from_status(added.error()));
  QEL_DEBUG(kTarget, "add workspace (seed) reply = ObjectAddedReply {{ result: \"{}\", status: \"{}\", created_id: \"{}\" }}",
            added->message.result(), added->message.status(), added->message.created_id());
  return added->message.created_id();
}

Result<void, SeedError> ensure_local_artifact_endpoint(const pb::DashboardClient& client, std::string_view token,
                                                       std::string_view workspace_id) {
  pb::ListArtifactEndpointsObj list;
  list.set_workspace_id(std::string(workspace_id));
  QEL_TRY(auto request, authorized(std::move(list), token));
  auto listed = client.list_artifact_endpoints(request);
  if (!listed.ok()) return Err(from_status(listed.error()));
  const pb::ArtifactEndpointObject* local = nullptr;
  // The whole list is searched for an active endpoint before anything is changed: a local endpoint
  // met first is only remembered, so an active one further down still wins.
  for (const auto& e : listed->message.endpoints()) {
    if (e.is_active()) return {};
    if (!local && e.provider() == "local") local = &e;
  }
  if (local) {
    pb::SetActiveArtifactEndpointObj activate;
    activate.set_workspace_id(std::string(workspace_id));
    activate.set_endpoint_id(local->id());
    QEL_TRY(auto r, authorized(std::move(activate), token));
    if (auto done = client.set_active_artifact_endpoint(r); !done.ok()) return Err(from_status(done.error()));
    return {};
  }
  pb::CreateArtifactEndpointObj create;
  create.set_workspace_id(std::string(workspace_id));
  create.set_name("Local storage");
  create.set_region("");
  create.set_bucket("");
  create.set_public_base_url("");
  create.set_path_style(false);
  create.set_key_prefix("artifacts");
  // Created active in the same call, so no separate activation has to follow.
  create.set_set_active(true);
  create.set_provider("local");
  QEL_TRY(auto r, authorized(std::move(create), token));
  if (auto done = client.create_artifact_endpoint(r); !done.ok()) return Err(from_status(done.error()));
  return {};
}

Result<void, SeedError> wait_and_seed_local_dashboard(std::string_view address, std::string_view password,
                                                      const SeedOptions& options) {
  QEL_TRY_VOID(wait_for_local_dashboard(address, options));
  // The probe's connection ended with the wait, so the seeding opens its own and can still fail
  // here, without another retry.
  auto connected = pb::DashboardClient::connect(address);
  if (!connected.ok()) return Err(SeedError{0, "Error while connecting to dashboard: " + connected.error().message});
  // The listings read here take up to the server's reply limit (the listing budgets keep them
  // below it), well past a client's default receive limit.
  const auto client = connected->with_receive_limit(dashboard_server::routes::kLocalMessageLimit);
  auto token = ensure_local_account(client, password);
  // The message text is the only sign that tells this case from other failures: the login was
  // refused, yet the name is taken. Any other account error is returned unchanged by the QEL_TRY
  // below.
  if (!token.ok() && token.error().message == "username_exists") {
    return Err(SeedError{0, "The local dashboard's account \"user\" does not accept the password derived from " +
                                options.key_file.string() + "; that key file does not belong to this local dashboard"});
  }
  QEL_TRY(std::string session, std::move(token));
  // From here on what the seeding finds is the user's to change inside the dashboard (names,
  // members, roles, endpoints): what cannot be set up is logged, and the start goes on.
  auto workspace_id = ensure_default_workspace(client, session);
  if (!workspace_id.ok()) {
    QEL_ERROR(kTarget,
              "The local dashboard's default workspace could not be set up (status {}: {}); starting without it",
              workspace_id.error().code, workspace_id.error().message);
    return {};
  }
  // Reached only with a workspace id, since an endpoint belongs to a workspace; after a failed
  // workspace step the function has already returned success.
  if (auto endpoint = ensure_local_artifact_endpoint(client, session, *workspace_id); !endpoint.ok()) {
    QEL_ERROR(kTarget,
              "The local artifact endpoint of the local dashboard's workspace {} could not be set up (status {}: {}); "
              "starting without it",
              *workspace_id, endpoint.error().code, endpoint.error().message);
  }
  return {};
}

Status remember_local_login(DatabaseState& database, std::string_view password,
                            const secrets_manager::StoreOptions& options) {
  QEL_TRY(url::Url address, url::Url::parse("local-dashboard://default"));
  auto secrets = secrets_manager::load_secrets(database, options);
  if (!secrets.ok()) return Err("Failed to read the stored dashboard logins: " + secrets.error().dump());
  // Returns before anything is written, so a login the user has changed survives and the bundle is
  // not saved again at every start.
  if (secrets->dashboard_logins.contains(address)) return Ok();
  // The bundle is saved as a whole, which is why it is loaded first: the other secrets in it are
  // written back together with the new login.
  secrets->dashboard_logins[address] = {std::string(kLocalUsername), std::string(password)};
  auto saved = secrets_manager::save_secrets(database, *secrets, options);
  if (!saved.ok()) return Err("Failed to store the local dashboard login: " + saved.error().dump());
  return Ok();
}

}  // namespace qel::app::local_dashboard_server
