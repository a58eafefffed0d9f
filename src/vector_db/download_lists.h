// The files of the local text-embedding model and the addresses they are downloaded from; the
// download jobs of a plain HTTP download command.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/url.h"

namespace qel::vector_db {

// An absolute address and the local file it is saved to.
struct DownloadJob {
  url::Url url;
  std::filesystem::path path;
};

// The five model files, each from the repository's address at revision main (on the configured
// model hub, embedding_bootstrap.h) + "/" + its name to the snapshot folder joined with its name;
// the URL parser's error when an address does not parse.
Result<std::vector<DownloadJob>> embedding_model_download_list(const std::filesystem::path& snapshot_folder);

}  // namespace qel::vector_db

namespace qel::commands::http_download_command {

// One job per entry, in order: the entry's URL unchanged, saved to the persist folder joined with
// the entry's output name.
std::vector<vector_db::DownloadJob> download_jobs(const std::vector<std::pair<url::Url, std::string>>& entries,
                                                  const std::filesystem::path& persist_folder);

}  // namespace qel::commands::http_download_command
