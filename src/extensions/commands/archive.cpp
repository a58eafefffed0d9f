#include "src/extensions/commands/archive.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/runtime/process.h"

namespace qel::extensions::commands::package {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 512;
// Pax extended headers and GNU long names are held in memory whole.
constexpr uint64_t kMaxExtendedHeader = 1 << 20;
// Chunks of a GNU sparse map.
constexpr size_t kMaxSparseChunks = 1 << 16;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string lzma_text(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR: return "Cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR: return "Memory usage limit reached";
    case LZMA_FORMAT_ERROR: return "File format not recognized";
    case LZMA_OPTIONS_ERROR: return "Unsupported compression options";
    case LZMA_DATA_ERROR: return "Compressed data is corrupt";
    case LZMA_BUF_ERROR: return "Unexpected end of input";
    case LZMA_UNSUPPORTED_CHECK: return "Unsupported integrity check";
    default: return "Internal error (bug)";
  }
}

// The decompressed bytes of an xz file, one stream, read through an 8 KiB buffer.
class XzSource {
 public:
  XzSource(rt::UniqueFd fd) : fd_(std::move(fd)) {}
  ~XzSource() { lzma_end(&stream_); }
  XzSource(const XzSource&) = delete;
  XzSource& operator=(const XzSource&) = delete;

  Status start() {
    lzma_ret ret = lzma_stream_decoder(&stream_, kXzMemoryLimit, 0);
    if (ret != LZMA_OK) return Err(lzma_text(ret));
    return Ok();
  }

