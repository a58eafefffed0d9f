// Paths checked once when they are made: a ValidDir is an existing directory (canonical), a
// ValidFile an existing entry that is not a directory (absolute, not canonicalised).
#pragma once

#include <filesystem>
#include <string_view>

#include "qel-model-server/src/error.h"

namespace qel::model_server {

class ValidFile {
 public:
  static MsResult<ValidFile> create(const std::filesystem::path& path);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ValidDir {
 public:
  // Canonicalises the path, creating it with every missing parent when it does not exist.
  static MsResult<ValidDir> create(const std::filesystem::path& path);
  const std::filesystem::path& path() const { return path_; }

  // Removes the directory with its contents (absent is fine) and creates it again.
  MsResult<void> reset() const;
  // Removes the directory with its contents; absent is an error.
  MsResult<void> remove() const;
  // Depth-first search for a regular file of exactly this name (links followed).
  MsResult<ValidFile> find_specific_file(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace qel::model_server
