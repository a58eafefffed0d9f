/*
 * Looks up embedded files by path, unpacks them on request and supplies the script hashes and
 * content types that go with them. EmbeddedAssetProvider::get joins the table lookup with the
 * Brotli decoder and keeps no unpacked copy, so each request decompresses again.
 */
#include "platform/shell/assets.h"

#include <brotli/decode.h>

namespace qel::shell {

const EmbeddedFile* EmbeddedTable::find(std::string_view path) const {
  // Also keeps the modulo below from dividing by zero.
  if (slots.empty()) return nullptr;
  std::int32_t index = slots[asset_path_hash(path, seed) % slots.size()];
  if (index < 0 || static_cast<std::size_t>(index) >= files.size()) return nullptr;
  const EmbeddedFile& f = files[static_cast<std::size_t>(index)];
  // A path that is not in the table can still hash to an occupied slot, so the stored path must be
  // compared.
  return f.path == path ? &f : nullptr;
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  unsigned char buffer[16384];
  // All input is supplied up front, so a request for more input means a truncated stream; it ends
  // the loop and counts as failure below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // available_out is what the decoder left unused: 9152 left of 16384 means 7232 bytes are
    // appended.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes left over after the end of the stream also make the result invalid.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::optional<std::string> EmbeddedAssetProvider::get(std::string_view path) const {
  const EmbeddedFile* f = assets_.files.find(path);
  if (!f) return std::nullopt;
  return brotli_decompress(f->data, f->size);
}

std::vector<std::string> EmbeddedAssetProvider::list() const {
  std::vector<std::string> out;
  for (const auto& f : assets_.files.files) out.emplace_back(f.path);
  return out;
}

// The views point at the embedded data, not at copies, and a hash present in both lists appears
// twice.
std::vector<std::string_view> EmbeddedAssetProvider::csp_hashes(std::string_view page) const {
  std::vector<std::string_view> out(assets_.script_hashes.begin(), assets_.script_hashes.end());
  if (auto it = assets_.page_hashes.find(page); it != assets_.page_hashes.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  // Only the part after the last dot counts, so "app.min.js" gives "js". The comparison is
  // case-sensitive: "PNG" falls through to the generic binary type, as does a path without a dot.
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  static const std::pair<std::string_view, std::string_view> types[] = {
      {"html", "text/html"},        {"js", "text/javascript"},  {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"}, {"png", "image/png"},
      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},    {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"webp", "image/webp"},     {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"txt", "text/plain"},      {"wasm", "application/wasm"},
  };
  for (const auto& [e, t] : types) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

}  // namespace qel::shell
