// The workspace file methods that move content: starting an upload of a new file or a replacement
// of an existing one on the workspace's active artifact endpoint, and download links by id or by
// path. An upload takes its path and creates its artifact and entry in one transaction, so two
// uploads to one path cannot both succeed. An empty file receives no chunk from clients, so its
// upload (and a replacement's completion) finishes at once.
#include "common/utc_time.h"
#include "qel_dashboard_server/artifacts/keys.h"
#include "qel_dashboard_server/artifacts/storage.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/artifact_access.h"
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_file_replacement.h"
#include "qel_dashboard_server/routes/workspace_files_common.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;
using docdb::RecordId;
using docdb::Value;

namespace {

// Used both for the URL the storage signs and for the expiry told to the client, so the two stay
// in step. A link made when the clock reads 1,700,000,000 is reported as expiring at
// 1,700,003,600.
constexpr std::chrono::seconds kLinkLifetime{3600};

RpcStatus failed_precondition(std::string m) { return rpc_status(StatusCode::kFailedPrecondition, std::move(m)); }

// What an opened storage upload hands back to the method that asked for it. The artifact is not in
// the database yet: it has no record id, and the caller still sets its resource type and metadata
// before encoding it. From here on the caller owns the stored upload and must remove it if no
// record comes to name it.
struct StartedUpload {
  records::Artifact artifact;
  // Kept whole for two later uses: the write transaction compares it with the endpoint as it is
  // then, and the cleanup after a failure needs its config to reach the same storage.
  records::ArtifactEndpoint endpoint;  // as read when the storage upload was opened
};

// Opens the storage upload on the workspace's active endpoint and builds the pending artifact; an
// empty file's upload is completed here and the artifact made complete.
Result<StartedUpload, RpcStatus> open_storage_upload(docdb::Database& db, const records::User& caller,
                                                     std::string_view workspace_key,
                                                     const std::optional<std::string>& extension_id,
                                                     const std::string& filename, uint64_t file_size,
                                                     const std::optional<std::string>& content_type) {
  // Both size checks come before any storage call, so a refused size leaves nothing behind to
  // clean up.
  QEL_TRY_VOID(check_storable_integers({{"file_size", file_size}}));
  QEL_TRY_VOID(check_upload_size(file_size));
  const std::string upload_id = artifacts::new_uuid_v4();
  const std::string user_key = records::record_key_notation(caller.id->key);
  QEL_TRY(auto endpoint, active_endpoint_for_workspace(db, workspace_key));
  // The artifact record names its endpoint by this id, and the id is dereferenced below without
  // another check.
  if (!endpoint.id) return Err(internal_error("Active artifact endpoint is missing an id"));
  const std::string object_key =
      artifacts::build_object_key(endpoint.config, workspace_key, extension_id, user_key, upload_id, filename);
  // The check is made on the finished key, after the file name and the other parts have gone into
  // it, and before the storage is asked to open anything under it.
  QEL_TRY_VOID(refuse_control_characters(object_key, "Artifact object key"));
  // The last step that can fail with nothing to undo. Once it succeeds the storage holds an open
  // upload, so each failure after it, here or in the caller, has to remove that upload.
  QEL_TRY(std::string storage_upload, artifacts::create_multipart_upload(endpoint.config, object_key, content_type));
  records::Artifact artifact{.upload_id = upload_id,
                             .filename = filename,
                             .object_key = object_key,
                             .public_url = artifacts::object_public_url(endpoint.config, object_key),
                             .content_type = content_type,
                             .file_size = file_size,
                             .uploaded_size = 0,
                             .workspace_id = std::string(workspace_key),
                             .user_id = user_key,
                             .status = "pending",
                             .is_complete = false,
                             .created_at = utc::now_rfc3339(),
                             .s3_multipart_upload_id = storage_upload,
                             .artifact_endpoint_id = *endpoint.id};
  // With a declared size of 0, the uploaded size of 0 set above is already the whole content. The
  // status text and the flag change together, and only after the storage has completed the upload;
  // the callers then write a record that is complete from the start. A size of 1 or more skips
  // this and leaves the artifact pending.
  if (file_size == 0) {
    // The caller receives no StartedUpload when this fails and so could not clean up; the removal
    // has to happen here. Its own result is dropped, so that the client sees the error that caused
    // it.
    if (auto done = artifacts::complete_empty_upload(endpoint.config, object_key, storage_upload); !done.ok()) {
      (void)remove_stored_upload(endpoint.config, artifact);
      return Err(std::move(done).error());
    }
    artifact.status = "complete";
    artifact.is_complete = true;
  }
  return StartedUpload{std::move(artifact), std::move(endpoint)};
}

// The upload id given to the client is the one generated for this upload, not the storage's
// multipart id, which stays in the artifact record. The status is a message about the call: it
// does not tell whether the artifact is pending or already complete, as it is for an empty file.
pb::InitUploadReply init_reply(const records::Artifact& artifact, const RecordId& id, std::string status) {
  pb::InitUploadReply reply;
  reply.set_upload_id(artifact.upload_id);
  reply.set_result("ok");
  reply.set_status(std::move(status));
  reply.set_artifact_id(records::record_key_text(id));
  reply.set_object_key(artifact.object_key);
  return reply;
}

// The link of one entry the caller may read, after every record check.
Result<pb::CreateArtifactDownloadLinkReply, RpcStatus> download_link(docdb::Database& db, const Clock& clock,
                                                                     const records::WorkspaceFile& file,
                                                                     const WorkspaceFileAccess& access) {
  // The last argument asks for read access; the upload and replacement methods pass true to ask
  // for write access. This comes first, so a caller without access learns nothing about whether
  // the entry is a folder or its upload is unfinished.
  if (!allows_path(access, file.path, false)) {
    return Err(permission_denied("Workspace file is not visible to this user"));
  }
  // The entry's content is reached only through its artifact id, so an entry without one has
  // nothing to link to.
  if (!file.artifact_id) return Err(failed_precondition("Folder does not have downloadable content"));
  QEL_TRY(auto artifact, select_one<records::Artifact>(db, "SELECT * FROM artifact WHERE id = $artifact_id",
                                                       {{"artifact_id", Value(*file.artifact_id)}},
                                                       "Failed to query artifact: ", "Failed to take artifact: "));
  if (!artifact) return Err(not_found("File content does not exist"));
  // A new file's entry is created together with its pending artifact, so it can be found before
  // its content has arrived. A file under replacement is different: its entry keeps naming the old
  // artifact until the replacement completes, and links go on serving the old content meanwhile.
  if (!artifact->is_complete) return Err(failed_precondition("File upload is not complete"));
  // The endpoint is the one the artifact names, not the workspace's active one, which may have
  // changed since the upload.
  QEL_TRY(auto endpoint, endpoint_for_artifact(db, *artifact));
  QEL_TRY(std::string url, artifacts::create_download_url(endpoint.config, artifact->object_key, kLinkLifetime));
  pb::CreateArtifactDownloadLinkReply reply;
  reply.set_result("ok");
  reply.set_status("success");
  reply.set_download_url(std::move(url));
  reply.set_expires_at_unix(clock.unix_seconds() + static_cast<uint64_t>(kLinkLifetime.count()));
  // Name, size and type come from the artifact record, which describes the stored object the URL
  // leads to, and not from the workspace entry. A missing content type is sent as an empty string.
  reply.set_filename(artifact->filename);
  reply.set_file_size(artifact->file_size);
  reply.set_content_type(artifact->content_type.value_or(""));
  return reply;
}

}  // namespace

