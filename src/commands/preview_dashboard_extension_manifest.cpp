// preview_dashboard_extension_manifest: the metadata of a dashboard package, fetched from its
// package address, before anything is installed.
#include "src/commands/handlers.h"
#include "src/extensions/commands/package.h"

namespace qel::commands {

CommandResult handle_preview_dashboard_extension_manifest(std::string package_url) {
  auto metadata = extensions::commands::package::load_extension_metadata(package_url);
  if (!metadata.ok()) return reject_message(metadata.error().message);
  return reply_record(*metadata);
}

}  // namespace qel::commands
