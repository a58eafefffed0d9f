// Fetches an archive over http(s) into a working folder, checks its SHA-256 digest and unpacks it
// there (tar.gz by the address's suffix, zip otherwise), keeping every entry inside the folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/runtime/wait.h"
#include "qel-model-server/src/error.h"
#include "qel-model-server/src/server/toolchain/extract.h"

namespace qel::model_server {

struct DownloadSettings {
  static constexpr int kAttempts = 3;
  // The pause after failed attempt n is backoff_unit * 2^min(n, 3): 2 s, then 4 s.
  rt::Duration backoff_unit = std::chrono::seconds(1);
  rt::Duration connect_timeout = std::chrono::seconds(30);
  // A transfer slower than one byte per second for this long is given up.
  rt::Duration stall_timeout = std::chrono::seconds(60);
  long max_redirects = 10;
  const rt::Clock* clock = &rt::system_clock();  // the pauses and the stall time-out
};

// `sha256` is the expected digest in hexadecimal; without one nothing is fetched or unpacked.
MsResult<void> download_zip(const std::string& url, const std::filesystem::path& working_dir,
                            const std::string& archive_stem, const std::optional<std::string>& sha256,
                            const DownloadSettings& settings = {});

// Lower-case hexadecimal SHA-256 of a file.
Result<std::string, IoError> sha256_file(const std::filesystem::path& path);

}  // namespace qel::model_server
