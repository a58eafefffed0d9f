#include "document-page-renderer/read_file.h"

#include <cerrno>

#include "common/files.h"

namespace document_page_renderer {

qel::Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  // Opened without blocking (a FIFO without a writer answers at once) and checked on the opened
  // file, so the path cannot be swapped between the check and the read.
  auto bytes = qel::files::read_regular_file_failure(path, kMaxInputDocumentBytes);
  if (bytes) return std::move(bytes).value();
  using Kind = qel::files::ReadFailure::Kind;
  const auto& f = bytes.error();
  const int code = f.kind == Kind::NotRegular ? EINVAL : f.kind == Kind::TooLarge ? EFBIG : f.code;
  return qel::Err(std::error_code(code, std::generic_category()));
}

}  // namespace document_page_renderer
