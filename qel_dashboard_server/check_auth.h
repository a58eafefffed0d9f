// Authentication of a call: the bare HS256 token in the "authorization" metadata, checked under the
// server's signing key, names the caller's account by its record id in `sub`.
#pragma once

#include <optional>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/utils/clock.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::check_auth {

// The caller's account, which always has its id, or the status the call answers:
//   no "authorization" entry                     Unauthenticated "No valid auth token"
//   a byte other than tab or 0x20..0x7E         InvalidArgument "authentication invalid"
//   token refused (or key under 12 bytes)       Unauthenticated "Token invalid: <reason>"
//   no `sub`                                     Unauthenticated "Token missing subject"
//   `sub` without ":"                            Unauthenticated "Token subject invalid"
//   lookup fails / record undecodable           Internal "Failed to query authenticated user: ..." /
//                                                "Failed to decode authenticated user: ..."
//   no such account                              Unauthenticated "User not found"
//   record without id                            Internal "Authenticated user record is missing id"
// Whether the account is activated is not looked at.
Result<records::User, RpcStatus> authenticate_request(const Metadata& metadata);
// The same with the configuration, database and clock given.
Result<records::User, RpcStatus> authenticate_request(const Metadata& metadata,
                                                      const objects::server_config::ServerConfig& config,
                                                      docdb::Database db, const Clock& clock);
// The same answer given without reading the store, for a call answered on the transport's thread:
// nothing when the caller's account is not kept as current (authenticate_request then reads it).
// Every answer that needs no read is the same: the token's refusals, and the account kept while no
// commit has changed the user table since it was read.
std::optional<Result<records::User, RpcStatus>> authenticate_without_reading(
    const Metadata& metadata, const objects::server_config::ServerConfig& config, const docdb::Database& db,
    const Clock& clock);

}  // namespace qel::dashboard_server::check_auth
