#include "src/high_level_objects/extension_input.h"

#include "platform/shell/args.h"

namespace qel::dashboard_admin_commands {

Result<DashboardExtensionInput> dashboard_extension_input_from_invoke(const shell::Invocation& inv,
                                                                      std::string_view key) {
  return shell::arg_with<DashboardExtensionInput>(
      inv, key, [](const shell::Json& v) { return codec::from_value<DashboardExtensionInput>(v); });
}

}  // namespace qel::dashboard_admin_commands
