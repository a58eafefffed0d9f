// Deflate64 ("enhanced deflate", zip method 9): deflate with a 64 KiB window, length code 285
// carrying 16 extra bits (lengths 3 to 65538) and the distance codes 30 and 31 (distances up to
// 65536). Canonical Huffman codes are decoded through a 10-bit lookup table with a bit-by-bit
// walk for longer codes. Memory: the window and one input buffer, whatever the data says.
#include <array>
#include <cstring>
#include <vector>

#include "platform/zip/codecs.h"

namespace qel::zip::codecs {
namespace {

constexpr int kMaxBits = 15;
constexpr int kLitCodes = 288;  // 286 and 287 take part in the fixed code but are never valid
constexpr int kDistCodes = 32;
constexpr int kTableBits = 10;
constexpr size_t kWindow = size_t{1} << 16;

constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<uint32_t, 32> kDistBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                                49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                                2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<uint8_t, 32> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

Error truncated() { return data_error("Deflate64 data ends early"); }

class Bits {
 public:
  explicit Bits(Input& in) : in_(in), buf_(64 * 1024) {}

  // Makes at least `n` (at most 32) bits available; false at the end of the data.
  ZipResult<bool> fill(int n) {
    while (count_ < n) {
      if (pos_ == len_) {
        QEL_TRY(size_t got, in_.read(buf_.data(), buf_.size()));
        if (got == 0) return false;
        pos_ = 0;
        len_ = got;
      }
      bits_ |= uint64_t{buf_[pos_++]} << count_;
      count_ += 8;
    }
    return true;
  }
  ZipResult<uint32_t> take(int n) {
    if (n == 0) return 0u;
    QEL_TRY(bool have, fill(n));
    if (!have) return Err(truncated());
    const auto v = static_cast<uint32_t>(bits_ & ((uint64_t{1} << n) - 1));
    drop(n);
    return v;
  }
  // Up to `n` bits without taking them, fewer at the end of the data (`available` says how many).
  ZipResult<uint32_t> peek(int n, int& available) {
    QEL_TRY(bool have, fill(n));
    (void)have;
    available = count_ < n ? count_ : n;
    return static_cast<uint32_t>(bits_ & ((uint64_t{1} << n) - 1));
  }
  void drop(int n) {
    bits_ >>= n;
    count_ -= n;
  }
  void align() { drop(count_ % 8); }

 private:
  Input& in_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
  uint64_t bits_ = 0;
  int count_ = 0;
};

// A canonical Huffman code: symbols by code length, and a table for codes up to kTableBits long
// (entry: symbol << 4 | length, 0 for a longer code).
struct Huffman {
  std::array<uint16_t, kMaxBits + 1> count{};
  std::vector<uint16_t> symbol;
  std::vector<uint16_t> table;

  // Answers false for an over-subscribed code, or an incomplete one unless it has a single code
  // of length 1 (as deflate allows for a distance code that is barely used) or no code at all.
  bool build(const uint8_t* lengths, int n) {
    count.fill(0);
    for (int i = 0; i < n; ++i) count[lengths[i]]++;
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left = left * 2 - count[len];
      if (left < 0) return false;
    }
    const int used = n - count[0];
    if (left > 0 && used > 1) return false;
    std::array<uint16_t, kMaxBits + 2> offs{};
    for (int len = 1; len <= kMaxBits; ++len) offs[len + 1] = static_cast<uint16_t>(offs[len] + count[len]);
    symbol.assign(static_cast<size_t>(used), 0);
    for (int i = 0; i < n; ++i)
      if (lengths[i] != 0) symbol[offs[lengths[i]]++] = static_cast<uint16_t>(i);
    // The table: walk the codes in canonical order and spread each short one over its slots.
    table.assign(size_t{1} << kTableBits, 0);
    uint32_t code = 0;
    size_t index = 0;
    for (int len = 1; len <= kTableBits; ++len) {
      for (int k = 0; k < count[len]; ++k, ++code, ++index) {
        // Deflate sends codes most significant bit first: the table is indexed by reversed bits.
        uint32_t rev = 0;
        for (int b = 0; b < len; ++b) rev |= ((code >> b) & 1u) << (len - 1 - b);
        for (uint32_t fill = rev; fill < table.size(); fill += 1u << len)
          table[fill] = static_cast<uint16_t>(symbol[index] << 4 | len);
      }
      code <<= 1;
    }
    return true;
  }