// Runs in three stages: checks on the plain connection, the storage upload, then one transaction
// that repeats the checks and writes both records. The early checks spare a refused call any
// storage work; the ones inside the transaction are those that decide.
Answer<pb::InitUploadReply> DashboardServiceImpl::init_workspace_file_upload(
    Request<pb::InitWorkspaceFileUploadObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  const RecordId workspace_id = id_in("workspace", m.workspace_id());
  const auto extension_id = optional_field(m, &pb::InitWorkspaceFileUploadObj::has_extension_id,
                                           &pb::InitWorkspaceFileUploadObj::extension_id);
  const auto content_type = optional_field(m, &pb::InitWorkspaceFileUploadObj::has_content_type,
                                           &pb::InitWorkspaceFileUploadObj::content_type);
  QEL_TRY(auto workspace, permissions::get_workspace(db, workspace_id));
  // Kept in a variable because the transaction looks the same parent up again. Without a parent id
  // the parent stays empty, and the path is built with no parent folder.
  const auto parent_key = optional_field(m, &pb::InitWorkspaceFileUploadObj::has_parent_id,
                                         &pb::InitWorkspaceFileUploadObj::parent_id);
  QEL_TRY(auto parent, require_folder_parent(db, parent_key, workspace_id));
  QEL_TRY(std::string name, validate_file_name(m.filename()));
  // Access and the free path are both tested on this validated path, which is also the one stored,
  // so the three cannot differ.
  QEL_TRY(std::string path, validate_filesystem_path(join_child_path(parent ? &*parent : nullptr, name, extension_id),
                                                     extension_id));
  QEL_TRY(auto access, load_file_access(db, *caller.id, workspace_id, extension_id));
  if (!allows_path(access, path, true)) return Err(permission_denied("Cannot upload to this path"));
  QEL_TRY_VOID(ensure_path_free(db, workspace_id, path));

  // Done outside the transaction, as the artifact record needs the object key and multipart id
  // this yields. No return may be added between here and the check of the transaction's result
  // unless it also removes the stored upload.
  QEL_TRY(auto started, open_storage_upload(db, caller, m.workspace_id(), extension_id, m.filename(), m.file_size(),
                                            content_type));
  started.artifact.resource_type = "workspace_file";
  started.artifact.metadata = {m.metadata().begin(), m.metadata().end()};
  const uint64_t now = clock().unix_seconds();
  // The size is the one the client declared. The entry takes the validated name, while the
  // artifact keeps the file name as it was sent. The artifact id is filled in inside the
  // transaction, once that record exists.
  records::WorkspaceFile file{.workspace_id = workspace.id ? *workspace.id : workspace_id,
                              .parent_id = parent ? parent->id : std::nullopt,
                              .path = path,
                              .name = std::move(name),
                              .kind = "file",
                              .owner_user_id = *caller.id,
                              .extension_id = extension_id,
                              .permissions = 0,
                              .content_type = content_type,
                              .file_size = m.file_size(),
                              .timestamp_created = now,
                              .timestamp_updated = now};
  // Both notes are filled by the budget checks inside the transaction and handed on only after it
  // has committed; a cancelled write must not be counted.
  FilesBudgetNote note;
  ListingBudgetNote listed;
  auto written = run_transaction(db, "workspace file upload", [&](docdb::Database& tx) -> Result<RecordId, RpcStatus> {
            // The workspace and the parent are looked up again inside the write: a workspace or a
            // folder deleted since the first look takes no new entry (a folder's deletion checks for
            // entries inside its own transaction).
            QEL_TRY_VOID(permissions::get_workspace(tx, workspace_id));
            QEL_TRY_VOID(require_folder_parent(tx, parent_key, workspace_id));
            // Decides between two uploads to one path. Both may pass the first check and open a
            // storage upload; write transactions run one at a time, so the second finds the first
            // one's entry here, fails, and has its stored upload removed below.
            QEL_TRY_VOID(ensure_path_free(tx, file.workspace_id, file.path));
            // So are the caller's access and the endpoint the storage upload was opened on.
            QEL_TRY(auto access_now, load_file_access(tx, *caller.id, workspace_id, extension_id));
            if (!allows_path(access_now, path, true)) return Err(permission_denied("Cannot upload to this path"));
            // The record will hold only the endpoint's id, and later calls load the endpoint by
            // it. If its settings had changed since the upload was opened, they could look for the
            // object in the wrong place.
            QEL_TRY_VOID(require_endpoint_unchanged(tx, started.endpoint));
            // The artifact goes first because the entry must carry its id. An error returned from
            // any later step cancels the transaction, so neither record remains without the other.
            QEL_TRY(RecordId id, create_record(tx, "artifact", records::encode(started.artifact),
                                               "Failed to create artifact record: ", "Artifact record was not created"));
            QEL_TRY_VOID(check_artifacts_budget(tx, db, m.workspace_id(),
                                                new_artifact_growth(started.artifact, started.endpoint.name), &listed));
            file.artifact_id = id;
            QEL_TRY(file.id, create_record(tx, "workspace_file", records::encode(file), "Failed to create workspace file: ",
                                           "Workspace file was not created"));
            // Measured after the creation, which has set the entry's own id. A refusal by the
            // check that follows takes back both records.
            QEL_TRY(size_t growth, files_listing_growth_of_new_entry(tx, file));
            QEL_TRY_VOID(check_files_budget(tx, db, file.workspace_id, growth, &note));
            return id;
          });
  if (written.ok()) {
    files_budget_committed(db, note);
    listing_budget_committed(db, listed);
  }
  if (!written.ok()) {
    // Nothing will refer to what the storage holds: an empty file stored whole, an upload's file.
    (void)remove_stored_upload(started.endpoint.config, started.artifact);
    return Err(std::move(written).error());
  }
  // The id returned is that of the artifact record, which is what the transaction answers, not
  // that of the workspace file entry.
  return reply(init_reply(started.artifact, *written, "upload initialized"));
}

