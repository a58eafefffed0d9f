// Arbitrary compressed bytes for the decoders the zip reader runs itself, wrapped in a one-entry
// archive: the first input byte picks the method (Deflate64, LZMA, Zstandard, xz, PPMd), the next
// four give the recorded size, the rest is the entry's data. Whatever the bytes, a read ends, and
// never hands on more than the recorded size.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/zip/reader.h"

namespace {

void le(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>(i < 8 ? (v >> (8 * i)) & 0xff : 0);
}

std::string one_entry_zip(uint16_t method, uint32_t size, std::string_view data) {
  std::string out, central;
  le(out, 0x04034b50, 4);
  le(out, 63, 2);
  le(out, 0, 2);
  le(out, method, 2);
  le(out, 0, 8);  // time, date, CRC-32
  le(out, data.size(), 4);
  le(out, size, 4);
  le(out, 1, 2);
  le(out, 0, 2);
  out += 'e';
  out += data;
  le(central, 0x02014b50, 4);
  le(central, 0x033f, 2);
  le(central, 63, 2);
  le(central, 0, 2);
  le(central, method, 2);
  le(central, 0, 8);
  le(central, data.size(), 4);
  le(central, size, 4);
  le(central, 1, 2);
  le(central, 0, 12);  // extra, comment, disk, attributes
  le(central, 0, 4);   // local header offset
  central += 'e';
  const size_t cd = out.size();
  out += central;
  le(out, 0x06054b50, 4);
  le(out, 0, 4);
  le(out, 1, 2);
  le(out, 1, 2);
  le(out, central.size(), 4);
  le(out, cd, 4);
  le(out, 0, 2);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static constexpr uint16_t kMethods[] = {9, 14, 93, 95, 98};
  const uint16_t method = kMethods[data[0] % 5];
  // At most 4 MiB, so every input stays quick.
  const uint32_t recorded = (data[1] | data[2] << 8 | data[3] << 16 | uint32_t{data[4]} << 24) % (4u << 20);
  const std::string zip =
      one_entry_zip(method, recorded, std::string_view(reinterpret_cast<const char*>(data) + 5, size - 5));
  auto reader = qel::zip::Reader::open_bytes(zip, {.max_decoder_memory = 16u << 20});
  if (!reader.ok()) return 0;
  uint64_t got = 0;
  (void)reader->read(0, [&](std::string_view chunk) {
    got += chunk.size();
    if (got > recorded) std::abort();
    return true;
  });
  return 0;
}
