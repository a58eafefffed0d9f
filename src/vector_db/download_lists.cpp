#include "src/vector_db/download_lists.h"

namespace qel::vector_db {

Result<std::vector<DownloadJob>> embedding_model_download_list(const std::filesystem::path& snapshot_folder) {
  static constexpr std::string_view kFiles[] = {"onnx/model_quantized.onnx", "tokenizer.json", "config.json",
                                                "special_tokens_map.json", "tokenizer_config.json"};
  std::vector<DownloadJob> jobs;
  for (std::string_view name : kFiles) {
    QEL_TRY(url::Url address, url::Url::parse(std::string(kEmbeddingModelBaseUrl) + "/" + std::string(name)));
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
