/*
 * Fetches a release archive into a working folder, checks its SHA-256 digest and unpacks it there.
 * download_zip drives the run: it reuses an archive left on disk or calls attempt in a loop with
 * growing pauses, then hashes the file with sha256_file, extracts it and deletes it. A reused
 * archive passes the same digest check as a fresh one. The order matters, because extraction must
 * come after the comparison.
 */
#include "qel-model-server/src/server/toolchain/zip.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "common/log.h"
#include "platform/http/download.h"
#include "platform/zip/reader.h"
#include "qel-model-server/src/server/ipc/http.h"

namespace qel::model_server {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "qel_model_server::server::toolchain::zip";

ModelServerError fs_err(const char* op, const fs::path& p, IoError e) { return ModelServerError::file_system(op, p, std::move(e)); }

// A cached archive counts when it reads as a zip archive from its central directory.
bool reads_as_zip(const fs::path& p) {
  auto archive = zip::Reader::open_file(p);
  if (!archive) return false;
  // Opening is not enough: each entry's record has to be readable too. The contents are not
  // examined here; the digest check in download_zip covers them.
  for (uint64_t i = 0; i < archive->entry_count(); ++i) {
    if (!archive->entry(i)) return false;
  }
  return true;
}

// Failed means that another try may help. Final errors travel as the error of the MsResult
// instead, and so leave the retry loop at once.
enum class Attempt { Done, Failed };

// One GET. Answers Done once the archive is on disk, Failed with `record` set for a retryable
// failure, or an error that ends the download.
MsResult<Attempt> attempt(const std::string& url, const fs::path& archive, const DownloadSettings& s, int n,
                          std::string& record) {
  http::Client client({.clock = s.clock});
  http::Request request{.url = url,
                        .timeouts = {.connect = s.connect_timeout, .stall = s.stall_timeout},
                        .redirects = {.max = s.max_redirects}};
  // Without resume, a retry starts the file over and does not append to what an earlier try left.
  auto got = client.download(std::move(request), {.path = archive, .resume = false});
  if (!got.ok()) {
    const http::HttpError& e = got.error();
    // A setup problem or a local file error would only repeat, so these end the download. Other
    // errors without any 200 body bytes fall through and are recorded for a retry.
    if (e.kind == http::ErrorKind::Setup) return Err(ModelServerError::DownloadFailed{e.detail});
    if (e.kind == http::ErrorKind::FileOpen) return Err(fs_err("create destination file", archive, IoError::from_errno(e.os_error)));
    if (e.kind == http::ErrorKind::FileWrite) {
      return Err(fs_err("copy contents to destination file", archive, IoError::from_errno(e.os_error)));
    }
    // Once part of the archive was written, a broken transfer is not retried.
    if (e.status == 200 && e.body_bytes > 0) {
      return Err(fs_err("copy contents to destination file", archive, IoError::make(IoKind::Other, e.detail)));
    }
  }
  const std::string tail = " (attempt " + std::to_string(n) + "/" + std::to_string(DownloadSettings::kAttempts) + ")";
  // Any other status counts as a failed try, 404 as much as 503, and so do other success codes
  // such as 204.
  if (got.ok() && got->response.status == 200) return Attempt::Done;
  if (got.ok()) {
    std::error_code ec;
    if (got->response.success()) fs::remove(archive, ec);  // only a 200 body is the archive
    const long code = got->response.status;
    const char* phrase = reason_phrase(static_cast<int>(code));
    record = "HTTP " + std::to_string(code) + " " + (phrase ? phrase : "<unknown status code>") + tail;
  } else {
    record = "Request error " + got.error().detail + tail;
  }
  QEL_WARN(kTarget, "{}", record);
  return Attempt::Failed;
}

}  // namespace

