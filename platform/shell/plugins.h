// The shell's own commands ("plugin:module|command"): application information, events, windows,
// the opener, dialogs and the process.
#pragma once

#include <string>

#include "platform/shell/shell.h"

namespace qel::shell {

inline constexpr std::string_view kShellVersion = "1.0.0";

// app, event and window commands.
void install_core_plugins(Shell& shell);
void install_opener_plugin(Shell& shell);
void install_dialog_plugin(Shell& shell);
void install_process_plugin(Shell& shell);

// "Not allowed to open url {url}"
std::string not_allowed_url_text(std::string_view url);
// Opens an address with the system when the opener's scopes (the global one and those of the
// grants) allow it.
Status open_url_in_scope(Shell& shell, const std::vector<ResolvedGrant>& grants, const std::string& url);

// A file:// address for an absolute path.
std::string file_uri(const std::string& path);

// Replaces the process with a fresh start of the same program (after a requested restart).
void relaunch_self(char** argv);

}  // namespace qel::shell
