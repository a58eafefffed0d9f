#include "src/dashboard_admin_commands/add_extension.h"

#include "platform/shell/args.h"

namespace qel::dashboard_admin_commands::add_extension {

Result<DashboardExtensionInput> dashboard_extension_input_from_invoke(const shell::Invocation& inv,
                                                                      std::string_view key) {
  return shell::arg_with<DashboardExtensionInput>(
      inv, key, [](const shell::Json& v) { return codec::from_value<DashboardExtensionInput>(v); });
}

}  // namespace qel::dashboard_admin_commands::add_extension