// Hashes in 64 KiB pieces, so memory use does not grow with the archive. The result is lowercase
// hex, 64 characters long.
Result<std::string, IoError> sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(IoError::from_errno(errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(64 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and ends the loop, but gcount still tells how much
    // arrived: a file of 100000 bytes is hashed as 65536 and then 34464.
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end also stops the loop; only bad() marks a real read error, which must not yield
  // a digest of half a file.
  if (in.bad()) return Err(IoError::make(IoKind::Other, "read failed"));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Errors before the download leave nothing but the created folder. The folder must exist before
// canonical can resolve it, hence the order of the first steps.
MsResult<void> download_zip(const std::string& url, const fs::path& working_dir, const std::string& archive_stem,
                            const std::optional<std::string>& sha256, const DownloadSettings& settings) {
  std::error_code ec;
  fs::create_directories(working_dir, ec);
  if (ec) return Err(fs_err("create working directory", working_dir, IoError::from_code(ec)));
  // Unpacking works on the real path, so no link above the target can redirect it.
  fs::path target = fs::canonical(working_dir, ec);
  if (ec) return Err(fs_err("create working directory", working_dir, IoError::from_code(ec)));
  if (url.compare(0, 4, "http") != 0) return Err(ModelServerError::DownloadFailed{"download_zip expects an http/https URL"});
  // An archive that could never be unpacked is not fetched at all.
  if (!sha256) return Err(ModelServerError::DownloadFailed{"no SHA-256 digest is configured for " + url + "; refusing to download it"});
  // The name ends in .zip for either format; the extractor is chosen from the address further
  // down.
  const fs::path archive = target / (archive_stem + ".zip");

  bool cached = false;
  // symlink_status looks at the link itself, so a dangling link is found and removed here instead
  // of passing for an absent file.
  if (fs::exists(fs::symlink_status(archive, ec))) {
    if (reads_as_zip(archive)) {
      cached = true;
    } else {
      QEL_WARN(kTarget, "Cached archive {} is corrupted or incomplete; redownloading", archive.string());
      fs::remove(archive, ec);
    }
  }
  if (!cached) {
    std::vector<std::string> records;
    bool done = false;
    for (int n = 1; n <= DownloadSettings::kAttempts && !done; ++n) {
      std::string record;
      // An error from attempt returns from here without using up the remaining tries.
      QEL_TRY(Attempt a, attempt(url, archive, settings, n, record));
      if (a == Attempt::Done) {
        done = true;
        break;
      }
      records.push_back(record);
      // The pause after try n is 2, 4 and then at most 8 backoff units, and none follows the last
      // try. It runs on the clock from the settings.
      if (n < DownloadSettings::kAttempts) {
        (void)rt::sleep_for(settings.backoff_unit * (1 << std::min(n, 3)), *settings.clock);
      }
    }
    if (!done) {
      std::string msg = "Failed to download " + url + " after " + std::to_string(DownloadSettings::kAttempts) + " attempts:";
      for (const auto& r : records) msg += "\n" + r;
      return Err(ModelServerError::DownloadFailed{msg});
    }
  }

  // Downloaded code is never unpacked unchecked.
  auto digest = sha256_file(archive);
  // The computed digest is already lowercase, so only the configured one is converted. The cast to
  // unsigned char matters because tolower is undefined for negative values.
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (!digest || !sha256 || lower(*sha256) != *digest) {
    // Removed before the error is returned, so the next call downloads afresh and does not find
    // the same bad archive in the cache.
    fs::remove(archive, ec);
    if (!digest) return Err(ModelServerError::DownloadFailed{"could not compute the SHA-256 digest of " + url + ": " + digest.error().to_string()});
    return Err(ModelServerError::DownloadFailed{"SHA-256 digest mismatch for " + url + ": expected " + lower(*sha256) +
                                                ", got " + *digest});
  }

  // The length test comes first: for a shorter address the subtraction would wrap around and
  // compare would throw.
  const bool tar_gz = url.size() >= 7 && url.compare(url.size() - 7, 7, ".tar.gz") == 0;
  QEL_TRY_VOID(tar_gz ? extract_tar_gz(archive, target) : extract_zip(archive, target));
  // Reached only after extraction succeeded. A failed removal is reported as an error even though
  // the files are already unpacked.
  fs::remove(archive, ec);
  if (ec) return Err(fs_err("remove archive file after extraction", archive, IoError::from_code(ec)));
  return {};
}

}  // namespace qel::model_server
