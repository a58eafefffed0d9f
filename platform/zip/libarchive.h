// libarchive, opened at its first use (dlopen) instead of linked: a program that unpacks no
// archive does not map it nor the libraries it brings (libxml2, nettle, lz4, bzip2, acl) at every
// start. The zip reader's PPMd method and the toolchain's tar.gz unpacking share it.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "common/result.h"

namespace qel::zip {

// The functions in use, each archive_<name>.
struct Libarchive {
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_read_data_block) read_data_block = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_open) read_open = nullptr;
  decltype(&::archive_read_open_filename) read_open_filename = nullptr;
  decltype(&::archive_read_set_format_option) read_set_format_option = nullptr;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_gnutar) read_support_format_gnutar = nullptr;
  decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&::archive_read_support_format_zip_streamable) read_support_format_zip_streamable = nullptr;
};

// The library, opened once with every function found; else why it cannot be used ("libarchive
// could not be loaded: ..."). Any thread.
Result<const Libarchive*> libarchive();

}  // namespace qel::zip
