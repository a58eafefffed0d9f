// The longest text one request may store in each field, so that what one caller stores can never
// make a listing that others need larger than a reply may be. A field is measured whole: a text by
// its bytes, a repeated field or map by the encoded bytes of all its entries; a nested message's
// fields are measured one by one, named "<field>.<field>".
//
//   names (name, new_name, username, fullName, email, filename, author, version, …)    1 KiB
//   descriptions (description)                                                            64 KiB
//   configuration texts (config_json, manifest_json, extraSettingsJSON, entry,
//   instructions)                                                                          1 MiB
//   feedback (feedback_content)                                                            4 MiB
//   every other field of a request                                                        64 KiB
//
// Not limited here (the request limit alone applies): Echo's `msg`, an upload chunk's `chunk_data`
// and an extension e-mail's `html`, none of which is stored as a text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <google/protobuf/message.h>

#include "common/result.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

inline constexpr size_t kNameTextLimit = 1024;
inline constexpr size_t kDescriptionTextLimit = 64 * 1024;
inline constexpr size_t kConfigurationTextLimit = 1024 * 1024;
inline constexpr size_t kFeedbackTextLimit = 4 * 1024 * 1024;
inline constexpr size_t kOtherFieldLimit = 64 * 1024;

// The reply limit of the local dashboard's endpoint, which a listing that can page keeps within.
inline constexpr size_t kListingReplyLimit = 64 * 1024 * 1024;

// The limit of the field `name` of the message type `message` (its full protocol name); none for
// the fields that are not limited.
std::optional<size_t> text_limit(std::string_view message, std::string_view name);

// InvalidArgument "<field> is longer than the limit of <N> bytes" for the first field of the
// request that passes its limit.
Result<void, RpcStatus> check_text_limits(const google::protobuf::Message& request);

}  // namespace qel::dashboard_server::routes
