// The stored snapshot of a synchronised dashboard and the extensions installed from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"
#include "src/high_level_objects/views.h"

namespace qel::dashboard_commands::get_and_sync_dashboard {

struct AutoInstalledDashboardExtension {
  std::string dashboard_extension_id;
  std::string extension_id;
  bool operator==(const AutoInstalledDashboardExtension&) const = default;
  static AutoInstalledDashboardExtension make_default() { return {}; }
};

constexpr auto qel_record(codec::tag<AutoInstalledDashboardExtension>) {
  using namespace codec;
  using E = AutoInstalledDashboardExtension;
  return record<E>("AutoInstalledDashboardExtension", required("dashboardExtensionId", &E::dashboard_extension_id),
                   required("extensionId", &E::extension_id))
      .with_default(&E::make_default);
}

// Names no real dashboard (the reserved .invalid domain).
inline constexpr std::string_view kPlaceholderDashboardUrl = "https://no-dashboard.invalid/";
inline constexpr std::string_view kPlaceholderDashboardName = "No Dashboard Name";

// `State` is the dashboard's available-resources view (see DashboardSyncedState below); its default
// is the empty snapshot.
template <class State>
struct BasicDashboardSyncedState {
  std::optional<std::string> id;
  std::string dashboard_url;
  std::string dashboard_name;
  State state;
  std::vector<AutoInstalledDashboardExtension> auto_installed_dashboard_extensions;
  bool operator==(const BasicDashboardSyncedState&) const = default;

  static BasicDashboardSyncedState make_default() {
    BasicDashboardSyncedState s;
    s.dashboard_url = kPlaceholderDashboardUrl;
    s.dashboard_name = kPlaceholderDashboardName;
    return s;
  }
};

template <class State>
constexpr auto qel_record(codec::tag<BasicDashboardSyncedState<State>>) {
  using namespace codec;
  using S = BasicDashboardSyncedState<State>;
  return record<S>("DashboardSyncedState", optional("id", &S::id), required("dashboardUrl", &S::dashboard_url),
                   required("dashboardName", &S::dashboard_name), required("state", &S::state),
                   required("autoInstalledDashboardExtensions", &S::auto_installed_dashboard_extensions))
      .with_default(&S::make_default);
}

// The stored snapshot of one synchronised dashboard: its available-resources view and the
// extensions installed from it.
using DashboardSyncedState = BasicDashboardSyncedState<high_level_objects::GetAvailableResourcesReplyHighLevel>;

}  // namespace qel::dashboard_commands::get_and_sync_dashboard
