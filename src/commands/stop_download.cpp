#include "src/commands/download_commands.h"
#include "src/commands/download_replies.h"

namespace qel::commands {

CommandResult handle_stop_download(CommandCall& call) {
  auto filename = call.get<std::string>("filename");
  auto delete_file = call.get<bool>("delete_file");
  if (!filename.ok()) return Err(shell::Reply(shell::Json(filename.error().message)));
  if (!delete_file.ok()) return Err(shell::Reply(shell::Json(delete_file.error().message)));
  auto downloads = services::registry_of(call.app())->download_manager;
  auto stopped = downloads->stop_download(call.app(), *filename, *delete_file);
  if (!stopped.ok()) return shell::Reply(download_replies::refusal(stopped.error().message));
  return shell::Reply(shell::Json{{"file_deleted", *stopped}, {"status", "stopped"}});
}

}  // namespace qel::commands
