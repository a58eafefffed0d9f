#include <cstdint>
#include <string>

#include "src/commands/handlers.h"
#include "src/utils/app_utils.h"

namespace qel::commands {

// {"success": true, "n_ctx_train": n} for a training context length that fits 32 bits; the
// not-found object for anything else (a larger value is not cut to its low bits).
CommandResult handle_extract_n_ctx_train_from_gguf_command(PathText model_path) {
  auto length = app::utils::extract_n_ctx_train_from_gguf(model_path.path());
  if (length && *length <= UINT32_MAX)
    return shell::WrittenJson(R"({"success":true,"n_ctx_train":)" + std::to_string(*length) + "}");
  return shell::WrittenJson(R"({"success":false,"error":"n_ctx_train not found in GGUF file or error parsing file"})");
}

}  // namespace qel::commands
