/*
 * Opens an archive with libzip, describes its entries and streams their content, either through
 * libzip's own decoding or by feeding the raw compressed bytes to a decoder from codecs. An open
 * call builds the State that later calls share: the libzip handle, the limits and the source of
 * the bytes. read() starts from entry(), whose method and encryption flag choose the path and
 * whose size and CRC-32 the codecs path checks against. Separately from libzip, the central
 * directory is parsed here to find names holding a NUL, once per reader and only when a name calls
 * for it. That result is stored without a lock even from the const entry(), so one Reader serves
 * one thread at a time.
 */
#include "platform/zip/reader.h"

#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <optional>
#include <vector>

#include "common/files.h"
#include "platform/zip/codecs.h"

namespace qel::zip {

namespace {

// The buffer for entries libzip decodes; the header promises sinks no larger chunk.
constexpr size_t kChunk = 64 * 1024;

// Discards rather than closes: the archive is only read, so there is nothing to write back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Takes over the error's cleanup. The message is copied first, since the text may belong to the
// error and go with zip_error_fini.
Error archive_error(zip_error_t* e) {
  Error out{ErrorKind::Archive, zip_error_strerror(e)};
  zip_error_fini(e);
  return out;
}

// The raw bytes of an entry opened with ZIP_FL_COMPRESSED.
class RawInput final : public codecs::Input {
 public:
  explicit RawInput(zip_file_t* f) : f_(f) {}
  // Answers 0 at the end of the entry's compressed bytes; a libzip failure becomes a content
  // error, not a failure to open.
  ZipResult<size_t> read(uint8_t* buf, size_t cap) override {
    const zip_int64_t n = zip_fread(f_, buf, cap);
    if (n < 0) return Err(codecs::data_error(zip_error_strerror(zip_file_get_error(f_))));
    return static_cast<size_t>(n);
  }

