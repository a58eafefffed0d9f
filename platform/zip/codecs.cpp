#include "platform/zip/codecs.h"

#include "platform/zip/libarchive.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace qel::zip::codecs {

namespace {
constexpr size_t kChunk = 64 * 1024;

std::string mib(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

Error too_much_memory(const char* what, uint64_t needed, const Limits& limits) {
  return data_error(std::string(what) + " needs " + mib(needed) + " of working memory, more than the limit of " +
                    mib(limits.max_decoder_memory));
}

// Reads exactly `n` bytes, failing when the data ends first.
ZipResult<void> read_exact(Input& in, uint8_t* buf, size_t n, const char* what) {
  for (size_t got = 0; got < n;) {
    QEL_TRY(size_t k, in.read(buf + got, n - got));
    if (k == 0) return Err(data_error(std::string(what) + " data ends early"));
    got += k;
  }
  return {};
}

const char* lzma_text(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "needs more working memory than allowed";
    case LZMA_FORMAT_ERROR: return "not in the expected format";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "damaged data";
    case LZMA_BUF_ERROR: return "data ends early";
    default: return "decoder error";
  }
}

// Runs a liblzma decoder set up in `strm` over the whole input.
ZipResult<void> run_lzma(lzma_stream& strm, Input& in, Output& out, const char* what) {
  std::vector<uint8_t> inbuf(kChunk), outbuf(kChunk);
  bool input_done = false;
  for (;;) {
    if (strm.avail_in == 0 && !input_done) {
      QEL_TRY(size_t got, in.read(inbuf.data(), inbuf.size()));
      strm.next_in = inbuf.data();
      strm.avail_in = got;
      input_done = got == 0;
    }
    strm.next_out = outbuf.data();
    strm.avail_out = outbuf.size();
    const lzma_ret r = lzma_code(&strm, input_done ? LZMA_FINISH : LZMA_RUN);
    const size_t n = outbuf.size() - strm.avail_out;
    if (n > 0) QEL_TRY_VOID(out.push(outbuf.data(), n));
    if (r == LZMA_STREAM_END) return {};
    if (r != LZMA_OK) return Err(data_error(std::string(what) + ": " + lzma_text(r)));
  }
}

struct LzmaEnd {
  void operator()(lzma_stream* s) const { lzma_end(s); }
};

}  // namespace

Error data_error(std::string message) { return Error{ErrorKind::Data, std::move(message)}; }

ZipResult<void> Output::push(const uint8_t* p, size_t n) {
  if (n > expected_ - produced_) return Err(data_error("entry data is longer than its recorded size"));
  produced_ += n;
  crc_ = static_cast<uint32_t>(crc32_z(crc_, p, n));
  if (!sink_(std::string_view(reinterpret_cast<const char*>(p), n))) return Err(Error{ErrorKind::Stopped, "stopped"});
  return {};
}

ZipResult<void> Output::finish(uint32_t expected_crc) const {
  if (produced_ != expected_) return Err(data_error("entry data is shorter than its recorded size"));
  if (crc_ != expected_crc) return Err(Error{ErrorKind::Checksum, "Invalid checksum"});
  return {};
}

