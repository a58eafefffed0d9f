/*
 * Resolves the libarchive functions into one table of pointers on the first call and answers later
 * calls from that table. A failed load is kept as well: it is not tried again, and its reason
 * comes back on each call.
 */
#include "platform/zip/libarchive.h"

#include <optional>
#include <string>

#include "common/shared_library.h"

namespace qel::zip {

Result<const Libarchive*> libarchive() {
  struct Opened {
    Libarchive functions;
    std::optional<std::string> error;
  };
  // Initialised once even when several threads arrive together; the others wait, and the table is
  // const afterwards, so reading it takes no lock.
  static const Opened opened = [] {
    Opened o;
    SharedLibrary so("libarchive.so.13", "libarchive");
    Libarchive& lib = o.functions;
    so.bind(lib.entry_filetype, "archive_entry_filetype");
    so.bind(lib.entry_hardlink, "archive_entry_hardlink");
    so.bind(lib.entry_pathname, "archive_entry_pathname");
    so.bind(lib.entry_perm, "archive_entry_perm");
    so.bind(lib.entry_size, "archive_entry_size");
    so.bind(lib.entry_size_is_set, "archive_entry_size_is_set");
    so.bind(lib.entry_symlink, "archive_entry_symlink");
    so.bind(lib.error_string, "archive_error_string");
    so.bind(lib.read_data, "archive_read_data");
    so.bind(lib.read_data_block, "archive_read_data_block");
    so.bind(lib.read_free, "archive_read_free");
    so.bind(lib.read_new, "archive_read_new");
    so.bind(lib.read_next_header, "archive_read_next_header");
    so.bind(lib.read_open, "archive_read_open");
    so.bind(lib.read_open_filename, "archive_read_open_filename");
    so.bind(lib.read_set_format_option, "archive_read_set_format_option");
    so.bind(lib.read_support_filter_gzip, "archive_read_support_filter_gzip");
    so.bind(lib.read_support_format_gnutar, "archive_read_support_format_gnutar");
    so.bind(lib.read_support_format_tar, "archive_read_support_format_tar");
    so.bind(lib.read_support_format_zip_streamable, "archive_read_support_format_zip_streamable");
    // Checked after the last bind, so a single function not found rejects the whole table and
    // callers need no null checks.
    if (!so.whole()) o.error = so.error();
    return o;
  }();
  if (opened.error) return Err(*opened.error);
  // Points into the static; callers do not free it.
  return &opened.functions;
}

}  // namespace qel::zip
