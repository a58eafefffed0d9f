// The one zip archive reader: opens an archive held in memory or in a file, lists its entries in
// central-directory order and streams an entry's decompressed content to a sink, checking its
// recorded size and CRC-32.
//
// libzip reads the archive and decodes stored, deflated and bzip2 entries (methods 0, 8, 12). The
// other methods are decoded here from the entry's raw compressed bytes: Deflate64 (9) by our own
// inflater, LZMA (14) and xz (95) by liblzma, Zstandard (93) by libzstd and PPMd variant I (98) by
// libarchive. Every decoder works in fixed chunks, stops as soon as an entry would grow past its
// recorded size, and is refused before it starts when the entry asks for more working memory
// than `Limits::max_decoder_memory`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qel::zip {

enum class ErrorKind {
  Archive,   // the bytes are not an archive libzip can open, or its directory is damaged
  Entry,     // an entry cannot be opened: encrypted, unsupported method, damaged local header
  Data,      // the content cannot be decoded to its end (damaged or cut short, wrong size)
  Checksum,  // the content's CRC-32 differs from the recorded one ("Invalid checksum")
  Stopped,   // the sink asked to stop; the caller holds its own reason
};

struct Error {
  ErrorKind kind = ErrorKind::Archive;
  std::string message;
};

template <class T>
using ZipResult = Result<T, Error>;

struct Limits {
  // Working memory one decoder may take (dictionary, window or model); the LZMA dictionary is
  // never made larger than the entry itself.
  uint64_t max_decoder_memory = uint64_t{256} << 20;
};

struct Entry {
  std::string name;  // as stored (decoded to UTF-8 as libzip decodes it)
  uint64_t size = 0;             // uncompressed, as recorded in the central directory
  uint64_t compressed_size = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  bool encrypted = false;
  uint8_t made_by_system = 0;    // the high byte of "version made by" (3: Unix)
  uint32_t external_attributes = 0;
  // The stored name holds a NUL byte (libzip gives such a name with each NUL turned into a blank,
  // so `name` cannot tell).
  bool name_has_nul = false;
};

// Receives the content in order, in chunks of at most 64 KiB; answering false stops the read
// (the read then fails with `Stopped`).
using Sink = std::function<bool(std::string_view chunk)>;

class Reader {
 public:
  // The bytes are read in place: they must outlive the reader.
  static ZipResult<Reader> open_bytes(std::string_view bytes, const Limits& limits = {});
  static ZipResult<Reader> open_file(const std::filesystem::path& path, const Limits& limits = {});

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  uint64_t entry_count() const;
  ZipResult<Entry> entry(uint64_t index) const;
  // Streams the decompressed content of entry `index`.
  ZipResult<void> read(uint64_t index, const Sink& sink) const;

  // Whether entries of this compression method can be read.
  static bool supports_method(uint16_t method);

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qel::zip
