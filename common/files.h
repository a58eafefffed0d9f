// Replacing a file that others may read at the same time, and reading one that someone else named.
//
// Every file that a user, an extension, a package or a peer names is read through this reader
// (whole, or opened here and read in pieces): a FIFO, a device, a socket or a folder in its place
// is refused at once, and a whole read is bounded by its caller's limit. A test walks the sources
// and fails on a read that opens such a file by other means.
//
// A file the program rewrites while another call, another process or the next start may read it is
// never written in place: the new bytes go to a temporary file in the same folder, are flushed to
// the disk, and the temporary file is renamed over the old one. A reader sees the old file or the
// new one, never a part, and a kill in the middle leaves the old file (and at worst a stray
// temporary file named `.{name}.tmp-{pid}-{n}` by common/temporary_files, which the next start
// removes). Error texts name the file and the system's reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qel::files {

// Writes `bytes` as the whole new content of `target` (made with mode 0644 less the umask when it
// did not exist; an existing file keeps its mode). The folder must exist. Errors read
// "Failed to write {target}: {reason}".
Status replace_file(const std::filesystem::path& target, std::string_view bytes);

// The same, but a file that already holds exactly `bytes` is not written at all (a reader that
// opens it meanwhile never races a rename, and nothing is flushed for nothing).
Status replace_file_if_changed(const std::filesystem::path& target, std::string_view bytes);

// The whole content of `path` when it is a regular file of at most `limit` bytes. Opened without
// blocking (a FIFO without a writer answers at once) and checked on the opened descriptor, so the
// path cannot be swapped between the check and the read. Errors read "{path}: {reason}", with
// reasons such as "Is a directory", "not a regular file" or "the file is N bytes, larger than the
// limit of L bytes".
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit);

// Moves the folder `folder` aside, beside itself, under a dated name that no other folder has:
// `{name}.set-aside-{UTC date and time, as 2026-12-28T20-41-04Z}` (then `-1`, `-2` … when taken),
// with one WARN line under `log_target` naming both and saying `why`. Nothing in it is changed or
// deleted. Answers the new path; errors carry the system's reason alone.
Result<std::filesystem::path> set_folder_aside(const std::filesystem::path& folder, std::string_view why,
                                               std::string_view log_target);

// Told of every folder set_folder_aside moves, after its WARN line (the folder, where it went and
// why), on the thread that moved it; for a program that shows such a move on screen. One observer
// per process; an empty function removes it.
using FolderSetAsideObserver =
    std::function<void(const std::filesystem::path& folder, const std::filesystem::path& aside, std::string_view why)>;
void observe_folders_set_aside(FolderSetAsideObserver observer);

// How an operating-system error code is worded; the system's message alone when none is given.
using OsErrorText = std::string (*)(int code);

// Why read_regular_file_failure could not read a file: a system error (`code`), no regular file
// (a FIFO, a device, a socket; a folder is the system error EISDIR), or larger than the limit
// (`size`: the size found, or one past the limit for a file that grew while it was read).
struct ReadFailure {
  enum class Kind { System, NotRegular, TooLarge };
  Kind kind = Kind::System;
  int code = 0;
  std::uint64_t size = 0;
};
// The reading every form above shares, with the failure left as a value for callers that word it
// themselves.
Result<std::string, ReadFailure> read_regular_file_failure(const std::filesystem::path& path, std::uint64_t limit);

// A regular file opened for reading, for callers that read it in pieces (uploads, hashing, served
// pages, mapped models): the descriptor (blocking reads again) and the size it had when opened.
// Owns the descriptor; `release` hands it over.
class OpenedFile {
 public:
  OpenedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  OpenedFile(OpenedFile&& other) noexcept : fd_(other.release()), size_(other.size_) {}
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// Opens `path` the way read_regular_file does (without blocking, the type checked on the opened
// descriptor); a folder is the system error EISDIR, a FIFO, a device or a socket NotRegular.
Result<OpenedFile, ReadFailure> open_regular_file(const std::filesystem::path& path);

// How a failure is worded: "not a regular file", "the file is N bytes, larger than the limit of L
// bytes", or the system's text (by `os_text` when given).
std::string failure_reason(const ReadFailure& failure, std::uint64_t limit, OsErrorText os_text = nullptr);

// The same reading, with the reason alone as the error (no path before it) and system errors worded
// by `os_text`.
Result<std::string> read_regular_file_reason(const std::filesystem::path& path, std::uint64_t limit,
                                             OsErrorText os_text = nullptr);

// Copies the regular file `from` (opened as open_regular_file opens it) into the new file `to`,
// never over an existing one, with `from`'s permission bits, and writes the copy to the disk
// before answering. `progress` hears 0 first and then each whole percentage of the bytes written.
// A copy that fails is removed. Errors carry the system's reason alone ("not a regular file" for
// a FIFO, a device or a socket).
Status copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to,
                        const std::function<void(std::uint8_t percent)>& progress);

}  // namespace qel::files
