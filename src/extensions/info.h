// The public description of one installed extension, as the interface and extension pages see it.
#pragma once

#include <string>
#include <vector>

#include "common/codec.h"
#include "src/extensions/extension_manager.h"

namespace qel::extensions {

struct ExtensionInfo {
  std::string id;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  std::string entry;
  std::vector<std::string> permissions;
  bool has_native_code = false;
  std::vector<std::string> native_functions;
  // The folder the extension's files come from, as the platform displays it.
  std::string installed_path;
  // "developer" or "installed".
  std::string install_type;
  bool operator==(const ExtensionInfo&) const = default;

  static ExtensionInfo from_installed(const InstalledExtension& installed);
};

constexpr auto qel_record(codec::tag<ExtensionInfo>) {
  using namespace codec;
  using I = ExtensionInfo;
  return record<I>("ExtensionInfo", required("id", &I::id), required("name", &I::name),
                   required("version", &I::version), required("author", &I::author),
                   required("description", &I::description), required("entry", &I::entry),
                   required("permissions", &I::permissions), required("hasNativeCode", &I::has_native_code),
                   required("nativeFunctions", &I::native_functions), required("installedPath", &I::installed_path),
                   required("installType", &I::install_type));
}

}  // namespace qel::extensions