// Creates only the new artifact; the file entry is left as it is until the content is complete.
// For a file with content that happens in a later call, for an empty one at the end of this
// method.
Answer<pb::InitUploadReply> DashboardServiceImpl::init_workspace_file_replacement(
    Request<pb::InitWorkspaceFileReplacementObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  const RecordId workspace_id = id_in("workspace", m.workspace_id());
  QEL_TRY_VOID(permissions::get_workspace(db, workspace_id));
  QEL_TRY(auto file, get_workspace_file(db, m.file_id(), workspace_id));
  if (file.kind != "file") return Err(failed_precondition("Only files can be replaced"));
  QEL_TRY(auto access, load_file_access(db, *caller.id, workspace_id, std::nullopt));
  if (!allows_path(access, file.path, true)) return Err(permission_denied("Cannot replace this workspace file"));
  // The name goes into the artifact and its object key only. The entry keeps its own name and
  // path, so the fuller file name validation and the free path check of a new upload are not
  // needed.
  if (has_control_character(m.filename())) {
    return Err(invalid_argument("File and folder names cannot contain control characters"));
  }

  QEL_TRY(auto started,
          open_storage_upload(db, caller, m.workspace_id(), std::nullopt, m.filename(), m.file_size(),
                              optional_field(m, &pb::InitWorkspaceFileReplacementObj::has_content_type,
                                             &pb::InitWorkspaceFileReplacementObj::content_type)));
  records::Artifact& artifact = started.artifact;
  // This resource type and the file id in the metadata are what the completion goes by to find the
  // entry to repoint, so both must be set before the record is encoded.
  artifact.resource_type = std::string(kWorkspaceFileReplacement);
  artifact.metadata = {m.metadata().begin(), m.metadata().end()};
  // Written after the client's metadata is copied, so a value the client sent under this key is
  // overwritten.
  artifact.metadata["replacement_workspace_file_id"] = m.file_id();
  if (file.artifact_id) {
    artifact.metadata["replacement_old_artifact_id"] = records::record_key_text(*file.artifact_id);
  } else {
    // The file held no artifact, so an entry of this name can only have come from the client's
    // metadata and is dropped.
    artifact.metadata.erase("replacement_old_artifact_id");
  }
  // A first look at the budget before a write transaction is opened; the check inside the
  // transaction counts again with the endpoint's actual name. The storage upload is already open,
  // so a refusal has to remove it.
  if (auto fits = check_new_artifact_budget(db, artifact, std::string(kNameTextLimit, 'x')); !fits.ok()) {
    (void)remove_stored_upload(started.endpoint.config, artifact);
    return Err(std::move(fits).error());
  }
  // The file, the caller's access to it and the endpoint are checked again where the record is
  // written, so that what was checked first still holds.
  ListingBudgetNote listed;
  auto id = run_transaction(db, "workspace file replacement upload", [&](docdb::Database& tx) -> Result<RecordId, RpcStatus> {
            QEL_TRY_VOID(permissions::get_workspace(tx, workspace_id));
            QEL_TRY(auto current, get_workspace_file(tx, m.file_id(), workspace_id));
            QEL_TRY(auto access_now, load_file_access(tx, *caller.id, workspace_id, std::nullopt));
            // Tested on the path as it is now: the file may have been moved or renamed since the
            // first look, to a place where the caller has no write access.
            if (!allows_path(access_now, current.path, true)) {
              return Err(permission_denied("Cannot replace this workspace file"));
            }
            QEL_TRY_VOID(require_endpoint_unchanged(tx, started.endpoint));
            QEL_TRY(RecordId created, create_record(tx, "artifact", records::encode(artifact),
                                                    "Failed to create replacement artifact record: ",
                                                    "Replacement artifact record was not created"));
            QEL_TRY_VOID(check_artifacts_budget(tx, db, m.workspace_id(),
                                                new_artifact_growth(artifact, started.endpoint.name), &listed));
            // The file as the completed replacement will list it; its completion checks again, as
            // other replacements may have completed by then.
            records::WorkspaceFile replaced = current;
            // Only a copy in memory is changed, never written here. It lets the listing budget
            // refuse a replacement before the client sends its content, rather than after.
            replaced.artifact_id = created;
            replaced.content_type = artifact.content_type;
            replaced.file_size = artifact.file_size;
            replaced.timestamp_updated = clock().unix_seconds();
            QEL_TRY(size_t growth, files_listing_growth_of_change(tx, current, replaced));
            // No note is asked for, because this transaction does not change the file's entry;
            // only the artifact budget has something to hand on after the commit.
            QEL_TRY_VOID(check_files_budget(tx, db, workspace_id, growth, nullptr, &replaced));
            return created;
          });
  if (id.ok()) listing_budget_committed(db, listed);
  if (!id.ok()) {
    (void)remove_stored_upload(started.endpoint.config, artifact);
    return Err(std::move(id).error());
  }
  // True only for an empty file. The completion gets the artifact as a stored record, so the id
  // the transaction returned is put in first. If it fails, the artifact record and its object
  // stay, unlike in the failures above.
  if (artifact.is_complete) {
    artifact.id = *id;
    QEL_TRY_VOID(finish_workspace_file_replacement(db, artifact, clock().unix_seconds()));
  }
  return reply(init_reply(artifact, *id, "replacement upload initialized"));
}