 private:
  zip_file_t* f_;
};

// libzip opens an empty input as an archive without entries (its way of creating one); to a
// reader it is no archive at all, as it holds no end-of-central-directory record.
Error not_a_zip_archive() {
  zip_error_t err;
  zip_error_init_with_code(&err, ZIP_ER_NOZIP);
  return archive_error(&err);
}

// Reads `length` bytes at `offset` of the archive; fewer (or none) where it ends.
using ReadAt = std::function<std::string(uint64_t offset, size_t length)>;

// The casts to uint8_t matter where char is signed: a byte of 0xFF would otherwise widen to -1 and
// set all the upper bits.
uint16_t le16(const char* p) { return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8); }
// Each half is widened before the shift. "PK\x01\x02" gives 0x4b50 and 0x0201, hence 0x02014b50.
uint32_t le32(const char* p) { return static_cast<uint32_t>(le16(p)) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const char* p) { return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// Which central-directory entries, in directory order (libzip's index order), store a name that
// holds a NUL byte. Read from the directory itself, since libzip hands such names on with blanks.
// An archive whose directory is not where its end record says (data before the archive, a damaged
// end record) marks nothing: libzip's own reading then decides.
std::vector<bool> names_with_nul(uint64_t archive_size, const ReadAt& read_at) {
  constexpr size_t kEndRecord = 22, kMostComment = 0xFFFF;
  // The end record is followed by a comment of up to 65535 bytes, so it starts within the last 22
  // + 65535 = 65557 bytes; a shorter archive is read whole.
  const size_t tail_length = static_cast<size_t>(std::min<uint64_t>(archive_size, kEndRecord + kMostComment));
  const std::string tail = read_at(archive_size - tail_length, tail_length);
  if (tail.size() < kEndRecord) return {};
  size_t end = std::string::npos;
  // Searches backwards, so the last signature wins, and starts where a full record still fits,
  // which keeps the field reads below in range. With a tail of 22 bytes `at` starts at 1 and only
  // position 0 is tested; the decrement inside the condition lets the unsigned counter stop after
  // 0.
  for (size_t at = tail.size() - kEndRecord + 1; at-- > 0;) {
    if (std::memcmp(tail.data() + at, "PK\x05\x06", 4) == 0) {
      end = at;
      break;
    }
  }
  if (end == std::string::npos) return {};
  uint64_t entries = le16(tail.data() + end + 10), size = le32(tail.data() + end + 12),
           offset = le32(tail.data() + end + 16);
  // A field filled with ones means the real value is in the zip64 end record. A 20-byte locator
  // directly before the plain end record gives that record's offset, and all three values are then
  // taken from there.
  if (entries == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
    constexpr size_t kLocator = 20, kEnd64 = 56;
    const uint64_t end_at = archive_size - tail_length + end;
    if (end_at < kLocator) return {};
    const std::string locator = read_at(end_at - kLocator, kLocator);
    if (locator.size() < kLocator || std::memcmp(locator.data(), "PK\x06\x07", 4) != 0) return {};
    const std::string end64 = read_at(le64(locator.data() + 8), kEnd64);
    if (end64.size() < kEnd64 || std::memcmp(end64.data(), "PK\x06\x06", 4) != 0) return {};
    entries = le64(end64.data() + 32);
    size = le64(end64.data() + 40);
    offset = le64(end64.data() + 48);
  }
  // Compared by subtraction, as offset + size could wrap with 64-bit values. With 1000 bytes,
  // offset 900 and size 200 are refused because 200 > 100. Past this check, offset + size is at
  // most archive_size, which the sums below rely on.
  if (offset > archive_size || size > archive_size - offset) return {};
  std::vector<bool> marks;
  uint64_t at = offset;
  constexpr size_t kHeader = 46, kStep = 1 << 20;
  std::string window;
  uint64_t window_at = at;
  // Gives a pointer to `n` bytes at `from`, or null where the archive ends too early. A miss reads
  // up to 1 MiB ahead within the directory, so small records do not cost a read each. The pointer
  // holds only until the next call, which may replace the window.
  auto bytes = [&](uint64_t from, size_t n) -> const char* {
    if (from < window_at || from + n > window_at + window.size()) {
      window_at = from;
      window = read_at(from, std::max<size_t>(n, static_cast<size_t>(std::min<uint64_t>(kStep, offset + size - from))));
      if (window.size() < n) return nullptr;
    }
    return window.data() + (from - window_at);
  };
  // Stops at the directory's end even if the record claims more entries; the marks found so far
  // are kept.
  for (uint64_t i = 0; i < entries && at + kHeader <= offset + size; ++i) {
    const char* header = bytes(at, kHeader);
    // A record without its signature means the walk has lost its place, so earlier marks are
    // dropped too.
    if (!header || std::memcmp(header, "PK\x01\x02", 4) != 0) return {};
    // Taken out of the header before the name is fetched, as that fetch may replace the window
    // `header` points into.
    const uint16_t name_length = le16(header + 28), extra = le16(header + 30), comment = le16(header + 32);
    const char* name = bytes(at + kHeader, name_length);
    if (!name) return {};
    marks.push_back(std::memchr(name, '\0', name_length) != nullptr);
    // The extra field and comment are stepped over unread: a 10-byte name with neither moves on by
    // 56.
    at += kHeader + name_length + extra + comment;
  }
  return marks;
}

// The methods read() leaves to libzip; bzip2 entries thus depend on libzip's own support for them.
bool libzip_decodes(uint16_t method) { return method == ZIP_CM_STORE || method == ZIP_CM_DEFLATE || method == ZIP_CM_BZIP2; }

}  // namespace

struct Reader::State {
  std::unique_ptr<zip_t, ZipCloser> za;
  Limits limits;
  // The archive's bytes for the central directory's own reading (names_with_nul): the bytes in
  // memory, or the file's path.
  std::string_view bytes;
  // Empty for an archive in memory, which is how name_has_nul() picks its source.
  std::filesystem::path path;
  // By index (entries past its end hold none); read at the first name that needs it, one libzip
  // gives with a blank, which is where a NUL would show.
  std::optional<std::vector<bool>> names_with_nul;

  bool name_has_nul(uint64_t index) {
    if (!names_with_nul) {
      if (path.empty()) {
        names_with_nul = ::qel::zip::names_with_nul(bytes.size(), [&](uint64_t offset, size_t length) {
          if (offset >= bytes.size()) return std::string();
          return std::string(bytes.substr(static_cast<size_t>(offset), length));
        });
      } else if (auto opened = files::open_regular_file(path); opened.ok()) {
        // Opens the file a second time, by its path, for this one scan. A failed or short pread
        // yields fewer bytes, which the parser takes as the archive's end.
        names_with_nul = ::qel::zip::names_with_nul(opened->size(), [&](uint64_t offset, size_t length) {
          std::string out(length, '\0');
          const ssize_t got = ::pread(opened->fd(), out.data(), length, static_cast<off_t>(offset));
          out.resize(got > 0 ? static_cast<size_t>(got) : 0);
          return out;
        });
      } else {
        // An empty list counts as read, so a file that cannot be opened is not tried again for
        // every name.
        names_with_nul.emplace();
      }
    }
    return index < names_with_nul->size() && (*names_with_nul)[index];
  }
};

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because State is incomplete in the header. A moved-from reader has no State: it may
// only be destroyed or assigned to.
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

// Must agree with libzip_decodes() and the switch in read(): a method accepted here but handled by
// neither would reach finish() with nothing decoded.
bool Reader::supports_method(uint16_t method) {
  switch (method) {
    case 0: case 8: case 9: case 12: case 14: case 93: case 95: case 98: return true;
    default: return false;
  }
}

ZipResult<Reader> Reader::open_bytes(std::string_view bytes, const Limits& limits) {
  if (bytes.empty()) return Err(not_a_zip_archive());
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with the caller; libzip neither copies nor frees it.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) return Err(archive_error(&err));
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    // The archive takes over the source only when opening succeeds, so it is freed here on failure
    // alone.
    zip_source_free(src);
    return Err(archive_error(&err));
  }
  zip_error_fini(&err);
  auto state = std::make_unique<State>();
  state->za.reset(za);
  state->limits = limits;
  state->bytes = bytes;
  return Reader(std::move(state));
}

