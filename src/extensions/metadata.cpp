/*
 * Checks a parsed distribution manifest, required text before digest, and returns the first
 * failure as its error.
 */
#include "src/extensions/metadata.h"

#include "common/unicode.h"

namespace qel::extensions {

Status validate_extension_metadata(const DashboardExtensionDistributionManifest& manifest) {
  for (const std::string* field : {&manifest.id, &manifest.name, &manifest.version}) {
    if (unicode::trim(*field).empty()) return Err("Extension metadata is missing required fields.");
  }
  // Trimming narrows this view only; the manifest keeps surrounding blanks and letter case, which
  // matters to code comparing digests.
  std::string_view digest = unicode::trim(manifest.payload_sha256);
  bool valid = digest.size() == 64;
  for (char c : digest) {
    valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  }
  if (!valid) return Err("Extension metadata payloadSha256 is invalid.");
  return {};
}

}  // namespace qel::extensions
