/*
 * Builds lists of download jobs, pairing each address with the place it is saved to; nothing is
 * fetched here. The model's list is built from a fixed set of names and can fail, while the
 * command's list takes addresses already parsed and cannot.
 */
#include "src/vector_db/download_lists.h"

#include "src/vector_db/embedding_bootstrap.h"
#include "src/vector_db/text_embedding/embedding_model.h"

namespace qel::vector_db {

Result<std::vector<DownloadJob>> embedding_model_download_list(const std::filesystem::path& snapshot_folder) {
  const std::string base = embedding_model_base_url();
  std::vector<DownloadJob> jobs;
  for (std::string_view name : text_embedding::kModelFiles) {
    // The first address that does not parse ends the call, so no partial list is returned.
    QEL_TRY(url::Url address, url::Url::parse(base + "/" + std::string(name)));
    jobs.push_back(DownloadJob{std::move(address), snapshot_folder / name});
  }
  return jobs;
}

}  // namespace qel::vector_db

namespace qel::commands::http_download_command {

std::vector<vector_db::DownloadJob> download_jobs(const std::vector<std::pair<url::Url, std::string>>& entries,
                                                  const std::filesystem::path& persist_folder) {
  std::vector<vector_db::DownloadJob> jobs;
  jobs.reserve(entries.size());
  for (const auto& [address, name] : entries) jobs.push_back(vector_db::DownloadJob{address, persist_folder / name});
  return jobs;
}

}  // namespace qel::commands::http_download_command
