/*
 * Turns an endpoint's storage settings and a raw file name into the strings a storage operation
 * needs. build_object_key hands the file name to key_file_name, which sanitises first and shortens
 * afterwards; object_public_url then puts the local scheme or the configured base address in front
 * of the finished key. Nothing here keeps state between calls.
 */
#include "qel_dashboard_server/artifacts/keys.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "common/unicode.h"

namespace qel::dashboard_server::artifacts {

std::optional<ArtifactStorageProvider> parse_storage_provider(std::string_view name) {
  std::string text(unicode::trim(name));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text.empty() || text == "s3") return ArtifactStorageProvider::S3;
  if (text == "local") return ArtifactStorageProvider::Local;
  return std::nullopt;
}

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One "_" for the whole encoded character (a stray byte counts as one character).
    size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
    // Only continuation bytes are taken along, so a broken character does not swallow the text
    // after it: E2 82 41 gives "_" for the first two bytes and then keeps "A".
    size_t j = 1;
    while (j < len && i + j < name.size() && (static_cast<unsigned char>(name[i + j]) & 0xC0) == 0x80) ++j;
    out.push_back('_');
    i += j;
  }
  const size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "model.gguf";
  const size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::string build_object_key(const ArtifactStorageConfig& config, std::string_view first,
                             const std::optional<std::string>& second, std::string_view third,
                             std::string_view fourth, std::string_view file_name) {
  std::string key;
  std::string_view prefix = config.key_prefix;
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  // A prefix such as "//" is empty by now and must add no "/": resolve_local_object_path refuses a
  // key that begins with one.
  if (!prefix.empty()) (key += prefix) += '/';
  (key += first) += '/';
  if (second) (key += *second) += '/';
  ((key += third) += '/') += fourth;
  return (key += '/') += key_file_name(file_name);
}

std::string key_file_name(std::string_view file_name) {
  std::string name = sanitize_file_name(file_name);
  if (name.size() <= kMaxPathNameBytes) return name;
  // The start and the extension are kept (the sanitised name is ASCII: any cut is a whole character).
  const size_t dot = name.rfind('.');
  // The extension counts its "." and may be 0, when both parts below still work: 300 bytes ending
  // in ".gguf" give the first 250 and the last 5, without a usable extension the first 255. A "."
  // at the very start begins no extension.
  const size_t extension = dot != std::string::npos && dot > 0 && name.size() - dot <= 32 ? name.size() - dot : 0;
  return name.substr(0, kMaxPathNameBytes - extension) + name.substr(name.size() - extension);
}

std::string object_public_url(const ArtifactStorageConfig& config, std::string_view object_key) {
  if (is_local(config)) return "local://" + std::string(object_key);
  std::string url = config.public_base_url;
  if (url.empty() || url.back() != '/') url += '/';
  return url += object_key;
}

std::string new_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's generator is not available: no id is better than a guessable one.
    std::abort();
  }
  // Version 4 goes into the high half of byte 6 (B7 becomes 47), the variant bits 10 into the top
  // of byte 8 (E5 becomes A5).
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 36 characters and the closing NUL.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace qel::dashboard_server::artifacts
