// The page bridge's messages as the window's web view hands them over (GTK shell only). Like the
// rest of the intake (intake.h), nothing here trusts the input.
#pragma once

#include <optional>
#include <string_view>

#include "platform/shell/shell.h"

namespace qel::shell {

// A message of the page bridge: {"s": secret, "cmd": name, "args": {...}} or, for raw bytes,
// {"s", "cmd", "bytes": Base64}. `page` is the calling page's address; the call is the
// application's own only when that page is the interface's and the secret matches. A message
// without a command name answers nothing (the caller rejects it).
std::optional<IncomingCall> read_page_message(std::string_view text, std::string_view secret,
                                              std::string_view page, std::string_view label);

}  // namespace qel::shell