  // Fills `out` whole; fewer bytes only at the end of the stream.
  Result<size_t> read(char* out, size_t size) {
    stream_.next_out = reinterpret_cast<uint8_t*>(out);
    stream_.avail_out = size;
    while (stream_.avail_out > 0 && !ended_) {
      if (stream_.avail_in == 0 && !input_done_) {
        ssize_t n;
        do {
          n = ::read(fd_.get(), input_.data(), input_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return Err(errno_text(errno));
        if (n == 0) input_done_ = true;
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<size_t>(n);
      }
      lzma_ret ret = lzma_code(&stream_, input_done_ ? LZMA_FINISH : LZMA_RUN);
      if (ret == LZMA_STREAM_END) {
        ended_ = true;
      } else if (ret != LZMA_OK) {
        return Err(lzma_text(ret));
      }
    }
    return size - stream_.avail_out;
  }

 private:
  rt::UniqueFd fd_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::array<uint8_t, 8192> input_{};
  bool input_done_ = false;
  bool ended_ = false;
};

struct SparseChunk {
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct TarEntry {
  char type = '0';
  std::string path;
  uint64_t size = 0;  // bytes of data in the archive
  uint32_t mode = 0644;
  std::optional<int64_t> mtime;
  std::optional<long> mtime_nanos;
  // GNU sparse files: where the data goes, and the file's whole size.
  std::vector<SparseChunk> sparse;
  uint64_t real_size = 0;
};

// Numbers of a header field: octal text (spaces and NULs around it), or base-256 when the first
// byte has its high bit set.
Result<uint64_t> header_number(std::string_view field) {
  if (!field.empty() && (static_cast<uint8_t>(field[0]) & 0x80)) {
    if (static_cast<uint8_t>(field[0]) & 0x40) return Err("negative number in archive header");
    uint64_t value = static_cast<uint8_t>(field[0]) & 0x3f;
    for (size_t i = 1; i < field.size(); ++i) {
      if (value >> 56) return Err("number in archive header is too large");
      value = (value << 8) | static_cast<uint8_t>(field[i]);
    }
    return value;
  }
  size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\0')) ++i;
  uint64_t value = 0;
  bool digits = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 61) return Err("number in archive header is too large");
    value = value * 8 + static_cast<uint64_t>(field[i] - '0');
    digits = true;
  }
  for (; i < field.size(); ++i) {
    if (field[i] != ' ' && field[i] != '\0') return Err("invalid number in archive header");
  }
  if (!digits) return uint64_t{0};
  return value;
}

std::string_view c_string(std::string_view field) { return field.substr(0, field.find('\0')); }

bool all_zero(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

constexpr std::string_view kTooManyEntries = "dashboard extension archive contains too many entries";
constexpr std::string_view kTooLarge = "dashboard extension archive is too large";

// What the archive has cost so far. Entries count towards the entry limit, the extended headers
// and long names that name them towards a limit of their own, and every byte of data counts
// towards the size limit, whichever record it belongs to: the work a payload can cause is bounded
// by the three limits alone.
struct Budget {
  uint64_t entries = 0;
  uint64_t extended_records = 0;
  uint64_t bytes = 0;
  // The limit that ended the reading, when one did (its text is the extraction's error).
  std::optional<std::string_view> exceeded;

  Status take_bytes(uint64_t size) {
    if (size > kMaxArchiveBytes - bytes) {
      exceeded = kTooLarge;
      return Err(std::string(kTooLarge));
    }
    bytes += size;
    return Ok();
  }
};

// A tar stream of ustar, GNU and pax archives: extended headers ('x'), long names ('L') and long
// link names ('K') apply to the entry that follows; every other type flag is an entry.
class TarReader {
 public:
  TarReader(XzSource& source, Budget& budget) : source_(source), budget_(budget) {}

  // The next entry, its data not yet read; none at the end-of-archive block or at the end of the
  // stream on a block boundary. The extended headers met on the way count towards their own
  // limit and their data towards the size limit.
  Result<std::optional<TarEntry>> next() {
    QEL_TRY_VOID(skip_rest());
    std::optional<std::string> long_name;
    std::optional<std::string> pax_path;
    std::optional<uint64_t> pax_size;
    std::optional<std::pair<int64_t, long>> pax_mtime;
    for (;;) {
      std::array<char, kBlock> header;
      QEL_TRY(size_t got, source_.read(header.data(), header.size()));
      if (got == 0 && !long_name && !pax_path && !pax_size) return std::optional<TarEntry>();
      if (got < kBlock) return Err("unexpected end of archive");
      if (all_zero(header.data(), header.size())) return std::optional<TarEntry>();
      QEL_TRY_VOID(check_sum(header));
      const std::string_view h(header.data(), header.size());
      QEL_TRY(uint64_t size, header_number(h.substr(124, 12)));
      const char type = h[156];
      if (type == 'x' || type == 'L' || type == 'K') {
        if (budget_.extended_records >= kMaxArchiveExtendedRecords) {
          budget_.exceeded = kTooManyEntries;
          return Err(std::string(kTooManyEntries));
        }
        ++budget_.extended_records;
        if (size > kMaxExtendedHeader) return Err("extended archive header is too large");
        QEL_TRY_VOID(budget_.take_bytes(size));
        QEL_TRY(std::string data, read_whole(size));
        if (type == 'L') {
          long_name = std::string(c_string(data));
        } else if (type == 'x') {
          QEL_TRY_VOID(read_pax(data, pax_path, pax_size, pax_mtime));
        }
        continue;
      }
      TarEntry entry;
      entry.type = type;
      entry.size = pax_size.value_or(size);
      QEL_TRY(uint64_t mode, header_number(h.substr(100, 8)));
      entry.mode = static_cast<uint32_t>(mode & 07777);
      if (pax_mtime) {
        entry.mtime = pax_mtime->first;
        entry.mtime_nanos = pax_mtime->second;
      } else {
        QEL_TRY(uint64_t mtime, header_number(h.substr(136, 12)));
        entry.mtime = static_cast<int64_t>(mtime);
      }
      if (pax_path) {
        entry.path = *pax_path;
      } else if (long_name) {
        entry.path = *long_name;
      } else {
        entry.path = std::string(c_string(h.substr(0, 100)));
        // POSIX ustar keeps the leading part of a long path in the prefix field.
        if (h.substr(257, 6) == std::string_view("ustar\0", 6)) {
          std::string_view prefix = c_string(h.substr(345, 155));
          if (!prefix.empty()) entry.path = std::string(prefix) + "/" + entry.path;
        }
      }
      if (type == 'S') QEL_TRY_VOID(read_sparse_map(h, entry));
      remaining_ = entry.size;
      padding_ = (kBlock - entry.size % kBlock) % kBlock;
      return std::optional<TarEntry>(std::move(entry));
    }
  }

  // Up to `size` bytes of the current entry's data; 0 once it is all read.
  Result<size_t> read_data(char* out, size_t size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, remaining_));
    if (want == 0) return size_t{0};
    QEL_TRY(size_t got, source_.read(out, want));
    if (got < want) return Err("unexpected end of archive");
    remaining_ -= got;
    return got;
  }

