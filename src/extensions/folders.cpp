#include "src/extensions/folders.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/unicode.h"

namespace qel::extensions {

namespace fs = std::filesystem;

Result<std::string> read_file_bytes(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return Err(std::make_error_code(std::errc::is_a_directory).message());
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(std::string(std::strerror(errno ? errno : EIO)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err(std::string(std::strerror(errno ? errno : EIO)));
  return bytes;
}

Result<std::string> read_utf8_file(const fs::path& path) {
  QEL_TRY(std::string text, read_file_bytes(path));
  if (!unicode::is_valid_utf8(text)) return Err("stream did not contain valid UTF-8");
  return text;
}

Status copy_dir_recursive(const fs::path& source, const fs::path& target) {
  std::error_code list_ec;
  fs::directory_iterator it(source, list_ec);
  if (list_ec) return Err("read_dir failed: " + list_ec.message());
  for (; it != fs::directory_iterator(); it.increment(list_ec)) {
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    std::error_code ec;
    fs::file_status status = fs::status(from, ec);
    if (fs::is_directory(status)) {
      if (fs::create_directories(to, ec); ec) return Err("create_dir_all failed: " + ec.message());
      QEL_TRY_VOID(copy_dir_recursive(from, to));
    } else if (fs::is_regular_file(status)) {
      if (fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec); ec) {
        return Err("copy failed (" + from.string() + " -> " + to.string() + "): " + ec.message());
      }
    }
  }
  if (list_ec) return Err("read_dir entry failed: " + list_ec.message());
  return Ok();
}

}  // namespace qel::extensions
