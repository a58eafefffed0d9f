/*
 * Unpacks a zip or tar.gz archive into an existing folder. Each format has its own reader loop,
 * which turns every entry it places into an Item plus a function that copies its content; both
 * then pass through unpack(), where the rules on names, links and sizes are applied. Disk access
 * below the target goes through ConfinedDir, using name components and not joined paths. Entries
 * whose name or link is not acceptable are skipped without an error, while read errors, disk
 * errors and exceeded limits end the run and leave what was already unpacked.
 */
#include "qel-model-server/src/server/toolchain/extract.h"


#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>

#include "platform/zip/libarchive.h"
#include "platform/zip/reader.h"
#include "qel-model-server/src/server/toolchain/confined_dir.h"

namespace qel::model_server {

namespace fs = std::filesystem;

namespace {

ModelServerError fs_err(const char* op, const fs::path& p, IoError e) { return ModelServerError::file_system(op, p, std::move(e)); }
IoError archive_io(const zip::Libarchive* la, archive* a) {
  const char* s = la->error_string(a);
  return IoError::make(IoKind::Other, s ? s : "archive error");
}

// Catches "C:\x" and also "C:x", which has no leading separator and would otherwise pass as a
// plain name.
bool drive_prefixed(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]));
}

// The joined path serves error messages only; files are created through ConfinedDir from the
// separate components.
fs::path join(const fs::path& base, const std::vector<std::string>& parts) {
  fs::path p = base;
  for (const auto& c : parts) p /= c;
  return p;
}

// The operation names put into errors, one set per archive format, so that shared code such as
// unpack() reports in the words of the format being read.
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

// What an archive entry stands for, whichever reader found it.
struct Item {
  enum class Kind { Dir, File, Symlink, HardLink, Other };
  std::string name;
  // An entry that a reader cannot classify stays Other, and unpack() skips it.
  Kind kind = Kind::Other;
  std::string link;       // the target of a symbolic or hard link
  unsigned perm = 0;      // permission bits as stored
  uint64_t declared = 0;  // the size the archive states for a file's content
};

// Copies an entry's content into `file`, within `room` bytes in all; answers the length written,
// or nothing when the content would need more room.
using CopyContent =
    std::function<MsResult<std::optional<uint64_t>>(ConfinedFile& file, uint64_t room, const fs::path& dest)>;

// One run over one archive. The byte total in `bytes_` grows across all entries, so an object
// serves for a single run() and limits the archive as a whole, not each file.
class Extraction {
 public:
  Extraction(const fs::path& archive_path, const fs::path& target, bool zip, const ExtractLimits& limits)
      : archive_path_(archive_path), target_(target), zip_(zip), ops_(zip ? kZipOps : kTarOps), limits_(limits) {}

  MsResult<void> run() { return zip_ ? run_zip() : run_tar(); }

 private:
  MsResult<void> too_many_entries() const {
    return Err(fs_err(ops_.read_entry, archive_path_,
                      IoError::make(IoKind::InvalidData,
                                    "the archive holds more than " + std::to_string(limits_.max_entries) + " entries")));
  }

