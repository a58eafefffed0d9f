// Arguments of the commands that create and update a dashboard's artifact storage endpoints.
// Credentials are only carried here; what an absent value means is the commands' business.
#pragma once

#include <optional>
#include <string>

#include "common/codec.h"

namespace qel::dashboard_admin_commands {

namespace create_artifact_endpoint {
// Field names are the C++ side only; the names that callers send are the camelCase keys in
// qel_record below. A field added here is not read until it is listed there too.
struct CreateArtifactEndpointPayload {
  std::string workspace_id;
  std::string provider;
  std::string name;
  // Optional, so an endpoint left out stays distinct from an empty string.
  std::optional<std::string> endpoint;
  std::string region;
  std::string bucket;
  std::string public_base_url;
  // The default serves code that builds the struct directly; the record marks the key as required.
  bool path_style = false;
  std::string key_prefix;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  bool set_active = false;
};

// Has to stay in the struct's own namespace, where argument-dependent lookup finds it through the
// type inside the tag.
constexpr auto qel_record(codec::tag<CreateArtifactEndpointPayload>) {
  using namespace codec;
  using P = CreateArtifactEndpointPayload;
  return record<P>("CreateArtifactEndpointPayload", required("workspaceId", &P::workspace_id),
                   required("provider", &P::provider), required("name", &P::name),
                   optional("endpoint", &P::endpoint), required("region", &P::region), required("bucket", &P::bucket),
                   required("publicBaseUrl", &P::public_base_url), required("pathStyle", &P::path_style),
                   required("keyPrefix", &P::key_prefix), optional("accessKeyId", &P::access_key_id),
                   optional("secretAccessKey", &P::secret_access_key), required("setActive", &P::set_active));
}
}  // namespace create_artifact_endpoint

namespace update_artifact_endpoint {
// Differs from the create payload in naming an existing endpoint and in having the two clear
// flags, and it has no setActive.
struct UpdateArtifactEndpointPayload {
  std::string workspace_id;
  std::string endpoint_id;
  std::string provider;
  std::string name;
  std::optional<std::string> endpoint;
  std::string region;
  std::string bucket;
  std::string public_base_url;
  bool path_style = false;
  std::string key_prefix;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  // A flag apart from the optional id, so that clearing can be asked for openly instead of being
  // read into an absent value. The struct itself allows a new id and this flag together.
  bool clear_access_key_id = false;
  bool clear_secret_access_key = false;
};

constexpr auto qel_record(codec::tag<UpdateArtifactEndpointPayload>) {
  using namespace codec;
  using P = UpdateArtifactEndpointPayload;
  // Both clear flags are required keys, so a caller states them even when nothing is to be
  // cleared.
  return record<P>("UpdateArtifactEndpointPayload", required("workspaceId", &P::workspace_id),
                   required("endpointId", &P::endpoint_id), required("provider", &P::provider),
                   required("name", &P::name), optional("endpoint", &P::endpoint), required("region", &P::region),
                   required("bucket", &P::bucket), required("publicBaseUrl", &P::public_base_url),
                   required("pathStyle", &P::path_style), required("keyPrefix", &P::key_prefix),
                   optional("accessKeyId", &P::access_key_id), optional("secretAccessKey", &P::secret_access_key),
                   required("clearAccessKeyId", &P::clear_access_key_id),
                   required("clearSecretAccessKey", &P::clear_secret_access_key));
}
}  // namespace update_artifact_endpoint

}  // namespace qel::dashboard_admin_commands
