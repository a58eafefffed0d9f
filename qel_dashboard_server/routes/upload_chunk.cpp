// UploadChunk: stores one chunk of an upload as the next part and completes the upload with the
// chunk that brings the bytes received to the declared size. Chunks go strictly in order: each
// must start where the bytes received end (its offset, 0 included, equal to `uploaded_size`), carry
// the next index, hold at least one byte and not pass the declared size; calls for one upload are
// taken one at a time. So a repeated, reordered or over-long chunk is refused with nothing stored,
// and the stored file is always the received bytes in order.
//
// When every byte has arrived but the storage's completion failed (the record stays "uploading"
// with all its bytes), the upload is not stuck: the last chunk sent again (its index and the offset
// that ends it at the file's end), or an empty chunk at offset = file size, tries the completion
// again with the parts stored, and answers as the first try would have. The resent bytes were
// stored the first time and are not stored twice.
#include <algorithm>

#include "qel_dashboard_server/artifacts/storage.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/artifact_access.h"
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/unfinished_uploads.h"
#include "qel_dashboard_server/routes/workspace_file_replacement.h"
#include "qel_dashboard_server/routes/workspace_routes.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;
using docdb::Value;

namespace {

pb::UploadChunkReply chunk_reply(const records::Artifact& a, std::string_view status, bool complete) {
  pb::UploadChunkReply reply;
  reply.set_result("ok");
  reply.set_status(std::string(status));
  reply.set_bytes_received(a.uploaded_size);
  reply.set_is_complete(complete);
  if (complete) reply.set_download_url(a.public_url);
  reply.set_artifact_id(a.id ? records::record_key_notation(a.id->key) : "");
  reply.set_object_key(a.object_key);
  return reply;
}

// Stores the artifact's upload progress. Its listed entry grows no more than the artifact listing
// counts for the upload, so the listing's stored figure outlasts the write.
Result<void, RpcStatus> write_progress(docdb::Database& db, const records::Artifact& artifact) {
  ListingBudgetNote within_reserve;
  artifacts_budget_not_grown(db, artifact.workspace_id, &within_reserve);
  QEL_TRY_VOID(write_back(db, *artifact.id, artifact, "Failed to update artifact: "));
  listing_budget_committed(db, within_reserve);
  return {};
}

// Completes the storage upload of an artifact whose bytes have all arrived, marks it complete and,
// for a workspace-file replacement, puts the new content in place.
Answer<pb::UploadChunkReply> complete_upload(docdb::Database& db, const Clock& clock,
                                             const records::ArtifactEndpoint& endpoint, records::Artifact artifact) {
  std::vector<artifacts::CompletedPart> parts;
  for (const auto& p : artifact.s3_parts) parts.push_back({p.part_number, p.etag});
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.part_number < b.part_number; });
  QEL_TRY_VOID(artifacts::complete_multipart_upload(endpoint.config, artifact.object_key,
                                                    *artifact.s3_multipart_upload_id, parts));
  artifact.is_complete = true;
  artifact.status = "complete";
  QEL_TRY_VOID(write_progress(db, artifact));
  if (artifact.resource_type && *artifact.resource_type == kWorkspaceFileReplacement) {
    QEL_TRY_VOID(finish_workspace_file_replacement(db, artifact, clock.unix_seconds()));
  }
  return routes::reply(chunk_reply(artifact, "upload complete", true));
}

}  // namespace

Answer<pb::UploadChunkReply> DashboardServiceImpl::upload_chunk(Request<pb::UploadChunkObj> r) const {
  QEL_TRY(records::User user, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const pb::UploadChunkObj& m = r.message;
  const std::string user_key = records::record_key_notation(user.id->key);
  UploadLock lock(m.upload_id());

  auto found = db.query("SELECT * FROM artifact WHERE upload_id = $upload_id AND user_id = $user_id LIMIT 1",
                        {{"upload_id", Value(m.upload_id())}, {"user_id", Value(user_key)}});
  if (!found.ok()) return Err(internal_error("Database query failed: " + found.error().message));
  auto taken = records::take_one<records::Artifact>(*found, 0);
  if (!taken.ok()) return Err(internal_error("Failed to get artifact: " + taken.error().message));
  if (!*taken) return Err(not_found("Upload not found or not authorized"));
  records::Artifact artifact = std::move(**taken);
  QEL_TRY(auto endpoint, endpoint_for_artifact(db, artifact));
  if (artifact.is_complete) return routes::reply(chunk_reply(artifact, "upload already complete", true));

  const std::string& data = m.chunk_data();
  const bool all_received = artifact.file_size > 0 && artifact.uploaded_size >= artifact.file_size;
  const bool resent_last = !data.empty() && !artifact.s3_parts.empty() &&
                           m.chunk_index() + uint64_t{1} == artifact.s3_parts.size() &&
                           data.size() <= artifact.file_size && m.offset() == artifact.file_size - data.size();
  const bool empty_at_end = data.empty() && m.offset() == artifact.file_size;
  if (all_received && (resent_last || empty_at_end)) {
    if (!artifact.s3_multipart_upload_id) {
      return Err(rpc_status(StatusCode::kFailedPrecondition, "Artifact is missing S3 multipart upload id"));
    }
    return complete_upload(db, clock(), endpoint, std::move(artifact));
  }
  if (m.offset() != artifact.uploaded_size) {
    return Err(invalid_argument("Unexpected chunk offset " + std::to_string(m.offset()) + ", expected " +
                                std::to_string(artifact.uploaded_size)));
  }
  if (!artifact.s3_multipart_upload_id) {
    return Err(rpc_status(StatusCode::kFailedPrecondition, "Artifact is missing S3 multipart upload id"));
  }
  if (m.chunk_index() >= 2147483647u) return Err(invalid_argument("Chunk index is too large"));
  if (m.chunk_index() != artifact.s3_parts.size()) {
    return Err(invalid_argument("Unexpected chunk index " + std::to_string(m.chunk_index()) + ", expected " +
                                std::to_string(artifact.s3_parts.size())));
  }
  if (data.empty()) return Err(invalid_argument("Chunk is empty"));
  if (data.size() > artifact.file_size - artifact.uploaded_size) {
    return Err(invalid_argument("Chunk of " + std::to_string(data.size()) + " bytes at offset " +
                                std::to_string(m.offset()) + " passes the file size " +
                                std::to_string(artifact.file_size)));
  }
  const int32_t part_number = static_cast<int32_t>(m.chunk_index()) + 1;
  auto stored = artifacts::upload_part(endpoint.config, artifact.object_key, *artifact.s3_multipart_upload_id,
                                       part_number, data);
  if (!stored.ok()) {
    // A full disk removed the partial upload: its record goes with it now (as the start clears
    // what an earlier run left), not listed "uploading" with bytes nobody holds.
    if (stored.error().code == StatusCode::kResourceExhausted && artifacts::is_local(endpoint.config)) {
      (void)clear_unfinished_local_upload(db, artifact);
    }
    return Err(std::move(stored).error());
  }
  std::string tag = std::move(*stored);

  artifact.uploaded_size += data.size();
  std::erase_if(artifact.s3_parts, [&](const auto& p) { return p.part_number == part_number; });
  artifact.s3_parts.push_back({part_number, tag});
  artifact.status = "uploading";
  const bool whole = artifact.uploaded_size >= artifact.file_size;
  QEL_TRY_VOID(write_progress(db, artifact));
  if (!whole) return routes::reply(chunk_reply(artifact, "chunk uploaded", false));
  return complete_upload(db, clock(), endpoint, std::move(artifact));
}

}  // namespace qel::dashboard_server::routes
