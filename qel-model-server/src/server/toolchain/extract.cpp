#include "qel-model-server/src/server/toolchain/extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "qel-model-server/src/server/toolchain/confined_dir.h"

namespace qel::model_server {

namespace fs = std::filesystem;

namespace {

ModelServerError fs_err(const char* op, const fs::path& p, IoError e) { return ModelServerError::file_system(op, p, std::move(e)); }
IoError archive_io(archive* a) {
  const char* s = archive_error_string(a);
  return IoError::make(IoKind::Other, s ? s : "archive error");
}

bool drive_prefixed(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]));
}

fs::path join(const fs::path& base, const std::vector<std::string>& parts) {
  fs::path p = base;
  for (const auto& c : parts) p /= c;
  return p;
}

struct EntryOps {
  const char* read_dir;
  const char* read_entry;
  const char* make_dir;
  const char* make_parent;
  const char* make_file;
  const char* copy;
};
constexpr EntryOps kZipOps{"read zip archive",
                           "read entry from zip archive",
                           "create directory from zip entry",
                           "create parent directory from zip entry",
                           "create file from zip entry",
                           "copy contents from zip entry"};
constexpr EntryOps kTarOps{"open tar.gz file",   "unpack tar archive", "unpack tar archive", "unpack tar archive",
                           "unpack tar archive", "unpack tar archive"};

IoError over_size(const ExtractLimits& limits) {
  return IoError::make(IoKind::InvalidData,
                       "the archive unpacks to more than " + std::to_string(limits.max_bytes) + " bytes");
}

class Extraction {
 public:
  Extraction(const fs::path& archive_path, const fs::path& target, bool zip, const ExtractLimits& limits)
      : archive_path_(archive_path), target_(target), zip_(zip), ops_(zip ? kZipOps : kTarOps), limits_(limits) {}

  MsResult<void> run() {
    std::unique_ptr<archive, int (*)(archive*)> in(archive_read_new(), archive_read_free);
    if (zip_) {
      archive_read_support_format_zip_seekable(in.get());
    } else {
      archive_read_support_filter_gzip(in.get());
      archive_read_support_format_tar(in.get());
      archive_read_support_format_gnutar(in.get());
    }
    if (archive_read_open_filename(in.get(), archive_path_.c_str(), 32 * 1024) != ARCHIVE_OK) {
      return Err(fs_err(ops_.read_dir, archive_path_, archive_io(in.get())));
    }
    auto root = ConfinedDir::open(target_);
    if (!root) return Err(fs_err(ops_.make_dir, target_, root.error()));
    for (uint64_t entries = 0;;) {
      archive_entry* e = nullptr;
      const int rc = archive_read_next_header(in.get(), &e);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return Err(fs_err(ops_.read_entry, archive_path_, archive_io(in.get())));
      if (++entries > limits_.max_entries) {
        return Err(fs_err(ops_.read_entry, archive_path_,
                          IoError::make(IoKind::InvalidData, "the archive holds more than " +
                                                                 std::to_string(limits_.max_entries) + " entries")));
      }
      QEL_TRY_VOID(unpack(in.get(), e, *root));
    }
    return {};
  }

 private:
  // The names below the destination that an archive path stands for (the zip's top folder dropped).
  std::optional<std::vector<std::string>> place(std::string_view name) const {
    auto parts = enclosed_components(name, zip_);
    if (!parts || parts->empty()) return std::nullopt;
    if (zip_ && parts->size() > 1) parts->erase(parts->begin());
    return parts;
  }

  MsResult<void> unpack(archive* in, archive_entry* e, const ConfinedDir& root) {
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    const auto kept = place(name);
    if (!kept) return {};
    const fs::path dest = join(target_, *kept);
    const auto type = archive_entry_filetype(e);

    if (type == AE_IFDIR || name.back() == '/' || (zip_ && name.back() == '\\')) {
      auto made = root.subdir(*kept, true);
      if (!made && !ConfinedDir::refused(made.error())) return Err(fs_err(ops_.make_dir, dest, made.error()));
      return {};
    }
    const char* hard = archive_entry_hardlink(e);
    const char* soft = type == AE_IFLNK ? archive_entry_symlink(e) : nullptr;
    if (type == AE_IFLNK && (!soft || !link_target_allowed(soft))) return {};
    if (!hard && type != AE_IFLNK && type != AE_IFREG) return {};  // devices, fifos and sockets

    const std::vector<std::string> folder(kept->begin(), kept->end() - 1);
    auto parent = root.subdir(folder, true);
    if (!parent) {
      if (ConfinedDir::refused(parent.error())) return {};
      return Err(fs_err(ops_.make_parent, dest.parent_path(), parent.error()));
    }
    const std::string& leaf = kept->back();
    if (hard) return hard_link(root, *parent, leaf, hard, dest);
    if (soft) {
      auto made = parent->make_symlink(leaf, soft);
      if (!made && !ConfinedDir::refused(made.error())) return Err(fs_err(ops_.make_file, dest, made.error()));
      return {};
    }
    return write_file(in, e, *parent, leaf, dest);
  }