 private:
  // Passes over what is left of the current entry's data and its padding.
  Status skip_rest() {
    std::array<char, 65536> sink;
    uint64_t left = remaining_ + padding_;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, sink.size()));
      QEL_TRY(size_t got, source_.read(sink.data(), want));
      if (got < want) return Err("unexpected end of archive");
      left -= got;
    }
    remaining_ = padding_ = 0;
    return Ok();
  }

  Result<std::string> read_whole(uint64_t size) {
    std::string data(static_cast<size_t>(size), '\0');
    QEL_TRY(size_t got, source_.read(data.data(), data.size()));
    if (got < data.size()) return Err("unexpected end of archive");
    remaining_ = 0;
    padding_ = (kBlock - size % kBlock) % kBlock;
    QEL_TRY_VOID(skip_rest());
    return data;
  }

  static Status check_sum(const std::array<char, kBlock>& header) {
    auto recorded = header_number(std::string_view(header.data() + 148, 8));
    if (!recorded.ok()) return Err("archive header checksum is invalid");
    uint64_t unsigned_sum = 0;
    int64_t signed_sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      const bool in_field = i >= 148 && i < 156;
      unsigned_sum += in_field ? ' ' : static_cast<uint8_t>(header[i]);
      signed_sum += in_field ? ' ' : static_cast<signed char>(header[i]);
    }
    if (*recorded != unsigned_sum && static_cast<int64_t>(*recorded) != signed_sum) {
      return Err("archive header checksum mismatch");
    }
    return Ok();
  }

  // Records "<length> <key>=<value>\n"; path, size and mtime are used.
  static Status read_pax(std::string_view data, std::optional<std::string>& path, std::optional<uint64_t>& size,
                         std::optional<std::pair<int64_t, long>>& mtime) {
    while (!data.empty()) {
      size_t space = data.find(' ');
      if (space == std::string_view::npos || space == 0) return Err("invalid pax extended header");
      uint64_t length = 0;
      for (char c : data.substr(0, space)) {
        if (c < '0' || c > '9' || length > data.size()) return Err("invalid pax extended header");
        length = length * 10 + static_cast<uint64_t>(c - '0');
      }
      if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') {
        return Err("invalid pax extended header");
      }
      std::string_view record = data.substr(space + 1, length - space - 2);
      data.remove_prefix(length);
      size_t eq = record.find('=');
      if (eq == std::string_view::npos) return Err("invalid pax extended header");
      std::string_view key = record.substr(0, eq);
      std::string_view value = record.substr(eq + 1);
      if (key == "path") {
        path = std::string(c_string(value));
      } else if (key == "size") {
        uint64_t n = 0;
        if (value.empty()) return Err("invalid pax size");
        for (char c : value) {
          if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return Err("invalid pax size");
          n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        size = n;
      } else if (key == "mtime") {
        // Seconds, optionally negative, with an optional fraction; a value that does not read so
        // leaves the header's own time.
        std::string_view whole = value.substr(0, value.find('.'));
        std::string_view fraction = whole.size() < value.size() ? value.substr(whole.size() + 1) : "";
        const bool negative = whole.starts_with('-');
        if (negative) whole.remove_prefix(1);
        bool ok = !whole.empty() && whole.size() < 19;
        int64_t seconds = 0;
        for (char c : whole) {
          ok = ok && c >= '0' && c <= '9';
          seconds = seconds * 10 + (c - '0');
        }
        long nanos = 0;
        for (size_t i = 0; i < 9; ++i) {
          char c = i < fraction.size() ? fraction[i] : '0';
          ok = ok && c >= '0' && c <= '9';
          nanos = nanos * 10 + (c - '0');
        }
        if (ok) mtime = std::pair<int64_t, long>(negative ? -seconds : seconds, negative ? 0 : nanos);
      }
    }
    return Ok();
  }

  // The old GNU sparse format: four chunks in the header, more in extension blocks that follow it.
  Status read_sparse_map(std::string_view h, TarEntry& entry) {
    QEL_TRY(entry.real_size, header_number(h.substr(483, 12)));
    auto add_chunks = [&](std::string_view area, size_t count) -> Status {
      for (size_t i = 0; i < count; ++i) {
        std::string_view pair = area.substr(i * 24, 24);
        if (pair[0] == '\0') break;
        QEL_TRY(uint64_t offset, header_number(pair.substr(0, 12)));
        QEL_TRY(uint64_t length, header_number(pair.substr(12, 12)));
        if (entry.sparse.size() >= kMaxSparseChunks) return Err("sparse map is too long");
        entry.sparse.push_back({offset, length});
      }
      return Ok();
    };
    QEL_TRY_VOID(add_chunks(h.substr(386, 96), 4));
    bool extended = h[482] != '\0';
    while (extended) {
      std::array<char, kBlock> block;
      QEL_TRY(size_t got, source_.read(block.data(), block.size()));
      if (got < kBlock) return Err("unexpected end of archive");
      std::string_view b(block.data(), block.size());
      QEL_TRY_VOID(add_chunks(b.substr(0, 504), 21));
      extended = b[504] != '\0';
    }
    uint64_t stored = 0;
    uint64_t end = 0;
    for (const SparseChunk& chunk : entry.sparse) {
      if (chunk.offset < end || chunk.length > entry.real_size || chunk.offset > entry.real_size - chunk.length) {
        return Err("invalid sparse map");
      }
      end = chunk.offset + chunk.length;
      stored += chunk.length;
    }
    if (stored != entry.size) return Err("invalid sparse map");
    return Ok();
  }

  XzSource& source_;
  Budget& budget_;
  uint64_t remaining_ = 0;
  uint64_t padding_ = 0;
};

