#include "platform/zip/reader.h"

#include <zip.h>

#include <vector>

#include "platform/zip/codecs.h"

namespace qel::zip {

namespace {

constexpr size_t kChunk = 64 * 1024;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Error archive_error(zip_error_t* e) {
  Error out{ErrorKind::Archive, zip_error_strerror(e)};
  zip_error_fini(e);
  return out;
}

// The raw bytes of an entry opened with ZIP_FL_COMPRESSED.
class RawInput final : public codecs::Input {
 public:
  explicit RawInput(zip_file_t* f) : f_(f) {}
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

bool libzip_decodes(uint16_t method) { return method == ZIP_CM_STORE || method == ZIP_CM_DEFLATE || method == ZIP_CM_BZIP2; }

}  // namespace

struct Reader::State {
  std::unique_ptr<zip_t, ZipCloser> za;
  Limits limits;
};

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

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
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) return Err(archive_error(&err));
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    zip_source_free(src);
    return Err(archive_error(&err));
  }
  zip_error_fini(&err);
  auto state = std::make_unique<State>();
  state->za.reset(za);
  state->limits = limits;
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
  return Reader(std::move(state));
}

uint64_t Reader::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(state_->za.get(), 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

ZipResult<Entry> Reader::entry(uint64_t index) const {
  zip_t* za = state_->za.get();
  const char* name = zip_get_name(za, index, 0);
  if (!name) return Err(Error{ErrorKind::Entry, zip_strerror(za)});
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) return Err(Error{ErrorKind::Entry, zip_strerror(za)});
  Entry e;
  e.name = name;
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
  if (e.encrypted) return Err(Error{ErrorKind::Entry, "Entry is encrypted and no password is provided"});
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(za, index, ZIP_FL_COMPRESSED));
  if (!f) return Err(Error{ErrorKind::Entry, zip_strerror(za)});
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
  return out.finish(e.crc);
}

}  // namespace qel::zip
