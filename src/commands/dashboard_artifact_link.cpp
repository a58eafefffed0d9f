/*
 * Asks the dashboard for an artifact's download link and queues it with a local target path. The
 * request is authorised with the token and sent through the shared client while its holder is
 * locked; the link is then checked for its scheme and the file name for its place in the models
 * folder. Both checks must pass before the pair is appended, so the queue never receives half a
 * result.
 */
#include "src/commands/dashboard_artifact_link.h"

#include <fmt/format.h>

#include "src/commands/model_paths.h"
#include "src/dashboard_commands/client_holder.h"

namespace qel::commands::sync_downloadable_models {

namespace fs = std::filesystem;

namespace {

// The link as the session will fetch it: an absolute http or https URL.
Result<url::Url> parse_link(const std::string& text) {
  auto link = url::Url::parse(text);
  if (!link.ok()) return Err(std::move(link).error());
  if (link->scheme() != "http" && link->scheme() != "https") {
    return Err(fmt::format("Refused dashboard download link with scheme {:?}: only http and https links are fetched",
                           link->scheme()));
  }
  return link;
}

// models folder / `name`, when `name` names a file inside it.
Result<fs::path> output_path(const fs::path& models_dir, std::string_view name) {
  // Refuses names that lead out of the folder and names with nothing left after normalising, which
  // would not name a file. The path below is joined from the name as given, not from the
  // normalised form.
  if (set_model_command::leaves_folder(name) || set_model_command::normalised_reference(name).empty()) {
    return Err(fmt::format("Refused output file name {:?}: it must name a file inside the models folder", name));
  }
  return models_dir / fs::path(std::string(name));
}

}  // namespace

Status resolve_dashboard_artifact_link(std::vector<DownloadPair>& pending, const fs::path& models_dir,
                                       std::string_view artifact_id, std::string_view output_file,
                                       const std::shared_ptr<app::DashboardClientHolderState>& client_holder,
                                       const std::optional<std::string>& token) {
  if (!client_holder) return Err("Dashboard artifact downloads require a dashboard client");
  if (!token) return Err("Dashboard artifact downloads require a dashboard token");

  // Declared outside the block so that it outlives the lock. The initial error never reaches a
  // caller: each way out of the block either returns or has assigned the link.
  Result<url::Url> link = Err("no link");
  {
    // The holder stays locked during the remote call, which keeps the client in place, and is
    // released at the end of the block.
    auto holder = client_holder->read_for_call();
    if (!holder.ok()) return Err(std::move(holder).error());
    // A holder can exist without a client, so this is checked apart from the null holder above.
    if (!(*holder)->client) return Err("Dashboard client is not connected");
    qel_dashboard::Request<qel_dashboard::CreateArtifactDownloadLinkObj> request;
    request.message.set_artifact_id(std::string(artifact_id));
    // Authorisation takes the finished request, and its failure returns before anything is sent.
    if (auto authorized = qel_dashboard::authorize_request(request, *token); !authorized.ok()) {
      return Err(std::move(authorized).error());
    }
    auto reply = (*holder)->client->create_artifact_download_link(request);
    if (!reply.ok()) return Err(qel_dashboard::status_text(reply.error()));
    link = parse_link(reply->message.download_url());
  }
  if (!link.ok()) return Err(std::move(link).error());

  auto path = output_path(models_dir, output_file);
  if (!path.ok()) return Err(std::move(path).error());
  // The only change to the queue, placed after the last step that can return an error.
  pending.emplace_back(std::move(*link), std::move(*path));
  return Ok();
}

}  // namespace qel::commands::sync_downloadable_models
