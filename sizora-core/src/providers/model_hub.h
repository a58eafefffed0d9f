// Where the model hub is, and which repository texts may be put into its addresses.
#pragma once

#include <string>
#include <string_view>

namespace qel::sizora::providers {

inline constexpr std::string_view kDefaultModelHubUrl = "https://huggingface.co";
// Replaces the hub's address (tests point it at a loopback stand-in).
inline constexpr const char* kModelHubUrlVariable = "QEL_MODEL_HUB_URL";

// The hub's base address without a trailing "/": the environment variable QEL_MODEL_HUB_URL when
// it is an absolute http or https address, else https://huggingface.co (common/environment.h).
// Read at every call.
std::string model_hub_base_url();

// A repository id that can be put into a hub address and a local folder name as it stands:
// exactly one "/" between an owner and a name, each made of ASCII letters, digits, "-", "_" and
// ".", and neither of them "." or "..". Anything else ("?", "#", "@", "%", spaces, "\", more
// folders) could reshape the address or leave the models folder, and is refused.
bool is_valid_repo_id(std::string_view repo);

}  // namespace qel::sizora::providers
