/*
 * Turns a list of ArchiveEntry values into a zip or gzipped tar file, one header per entry and
 * data for regular files alone.
 */
#include "qel-model-server/tests/helpers.h"

#include <archive.h>
#include <archive_entry.h>

namespace qel::model_server::testing {

// Returns void because ASSERT_EQ needs that; a caller sees a failure as a failed test, not as a
// value.
void write_archive(const fs::path& path, ArchiveFormat format, const std::vector<ArchiveEntry>& entries) {
  archive* a = archive_write_new();
  if (format == ArchiveFormat::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    if (e.directory) {
      archive_entry_set_filetype(en, AE_IFDIR);
      archive_entry_set_perm(en, e.mode);
    } else if (e.hardlink) {
      // libarchive marks a hard link by its target, so the entry has a regular file's type but no
      // data.
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, e.mode);
      archive_entry_set_hardlink(en, e.hardlink->c_str());
    } else if (e.fifo) {
      archive_entry_set_filetype(en, AE_IFIFO);
      archive_entry_set_perm(en, e.mode);
    } else if (e.symlink) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.symlink->c_str());
      archive_entry_set_perm(en, 0777);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, e.mode);
      // The size belongs to the header, so it is set before the header is written.
      archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
    }
    ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    if (!e.directory && !e.symlink && !e.hardlink && !e.fifo && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing writes the archive's end; before that the file is incomplete.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace qel::model_server::testing
