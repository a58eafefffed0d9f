// CreateArtifactDownloadLink: a download address of a finished artifact, valid for one hour.
#include <chrono>

#include "common/utc_time.h"
#include "qel_dashboard_server/artifacts/storage.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/artifact_access.h"
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"
#include "qel_dashboard_server/routes/service.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;

namespace {
// Shared by the address and the reported expiry, so changing it here moves both together.
constexpr std::chrono::seconds kLinkLifetime{3600};
}

// The link is made only after the caller is authenticated, the artifact found by its id and access
// to it granted. A failure in any of these steps is returned at once and no address is created.
Answer<pb::CreateArtifactDownloadLinkReply> DashboardServiceImpl::create_artifact_download_link(
    Request<pb::CreateArtifactDownloadLinkObj> r) const {
  QEL_TRY(records::User user, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  QEL_TRY(auto config, objects::server_config::server_config());
  const std::string& key = r.message.artifact_id();
  QEL_TRY(records::Artifact artifact, get_artifact(db, key));
  QEL_TRY_VOID(require_artifact_access(db, *user.id, artifact, key, *config));
  // Looked up from the artifact's own record, as the request names no endpoint.
  QEL_TRY(auto endpoint, endpoint_for_artifact(db, artifact));
  QEL_TRY(std::string url, artifacts::create_download_url(endpoint.config, artifact.object_key, kLinkLifetime));
  auto now = utc::unix_seconds_now();
  pb::CreateArtifactDownloadLinkReply reply;
  reply.set_result("ok");
  reply.set_status("success");
  reply.set_download_url(std::move(url));
  // The lifetime counted from the current second: at 1000 the reply says 4600. When the clock
  // cannot be read the call still succeeds and sends 0, so 0 means an unknown expiry.
  reply.set_expires_at_unix(now.ok() ? *now + static_cast<uint64_t>(kLinkLifetime.count()) : 0);
  reply.set_filename(artifact.filename);
  reply.set_file_size(artifact.file_size);
  // An artifact without a recorded content type is answered with empty text.
  reply.set_content_type(artifact.content_type.value_or(""));
  return routes::reply(std::move(reply));
}

}  // namespace qel::dashboard_server::routes
