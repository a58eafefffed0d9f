#include "src/download_manager/download_services.h"

#include "common/not_available.h"

namespace qel::download_manager {

namespace {

class DownloadManagerNotAvailable final : public DownloadServices {
 public:
  Result<RegisteredDownload> register_download(const download_events::DownloadDescriptor&,
                                               std::vector<qel_objects::model::ModelDownloadEntry>,
                                               const shell::AppHandle&) override {
    return Err(not_available_yet("download manager"));
  }
  void emit_state_after_progress(const shell::AppHandle&, const std::string&) override {}
  void emit_state_with_error(const shell::AppHandle&, const std::string&, const std::string&) override {}
  std::optional<DownloadStateEvent> get_download_state(const std::string&) override { return std::nullopt; }
  Status run_download_session(std::vector<DownloadPair>, const shell::AppHandle&, const std::string&) override {
    return Err(not_available_yet("download manager"));
  }
};

}  // namespace

std::shared_ptr<DownloadServices> download_manager_not_available() {
  static const auto placeholder = std::make_shared<DownloadManagerNotAvailable>();
  return placeholder;
}

}  // namespace qel::download_manager