ZipResult<Reader> Reader::open_file(const std::filesystem::path& path, const Limits& limits) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    return Err(archive_error(&err));
  }
  // No entries alone is no error: an archive of just an end record is valid. Only a file of 0
  // bytes is refused, and `za` is discarded by hand as no State owns it yet.
  if (zip_get_num_entries(za, 0) == 0) {
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) == 0 && !ec) {
      zip_discard(za);
      return Err(not_a_zip_archive());
    }
  }
  auto state = std::make_unique<State>();
  state->za.reset(za);
  state->limits = limits;
  state->path = path;
  return Reader(std::move(state));
}

uint64_t Reader::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(state_->za.get(), 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

ZipResult<Entry> Reader::entry(uint64_t index) const {
  zip_t* za = state_->za.get();
  // Also catches an index past the end, for which libzip gives no name.
  const char* name = zip_get_name(za, index, 0);
  if (!name) return Err(Error{ErrorKind::Entry, zip_strerror(za)});
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) return Err(Error{ErrorKind::Entry, zip_strerror(za)});
  Entry e;
  e.name = name;
  // The blank is tested first, so archives without blanks in their names never pay for the
  // directory scan. "a b.txt" triggers it and is still reported without a NUL if its stored name
  // has a real blank.
  e.name_has_nul = std::strchr(name, ' ') != nullptr && state_->name_has_nul(index);
  // Fields libzip does not mark as valid become 0; for the method that means stored.
  e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  e.compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  e.method = (st.valid & ZIP_STAT_COMP_METHOD) ? static_cast<uint16_t>(st.comp_method) : 0;
  e.crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
  e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &system, &attributes) == 0) {
    e.made_by_system = system;
    e.external_attributes = attributes;
  }
  return e;
}

ZipResult<void> Reader::read(uint64_t index, const Sink& sink) const {
  zip_t* za = state_->za.get();
  QEL_TRY(Entry e, entry(index));
  if (libzip_decodes(e.method)) {
    std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(za, index, 0));
    if (!f) return Err(Error{ErrorKind::Entry, zip_strerror(za)});
    std::vector<char> chunk(kChunk);
    for (;;) {
      const zip_int64_t n = zip_fread(f.get(), chunk.data(), chunk.size());
      if (n < 0) {
        zip_error_t* fe = zip_file_get_error(f.get());
        // libzip compares the CRC-32 on reaching the end, so this can come after the sink has
        // received the whole content.
        if (zip_error_code_zip(fe) == ZIP_ER_CRC) return Err(Error{ErrorKind::Checksum, "Invalid checksum"});
        return Err(Error{ErrorKind::Data, zip_error_strerror(fe)});
      }
      if (n == 0) return {};
      if (!sink(std::string_view(chunk.data(), static_cast<size_t>(n)))) return Err(Error{ErrorKind::Stopped, "stopped"});
    }
  }
  if (!supports_method(e.method)) {
    return Err(Error{ErrorKind::Entry, "Compression method " + std::to_string(e.method) + " not supported"});
  }
  // Refused before the raw bytes are opened. For the methods libzip decodes, the refusal comes
  // from zip_fopen_index above, given no password.
  if (e.encrypted) return Err(Error{ErrorKind::Entry, "Entry is encrypted and no password is provided"});
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(za, index, ZIP_FL_COMPRESSED));
  if (!f) return Err(Error{ErrorKind::Entry, zip_strerror(za)});
  // `in` borrows the handle, so `f` has to be declared before it and outlive it.
  RawInput in(f.get());
  codecs::Output out(sink, e.size);
  const Limits& limits = state_->limits;
  switch (e.method) {
    case 9: QEL_TRY_VOID(codecs::inflate64(in, out)); break;
    case 14: QEL_TRY_VOID(codecs::lzma(in, out, limits)); break;
    case 93: QEL_TRY_VOID(codecs::zstd(in, out, limits)); break;
    case 95: QEL_TRY_VOID(codecs::xz(in, out, limits)); break;
    case 98: QEL_TRY_VOID(codecs::ppmd(in, out, limits, e.compressed_size, e.crc)); break;
    default: break;
  }
  // Reached only when the decoder reported no error. The sink already has the content by now, so a
  // caller should rely on it only once read() has succeeded.
  return out.finish(e.crc);
}

}  // namespace qel::zip
