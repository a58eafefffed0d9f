// What the download commands share: the download subsystem of the application's services and
// their answers {"status": word} or {"message": ..., "status": "error"}, both of which resolve
// the call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error_shapes.h"
#include "src/commands/command.h"
#include "src/download_manager/download_services.h"

namespace qel::commands::download_replies {

std::shared_ptr<download_manager::DownloadServices> downloads(const shell::AppHandle& app);

// {"status": word} for success, {"message": the refusal, "status": "error"} otherwise.
template <class R>
CommandResult status_or_refusal(const R& result, std::string_view word) {
  if (!result.ok()) return Json(status_object("error", result.error().message));
  return Json{{"status", word}};
}

// resume_download and retry_download: claims the session with `claim` and starts it again under
// its id, detached (its HTTP requests through the session runner, its model entries through the
// model sync: everything fetched, no dashboard client), keeping the call's turns on the session's
// files until the run ends; {"status": word} or the refusal.
using Claim = Result<download_manager::SessionRestart> (download_manager::DownloadServices::*)(const shell::AppHandle&,
                                                                                                const std::string&);
CommandResult restarted(const shell::AppHandle& app, const std::string& download_id, Claim claim,
                        std::string_view word);

}  // namespace qel::commands::download_replies
