// The distribution manifest ("extension.json") of a dashboard extension package and the check
// every parsed manifest passes before its members are used.
#pragma once

#include <optional>
#include <string>

#include "common/codec.h"

namespace qel::extensions {

struct DashboardExtensionDistributionManifest {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> author;
  std::optional<std::string> description;
  std::string payload_sha256;
  bool operator==(const DashboardExtensionDistributionManifest&) const = default;
};

constexpr auto qel_record(codec::tag<DashboardExtensionDistributionManifest>) {
  using namespace codec;
  using M = DashboardExtensionDistributionManifest;
  return record<M>("DashboardExtensionDistributionManifest", required("id", &M::id), required("name", &M::name),
                   required("version", &M::version), optional("author", &M::author),
                   optional("description", &M::description), required("payloadSha256", &M::payload_sha256));
}

// "Extension metadata is missing required fields." (blank id, name or version) or "Extension
// metadata payloadSha256 is invalid." (not 64 hexadecimal digits once trimmed).
Status validate_extension_metadata(const DashboardExtensionDistributionManifest& manifest);

}  // namespace qel::extensions
