/*
 * Gathers the default implementations of the replaceable services in one Registry and finds the
 * registry that applies to an app handle.
 */
#include "src/services/registry.h"

#include "platform/shell/shell.h"
#include "src/document_ocr/document_ocr.h"
#include "src/download_manager/download_services.h"
#include "src/extensions/commands/dashboard_sync_actions.h"
#include "src/local_dashboard_server/services.h"
#include "src/model_engine/rig_tools/builtin_tool_source.h"
#include "src/startup/services.h"
#include "src/vector_db/document_store.h"

namespace qel::services {

Registry::Registry()
    : builtin_tools(model_engine::rig_tools::builtin_tool_source()),
      text_embedding(vector_db::local_text_embedder()),
      document_ocr(document_ocr::dedicated_document_ocr()),
      download_manager(download_manager::default_download_services()),
      startup(std::make_shared<app::local_dashboard_server::LocalDashboardServices>()),
      dashboard_extensions(extensions::commands::installed_extension_sync_actions()) {}

// A registry held in the app's states wins; a null handle, or an app without one, gets the shared
// defaults.
std::shared_ptr<const Registry> registry_of(const shell::AppHandle& app) {
  if (app) {
    if (auto registered = app->states().get<Registry>()) return registered;
  }
  // Built on the first call that needs it, and once even with concurrent callers, so later
  // fallbacks share the same service objects.
  static const auto defaults = std::make_shared<const Registry>();
  return defaults;
}

}  // namespace qel::services