enum class Kind { File, Directory, Link, Unsupported };

Kind classify(char type) {
  switch (type) {
    case '0':
    case '\0':
    case 'S': return Kind::File;
    case '5': return Kind::Directory;
    case '1':
    case '2': return Kind::Link;
    default: return Kind::Unsupported;
  }
}

constexpr std::string_view kTraversal = "dashboard extension archive path traversal blocked";

// The entry's path as relative components: "/" and "\" both separate, "." and empty components
// are dropped; a leading separator, a drive prefix or ".." is refused.
Result<fs::path> normalized_entry_path(std::string_view text) {
  fs::path relative;
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t end = text.find_first_of("/\\", start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (first && part.empty() && end != std::string_view::npos) return Err(std::string(kTraversal));
    if (first && part.size() >= 2 && part[1] == ':') return Err(std::string(kTraversal));
    first = false;
    if (part == "..") return Err(std::string(kTraversal));
    if (!part.empty() && part != ".") relative /= std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (relative.empty()) return Err("dashboard extension archive contains an empty path");
  return relative;
}

bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Status write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(errno_text(errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Ok();
}

// Writes `length` bytes of entry data at the file's current offset; blocks of zeros are passed
// over (the file is sized at the end), so a large run of zeros takes no disk space.
Status copy_data(TarReader& reader, int fd, uint64_t length) {
  std::vector<char> buffer(65536);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
    QEL_TRY(size_t got, reader.read_data(buffer.data(), want));
    if (got == 0) return Err("unexpected end of archive");
    if (all_zero(buffer.data(), got)) {
      if (::lseek(fd, static_cast<off_t>(got), SEEK_CUR) < 0) return Err(errno_text(errno));
    } else {
      QEL_TRY_VOID(write_all(fd, buffer.data(), got));
    }
    length -= got;
  }
  return Ok();
}

// Replaces whatever file is at `target` with the entry's data.
Status unpack_file(TarReader& reader, const TarEntry& entry, const fs::path& target) {
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return Err(errno_text(errno));
  const mode_t mode = static_cast<mode_t>((entry.mode & 0777) | 0600);
  rt::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return Err(errno_text(errno));
  uint64_t size = entry.size;
  if (entry.type == 'S') {
    for (const SparseChunk& chunk : entry.sparse) {
      if (::lseek(fd.get(), static_cast<off_t>(chunk.offset), SEEK_SET) < 0) return Err(errno_text(errno));
      QEL_TRY_VOID(copy_data(reader, fd.get(), chunk.length));
    }
    size = entry.real_size;
  } else {
    QEL_TRY_VOID(copy_data(reader, fd.get(), entry.size));
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return Err(errno_text(errno));
  if (entry.mtime) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(*entry.mtime);
    times[1].tv_nsec = entry.mtime_nanos.value_or(0);
    if (::futimens(fd.get(), times) != 0) return Err(errno_text(errno));
  }
  if (::close(fd.release()) != 0) return Err(errno_text(errno));
  return Ok();
}

}  // namespace

