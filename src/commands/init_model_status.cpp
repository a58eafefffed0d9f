#include "src/commands/init_model_status.h"

#include "common/log.h"
#include "platform/runtime/task.h"
#include "platform/shell/shell.h"
#include "src/dispatcher.h"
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

app::type_bindings::CommandResult handle_init_model_status(app::type_bindings::CommandCall& call) {
  auto engine = call.state<app::ModelEngineState>("model_engine");
  if (!engine || !call.app()) {
    return Err(shell::Reply(json::Value("init_model_status: missing modelEngine or webviewWindow")));
  }
  for (const auto& status : engine->model_statuses()) {
    QEL_DEBUG(kLog, "Initial model status: {}", app::model_engine::debug_form(status));
    (void)call.app()->emit_to(call.window(), "onModelStatus",
                              app::model_engine::model_status_payload(status.model_id, status.status));
  }
  (void)rt::spawn([receiver = engine->subscribe_status(), app = call.app(), window = call.window()]() mutable {
    forward_model_status(std::move(receiver), std::move(app), std::move(window));
  });
  return shell::Reply(json::Value{{"status", "inited"}});
}

}  // namespace qel::commands
