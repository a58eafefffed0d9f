// The shared state of the model engine: registered models with their backends and statuses, and
// the status broadcast. Created once at start and never replaced.
#pragma once

#include "src/model_engine/engine.h"

namespace qel::app {

struct ModelEngineState : ::qel::model_engine::ModelEngine {};

}  // namespace qel::app
