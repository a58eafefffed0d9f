// Decoders of the compression methods libzip does not read, each working from an entry's raw
// compressed bytes. Internal to the zip reader.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/zip/reader.h"

namespace qel::zip::codecs {

// The entry's compressed bytes, pulled in order. `read` answers how many bytes it placed (0 at the
// end of the data) or an error.
class Input {
 public:
  virtual ~Input() = default;
  virtual ZipResult<size_t> read(uint8_t* buf, size_t cap) = 0;
};

// Collects the decoded bytes: counts them against the recorded size, computes their CRC-32 and
// hands them to the caller's sink.
class Output {
 public:
  Output(const Sink& sink, uint64_t expected) : sink_(sink), expected_(expected) {}
  // Fails when the content grows past the recorded size or the sink stops.
  ZipResult<void> push(const uint8_t* p, size_t n);
  // Checks the size and the CRC-32 once the decoder has ended.
  ZipResult<void> finish(uint32_t expected_crc) const;
  uint64_t produced() const { return produced_; }
  uint64_t expected() const { return expected_; }

 private:
  const Sink& sink_;
  uint64_t expected_;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
};

Error data_error(std::string message);

// Each runs its method's decoder to the end of the data and pushes everything to `out`.
ZipResult<void> inflate64(Input& in, Output& out);
ZipResult<void> lzma(Input& in, Output& out, const Limits& limits);
ZipResult<void> xz(Input& in, Output& out, const Limits& limits);
ZipResult<void> zstd(Input& in, Output& out, const Limits& limits);
// `compressed_size` and `crc` describe the entry for libarchive's reader.
ZipResult<void> ppmd(Input& in, Output& out, const Limits& limits, uint64_t compressed_size, uint32_t crc);

}  // namespace qel::zip::codecs
