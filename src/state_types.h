// The shared states that commands receive from the shell, found by their type among the states
// registered at start. Each type below is an empty stand-in until its owner gives it its body.
#pragma once

namespace qel::app {

struct DatabaseState {};
struct ModelEngineState {};
struct VectorDbState {};
struct DashboardClientHolderState {};
struct ExtensionManagerState {};

}  // namespace qel::app
