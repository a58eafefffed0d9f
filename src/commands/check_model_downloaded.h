// Whether the files a model download entry describes are present on this machine.
#pragma once

#include <filesystem>

#include "common/json.h"
#include "common/result.h"
#include "qel-objects/src/model.h"

namespace qel::commands {

// {"downloaded", "mmprojExists", "mmprojPath", "path", "primaryExists"} for file-based entries,
// {"downloaded": true, "type": "api"} for a model server; {"error": ...} when the
// application-data folder is unknown. A file of the models folder is there when anything stands at
// its path; a local file the user named only when it is a regular file (a folder or a FIFO there is
// no model that could load).
Result<json::Value, json::Value> model_download_status(const Result<std::filesystem::path>& app_data_dir,
                                                       const qel_objects::model::ModelDownloadEntry& entry);

}  // namespace qel::commands
