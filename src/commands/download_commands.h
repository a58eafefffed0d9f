// The download commands: control of tracked downloads (pause, resume, retry, stop, cancel), the
// list of active downloads, and the plain HTTP download of a list of files into a folder of the
// application data. Each works on the download subsystem of the application's services.
#pragma once

#include "src/bindings/command_table.h"

namespace qel::commands {

using app::type_bindings::CommandCall;
using app::type_bindings::CommandResult;

// {"status":"paused"|"resumed"|"retrying"}, or {"status":"error","message":...} as the answer.
CommandResult handle_pause_download(CommandCall& call);
CommandResult handle_resume_download(CommandCall& call);
CommandResult handle_retry_download(CommandCall& call);
// {"status":"cancelled"}; an unknown or finished download answers {"status":"error","message"};
// a stop that failed rejects the call with that object.
CommandResult handle_cancel_download(CommandCall& call);
// {"status":"stopped","file_deleted":bool}, or {"status":"error","message":...} as the answer.
CommandResult handle_stop_download(CommandCall& call);
// The snapshots of the queued, running and paused downloads, each written in field order.
CommandResult handle_list_active_downloads(CommandCall& call);
// Emits onDownloadProgress per progress value (a bare number) and answers {"status":"done"}.
CommandResult handle_http_download_command(CommandCall& call);

}  // namespace qel::commands