Answer<pb::CreateArtifactDownloadLinkReply> DashboardServiceImpl::create_workspace_file_download_link(
    Request<pb::CreateWorkspaceFileDownloadLinkObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const RecordId workspace_id = id_in("workspace", r.message.workspace_id());
  QEL_TRY_VOID(permissions::get_workspace(db, workspace_id));
  QEL_TRY(auto file, get_workspace_file(db, r.message.file_id(), workspace_id));
  QEL_TRY(auto access, load_file_access(db, *caller.id, workspace_id, std::nullopt));
  QEL_TRY(auto link, download_link(db, clock(), file, access));
  return reply(std::move(link));
}

// Differs from the link by file id in two ways: the entry may be named by id or by path, and the
// caller's access is loaded for the extension the request names, if it names one.
Answer<pb::CreateArtifactDownloadLinkReply> DashboardServiceImpl::create_file_download_link(
    Request<pb::CreateFileDownloadLinkObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  const RecordId workspace_id = id_in("workspace", m.workspace_id());
  QEL_TRY_VOID(permissions::get_workspace(db, workspace_id));
  QEL_TRY(auto file, resolve_file(db, workspace_id,
                                  optional_field(m, &pb::CreateFileDownloadLinkObj::has_file_id,
                                                 &pb::CreateFileDownloadLinkObj::file_id),
                                  optional_field(m, &pb::CreateFileDownloadLinkObj::has_path,
                                                 &pb::CreateFileDownloadLinkObj::path)));
  QEL_TRY(auto access, load_file_access(db, *caller.id, workspace_id,
                                        optional_field(m, &pb::CreateFileDownloadLinkObj::has_extension_id,
                                                       &pb::CreateFileDownloadLinkObj::extension_id)));
  QEL_TRY(auto link, download_link(db, clock(), file, access));
  return reply(std::move(link));
}

}  // namespace qel::dashboard_server::routes
