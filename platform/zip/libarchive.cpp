#include "platform/zip/libarchive.h"

#include <dlfcn.h>

#include <optional>
#include <string>
#include <type_traits>

namespace qel::zip {

Result<const Libarchive*> libarchive() {
  struct Opened {
    Libarchive functions;
    std::optional<std::string> error;
  };
  static const Opened opened = [] {
    Opened o;
    void* handle = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      o.error = std::string("libarchive could not be loaded: ") + (why ? why : "libarchive.so.13");
      return o;
    }
    Libarchive& lib = o.functions;
    auto found = [&](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
      if (function == nullptr && !o.error) o.error = std::string("libarchive could not be loaded: no ") + name;
    };
    found(lib.entry_filetype, "archive_entry_filetype");
    found(lib.entry_hardlink, "archive_entry_hardlink");
    found(lib.entry_pathname, "archive_entry_pathname");
    found(lib.entry_perm, "archive_entry_perm");
    found(lib.entry_size, "archive_entry_size");
    found(lib.entry_size_is_set, "archive_entry_size_is_set");
    found(lib.entry_symlink, "archive_entry_symlink");
    found(lib.error_string, "archive_error_string");
    found(lib.read_data, "archive_read_data");
    found(lib.read_data_block, "archive_read_data_block");
    found(lib.read_free, "archive_read_free");
    found(lib.read_new, "archive_read_new");
    found(lib.read_next_header, "archive_read_next_header");
    found(lib.read_open, "archive_read_open");
    found(lib.read_open_filename, "archive_read_open_filename");
    found(lib.read_set_format_option, "archive_read_set_format_option");
    found(lib.read_support_filter_gzip, "archive_read_support_filter_gzip");
    found(lib.read_support_format_gnutar, "archive_read_support_format_gnutar");
    found(lib.read_support_format_tar, "archive_read_support_format_tar");
    found(lib.read_support_format_zip_streamable, "archive_read_support_format_zip_streamable");
    return o;
  }();
  if (opened.error) return Err(*opened.error);
  return &opened.functions;
}

}  // namespace qel::zip