// Zip's LZMA: two version bytes, the length of the properties (two bytes, little-endian, 5) and
// the five property bytes of LZMA1, then the raw LZMA1 stream, ended by the recorded size or by
// an end marker.
ZipResult<void> lzma(Input& in, Output& out, const Limits& limits) {
  std::array<uint8_t, 9> header{};
  QEL_TRY_VOID(read_exact(in, header.data(), header.size(), "LZMA"));
  if ((header[2] | header[3] << 8) != 5) return Err(data_error("LZMA: unsupported properties header"));
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, header.data() + 4, 5) != LZMA_OK)
    return Err(data_error("LZMA: invalid properties"));
  std::unique_ptr<lzma_options_lzma, decltype(&std::free)> options(static_cast<lzma_options_lzma*>(filters[0].options),
                                                                   &std::free);
  // No valid match reaches further back than the entry's start, so a dictionary larger than the
  // entry is never needed.
  options->dict_size = static_cast<uint32_t>(
      std::max<uint64_t>(LZMA_DICT_SIZE_MIN, std::min<uint64_t>(options->dict_size, out.expected())));
  options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  options->ext_size_low = static_cast<uint32_t>(out.expected());
  options->ext_size_high = static_cast<uint32_t>(out.expected() >> 32);
  const uint64_t needed = lzma_raw_decoder_memusage(filters);
  if (needed == UINT64_MAX) return Err(data_error("LZMA: invalid properties"));
  if (needed > limits.max_decoder_memory) return Err(too_much_memory("LZMA", needed, limits));
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) return Err(data_error("LZMA: decoder set-up failed"));
  std::unique_ptr<lzma_stream, LzmaEnd> end(&strm);
  return run_lzma(strm, in, out, "LZMA");
}

ZipResult<void> xz(Input& in, Output& out, const Limits& limits) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&strm, limits.max_decoder_memory, 0) != LZMA_OK) return Err(data_error("xz: decoder set-up failed"));
  std::unique_ptr<lzma_stream, LzmaEnd> end(&strm);
  auto r = run_lzma(strm, in, out, "xz");
  if (!r.ok() && r.error().kind == ErrorKind::Data && r.error().message.find("more working memory") != std::string::npos)
    return Err(too_much_memory("xz", lzma_memusage(&strm), limits));
  return r;
}

ZipResult<void> zstd(Input& in, Output& out, const Limits& limits) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(), &ZSTD_freeDStream);
  if (!ds) return Err(data_error("zstd: out of memory"));
  // The largest window the memory limit allows, from 1 KiB up to 2 GiB (zstd's own ceiling).
  int window_log = 10;
  while (window_log < 31 && (uint64_t{1} << (window_log + 1)) <= limits.max_decoder_memory) ++window_log;
  ZSTD_DCtx_setParameter(ds.get(), ZSTD_d_windowLogMax, window_log);
  std::vector<uint8_t> inbuf(kChunk), outbuf(kChunk);
  size_t pending = 1;  // what ZSTD_decompressStream said last: 0 when a frame has just ended
  bool any = false;
  for (;;) {
    QEL_TRY(size_t got, in.read(inbuf.data(), inbuf.size()));
    if (got == 0) break;
    any = true;
    ZSTD_inBuffer input{inbuf.data(), got, 0};
    // A full output buffer may leave output inside the decoder: call again until it comes out
    // (unless the frame has ended, when everything is out).
    bool full = false;
    while (input.pos < input.size || (full && pending != 0)) {
      ZSTD_outBuffer output{outbuf.data(), outbuf.size(), 0};
      pending = ZSTD_decompressStream(ds.get(), &output, &input);
      if (ZSTD_isError(pending)) {
        if (ZSTD_getErrorCode(pending) == ZSTD_error_frameParameter_windowTooLarge)
          return Err(data_error("zstd: the frame's window is larger than the limit of " + mib(limits.max_decoder_memory)));
        return Err(data_error(std::string("zstd: ") + ZSTD_getErrorName(pending)));
      }
      if (output.pos > 0) QEL_TRY_VOID(out.push(outbuf.data(), output.pos));
      full = output.pos == output.size;
    }
  }
  if (!any || pending != 0) return Err(data_error("zstd data ends early"));
  return {};
}

namespace {

// Feeds libarchive's streaming zip reader one synthetic local header describing the entry, then
// the entry's compressed bytes as they come from the archive.
struct PpmdFeed {
  Input* in = nullptr;
  std::vector<uint8_t> header;
  std::vector<uint8_t> first;  // compressed bytes already read to look at the model's parameters
  std::vector<uint8_t> buf = std::vector<uint8_t>(kChunk);
  bool header_sent = false, first_sent = false;
  std::optional<Error> failure;

