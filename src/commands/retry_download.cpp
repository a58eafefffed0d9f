/*
 * Answers a retry through the same helper as a resume, told apart by `claim_retry` and the word
 * "retrying".
 */
#include "src/commands/download_replies.h"
#include "src/commands/handlers.h"

namespace qel::commands {

CommandResult handle_retry_download(const shell::AppHandle& app, std::string download_id) {
  return download_replies::restarted(app, download_id, &download_manager::DownloadServices::claim_retry, "retrying");
}

}  // namespace qel::commands
