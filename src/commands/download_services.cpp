#include "src/commands/download_services.h"

#include "common/not_available.h"

namespace qel::commands {

namespace {

// The download manager is not part of this build: registering and fetching answer so, and
// there is no download whose state could change.
class DownloadManagerNotBuilt final : public DownloadServices {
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

DownloadServices& process_download_services() {
  static DownloadManagerNotBuilt services;
  return services;
}

}  // namespace qel::commands
