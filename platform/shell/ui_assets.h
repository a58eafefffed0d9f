// The program's own interface files (from ui/), compiled in by the build.
#pragma once

#include "platform/shell/assets.h"

namespace qel::ui {
shell::InterfaceAssets interface_assets();
}  // namespace qel::ui