  MsResult<void> run_tar() {
    auto opened = zip::libarchive();
    if (!opened.ok()) {
      return Err(fs_err(ops_.read_dir, archive_path_, IoError::make(IoKind::Other, opened.error().message)));
    }
    const zip::Libarchive* la = *opened;
    // The deleter frees the reader on every return path below, including the early errors.
    std::unique_ptr<archive, int (*)(archive*)> in(la->read_new(), la->read_free);
    la->read_support_filter_gzip(in.get());
    la->read_support_format_tar(in.get());
    la->read_support_format_gnutar(in.get());
    if (la->read_open_filename(in.get(), archive_path_.c_str(), 32 * 1024) != ARCHIVE_OK) {
      return Err(fs_err(ops_.read_dir, archive_path_, archive_io(la, in.get())));
    }
    auto root = ConfinedDir::open(target_);
    if (!root) return Err(fs_err(ops_.make_dir, target_, root.error()));
    for (uint64_t entries = 0;;) {
      archive_entry* e = nullptr;
      const int rc = la->read_next_header(in.get(), &e);
      if (rc == ARCHIVE_EOF) break;
      // libarchive's codes get lower with severity, so an entry that comes with a mere warning is
      // still unpacked, while failed and fatal results end the run.
      if (rc < ARCHIVE_WARN) return Err(fs_err(ops_.read_entry, archive_path_, archive_io(la, in.get())));
      // Each header counts, also one that is skipped later. With a limit of 3, the fourth header
      // ends the run before its content is read.
      if (++entries > limits_.max_entries) return too_many_entries();
      Item item;
      const char* raw = la->entry_pathname(e);
      item.name = raw ? raw : "";
      const auto type = la->entry_filetype(e);
      const char* hard = la->entry_hardlink(e);
      // The order of these tests matters. A name ending in "/" is a folder whatever its type says,
      // and a hard link must be recognised before the regular-file test, since it can carry that
      // type and would then be written as a file of its own.
      if (type == AE_IFDIR || (!item.name.empty() && item.name.back() == '/')) {
        item.kind = Item::Kind::Dir;
      } else if (hard) {
        item.kind = Item::Kind::HardLink;
        item.link = hard;
      } else if (type == AE_IFLNK) {
        const char* soft = la->entry_symlink(e);
        item.kind = soft ? Item::Kind::Symlink : Item::Kind::Other;
        item.link = soft ? soft : "";
      } else if (type == AE_IFREG) {
        item.kind = Item::Kind::File;
      }
      item.perm = la->entry_perm(e);
      // A size that is absent or negative becomes 0, and the limit then rests on the blocks
      // actually read.
      item.declared =
          la->entry_size_is_set(e) ? static_cast<uint64_t>(std::max<la_int64_t>(0, la->entry_size(e))) : 0;
      archive* a = in.get();
      QEL_TRY_VOID(unpack(item, *root, [a, la](ConfinedFile& file, uint64_t room,
                                                    const fs::path& dest) -> MsResult<std::optional<uint64_t>> {
        uint64_t end = 0;
        for (;;) {
          const void* buf;
          size_t size;
          la_int64_t offset;
          const int r = la->read_data_block(a, &buf, &size, &offset);
          if (r == ARCHIVE_EOF) break;
          if (r < ARCHIVE_WARN) return Err(fs_err(kTarOps.copy, dest, archive_io(la, a)));
          // Holes of a sparse entry count too: a file's length is what it claims on disk.
          if (offset < 0 || static_cast<uint64_t>(offset) > room || size > room - static_cast<uint64_t>(offset)) {
            // With room for 100 bytes, a block of 10 at offset 90 fits and one of 11 ends up here.
            // The test subtracts from `room` because offset plus size could wrap around. The empty
            // answer makes write_file report the size limit.
            return std::optional<uint64_t>();
          }
          if (auto w = file.write_at(static_cast<uint64_t>(offset), buf, size); !w) {
            return Err(fs_err(kTarOps.copy, dest, w.error()));
          }
          // Blocks carry their own offsets and may leave gaps, so the length is the furthest end
          // seen: 512 bytes at offset 4096 give 4608, whatever came before.
          end = std::max(end, static_cast<uint64_t>(offset) + size);
        }
        return std::optional<uint64_t>(end);
      }));
    }
    return {};
  }

  // Zip entries come through the project's zip reader, which decodes every method it knows.
  MsResult<void> run_zip() {
    auto reader = zip::Reader::open_file(archive_path_);
    if (!reader) return Err(fs_err(ops_.read_dir, archive_path_, IoError::make(IoKind::Other, reader.error().message)));
    auto root = ConfinedDir::open(target_);
    if (!root) return Err(fs_err(ops_.make_dir, target_, root.error()));
    const zip::Reader& zr = *reader;
    for (uint64_t index = 0; index < zr.entry_count(); ++index) {
      if (index + 1 > limits_.max_entries) return too_many_entries();
      auto entry = zr.entry(index);
      if (!entry) return Err(fs_err(ops_.read_entry, archive_path_, IoError::make(IoKind::Other, entry.error().message)));
      if (entry->name_has_nul) continue;  // no path to place it at, as for a tar entry's name with one
      Item item = zip_item(*entry);
      if (item.kind == Item::Kind::Symlink) {
        // The link's target is the entry's content; one longer than a path can be is no target.
        std::string target;
        auto read = zr.read(index, [&](std::string_view chunk) {
          if (target.size() + chunk.size() > 4096) return false;
          target.append(chunk);
          return true;
        });
        if (!read) {
          // Stopped is the result of the callback's own false, meaning the target was too long;
          // such a link becomes Other and is skipped. Other kinds are real read errors and end the
          // run.
          if (read.error().kind != zip::ErrorKind::Stopped) return Err(zip_error(ops_.read_entry, archive_path_, read.error()));
          item.kind = Item::Kind::Other;
        }
        item.link = std::move(target);
      }
      QEL_TRY_VOID(unpack(item, *root, [&](ConfinedFile& file, uint64_t room,
                                                     const fs::path& dest) -> MsResult<std::optional<uint64_t>> {
        uint64_t end = 0;
        std::optional<IoError> write_failed;
        bool over = false;
        auto read = zr.read(index, [&](std::string_view chunk) {
          // `end` never exceeds `room`, so the subtraction cannot wrap. With room 100 and 90 bytes
          // written, a chunk of 10 is taken and one of 11 stops the read.
          if (chunk.size() > room - end) {
            over = true;
            return false;
          }
          if (auto w = file.write_at(end, chunk.data(), chunk.size()); !w) {
            write_failed = w.error();
            return false;
          }
          end += chunk.size();
          return true;
        });
        // Both flags are looked at before `read`, because a read stopped by the callback also
        // counts as failed and would hide the real cause.
        if (over) return std::optional<uint64_t>();
        if (write_failed) return Err(fs_err(kZipOps.copy, dest, *write_failed));
        if (!read) return Err(zip_error(kZipOps.copy, dest, read.error()));
        return std::optional<uint64_t>(end);
      }));
    }
    return {};
  }

