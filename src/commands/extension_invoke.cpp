// extension_invoke: an extension page's native request, relayed by the interface's host end of the
// bridge. The window side offers the progress events (to every window) and the file dialog, shown
// on the main thread while the call waits for the user, and the embedding model's download (a
// tracked session, as for the first ingested document) when a snapshot needs the model.
#include <future>

#include "platform/shell/shell.h"
#include "src/commands/handlers.h"
#include "src/extensions/commands/invoke.h"
#include "src/services/registry.h"
#include "src/vector_db/embedding_bootstrap.h"

namespace qel::commands {

namespace dispatch = extensions::commands::dispatch;

namespace {

Result<Json> show_file_dialog(const shell::AppHandle& app, const std::string& window,
                              const dispatch::FileDialogRequest& request) {
  shell::DialogRequest dialog;
  dialog.kind = shell::DialogRequest::Kind::Open;
  dialog.multiple = request.multiple;
  dialog.filters = request.filters;
  auto answer = std::make_shared<std::promise<Json>>();
  std::future<Json> answered = answer->get_future();
  app->post([app, window, dialog = std::move(dialog), answer]() mutable {
    app->show_dialog(window, std::move(dialog), [answer](Json chosen) {
      try {
        answer->set_value(std::move(chosen));
      } catch (const std::future_error&) {
        // A dialog that answers twice: the first answer stands.
      }
    });
  });
  try {
    return answered.get();
  } catch (const std::future_error& e) {
    return Err(e.what());
  }
}

}  // namespace

CommandResult handle_extension_invoke(const Call& call, const shell::AppHandle& app, const Window& window,
                                      std::shared_ptr<ExtensionManagerState> extension_manager,
                                      std::shared_ptr<DatabaseState> database,
                                      std::shared_ptr<app::VectorDbState> vector_db,
                                      std::shared_ptr<DashboardClientHolderState> dashboard, std::string extension_id,
                                      std::string command, Json args, OptionalText dashboard_token) {
  dispatch::InvokeInputs inputs{.extensions = std::move(extension_manager),
                                .database = std::move(database),
                                .vector_db = std::move(vector_db),
                                .dashboard = std::move(dashboard),
                                .embedder = services::registry_of(app)->text_embedding};
  inputs.host.emit = [app](std::string_view event, const Json& payload) { return app->emit(event, payload); };
  inputs.host.open_file_dialog = [app, label = window.label](const dispatch::FileDialogRequest& request) {
    return show_file_dialog(app, label, request);
  };
  inputs.host.prepare_embedding_model = [app](const app::VectorDB& store) {
    return vector_db::ensure_embedding_model_files(store, app, *services::registry_of(app)->download_manager);
  };
  auto answer = dispatch::extension_invoke(inputs, {.extension_id = std::move(extension_id),
                                                    .command = std::move(command),
                                                    .args = std::move(args),
                                                    .dashboard_token = std::move(dashboard_token),
                                                    .args_repeats = call.repeated_keys_of("args")});
  if (!answer.ok()) return reject_message(answer.error().message);
  return Json(std::move(answer).value());
}

}  // namespace qel::commands