  ZipResult<int> decode(Bits& bits) const {
    int available = 0;
    QEL_TRY(uint32_t peeked, bits.peek(kTableBits, available));
    const uint16_t hit = table[peeked & ((1u << kTableBits) - 1)];
    if (hit != 0 && (hit & 15) <= available) {
      bits.drop(hit & 15);
      return hit >> 4;
    }
    // Bit by bit from the first length.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      QEL_TRY(uint32_t bit, bits.take(1));
      code |= static_cast<int>(bit);
      const int n = count[len];
      if (code - n < first) return symbol[static_cast<size_t>(index + (code - first))];
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return Err(data_error("invalid Deflate64 code"));
  }
};

class Inflater {
 public:
  Inflater(Input& in, Output& out) : bits_(in), out_(out), window_(kWindow) {}

  ZipResult<void> run() {
    for (bool last = false; !last;) {
      QEL_TRY(uint32_t header, bits_.take(3));
      last = header & 1;
      switch (header >> 1) {
        case 0: QEL_TRY_VOID(stored()); break;
        case 1: QEL_TRY_VOID(fixed()); break;
        case 2: QEL_TRY_VOID(dynamic()); break;
        default: return Err(data_error("invalid Deflate64 block type"));
      }
    }
    return flush();
  }

 private:
  ZipResult<void> put(uint8_t byte) {
    window_[pos_ & (kWindow - 1)] = byte;
    ++pos_;
    if ((pos_ & (kWindow - 1)) == 0) return flush();
    return {};
  }

  // Hands what was written since the last flush to the output; it never wraps, as a flush comes
  // at every turn of the window.
  ZipResult<void> flush() {
    const size_t n = static_cast<size_t>(pos_ - flushed_);
    if (n > 0) QEL_TRY_VOID(out_.push(window_.data() + (flushed_ & (kWindow - 1)), n));
    flushed_ = pos_;
    return {};
  }

  ZipResult<void> room(uint64_t n) {
    if (n > out_.expected() - std::min(out_.expected(), pos_)) return Err(data_error("entry data is longer than its recorded size"));
    return {};
  }

  ZipResult<void> stored() {
    bits_.align();
    QEL_TRY(uint32_t len, bits_.take(16));
    QEL_TRY(uint32_t nlen, bits_.take(16));
    if (len != (~nlen & 0xffffu)) return Err(data_error("invalid Deflate64 stored block length"));
    QEL_TRY_VOID(room(len));
    for (uint32_t i = 0; i < len; ++i) {
      QEL_TRY(uint32_t byte, bits_.take(8));
      QEL_TRY_VOID(put(static_cast<uint8_t>(byte)));
    }
    return {};
  }