  static ModelServerError zip_error(const char* op, const fs::path& p, const zip::Error& e) {
    // Damaged content and a wrong checksum are reported as invalid data; other reader errors keep
    // the general kind.
    const bool data = e.kind == zip::ErrorKind::Data || e.kind == zip::ErrorKind::Checksum;
    return fs_err(op, p, IoError::make(data ? IoKind::InvalidData : IoKind::Other, e.message));
  }

  // A zip entry's kind and permission bits from its external attributes, as Unix and MS-DOS
  // archivers record them; a name ending in a separator is a folder whatever they say.
  static Item zip_item(const zip::Entry& e) {
    Item item;
    item.name = e.name;
    item.declared = e.size;
    unsigned mode = 0;
    if (e.made_by_system == 3) {
      // Unix archivers keep the file mode in the upper 16 bits: 0x81ED0000 gives 0x81ED, octal
      // 100755, a regular file with permissions 0755.
      mode = e.external_attributes >> 16;
    } else if (e.made_by_system == 0) {
      mode = (e.external_attributes & 0x10) ? (S_IFDIR | 0775) : (S_IFREG | 0664);
      // A read-only file goes from 0664 to 0444.
      if (e.external_attributes & 0x01) mode &= ~0222u;  // read-only
    }
    // A mode without a file type is taken as a regular file, and 0664 is filled in only when there
    // are no permission bits either: 0 becomes 0664, while 0600 stays 0600.
    if ((mode & S_IFMT) == 0) mode |= S_IFREG | (mode & 07777 ? 0 : 0664);
    item.perm = mode & 07777;
    const bool folder_name = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    if (folder_name || S_ISDIR(mode)) {
      item.kind = Item::Kind::Dir;
    } else if (S_ISLNK(mode)) {
      item.kind = Item::Kind::Symlink;
    } else if (S_ISREG(mode)) {
      item.kind = Item::Kind::File;
    }
    return item;
  }

  // The names below the destination that an archive path stands for (the zip's top folder dropped).
  std::optional<std::vector<std::string>> place(std::string_view name) const {
    auto parts = enclosed_components(name, zip_);
    // A name such as "./" or "a/.." leaves no component. It stands for the destination itself, so
    // there is nothing to place, and callers may rely on at least one component.
    if (!parts || parts->empty()) return std::nullopt;
    // In a zip, "pkg/bin/tool" becomes bin/tool, but a lone "tool" keeps its name because dropping
    // it would leave nothing.
    if (zip_ && parts->size() > 1) parts->erase(parts->begin());
    return parts;
  }

  // Applies the placing rules to one entry. A path that ConfinedDir refuses, because it meets a
  // symbolic link or would leave the folder, is treated as a skipped entry and returns success;
  // other failures are returned as errors.
  MsResult<void> unpack(const Item& item, const ConfinedDir& root, const CopyContent& copy) {
    const auto kept = place(item.name);
    if (!kept) return {};
    const fs::path dest = join(target_, *kept);

    if (item.kind == Item::Kind::Dir) {
      auto made = root.subdir(*kept, true);
      if (!made && !ConfinedDir::refused(made.error())) return Err(fs_err(ops_.make_dir, dest, made.error()));
      return {};
    }
    // Tested before the parent folder is made, so a skipped link leaves no empty folder behind.
    if (item.kind == Item::Kind::Symlink && !link_target_allowed(item.link)) return {};
    if (item.kind == Item::Kind::Other) return {};  // devices, fifos and sockets

    const std::vector<std::string> folder(kept->begin(), kept->end() - 1);
    // Parent folders are created on demand, since an archive may list a file before its folder or
    // not list the folder at all.
    auto parent = root.subdir(folder, true);
    if (!parent) {
      if (ConfinedDir::refused(parent.error())) return {};
      return Err(fs_err(ops_.make_parent, dest.parent_path(), parent.error()));
    }
    const std::string& leaf = kept->back();
    if (item.kind == Item::Kind::HardLink) return hard_link(root, *parent, leaf, item.link, dest);
    if (item.kind == Item::Kind::Symlink) {
      auto made = parent->make_symlink(leaf, item.link);
      if (!made && !ConfinedDir::refused(made.error())) return Err(fs_err(ops_.make_file, dest, made.error()));
      return {};
    }
    return write_file(item, *parent, leaf, dest, copy);
  }

