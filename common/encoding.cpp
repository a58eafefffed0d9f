#include "common/encoding.h"

#include <array>
#include <fmt/format.h>

namespace qel::encoding {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> make_table(std::string_view alphabet) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr auto kStdTable = make_table(kStd);
constexpr auto kUrlTable = make_table(kUrl);

std::string encode(const uint8_t* p, size_t n, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = n - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Error invalid_symbol(size_t offset, char c) {
  return Error(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<uint8_t>(c)), offset));
}

// Decodes `text` with the given table. With `padded`, the length must be a multiple of four and
// the last group carries exactly the padding its byte count needs; without, "=" is an ordinary
// invalid symbol.
Result<Bytes> decode(std::string_view text, const std::array<uint8_t, 256>& table, bool padded) {
  size_t data_len = text.size();
  if (padded) {
    // Locate the padding: at most two "=" and only at the very end.
    size_t pads = 0;
    while (pads < text.size() && pads < 3 && text[text.size() - 1 - pads] == '=') ++pads;
    data_len = text.size() - pads;
    // The first "=" before the trailing run (or a third "=") is an invalid symbol/padding.
    for (size_t i = 0; i < data_len; ++i) {
      if (table[static_cast<uint8_t>(text[i])] == kInvalid) {
        if (text[i] == '=') return Err(Error("Invalid padding"));
        return Err(invalid_symbol(i, text[i]));
      }
    }
    if (pads > 0) {
      // Padding completes the last group to four symbols, never more, never a whole group.
      if (text.size() % 4 != 0 || pads > 2 || data_len % 4 == 1 || (data_len % 4) + pads != 4)
        return Err(Error("Invalid padding"));
    } else if (data_len % 4 != 0) {
      if (data_len % 4 == 1) return Err(Error(fmt::format("Invalid input length: {}", text.size())));
      return Err(Error("Invalid padding"));
    }
  } else {
    for (size_t i = 0; i < data_len; ++i)
      if (table[static_cast<uint8_t>(text[i])] == kInvalid) return Err(invalid_symbol(i, text[i]));
    if (data_len % 4 == 1) return Err(Error(fmt::format("Invalid input length: {}", text.size())));
  }

  Bytes out;
  out.reserve(data_len / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    const uint32_t v = (uint32_t{table[static_cast<uint8_t>(text[i])]} << 18) |
                       (uint32_t{table[static_cast<uint8_t>(text[i + 1])]} << 12) |
                       (uint32_t{table[static_cast<uint8_t>(text[i + 2])]} << 6) |
                       table[static_cast<uint8_t>(text[i + 3])];
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  const size_t rest = data_len - i;
  if (rest >= 2) {
    uint32_t v = (uint32_t{table[static_cast<uint8_t>(text[i])]} << 18) |
                 (uint32_t{table[static_cast<uint8_t>(text[i + 1])]} << 12);
    if (rest == 3) v |= uint32_t{table[static_cast<uint8_t>(text[i + 2])]} << 6;
    // Bits of the last symbol that do not reach a whole byte must be zero.
    const uint32_t leftover = rest == 2 ? (v & 0xffff) : (v & 0xff);
    if (leftover != 0) {
      const size_t last = i + rest - 1;
      return Err(Error(fmt::format("Invalid last symbol {}, offset {}.",
                                   static_cast<unsigned>(static_cast<uint8_t>(text[last])), last)));
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (rest == 3) out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

const uint8_t* data_of(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(data_of(bytes), bytes.size(), kStd, true); }
std::string base64_encode(const Bytes& bytes) { return encode(bytes.data(), bytes.size(), kStd, true); }
Result<Bytes> base64_decode(std::string_view text) { return decode(text, kStdTable, true); }
std::string base64_encode_unpadded(std::string_view bytes) { return encode(data_of(bytes), bytes.size(), kStd, false); }

std::string base64url_encode(std::string_view bytes) { return encode(data_of(bytes), bytes.size(), kUrl, false); }
std::string base64url_encode(const Bytes& bytes) { return encode(bytes.data(), bytes.size(), kUrl, false); }
Result<Bytes> base64url_decode(std::string_view text) { return decode(text, kUrlTable, false); }

namespace {
std::string hex_of(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string hex_encode(std::string_view bytes) { return hex_of(data_of(bytes), bytes.size()); }
std::string hex_encode(const Bytes& bytes) { return hex_of(bytes.data(), bytes.size()); }

Result<Bytes> hex_decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) < 0)
      return Err(Error(fmt::format("Invalid character {:#04x} at position {}",
                                   static_cast<unsigned>(static_cast<uint8_t>(text[i])), i)));
  }
  if (text.size() % 2 != 0) return Err(Error("Odd number of digits"));
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1])));
  return out;
}

}  // namespace qel::encoding
