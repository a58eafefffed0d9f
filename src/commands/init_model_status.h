// Starts the flow of model statuses to the interface as onModelStatus events.
#pragma once

#include "platform/runtime/broadcast.h"
#include "platform/shell/call.h"
#include "src/model_engine/loading_status.h"

namespace qel::commands {

// Emits every status message of the receiver to the window as onModelStatus until the receiver
// reports an error (closed or lagged) or an emission fails.
void forward_model_status(rt::BroadcastReceiver<app::model_engine::ModelStatusEvent> receiver,
                          shell::AppHandle app, std::string window);

}  // namespace qel::commands
