// Authentication of a call: the bare HS256 token in the "authorization" metadata, checked under the
// server's signing key, names the caller's account by its record id in `sub`.
#pragma once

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

}  // namespace qel::dashboard_server::check_auth
