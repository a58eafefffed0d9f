// Unpacking of the toolchain's archives (zip and tar.gz) into a destination folder.
//
// Whatever an archive holds, nothing lands outside the destination: entry names that climb out are
// skipped, entries are never written through a link (an entry whose folder path runs into a link is
// skipped, and a file or link replaces whatever stood at its name), and a symbolic link is kept only
// when its target points at or below the link's own folder, so no chain of links, nor moving a
// subtree elsewhere later, can make one point outside. Files keep their permission bits without
// setuid, setgid, sticky and group or world write; folders get the default permissions. The total
// unpacked size and the number of entries are capped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-model-server/src/error.h"

namespace qel::model_server {

// A release of the inference server unpacks to a few hundred MB in a few hundred entries, its
// source archive to a few thousand entries; the caps leave ample room above both.
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{4} << 30;  // 4 GiB of file contents in all
inline constexpr uint64_t kMaxArchiveEntries = 100'000;           // entries read, skipped ones included

struct ExtractLimits {
  uint64_t max_bytes = kMaxUnpackedBytes;
  uint64_t max_entries = kMaxArchiveEntries;
};

// Unpacks an archive file into the existing folder `target`. Zip drops the archive's top folder.
MsResult<void> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& target,
                           const ExtractLimits& limits = {});
MsResult<void> extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& target,
                              const ExtractLimits& limits = {});

// The checks behind the rules above (exposed for tests and fuzzing).

// The plain names an entry name stands for inside the destination, or nullopt when it would leave
// it (NUL byte, root, drive prefix, ".." above the top). `backslash` also splits at "\".
std::optional<std::vector<std::string>> enclosed_components(std::string_view name, bool backslash);
// Whether a symbolic link may hold `target`: relative, naming something at or below the link's
// own folder (no ".." component, "/" and "\" both separating), and not the folder itself.
bool link_target_allowed(std::string_view target);
// The permission bits an unpacked file gets for the bits stored in the archive.
unsigned unpacked_file_mode(unsigned archive_mode);

}  // namespace qel::model_server
