// What uploads cut off by the end of an earlier run left on local storage. No upload outlives the
// process that serves it (its client goes with the program), so at the start, before the server
// serves, every unfinished upload of a local endpoint is cleared: its upload file, an object its
// completion may have put in place, its artifact record and the workspace file that was to hold
// it. An artifact that a model or an extension names is left as it is. Upload files under
// ".uploads" that no record names (cut off before their record was written) go too.
#pragma once

#include <cstddef>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

struct ClearedUploads {
  size_t artifacts = 0;     // records of unfinished uploads removed
  size_t upload_files = 0;  // files removed under ".uploads"
};

// One unfinished upload cleared so (its record, the workspace file that was to hold it, what it
// stored): true when cleared, false when kept (not on local storage, or named by a model or an
// extension). Also for an upload the disk refused, whose partial file the storage removed.
Result<bool, RpcStatus> clear_unfinished_local_upload(docdb::Database& db, const records::Artifact& artifact);

// Nothing to do before local storage is recorded (artifacts::init_local_storage_root).
Result<ClearedUploads, RpcStatus> clear_unfinished_local_uploads(docdb::Database& db);

}  // namespace qel::dashboard_server::routes
