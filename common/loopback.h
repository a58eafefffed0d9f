// Whether a host names this machine's loopback interface, for the rule that connections to it
// never go through a proxy from the environment.
#pragma once

#include <string_view>

namespace qel::url {

// True for "localhost" and names ending in ".localhost" (any letter case, a final dot allowed),
// IPv4 127.0.0.0/8 in any form an address parser accepts ("127.1", "0x7f.0.0.1"), "::1" and
// IPv4-mapped 127.x, with or without brackets.
bool is_loopback_host(std::string_view host);

}  // namespace qel::url
