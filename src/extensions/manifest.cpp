/*
 * Reads manifest text into an ExtensionManifest by way of its qel_record declaration, which also
 * drives the key lookup, and answers queries on the permissions and native functions it holds.
 */
#include "src/extensions/manifest.h"

#include <algorithm>
#include <tuple>

#include "common/json_reader.h"

namespace qel::extensions {

bool ExtensionManifest::has_permission(std::string_view permission) const {
  return std::find(permissions.begin(), permissions.end(), permission) != permissions.end();
}

std::vector<std::string> ExtensionManifest::native_function_names() const {
  std::vector<std::string> names;
  if (!native) return names;
  for (const auto& binary : native->binaries) {
    for (const auto& function : binary.functions) {
      // The linear search, rather than a set, keeps names in first-seen order.
      if (std::find(names.begin(), names.end(), function) == names.end()) names.push_back(function);
    }
  }
  return names;
}

Result<ExtensionManifest> read_manifest(std::string_view text) {
  json::TextReader reader(text);
  reader.word_integers_as_written();
  return codec::from_text<ExtensionManifest>(reader);
}

std::optional<size_t> extension_manifest_field_from_str(std::string_view key) {
  static constexpr auto decl = qel_record(codec::tag<ExtensionManifest>{});
  std::optional<size_t> found;
  size_t index = 0;
  // The fold runs in declaration order and advances index after each field, matched or not, so
  // "entry" gives 5; once found is set, later fields cannot replace it.
  std::apply([&](const auto&... field) { ((found = (!found && field.key == key) ? index : found, ++index), ...); },
             decl.fields);
  return found;
}

}  // namespace qel::extensions
