// Archives described by the input, unpacked for real: whatever the names, link targets and modes,
// nothing may land outside the destination, no link may point above its own folder, no file may
// keep setuid, setgid, sticky or group/world write bits, and the caps hold.
//
// Input: the first byte picks tar.gz (even) or zip (odd); then one entry per line, its first byte
// the kind ('d' folder, 'l' symbolic link "name\ttarget", 'h' hard link "name\ttarget", 's' file
// with setuid and world write bits, anything else a file whose content is the rest of the line).
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qel-model-server/src/server/toolchain/extract.h"
#include "qel-model-server/tests/link_check.h"

namespace {

namespace fs = std::filesystem;
using namespace qel::model_server;
using qel::model_server::testing::climbs_out_of_its_folder;

constexpr ExtractLimits kLimits{.max_bytes = 4096, .max_entries = 24};

void require(bool ok) {
  if (!ok) std::abort();
}

struct Sandbox {
  fs::path root, out, victim, archive;
  Sandbox() {
    // Memory-backed when the machine has it: every input creates and removes a small tree.
    std::error_code ec;
    const fs::path base = ::access("/dev/shm", W_OK | X_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path(ec);
    std::string tmpl = (base / "archive-fuzz-XXXXXX").string();
    require(::mkdtemp(tmpl.data()) != nullptr);
    root = fs::canonical(tmpl);
    out = root / "box" / "out";
    victim = root / "box" / "victim";
    archive = root / "a";
    fs::create_directories(victim);
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Sandbox& sandbox() {
  static Sandbox s;
  return s;
}

// The names and targets the pure checks hand out must already be plain and inside.
void check_names(std::string_view name, std::string_view target) {
  for (bool backslash : {false, true}) {
    if (auto parts = enclosed_components(name, backslash)) {
      for (const auto& p : *parts) {
        require(!p.empty() && p != "." && p != ".." && p.find('/') == std::string::npos &&
                p.find('\0') == std::string::npos && (!backslash || p.find('\\') == std::string::npos));
      }
    }
  }
  if (link_target_allowed(target)) {
    auto parts = enclosed_components(target, true);
    require(parts && !parts->empty());
  }
}

void write_archive(const std::string& data, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  require(archive_write_open_filename(a, sandbox().archive.c_str()) == ARCHIVE_OK);
  size_t start = 0;
  for (int n = 0; start < data.size() && n < 48; ++n) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    const std::string line = data.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const char kind = line[0];
    std::string name = line.substr(1), target;
    if (auto tab = name.find('\t'); tab != std::string::npos) {
      target = name.substr(tab + 1);
      name.resize(tab);
    }
    check_names(name, target);
    if (name.empty() || name.find('\0') != std::string::npos || target.find('\0') != std::string::npos) continue;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    std::string content;
    switch (kind) {
      case 'd': archive_entry_set_filetype(e, AE_IFDIR); archive_entry_set_perm(e, 0777); break;
      case 'l': archive_entry_set_filetype(e, AE_IFLNK); archive_entry_set_perm(e, 0777); archive_entry_set_symlink(e, target.c_str()); break;
      case 'h': archive_entry_set_filetype(e, AE_IFREG); archive_entry_set_perm(e, 0644); archive_entry_set_hardlink(e, target.c_str()); break;
      default:
        content = target.empty() ? name : target;
        if (kind == 's') content.append(static_cast<size_t>(static_cast<unsigned char>(content[0])) * 64, 'z');
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, kind == 's' ? 06777 : 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    }
    if (archive_write_header(a, e) == ARCHIVE_OK && !content.empty()) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

void check_tree() {
  const Sandbox& s = sandbox();
  for (const auto& e : fs::directory_iterator(s.root / "box")) require(e.path() == s.out || e.path() == s.victim);
  require(fs::is_empty(s.victim));
  uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(s.out)) {
    struct stat st {};
    require(::lstat(e.path().c_str(), &st) == 0);
    if (S_ISLNK(st.st_mode)) {
      require(!climbs_out_of_its_folder(e.path()));
      continue;
    }
    require(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    require((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) == 0);
    if (S_ISREG(st.st_mode)) bytes += static_cast<uint64_t>(st.st_size) / st.st_nlink;
  }
  require(bytes <= kLimits.max_bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Sandbox& s = sandbox();
  std::error_code ec;
  fs::remove_all(s.out, ec);
  fs::create_directories(s.out);
  const bool zip = data[0] & 1;
  write_archive(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), zip);
  auto r = zip ? extract_zip(s.archive, s.out, kLimits) : extract_tar_gz(s.archive, s.out, kLimits);
  (void)r;  // refusals are errors; only what is on disk counts
  check_tree();
  return 0;
}
