// File-system helpers of the extension folders: reading a text file whole, and copying a tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace qel::extensions {

// The largest file of an extension's folder read whole (its manifest, markers and records).
inline constexpr std::uint64_t kMaxFolderFileBytes = 4ull << 20;

// The whole file, read by common/files: a FIFO, a device or a socket is refused at once ("not a
// regular file"), a file over kMaxFolderFileBytes by its size; otherwise the error is the system's
// text.
Result<std::string> read_file_bytes(const std::filesystem::path& path);
// The whole file as UTF-8 text; the error is the system's text, or "stream did not contain valid
// UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// How many folder levels below the source a copy goes down.
inline constexpr size_t kMaxCopyDepth = 128;

// Copies the contents of `source` into the existing folder `target`, links followed: folders are
// made, regular files copied over what is there, anything else skipped. A link to a folder that
// holds it (a cycle) is skipped with a warning in the log. The first failure ends the copy
// ("read_dir failed: …", "read_dir entry failed: …", "create_dir_all failed: …", "copy failed
// (<from> -> <to>): …", "folder tree deeper than 128 levels: <folder>"); what was copied stays.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace qel::extensions
