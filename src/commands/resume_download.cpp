/*
 * Answers a resume call through the shared restart helper, given `claim_resume` and the word
 * "resumed".
 */
#include "src/commands/download_commands.h"
#include "src/commands/download_replies.h"

namespace qel::commands {

CommandResult handle_resume_download(CommandCall& call) {
  return download_replies::restarted(call, &download_manager::DownloadServices::claim_resume, "resumed");
}

}  // namespace qel::commands
