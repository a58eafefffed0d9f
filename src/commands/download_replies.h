// What the download commands share: the download subsystem of the call's application, the
// reading of "downloadId" and the answers {"status": word} or {"status":"error","message":...}.
#pragma once

#include <string>
#include <string_view>

#include "src/bindings/command_table.h"
#include "src/dispatcher.h"
#include "src/download_manager/download_services.h"
#include "src/services/registry.h"

namespace qel::commands::download_replies {

using app::type_bindings::CommandCall;
using app::type_bindings::CommandResult;

inline shell::Json refusal(std::string message) { return shell::Json{{"message", std::move(message)}, {"status", "error"}}; }

// {"status": word} for success, the refusal otherwise; both resolve the call.
template <class R>
CommandResult status_or_refusal(const R& result, std::string_view word) {
  if (!result.ok()) return shell::Reply(refusal(result.error().message));
  return shell::Reply(shell::Json{{"status", word}});
}

// Runs `body(downloads, id)` with the download subsystem and the call's "downloadId".
template <class Body>
CommandResult with_download_id(CommandCall& call, Body body) {
  auto id = call.get<std::string>("download_id");
  if (!id.ok()) return Err(shell::Reply(shell::Json(id.error().message)));
  auto downloads = services::registry_of(call.app())->download_manager;
  return body(*downloads, *id);
}

// resume_download and retry_download: claims the session with `claim` and starts it again under
// its id, detached (its HTTP requests through the session runner, its model entries through the
// model sync: everything fetched, no dashboard client); {"status": word} or the refusal.
using Claim = Result<download_manager::SessionRestart> (download_manager::DownloadServices::*)(const shell::AppHandle&,
                                                                                                const std::string&);
CommandResult restarted(CommandCall& call, Claim claim, std::string_view word);

}  // namespace qel::commands::download_replies
