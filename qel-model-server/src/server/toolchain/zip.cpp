#include "qel-model-server/src/server/toolchain/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "common/log.h"
#include "platform/http/download.h"
#include "qel-model-server/src/server/ipc/http.h"

namespace qel::model_server {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "qel_model_server::server::toolchain::zip";

ModelServerError fs_err(const char* op, const fs::path& p, IoError e) { return ModelServerError::file_system(op, p, std::move(e)); }
IoError archive_io(archive* a) {
  const char* s = archive_error_string(a);
  return IoError::make(IoKind::Other, s ? s : "archive error");
}

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};
struct WriteDisk {
  archive* a = archive_write_disk_new();
  ~WriteDisk() { archive_write_free(a); }
};

// The relative path an entry name stands for inside the target, or nullopt when it would leave
// it (root, drive prefix, ".." above the top). `backslash` also splits at "\".
std::optional<std::vector<std::string>> enclosed_components(std::string_view name, bool backslash) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && (name[0] == '/' || (backslash && name[0] == '\\'))) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of(backslash ? "/\\" : "/", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view c = name.substr(start, end - start);
    if (c == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.emplace_back(c);
    }
    start = end + 1;
  }
  return parts;
}

fs::path join(const fs::path& base, const std::vector<std::string>& parts, size_t from = 0) {
  fs::path p = base;
  for (size_t i = from; i < parts.size(); ++i) p /= parts[i];
  return p;
}

// A symbolic link stays only when it is relative and points inside the target.
bool link_target_enclosed(const std::vector<std::string>& link_parts, std::string_view target) {
  if (target.empty() || target[0] == '/') return false;
  std::string combined;
  for (size_t i = 0; i + 1 < link_parts.size(); ++i) combined += link_parts[i] + "/";
  combined += target;
  return enclosed_components(combined, false).has_value();
}

constexpr int kDiskFlags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

struct EntryOps {
  const char* open;
  const char* read_entry;
  const char* make_dir;
  const char* make_parent;
  const char* make_file;
  const char* copy;
};

MsResult<void> extract(const fs::path& archive_path, const fs::path& target, bool zip) {
  const EntryOps ops = zip ? EntryOps{"open zip file", "read entry from zip archive", "create directory from zip entry",
                                      "create parent directory from zip entry", "create file from zip entry",
                                      "copy contents from zip entry"}
                           : EntryOps{"open tar.gz file", "unpack tar archive", "unpack tar archive",
                                      "unpack tar archive", "unpack tar archive", "unpack tar archive"};
  ReadArchive in;
  if (zip) {
    archive_read_support_format_zip_seekable(in.a);
  } else {
    archive_read_support_filter_gzip(in.a);
    archive_read_support_format_tar(in.a);
    archive_read_support_format_gnutar(in.a);
  }
  if (archive_read_open_filename(in.a, archive_path.c_str(), 32 * 1024) != ARCHIVE_OK) {
    return Err(fs_err(zip ? "read zip archive" : ops.open, archive_path, archive_io(in.a)));
  }
  WriteDisk out;
  archive_write_disk_set_options(out.a, kDiskFlags);
  archive_write_disk_set_standard_lookup(out.a);
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(in.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Err(fs_err(ops.read_entry, archive_path, archive_io(in.a)));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    auto parts = enclosed_components(name, zip);
    if (!parts || parts->empty()) continue;
    // A zip's single top folder is dropped (a top-level entry keeps its name).
    const size_t from = zip && parts->size() > 1 ? 1 : 0;
    const fs::path dest = join(target, *parts, from);
    std::vector<std::string> kept(parts->begin() + static_cast<long>(from), parts->end());

    const bool is_dir = archive_entry_filetype(e) == AE_IFDIR || (!name.empty() && (name.back() == '/' || name.back() == '\\'));
    if (is_dir) {
      std::error_code ec;
      fs::create_directories(dest, ec);
      if (ec) return Err(fs_err(ops.make_dir, dest, IoError::from_code(ec)));
      continue;
    }
    if (archive_entry_filetype(e) == AE_IFLNK) {
      const char* link = archive_entry_symlink(e);
      if (!link || !link_target_enclosed(kept, link)) continue;  // would point out of the target
    } else if (archive_entry_filetype(e) != AE_IFREG && !archive_entry_hardlink(e)) {
      continue;  // devices, fifos and sockets are not unpacked
    }
    if (const char* hard = archive_entry_hardlink(e)) {
      auto hparts = enclosed_components(hard, zip);
      const size_t hfrom = zip && hparts && hparts->size() > 1 ? 1 : 0;
      if (!hparts || hparts->size() <= hfrom) continue;
      archive_entry_set_hardlink(e, join(target, *hparts, hfrom).c_str());
    }
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return Err(fs_err(ops.make_parent, dest.parent_path(), IoError::from_code(ec)));
    archive_entry_set_pathname(e, dest.c_str());
    if (archive_write_header(out.a, e) < ARCHIVE_WARN) return Err(fs_err(ops.make_file, dest, archive_io(out.a)));
    if (archive_entry_size(e) > 0 && archive_entry_filetype(e) == AE_IFREG) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      for (;;) {
        int r = archive_read_data_block(in.a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return Err(fs_err(ops.copy, dest, archive_io(in.a)));
        if (archive_write_data_block(out.a, buf, size, offset) < ARCHIVE_WARN) {
          return Err(fs_err(ops.copy, dest, archive_io(out.a)));
        }
      }
    }
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN) return Err(fs_err(ops.copy, dest, archive_io(out.a)));
  }
  if (archive_write_close(out.a) < ARCHIVE_WARN) return Err(fs_err(ops.copy, target, archive_io(out.a)));
  return {};
}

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

enum class Attempt { Done, Failed };

// One GET. Answers Done once the archive is on disk, Failed with `record` set for a retryable
// failure, or an error that ends the download.
MsResult<Attempt> attempt(const std::string& url, const fs::path& archive, const DownloadSettings& s, int n,
                          std::string& record) {
  http::Client client({.clock = s.clock});
  http::Request request{.url = url,
                        .timeouts = {.connect = s.connect_timeout, .stall = s.stall_timeout},
                        .redirects = {.max = s.max_redirects}};
  auto got = client.download(std::move(request), {.path = archive, .resume = false});
  if (!got.ok()) {
    const http::HttpError& e = got.error();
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

MsResult<void> extract_zip(const fs::path& archive, const fs::path& target) { return extract(archive, target, true); }
MsResult<void> extract_tar_gz(const fs::path& archive, const fs::path& target) { return extract(archive, target, false); }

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
