// The tools fetch addresses that a model or an extension wrote, and this machine's own services
// listen on loopback: connections to loopback, link-local, private and unspecified addresses are
// refused unless their host is on the allow list in QEL_TOOLS_ALLOWED_HOSTS (comma-separated host
// names or addresses, empty by default), which lets tests reach their loopback stand-ins and a
// user reach a page on the local network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::model_engine::rig_tools {

inline constexpr const char* kAllowedHostsVariable = "QEL_TOOLS_ALLOWED_HOSTS";

// "loopback", "link-local", "private" or "unspecified" for such a numeric address (IPv4, or IPv6
// with an IPv4 address embedded as mapped or NAT64 form); none for any other address.
std::optional<std::string_view> private_address_kind(std::string_view address);

// True when `host` (a name or an address, brackets around IPv6 allowed) is on the allow list.
bool host_allowed(std::string_view host);

// The connection check of the tools: why a connection to `address`, resolved for `host`, is
// refused. Only the host the address was written with counts for the allow list, so a name that
// resolves to an allowed address does not pass. The text names the allow list ("connection to
// loopback address 127.0.0.1 refused; add localhost to QEL_TOOLS_ALLOWED_HOSTS (comma-separated) to
// allow it"); none when the connection may go ahead.
std::optional<std::string> refuse_private_address(std::string_view host, std::string_view address);

}  // namespace qel::model_engine::rig_tools
