// A destination folder that archive entries are written into. Every operation takes plain names
// (no empty name, ".", "..", separator or NUL), never follows a symbolic link on the way and never
// reaches outside the folder, whatever was already written into it. The operating-system specifics
// live in one source file per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <memory>
#include "qel-model-server/src/error.h"

namespace qel::model_server {

using IoResult = Result<void, IoError>;

// A file being written. Closing without `finish` leaves what was written.
class ConfinedFile {
 public:
  struct Handle;
  explicit ConfinedFile(std::unique_ptr<Handle> h);
  ConfinedFile(ConfinedFile&&) noexcept;
  ConfinedFile& operator=(ConfinedFile&&) noexcept;
  ~ConfinedFile();
  IoResult write_at(uint64_t offset, const void* data, size_t size);
  // Sets the final length (a sparse tail stays a hole), the permission bits, and closes.
  IoResult finish(uint64_t size, unsigned mode);

 private:
  std::unique_ptr<Handle> h_;
};

class ConfinedDir {
 public:
  struct Handle;
  explicit ConfinedDir(std::unique_ptr<Handle> h);
  ConfinedDir(ConfinedDir&&) noexcept;
  ConfinedDir& operator=(ConfinedDir&&) noexcept;
  ~ConfinedDir();

  // The existing folder `root` (which may itself be reached through links).
  static Result<ConfinedDir, IoError> open(const std::filesystem::path& root);

  // The folder `names` below this one; missing folders are created when `create` is set.
  Result<ConfinedDir, IoError> subdir(const std::vector<std::string>& names, bool create) const;
  // A new regular file at `name`, replacing a file or link that was there (never written through).
  Result<ConfinedFile, IoError> create_file(const std::string& name) const;
  // A symbolic link at `name` holding `target` as it stands, replacing a file or link that was there.
  IoResult make_symlink(const std::string& name, const std::string& target) const;
  // A hard link at `name` to the regular file `from_name` of `from`, replacing a file or link.
  IoResult make_hardlink(const std::string& name, const ConfinedDir& from, const std::string& from_name) const;
  // Whether `name` is a regular file in this folder (a link to one is not).
  bool holds_regular_file(const std::string& name) const;

  // True when an operation failed because its path ran into a symbolic link or out of the folder.
  static bool refused(const IoError& e);

 private:
  std::unique_ptr<Handle> h_;
};

}  // namespace qel::model_server
