#include "src/extensions/commands/native.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "src/extensions/validation.h"

namespace qel::extensions::commands::native {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "extensions::validation";
}

const ExtensionNativeBinary* find_native_binary(const std::vector<ExtensionNativeBinary>& binaries,
                                                std::string_view function) {
  for (const auto& binary : binaries) {
    bool lists = std::find(binary.functions.begin(), binary.functions.end(), function) != binary.functions.end();
    if (lists && applies_to_runtime(binary)) return &binary;
  }
  return nullptr;
}

std::vector<std::string> validate_native_assets(const fs::path& content_dir, const ExtensionManifest& manifest) {
  std::vector<std::string> problems;
  if (!manifest.native) {
    log::info(kTarget, "extension manifest has no native assets to validate", {{"id", manifest.id}});
    return problems;
  }
  const std::string target = runtime_target();
  for (const auto& binary : manifest.native->binaries) {
    bool matches = applies_to_runtime(binary);
    fs::path resolved = content_dir / binary.path;
    std::string targets = fmt::format("{}", binary.targets);
    log::info(kTarget, "checking extension native binary asset",
              {{"id", manifest.id},
               {"native_binary_id", binary.id},
               {"native_binary_path", binary.path},
               {"resolved_path", resolved.string()},
               {"targets", targets},
               {"runtime_target", target},
               {"runtime_os", kRuntimeOs},
               {"matches_runtime", matches}});
    if (!matches) {
      log::info(kTarget, "skipping native binary asset validation for non-runtime target",
                {{"id", manifest.id},
                 {"native_binary_id", binary.id},
                 {"targets", targets},
                 {"runtime_target", target},
                 {"runtime_os", kRuntimeOs}});
      continue;
    }
    std::vector<log::Field> fields{
        {"id", manifest.id}, {"native_binary_id", binary.id}, {"resolved_path", resolved.string()}};
    std::error_code ec;
    fs::file_status status = fs::status(resolved, ec);
    if (ec || !fs::exists(status)) {
      log::info(kTarget, "extension native binary file is missing", fields);
      problems.push_back("native binary '" + binary.id + "' file does not exist at '" + binary.path + "'");
    } else if (!fs::is_regular_file(status)) {
      log::info(kTarget, "extension native binary path is not a file", fields);
      problems.push_back("native binary '" + binary.id + "' path is not a file: '" + binary.path + "'");
    } else {
      log::info(kTarget, "extension native binary file exists", fields);
    }
  }
  return problems;
}

}  // namespace qel::extensions::commands::native
