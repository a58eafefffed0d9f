// Damage to a document database's stored records from outside the store, as an edit of its file
// while the program is stopped leaves it: bytes of a record's stored document replaced, whether
// or not the result is UTF-8. Open no handle on the store meanwhile.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qel::testing {

// Replaces every `from` by `to` in the stored document of the record `table`:`key` of the store in
// `folder` (every record of the table holding `from` when `key` is empty). False when the store
// or the table is not found or nothing changed.
bool replace_stored_bytes(const std::filesystem::path& folder, const std::string& table, const std::string& key,
                          std::string_view from, std::string_view to);

}  // namespace qel::testing
