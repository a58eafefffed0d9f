#include "src/extensions/info.h"

namespace qel::extensions {

ExtensionInfo ExtensionInfo::from_installed(const InstalledExtension& installed) {
  const ExtensionManifest& m = installed.manifest;
  return ExtensionInfo{
      .id = m.id,
      .name = m.name,
      .version = m.version,
      .author = m.author,
      .description = m.description,
      .entry = m.entry,
      .permissions = m.permissions,
      .has_native_code = m.native.has_value(),
      .native_functions = m.native_function_names(),
      .installed_path = installed.content_dir.string(),
      .install_type = installed.is_developer ? "developer" : "installed",
  };
}

}  // namespace qel::extensions
