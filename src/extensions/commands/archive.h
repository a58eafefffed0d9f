// Unpacking of a dashboard extension payload: an xz-compressed tar archive, read as one stream
// and unpacked defensively (plain files and folders only, every path kept inside the target,
// bounded entries, data and decoder memory).
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.h"

namespace qel::extensions::commands::package {

// Entries: files and folders (and the kinds that are refused), as `tar -t` lists them.
inline constexpr uint64_t kMaxArchiveEntries = 20000;
// The extended headers and long names ('x', 'L', 'K') that name entries: up to one of each kind
// per entry, counted apart from the entries they name.
inline constexpr uint64_t kMaxArchiveExtendedRecords = 3 * kMaxArchiveEntries;
// Data of every record as the headers declare it: files (sparse ones with their whole size),
// folders and extended headers alike.
inline constexpr uint64_t kMaxArchiveBytes = 536870912;
// What the xz decoder may allocate; a crafted dictionary size fails with the decoder's text.
inline constexpr uint64_t kXzMemoryLimit = 256ull << 20;

// Unpacks `archive` into the existing folder `target`. Files keep their permission bits (with
// read and write for the owner) and modification times; folders are made with default
// permissions. Entries unpacked before a failure stay. Errors: "failed to open dashboard
// extension archive: …", "failed to canonicalize extraction directory: …", "dashboard extension
// archive contains too many entries", "failed to read archive entry: …" (also the decoder's
// texts), "dashboard extension archive must not contain links", "dashboard extension archive
// contains an unsupported entry type" (also pax global headers and contiguous files), "dashboard
// extension archive path traversal blocked", "dashboard extension archive contains an empty
// path", "failed to create archive directory: …", "dashboard extension archive is too large",
// "failed to create archive parent directory: …", "failed to unpack archive entry: …".
Status extract_payload_archive(const std::filesystem::path& archive, const std::filesystem::path& target);

}  // namespace qel::extensions::commands::package
