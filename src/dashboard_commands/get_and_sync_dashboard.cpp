// get_and_sync_dashboard: the connected dashboard's resources and name, synchronised and stored as
// its offline copy; while the dashboard cannot be reached, the copy stored last.
#include "common/error_shapes.h"
#include "common/log.h"
#include "src/dashboard_commands/command_frame.h"
#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/sync_commands.h"
#include "src/high_level_objects/proto_objects_exts.h"
#include "src/services/registry.h"

namespace qel::dashboard_commands {

using get_and_sync_dashboard::SyncServices;

namespace {
constexpr const char* kTarget = "dashboard_commands::get_and_sync_dashboard";
}  // namespace

CommandResult get_and_sync_dashboard_with(DashboardClientHolderState& holder, app::DatabaseState& database,
                                          app::ExtensionManagerState& manager, OptionalText token,
                                          const SyncServices& services) {
  auto held = HeldHolder::take(holder, LockSide::Exclusive);
  if (!held.ok()) return commands::reject_message(held.error().message);
  const std::optional<DashboardClient>& client = held->holder().client;
  if (!client) {
    // A dashboard that could not be reached since the start: the copy stored for its address.
    const std::string& unreached = held->holder().unreached_address;
    if (!unreached.empty()) {
      auto stored = get_and_sync_dashboard::stored_synced_state(database, unreached, services.store);
      if (!stored.ok()) return reject(std::move(stored).error());
      if (*stored) {
        QEL_WARN(kTarget, "The dashboard at {} was not reached; answering the copy stored last", unreached);
        return commands::reply_record(**stored);
      }
    }
    return reject(error_object("get_client_not_defined", std::string(kNoClientMessage)));
  }
  const std::string address = held->holder().address;

  qel_dashboard::Request<qel_dashboard::GetAvailableResourcesObj> request;
  if (token && !qel_dashboard::authorize_request(request, *token).ok()) {
    return reject(status_object("error", status_text(refused_token_status())));
  }
  auto snapshot = client->get_available_resources(request);
  if (!snapshot.ok() && snapshot.error().code == qel_dashboard::kUnauthenticated) {
    return reject(status_object("unauthorized", snapshot.error().message));
  }
  if (!snapshot.ok()) {
    // The dashboard cannot be reached, or its reply cannot be read: the copy stored by the last
    // synchronisation. The answer names no cause, so the log does.
    const std::string cause = status_text(snapshot.error());
    auto stored = get_and_sync_dashboard::stored_synced_state(database, address, services.store);
    if (!stored.ok()) return reject(std::move(stored).error());
    if (!*stored) {
      QEL_WARN(kTarget, "The dashboard's resources could not be fetched ({}), and no copy of them is stored", cause);
      return reject(status_object("cant_find_state", "No offline state found, and online state can't be synced"));
    }
    QEL_WARN(kTarget, "The dashboard's resources could not be fetched ({}); answering the copy stored last", cause);
    return commands::reply_record(**stored);
  }

  auto info = client->get_info(qel_dashboard::Request<qel_dashboard::GetInfoObj>{});
  if (!info.ok()) return reject(status_object("error", "Failed to get info: " + status_text(info.error())));
  if (!info->message.has_info()) {
    return reject(status_object("error", "Failed to get info: the dashboard's reply holds no information"));
  }
  if (auto refused = resolution_refusal(snapshot->message)) {
    return reject(status_object("error", "Failed to convert the dashboard's resources: " + *refused));
  }
  auto view = high_level_objects::proto_objects_exts::available_resources_reply_to_high_level(snapshot->message);
  qel_dashboard::GetAvailableResourcesReply().Swap(&snapshot->message);  // its memory goes now, not at the answer
  if (!view.ok()) {
    return reject(status_object("error", "Failed to convert the dashboard's resources: " + view.error().message));
  }
  auto synced = get_and_sync_dashboard::sync_dashboard_extensions(address, std::move(view).value(),
                                                                  info->message.info().name(), database, manager,
                                                                  services);
  if (!synced.ok()) return reject(std::move(synced).error());
  return commands::reply_record(*synced);
}

CommandResult handle_get_and_sync_dashboard(const Call& call, DashboardClientHolderState& holder,
                                            app::DatabaseState& database, app::ExtensionManagerState& manager,
                                            OptionalText token) {
  auto registry = services::registry_of(call.app());
  return get_and_sync_dashboard_with(holder, database, manager, std::move(token), {*registry->dashboard_extensions});
}

}  // namespace qel::dashboard_commands
