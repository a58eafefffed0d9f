#include "src/extensions/commands/package.h"

#include <system_error>
#include <vector>

#include "src/extensions/folders.h"
#include "src/extensions/validation.h"

namespace qel::extensions::commands::package {

namespace fs = std::filesystem;

namespace {

bool holds_manifest_file(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "extension.json", ec);
}

}  // namespace

Result<ExtensionManifest> read_manifest_from_dir(const fs::path& dir) {
  auto text = read_utf8_file(dir / "extension.json");
  if (!text.ok()) return Err("failed to read extension manifest: " + text.error().message);
  auto manifest = read_manifest(*text);
  if (!manifest.ok()) return Err("failed to parse extension manifest: " + manifest.error().message);
  if (auto problem = validate_manifest(*manifest)) return Err(std::move(*problem));
  return manifest;
}

Result<fs::path> find_extension_root(const fs::path& unpacked) {
  if (holds_manifest_file(unpacked)) return unpacked;
  std::error_code ec;
  fs::directory_iterator it(unpacked, ec);
  if (ec) return Err("failed to read extracted dashboard extension: " + ec.message());
  std::vector<fs::path> roots;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    if (fs::is_directory(it->path(), kind_ec) && holds_manifest_file(it->path())) roots.push_back(it->path());
  }
  if (ec) return Err("failed to read extracted entry: " + ec.message());
  if (roots.empty()) return Err("dashboard extension payload does not contain extension.json");
  if (roots.size() > 1) return Err("dashboard extension payload contains multiple extension roots");
  return roots.front();
}

}  // namespace qel::extensions::commands::package
