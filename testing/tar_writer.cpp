/*
 * Writes a tar archive as a sequence of 512-byte blocks, with headers that can be made to disagree
 * with their data. An entry becomes a sealed header, its bytes and zero padding, and all of it
 * goes through put, which either compresses to xz or writes plainly. finish must come last, since
 * it ends the xz stream and reports errors gathered on the way.
 */
#include "testing/tar_writer.h"

#include <lzma.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace qel::testing {

namespace {

constexpr size_t kBlock = 512;

// Writes width - 1 zero-padded octal digits and a NUL: 0644 in a field of 8 gives 0000644. Digits
// are filled from the right, and whatever is left of the value then means it was too large; a
// 12-byte field ends at 8 GiB - 1.
void octal(std::string& block, size_t offset, size_t width, uint64_t value) {
  std::string text(width - 1, '0');
  for (size_t i = width - 1; i-- > 0 && value > 0;) {
    text[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  if (value != 0) throw std::invalid_argument("value does not fit an octal field");
  block.replace(offset, width - 1, text);
  block[offset + width - 1] = '\0';
}

// Big-endian binary number for sizes beyond octal, marked by 0x80 in the first byte. For 8 GiB in
// 12 bytes, byte 7 is 0x02 and the other value bytes are zero.
void base256(std::string& block, size_t offset, size_t width, uint64_t value) {
  for (size_t i = width; i-- > 1;) {
    block[offset + i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  block[offset] = static_cast<char>(0x80);
}

// A value that fills the whole field has no terminating NUL; a shorter one is ended by the block's
// zeros.
void text(std::string& block, size_t offset, size_t width, std::string_view value) {
  if (value.size() > width) throw std::invalid_argument("text does not fit its field: " + std::string(value));
  block.replace(offset, value.size(), value);
}

// ustar header without its checksum.
std::string make_header(const TarWriter::Entry& e, uint64_t size) {
  std::string block(kBlock, '\0');
  text(block, 0, 100, e.name);
  octal(block, 100, 8, e.mode);
  octal(block, 108, 8, 1000);
  octal(block, 116, 8, 1000);
  if (e.base256_size) {
    base256(block, 124, 12, size);
  } else {
    octal(block, 124, 12, size);
  }
  octal(block, 136, 12, e.mtime);
  block[156] = e.type;
  text(block, 157, 100, e.link);
  // The explicit length keeps the NUL that belongs to the magic.
  block.replace(257, 6, std::string_view("ustar\0", 6));
  block.replace(263, 2, "00");
  return block;
}

// The checksum is summed with its own field read as eight spaces, so the field is blanked first
// and every other byte must be final. The largest possible sum, 512 * 255, is 377000 in octal and
// fits the six digits.
void seal(std::string& block) {
  block.replace(148, 8, "        ");
  uint64_t sum = 0;
  for (char c : block) sum += static_cast<uint8_t>(c);
  octal(block, 148, 7, sum);
  block[155] = ' ';
}

std::string pax_records(const std::map<std::string, std::string>& records) {
  std::string out;
  for (const auto& [key, value] : records) {
    const std::string body = " " + key + "=" + value + "\n";
    // The length counts its own digits, so it is raised until it agrees: " path=ab\n" has 9 bytes,
    // 10 would need 11, and 11 fits, giving "11 path=ab\n".
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    out += std::to_string(length) + body;
  }
  return out;
}

}  // namespace

struct TarWriter::Impl {
  std::ofstream out;
  bool xz = true;
  bool ok = true;
  lzma_stream stream = LZMA_STREAM_INIT;
  std::string buffer = std::string(1 << 16, '\0');

  // Feeds the encoder and writes out each buffer it fills. LZMA_RUN returns once the input is used
  // up, though the encoder may still hold output; LZMA_FINISH loops until the stream end. A
  // failure is kept in ok for finish to report.
  void code(std::string_view in, lzma_action action) {
    stream.next_in = reinterpret_cast<const uint8_t*>(in.data());
    stream.avail_in = in.size();
    for (;;) {
      stream.next_out = reinterpret_cast<uint8_t*>(buffer.data());
      stream.avail_out = buffer.size();
      lzma_ret ret = lzma_code(&stream, action);
      out.write(buffer.data(), static_cast<std::streamsize>(buffer.size() - stream.avail_out));
      if (ret == LZMA_STREAM_END) return;
      if (ret != LZMA_OK) {
        ok = false;
        return;
      }
      if (action == LZMA_RUN && stream.avail_in == 0) return;
    }
  }
};

std::unique_ptr<TarWriter> TarWriter::create(const std::filesystem::path& file, bool xz) {
  std::unique_ptr<TarWriter> writer(new TarWriter());
  writer->impl_ = std::make_unique<Impl>();
  writer->impl_->out.open(file, std::ios::binary | std::ios::trunc);
  writer->impl_->xz = xz;
  if (!writer->impl_->out || (xz && lzma_easy_encoder(&writer->impl_->stream, 0, LZMA_CHECK_CRC64) != LZMA_OK)) {
    return nullptr;
  }
  return writer;
}

TarWriter::~TarWriter() {
  // Does nothing for a plain archive, whose stream is still in its initial state.
  if (impl_) lzma_end(&impl_->stream);
}

void TarWriter::put(std::string_view bytes) {
  if (impl_->xz) {
    impl_->code(bytes, LZMA_RUN);
  } else {
    impl_->out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

void TarWriter::raw(std::string_view bytes) { put(bytes); }

// 513 bytes get 511 zeros; a multiple of 512, zero included, gets none.
void TarWriter::pad(uint64_t size) {
  if (size % kBlock) put(std::string(kBlock - size % kBlock, '\0'));
}

// extra overwrites the block from offset 386 and may be at most 126 bytes, or the block would grow
// past 512. It goes in before sealing because the checksum covers it.
void TarWriter::header(const Entry& e, uint64_t size, std::string_view extra) {
  std::string block = make_header(e, size);
  if (!extra.empty()) block.replace(386, extra.size(), extra);
  seal(block);
  put(block);
}

void TarWriter::entry(const Entry& e) {
  const uint64_t data_size = e.zeros ? *e.zeros : e.data.size();
  // The header may state another size than the data has; the padding below still follows the bytes
  // really written.
  header(e, e.declared_size.value_or(data_size));
  if (e.zeros) {
    // Zeros go out in pieces of 64 KiB, so a huge entry takes little memory; data is ignored when
    // zeros is set.
    const std::string zeros(1 << 16, '\0');
    for (uint64_t left = *e.zeros; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
      put(std::string_view(zeros).substr(0, n));
      left -= n;
    }
  } else {
    put(e.data);
  }
  pad(data_size);
}

void TarWriter::file(const std::string& name, std::string_view data, uint32_t mode) {
  entry({.name = name, .data = std::string(data), .mode = mode});
}

void TarWriter::directory(const std::string& name) { entry({.name = name, .type = '5', .mode = 0755}); }

// Names the entry written next, so that entry must follow directly; this allows names over the
// header's 100 bytes.
void TarWriter::long_name(const std::string& name) {
  entry({.name = "././@LongLink", .type = 'L', .data = name + '\0'});
}

void TarWriter::pax(const std::map<std::string, std::string>& records, char type) {
  entry({.name = type == 'g' ? "pax_global_header" : "PaxHeader", .type = type, .data = pax_records(records)});
}

void TarWriter::sparse(const std::string& name, uint64_t real_size,
                       const std::vector<std::pair<uint64_t, std::string>>& chunks) {
  if (chunks.size() > 4) throw std::invalid_argument("at most four sparse chunks");
  // The map (offset and length per chunk) at 386, "not extended" at 482, the whole size at 483.
  std::string extra(109, '\0');
  std::string stored;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // octal writes into a block, so each pair is formed in a scratch one and its 24 bytes copied
    // to the map.
    std::string pair(kBlock, '\0');
    octal(pair, 0, 12, chunks[i].first);
    octal(pair, 12, 12, chunks[i].second.size());
    extra.replace(i * 24, 24, pair.substr(0, 24));
    stored += chunks[i].second;
  }
  std::string size_field(kBlock, '\0');
  octal(size_field, 0, 12, real_size);
  extra.replace(97, 12, size_field.substr(0, 12));
  // The header's size counts stored bytes only: chunks of 3 and 2 bytes in a file of 2048 give 5,
  // followed by 507 bytes of padding.
  header({.name = name, .type = 'S'}, stored.size(), extra);
  put(stored);
  pad(stored.size());
}

// Without end_marker the two closing zero blocks are left out, but the xz stream is still
// completed. The file is closed before the check so that a failed last flush counts.
bool TarWriter::finish(bool end_marker) {
  if (end_marker) put(std::string(2 * kBlock, '\0'));
  if (impl_->xz) impl_->code({}, LZMA_FINISH);
  impl_->out.close();
  return impl_->ok && !impl_->out.fail();
}

}  // namespace qel::testing