  // A hard link to an earlier regular file of the destination; anything else is skipped.
  MsResult<void> hard_link(const ConfinedDir& root, const ConfinedDir& parent, const std::string& leaf,
                           const char* hard, const fs::path& dest) {
    const auto source = place(hard);
    if (!source) return {};
    auto from = root.subdir(std::vector<std::string>(source->begin(), source->end() - 1), false);
    if (!from || !from->holds_regular_file(source->back())) return {};
    auto made = parent.make_hardlink(leaf, *from, source->back());
    if (!made && !ConfinedDir::refused(made.error())) return Err(fs_err(ops_.make_file, dest, made.error()));
    return {};
  }

  MsResult<void> write_file(archive* in, archive_entry* e, const ConfinedDir& parent, const std::string& leaf,
                            const fs::path& dest) {
    const uint64_t room = limits_.max_bytes - std::min(bytes_, limits_.max_bytes);
    const uint64_t declared =
        archive_entry_size_is_set(e) ? static_cast<uint64_t>(std::max<la_int64_t>(0, archive_entry_size(e))) : 0;
    if (declared > room) return Err(fs_err(ops_.copy, dest, over_size(limits_)));
    auto file = parent.create_file(leaf);
    if (!file) {
      if (ConfinedDir::refused(file.error())) return {};
      return Err(fs_err(ops_.make_file, dest, file.error()));
    }
    uint64_t end = 0;
    for (;;) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      const int r = archive_read_data_block(in, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return Err(fs_err(ops_.copy, dest, archive_io(in)));
      // Holes of a sparse entry count too: a file's length is what it claims on disk.
      if (offset < 0 || static_cast<uint64_t>(offset) > room || size > room - static_cast<uint64_t>(offset)) {
        return Err(fs_err(ops_.copy, dest, over_size(limits_)));
      }
      if (auto w = file->write_at(static_cast<uint64_t>(offset), buf, size); !w) {
        return Err(fs_err(ops_.copy, dest, w.error()));
      }
      end = std::max(end, static_cast<uint64_t>(offset) + size);
    }
    const uint64_t length = std::max(end, declared);
    if (auto done = file->finish(length, unpacked_file_mode(archive_entry_perm(e))); !done) {
      return Err(fs_err(ops_.copy, dest, done.error()));
    }
    bytes_ += length;
    return {};
  }

  const fs::path& archive_path_;
  const fs::path& target_;
  const bool zip_;
  const EntryOps& ops_;
  const ExtractLimits limits_;
  uint64_t bytes_ = 0;
};

}  // namespace

std::optional<std::vector<std::string>> enclosed_components(std::string_view name, bool backslash) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && (name[0] == '/' || (backslash && name[0] == '\\'))) return std::nullopt;
  if (drive_prefixed(name)) return std::nullopt;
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

bool link_target_allowed(std::string_view target) {
  if (target.empty() || target.find('\0') != std::string_view::npos) return false;
  if (target[0] == '/' || target[0] == '\\' || drive_prefixed(target)) return false;
  bool names_something = false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view c = target.substr(start, end - start);
    if (c == "..") return false;
    if (!c.empty() && c != ".") names_something = true;
    start = end + 1;
  }
  return names_something;
}

unsigned unpacked_file_mode(unsigned archive_mode) { return archive_mode & 0755u; }

MsResult<void> extract_zip(const fs::path& archive, const fs::path& target, const ExtractLimits& limits) {
  return Extraction(archive, target, true, limits).run();
}
MsResult<void> extract_tar_gz(const fs::path& archive, const fs::path& target, const ExtractLimits& limits) {
  return Extraction(archive, target, false, limits).run();
}

}  // namespace qel::model_server