Status extract_payload_archive(const fs::path& archive, const fs::path& target) {
  rt::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Err("failed to open dashboard extension archive: " + errno_text(errno));
  XzSource source(std::move(fd));
  std::error_code ec;
  const fs::path root = fs::canonical(target, ec);
  if (ec) return Err("failed to canonicalize extraction directory: " + ec.message());
  if (auto started = source.start(); !started.ok()) {
    return Err("failed to read dashboard extension archive: " + started.error().message);
  }
  Budget budget;
  TarReader reader(source, budget);
  for (;;) {
    auto next = reader.next();
    if (next.ok() && !*next) return Ok();
    if (budget.exceeded) return Err(std::string(*budget.exceeded));
    if (budget.entries >= kMaxArchiveEntries) return Err(std::string(kTooManyEntries));
    if (!next.ok()) return Err("failed to read archive entry: " + next.error().message);
    const TarEntry& entry = **next;
    const Kind kind = classify(entry.type);
    if (kind == Kind::Link) return Err("dashboard extension archive must not contain links");
    if (kind == Kind::Unsupported) return Err("dashboard extension archive contains an unsupported entry type");
    QEL_TRY(fs::path relative, normalized_entry_path(entry.path));
    const fs::path path = root / relative;
    if (!within(path, root)) return Err(std::string(kTraversal));
    if (kind == Kind::Directory) {
      // A folder's data is passed over, not written, but reading it is work all the same.
      QEL_TRY_VOID(budget.take_bytes(entry.size));
      if (fs::create_directories(path, ec); ec) return Err("failed to create archive directory: " + ec.message());
    } else {
      // A sparse file counts with the larger of its stored and its whole size.
      QEL_TRY_VOID(budget.take_bytes(std::max(entry.size, entry.real_size)));
      if (fs::create_directories(path.parent_path(), ec); ec) {
        return Err("failed to create archive parent directory: " + ec.message());
      }
      if (auto unpacked = unpack_file(reader, entry, path); !unpacked.ok()) {
        return Err("failed to unpack archive entry: " + unpacked.error().message);
      }
    }
    ++budget.entries;
  }
}

}  // namespace qel::extensions::commands::package
