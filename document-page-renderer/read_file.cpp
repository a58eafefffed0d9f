#include "document-page-renderer/read_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace document_page_renderer {

qel::Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.string().c_str(), "rb"), &std::fclose);
  if (!file) return qel::Err(std::error_code(errno ? errno : EIO, std::generic_category()));
  std::string out;
  char chunk[65536];
  while (true) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    out.append(chunk, n);
    if (n < sizeof chunk) break;
  }
  if (std::ferror(file.get())) return qel::Err(std::error_code(errno ? errno : EIO, std::generic_category()));
  return out;
}

}  // namespace document_page_renderer