  // A hard link to an earlier regular file of the destination; anything else is skipped.
  MsResult<void> hard_link(const ConfinedDir& root, const ConfinedDir& parent, const std::string& leaf,
                           const std::string& hard, const fs::path& dest) {
    // A hard link names its source by its path in the archive, not relative to the link, so it
    // goes through the same mapping as an entry's name.
    const auto source = place(hard);
    if (!source) return {};
    // Nothing is created on the way to the source: a missing folder means the source was not
    // unpacked, and the link is skipped.
    auto from = root.subdir(std::vector<std::string>(source->begin(), source->end() - 1), false);
    if (!from || !from->holds_regular_file(source->back())) return {};
    auto made = parent.make_hardlink(leaf, *from, source->back());
    if (!made && !ConfinedDir::refused(made.error())) return Err(fs_err(ops_.make_file, dest, made.error()));
    return {};
  }

  MsResult<void> write_file(const Item& item, const ConfinedDir& parent, const std::string& leaf, const fs::path& dest,
                            const CopyContent& copy) {
    // Taking the smaller value keeps the subtraction from wrapping. With a limit of 100 and 70
    // bytes used, 30 remain.
    const uint64_t room = limits_.max_bytes - std::min(bytes_, limits_.max_bytes);
    // Checked before create_file, which would remove a file already at that name. The declared
    // size can be too low, so `copy` enforces the same room on the real content.
    if (item.declared > room) return Err(fs_err(ops_.copy, dest, over_size(limits_)));
    auto file = parent.create_file(leaf);
    if (!file) {
      if (ConfinedDir::refused(file.error())) return {};
      return Err(fs_err(ops_.make_file, dest, file.error()));
    }
    QEL_TRY(std::optional<uint64_t> end, copy(*file, room, dest));
    if (!end) return Err(fs_err(ops_.copy, dest, over_size(limits_)));
    // A sparse file may end in a hole that no block covers: with blocks up to 4608 and a declared
    // size of 10000, the file gets 10000 bytes. Both values are within `room`, so the total stays
    // within the limit.
    const uint64_t length = std::max(*end, item.declared);
    if (auto done = file->finish(length, unpacked_file_mode(item.perm)); !done) {
      return Err(fs_err(ops_.copy, dest, done.error()));
    }
    // The full length counts, holes included, and a name that occurs twice in the archive counts
    // twice.
    bytes_ += length;
    return {};
  }

  // The paths are held by reference, so the caller's arguments must outlive this object.
  const fs::path& archive_path_;
  const fs::path& target_;
  const bool zip_;
  const EntryOps& ops_;
  const ExtractLimits limits_;
  uint64_t bytes_ = 0;
};

}  // namespace

// Resolves a name purely as text, without looking at the disk: "a/./b//c" gives a, b, c and
// "a/../b" gives b. Absolute names, drive prefixes and embedded NULs give nothing. When
// `backslash` is false, a backslash is an ordinary character of a name.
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
      // Climbing above the start is refused at once, even if later parts would lead back:
      // "a/../../a/x" gives nothing.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.emplace_back(c);
    }
    start = end + 1;
  }
  return parts;
}

// Stricter than the check for entry names, because the target is stored as it stands and resolved
// later by the file system: one ".." is enough to refuse it, even in "lib/../x". Both separators
// count for either format. "libx.so.1" passes, while "." is refused because it names nothing.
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

// Clears the write bits of group and others and the set-id and sticky bits: 0775 becomes 0755,
// 0664 becomes 0644 and 04755 becomes 0755.
unsigned unpacked_file_mode(unsigned archive_mode) { return archive_mode & 0755u; }

MsResult<void> extract_zip(const fs::path& archive, const fs::path& target, const ExtractLimits& limits) {
  return Extraction(archive, target, true, limits).run();
}
MsResult<void> extract_tar_gz(const fs::path& archive, const fs::path& target, const ExtractLimits& limits) {
  return Extraction(archive, target, false, limits).run();
}

}  // namespace qel::model_server
