// Whether a process itself listens on a TCP port, so that an answer there can be told from another
// program's that holds the same port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace qel::model_server {

// True when process `pid` holds a socket listening on TCP `port` (IPv4 or IPv6); none when the
// system does not tell.
std::optional<bool> process_listens_on(pid_t pid, uint16_t port);

}  // namespace qel::model_server
