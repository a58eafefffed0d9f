#include "src/commands/init_model_status.h"

#include "common/log.h"
#include "platform/runtime/task.h"
#include "platform/shell/shell.h"
#include "src/commands/handlers.h"
#include "src/model_engine/engine_state.h"

namespace qel::commands {

namespace {
constexpr std::string_view kLog = "ponterra_lib::commands::init_model_status";
}

void forward_model_status(rt::BroadcastReceiver<app::model_engine::ModelStatusEvent> receiver,
                          shell::AppHandle app, std::string window) {
  for (;;) {
    auto event = receiver.recv();
    if (!event.ok()) {
      QEL_WARN(kLog, "Model status loop error: {} (breaking loop)", event.error().message);
      return;
    }
    QEL_DEBUG(kLog, "Model status: {}", app::model_engine::debug_form(*event));
    auto payload = app::model_engine::model_status_payload(event->model_id, event->status);
    if (!app->emit_to(window, "onModelStatus", payload).ok()) return;
  }
}

// Emits the current status of every registered model, starts forward_model_status on the engine's
// status broadcast and answers {"status": "inited"}. Each call starts one more forwarder.
CommandResult handle_init_model_status(ModelEngineState& engine, const Window& window) {
  for (const auto& status : engine.model_statuses()) {
    QEL_DEBUG(kLog, "Initial model status: {}", app::model_engine::debug_form(status));
    (void)window.emit("onModelStatus", app::model_engine::model_status_payload(status.model_id, status.status));
  }
  (void)rt::spawn([receiver = engine.subscribe_status(), app = window.app, label = window.label]() mutable {
    forward_model_status(std::move(receiver), std::move(app), std::move(label));
  });
  return Json{{"status", "inited"}};
}

}  // namespace qel::commands
