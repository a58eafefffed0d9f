// The extension entry that an administrator hands to the add and update extension commands under
// the argument "extension". Read only (object or array form, no record default); never written.
#pragma once

#include <optional>
#include <string>

#include "common/codec.h"
#include "common/result.h"
#include "platform/shell/call.h"

namespace qel::dashboard_admin_commands::add_extension {

struct DashboardExtensionInput {
  std::string name;
  std::string extension_id;
  std::string version;
  std::string author;
  std::string description;
  std::string package_url;
  std::string payload_url;
  std::string payload_sha256;
  std::string manifest_json;
  std::optional<std::string> artifact_id;
  bool auto_install = false;
  bool operator==(const DashboardExtensionInput&) const = default;
};
constexpr auto qel_record(codec::tag<DashboardExtensionInput>) {
  using namespace qel::codec;
  using V = DashboardExtensionInput;
  return record<V>("DashboardExtensionInput", required("name", &V::name), required("extensionId", &V::extension_id),
                   required("version", &V::version), required("author", &V::author),
                   required("description", &V::description), required("packageUrl", &V::package_url),
                   required("payloadUrl", &V::payload_url), required("payloadSha256", &V::payload_sha256),
                   required("manifestJson", &V::manifest_json), optional("artifactId", &V::artifact_id),
                   required("autoInstall", &V::auto_install));
}

// Reads the record under `key` of the call's arguments; every failure (a missing key included) is
// the shell's invalid-arguments error naming the key and the command.
Result<DashboardExtensionInput> dashboard_extension_input_from_invoke(const shell::Invocation& inv,
                                                                      std::string_view key = "extension");

}  // namespace qel::dashboard_admin_commands::add_extension