  ZipResult<void> fixed() {
    if (!fixed_built_) {
      std::array<uint8_t, kLitCodes> lit{};
      for (int i = 0; i < kLitCodes; ++i) lit[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
      std::array<uint8_t, kDistCodes> dist{};
      dist.fill(5);
      fixed_lit_.build(lit.data(), kLitCodes);
      fixed_dist_.build(dist.data(), kDistCodes);
      fixed_built_ = true;
    }
    return codes(fixed_lit_, fixed_dist_);
  }

  ZipResult<void> dynamic() {
    QEL_TRY(uint32_t hlit, bits_.take(5));
    QEL_TRY(uint32_t hdist, bits_.take(5));
    QEL_TRY(uint32_t hclen, bits_.take(4));
    const int nlen = static_cast<int>(hlit) + 257, ndist = static_cast<int>(hdist) + 1,
              ncode = static_cast<int>(hclen) + 4;
    if (nlen > 286) return Err(data_error("invalid Deflate64 code lengths"));
    std::array<uint8_t, 19> code_lengths{};
    for (int i = 0; i < ncode; ++i) {
      QEL_TRY(uint32_t l, bits_.take(3));
      code_lengths[kCodeLengthOrder[static_cast<size_t>(i)]] = static_cast<uint8_t>(l);
    }
    Huffman lencode;
    if (!lencode.build(code_lengths.data(), 19)) return Err(data_error("invalid Deflate64 code lengths"));
    std::array<uint8_t, 286 + kDistCodes> lengths{};
    for (int index = 0; index < nlen + ndist;) {
      QEL_TRY(int sym, lencode.decode(bits_));
      if (sym < 16) {
        lengths[static_cast<size_t>(index++)] = static_cast<uint8_t>(sym);
        continue;
      }
      uint8_t value = 0;
      uint32_t repeat = 0;
      if (sym == 16) {
        if (index == 0) return Err(data_error("invalid Deflate64 code lengths"));
        value = lengths[static_cast<size_t>(index - 1)];
        QEL_TRY(uint32_t r, bits_.take(2));
        repeat = 3 + r;
      } else if (sym == 17) {
        QEL_TRY(uint32_t r, bits_.take(3));
        repeat = 3 + r;
      } else {
        QEL_TRY(uint32_t r, bits_.take(7));
        repeat = 11 + r;
      }
      if (index + static_cast<int>(repeat) > nlen + ndist) return Err(data_error("invalid Deflate64 code lengths"));
      while (repeat-- > 0) lengths[static_cast<size_t>(index++)] = value;
    }
    if (lengths[256] == 0) return Err(data_error("invalid Deflate64 code lengths"));
    Huffman lit, dist;
    if (!lit.build(lengths.data(), nlen) || !dist.build(lengths.data() + nlen, ndist))
      return Err(data_error("invalid Deflate64 code lengths"));
    return codes(lit, dist);
  }

  ZipResult<void> codes(const Huffman& lit, const Huffman& dist) {
    for (;;) {
      QEL_TRY(int sym, lit.decode(bits_));
      if (sym < 256) {
        QEL_TRY_VOID(room(1));
        QEL_TRY_VOID(put(static_cast<uint8_t>(sym)));
        continue;
      }
      if (sym == 256) return {};
      sym -= 257;
      if (sym >= 29) return Err(data_error("invalid Deflate64 length code"));
      QEL_TRY(uint32_t extra, bits_.take(kLengthExtra[static_cast<size_t>(sym)]));
      const uint32_t len = kLengthBase[static_cast<size_t>(sym)] + extra;
      QEL_TRY(int dsym, dist.decode(bits_));
      if (dsym >= kDistCodes) return Err(data_error("invalid Deflate64 distance code"));
      QEL_TRY(uint32_t dextra, bits_.take(kDistExtra[static_cast<size_t>(dsym)]));
      const uint64_t distance = kDistBase[static_cast<size_t>(dsym)] + dextra;
      if (distance > pos_) return Err(data_error("Deflate64 distance too far back"));
      QEL_TRY_VOID(room(len));
      for (uint32_t i = 0; i < len; ++i) {
        QEL_TRY_VOID(put(window_[(pos_ - distance) & (kWindow - 1)]));
      }
    }
  }

  Bits bits_;
  Output& out_;
  std::vector<uint8_t> window_;
  uint64_t pos_ = 0;      // bytes written in all
  uint64_t flushed_ = 0;  // bytes handed to the output
  bool fixed_built_ = false;
  Huffman fixed_lit_, fixed_dist_;
};

}  // namespace

ZipResult<void> inflate64(Input& in, Output& out) { return Inflater(in, out).run(); }

}  // namespace qel::zip::codecs