  static la_ssize_t read(archive*, void* self, const void** out) {
    auto* f = static_cast<PpmdFeed*>(self);
    if (!f->header_sent) {
      f->header_sent = true;
      *out = f->header.data();
      return static_cast<la_ssize_t>(f->header.size());
    }
    if (!f->first_sent) {
      f->first_sent = true;
      *out = f->first.data();
      return static_cast<la_ssize_t>(f->first.size());
    }
    auto got = f->in->read(f->buf.data(), f->buf.size());
    if (!got.ok()) {
      f->failure = got.error();
      return -1;
    }
    *out = f->buf.data();
    return static_cast<la_ssize_t>(*got);
  }
};

void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xffff);
  put16(v, x >> 16);
}
void put64(std::vector<uint8_t>& v, uint64_t x) {
  put32(v, static_cast<uint32_t>(x));
  put32(v, static_cast<uint32_t>(x >> 32));
}

}  // namespace

// PPMd variant I revision 1 (zip method 98): two parameter bytes (model order, model memory in
// MiB, restoration method), then the coded data, which ends with the recorded size.
ZipResult<void> ppmd(Input& in, Output& out, const Limits& limits, uint64_t compressed_size, uint32_t crc) {
  PpmdFeed feed;
  feed.in = &in;
  feed.first.resize(2);
  QEL_TRY_VOID(read_exact(in, feed.first.data(), 2, "PPMd"));
  const uint32_t params = feed.first[0] | feed.first[1] << 8;
  const uint64_t model_memory = (uint64_t{(params >> 4) & 0xff} + 1) << 20;
  if (model_memory > limits.max_decoder_memory) return Err(too_much_memory("PPMd", model_memory, limits));

  const bool zip64 = compressed_size >= 0xffffffffu || out.expected() >= 0xffffffffu;
  auto& h = feed.header;
  put32(h, 0x04034b50);
  put16(h, zip64 ? 45 : 63);
  put16(h, 0);  // no flags: sizes and CRC-32 are in this header
  put16(h, 98);
  put32(h, 0);  // time and date
  put32(h, crc);
  put32(h, zip64 ? 0xffffffffu : static_cast<uint32_t>(compressed_size));
  put32(h, zip64 ? 0xffffffffu : static_cast<uint32_t>(out.expected()));
  put16(h, 1);
  put16(h, zip64 ? 20 : 0);
  h.push_back('e');
  if (zip64) {
    put16(h, 0x0001);
    put16(h, 16);
    put64(h, out.expected());
    put64(h, compressed_size);
  }

  auto opened = libarchive();
  if (!opened.ok()) return Err(data_error("PPMd: " + opened.error().message));
  const Libarchive* la = *opened;
  std::unique_ptr<archive, decltype(&::archive_read_free)> a(la->read_new(), la->read_free);
  if (!a) return Err(data_error("PPMd: out of memory"));
  la->read_support_format_zip_streamable(a.get());
  // The CRC-32 is checked with the size, in the same words as for every other method.
  la->read_set_format_option(a.get(), "zip", "ignorecrc32", "1");
  const auto failed = [&](const char* step) -> Error {
    if (feed.failure) return *feed.failure;
    const char* s = la->error_string(a.get());
    return data_error(std::string("PPMd: ") + (s ? s : step));
  };
  if (la->read_open(a.get(), &feed, nullptr, &PpmdFeed::read, nullptr) != ARCHIVE_OK) return Err(failed("open failed"));
  archive_entry* e = nullptr;
  if (la->read_next_header(a.get(), &e) != ARCHIVE_OK) return Err(failed("header refused"));
  std::vector<uint8_t> outbuf(kChunk);
  for (;;) {
    const la_ssize_t n = la->read_data(a.get(), outbuf.data(), outbuf.size());
    if (n < 0) return Err(failed("damaged data"));
    if (n == 0) return {};
    QEL_TRY_VOID(out.push(outbuf.data(), static_cast<size_t>(n)));
  }
}

}  // namespace qel::zip::codecs
