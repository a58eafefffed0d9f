#include "document-page-renderer/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace document_page_renderer {

qel::Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  auto system_error = [](int code) { return qel::Err(std::error_code(code, std::generic_category())); };
  // Opened without blocking (a FIFO without a writer answers at once) and checked on the opened
  // file, so the path cannot be swapped between the check and the read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return system_error(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error(errno);
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return system_error(EINVAL);
  if (static_cast<uint64_t>(st.st_size) > kMaxInputDocumentBytes) return system_error(EFBIG);
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      // Grown since it was measured: read on, never past the limit.
      if (out.size() >= kMaxInputDocumentBytes) {
        char probe;
        const ssize_t more = ::read(fd, &probe, 1);
        if (more < 0 && errno == EINTR) continue;
        if (more < 0) return system_error(errno);
        if (more == 0) break;
        return system_error(EFBIG);
      }
      out.resize(static_cast<size_t>(std::min<uint64_t>(kMaxInputDocumentBytes, out.size() + 65536)));
    }
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  out.resize(filled);
  return out;
}

}  // namespace document_page_renderer
