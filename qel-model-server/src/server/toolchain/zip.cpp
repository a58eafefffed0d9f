#include "qel-model-server/src/server/toolchain/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "common/log.h"
#include "qel-model-server/src/server/ipc/http.h"

namespace qel::model_server {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "qel_model_server::server::toolchain::zip";

ModelServerError fs_err(const char* op, const fs::path& p, IoError e) { return ModelServerError::file_system(op, p, std::move(e)); }

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};

// A cached archive counts when it reads as a zip archive from its central directory.
bool reads_as_zip(const fs::path& p) {
  ReadArchive in;
  archive_read_support_format_zip_seekable(in.a);
  if (archive_read_open_filename(in.a, p.c_str(), 32 * 1024) != ARCHIVE_OK) return false;
  archive_entry* e;
  int rc;
  while ((rc = archive_read_next_header(in.a, &e)) == ARCHIVE_OK) {
  }
  return rc == ARCHIVE_EOF;
}

struct Transfer {
  CURL* h;
  fs::path archive;
  FILE* file = nullptr;
  std::optional<ModelServerError> failure;
};

size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->file) {
    long code = 0;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) return size * n;  // the body of a failed attempt is not kept
    t->file = std::fopen(t->archive.c_str(), "wbe");
    if (!t->file) {
      t->failure = fs_err("create destination file", t->archive, IoError::from_errno(errno));
      return 0;
    }
  }
  if (std::fwrite(data, 1, size * n, t->file) != size * n) {
    t->failure = fs_err("copy contents to destination file", t->archive, IoError::from_errno(errno));
    return 0;
  }
  return size * n;
}

long millis(rt::Duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

enum class Attempt { Done, Failed };

// One GET. Answers Done once the archive is on disk, Failed with `record` set for a retryable
// failure, or an error that ends the download.
MsResult<Attempt> attempt(const std::string& url, const fs::path& archive, const DownloadSettings& s, int n,
                          std::string& record) {
  ensure_curl_initialized();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Err(ModelServerError::DownloadFailed{"could not create an HTTP handle"});
  Transfer t{h.get(), archive, nullptr, std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, s.max_redirects);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, millis(s.connect_timeout));
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, std::max(1L, millis(s.stall_timeout) / 1000));
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(h.get());
  long code = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
  const bool had_file = t.file != nullptr;
  if (t.file && std::fclose(t.file) != 0 && !t.failure) {
    t.failure = fs_err("copy contents to destination file", archive, IoError::from_errno(errno));
  }
  if (t.failure) return Err(std::move(*t.failure));
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (had_file && rc != CURLE_OK) {
    return Err(fs_err("copy contents to destination file", archive, IoError::make(IoKind::Other, detail)));
  }
  const std::string tail = " (attempt " + std::to_string(n) + "/" + std::to_string(DownloadSettings::kAttempts) + ")";
  if (rc == CURLE_OK && code == 200) {
    if (!had_file) {  // an empty body
      std::FILE* f = std::fopen(archive.c_str(), "wbe");
      if (!f) return Err(fs_err("create destination file", archive, IoError::from_errno(errno)));
      std::fclose(f);
    }
    return Attempt::Done;
  }
  if (rc == CURLE_OK) {
    const char* phrase = reason_phrase(static_cast<int>(code));
    record = "HTTP " + std::to_string(code) + " " + (phrase ? phrase : "<unknown status code>") + tail;
  } else {
    record = "Request error " + detail + tail;
  }
  QEL_WARN(kTarget, "{}", record);
  return Attempt::Failed;
}

}  // namespace

Result<std::string, IoError> sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(IoError::from_errno(errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(64 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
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

MsResult<void> download_zip(const std::string& url, const fs::path& working_dir, const std::string& archive_stem,
                            const std::optional<std::string>& sha256, const DownloadSettings& settings) {
  std::error_code ec;
  fs::create_directories(working_dir, ec);
  if (ec) return Err(fs_err("create working directory", working_dir, IoError::from_code(ec)));
  // Unpacking works on the real path, so no link above the target can redirect it.
  fs::path target = fs::canonical(working_dir, ec);
  if (ec) return Err(fs_err("create working directory", working_dir, IoError::from_code(ec)));
  if (url.compare(0, 4, "http") != 0) return Err(ModelServerError::DownloadFailed{"download_zip expects an http/https URL"});
  const fs::path archive = target / (archive_stem + ".zip");

  bool cached = false;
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
      QEL_TRY(Attempt a, attempt(url, archive, settings, n, record));
      if (a == Attempt::Done) {
        done = true;
        break;
      }
      records.push_back(record);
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
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (!digest || !sha256 || lower(*sha256) != *digest) {
    fs::remove(archive, ec);
    if (!sha256) return Err(ModelServerError::DownloadFailed{"no SHA-256 digest is configured for " + url + "; refusing to unpack it"});
    if (!digest) return Err(ModelServerError::DownloadFailed{"could not compute the SHA-256 digest of " + url + ": " + digest.error().to_string()});
    return Err(ModelServerError::DownloadFailed{"SHA-256 digest mismatch for " + url + ": expected " + lower(*sha256) +
                                                ", got " + *digest});
  }

  const bool tar_gz = url.size() >= 7 && url.compare(url.size() - 7, 7, ".tar.gz") == 0;
  QEL_TRY_VOID(tar_gz ? extract_tar_gz(archive, target) : extract_zip(archive, target));
  fs::remove(archive, ec);
  if (ec) return Err(fs_err("remove archive file after extraction", archive, IoError::from_code(ec)));
  return {};
}

}  // namespace qel::model_server
