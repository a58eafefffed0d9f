// Every file that a user, an extension, a package or a peer names is opened through common/files
// (without blocking, the type checked on the opened descriptor, whole reads bounded). This walk over
// the program's sources finds every other way of opening a file and fails on one that is not in the
// list below, each with the reason why it never opens such a file. A new read of an outside file
// either goes through common/files or has to be argued for here.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "common/tests/source_scan.h"

namespace {

namespace fs = std::filesystem;

// The files that open files by other means, and why each is safe.
const std::map<std::string, std::string> kAllowed = {
    {"common/files.cpp", "the reader itself, and the temporary file and folder of a whole replacement"},
    {"common/footprint.cpp", "appends a footprint survey's findings to the file the test's environment names"},
    {"platform/runtime/process.cpp", "/dev/null for a child's standard streams"},
    {"platform/http/download.cpp", "writes a download's output file"},
    {"platform/docdb/folder_lock.cpp", "the database folder's own lock file"},
    {"qel-model-server/src/server/process/listener_linux.cpp", "the system's socket tables under /proc"},
    {"platform/zip/reader.cpp",
     "Reader::open_file, whose only callers open the toolchain archive the program downloaded into its own folder"},
    {"platform/shell/tools/embed_assets.cpp", "a build-time generator reading the build's own inputs"},
    {"sizora-core/tools/embed_catalogue.cpp", "a build-time generator reading the build's own inputs"},
    {"qel_dashboard/codec_gen.cpp", "a build-time generator reading the build's own inputs"},
    {"sizora-core/src/hardware/tools.cpp", "the machine's own /proc and /sys files of the hardware probe"},
    {"src/utils/model_footprint.cpp", "/proc/meminfo"},
    {"qel-model-server/src/server/toolchain/extract.cpp",
     "the toolchain archive the program downloaded into its own folder"},
    {"qel-model-server/src/server/toolchain/zip.cpp",
     "the digest of the toolchain archive the program downloaded into its own folder"},
    {"qel-model-server/src/server/toolchain/confined_dir_linux.cpp",
     "folders of the toolchain's extraction (O_PATH, O_DIRECTORY) and the files it creates there"},
    {"qel-model-server/src/server/toolchain/lock.cpp", "the toolchain's own lock file"},
    {"qel_dashboard_server/artifacts/local_storage.cpp", "writes the local artifact storage's own files"},
    {"src/secrets_manager/secrets.cpp", "the program's own secrets key file and its folder"},
    {"src/extensions/commands/install.cpp", "creates new files (O_CREAT | O_EXCL) of an install"},
    {"src/extensions/commands/approvals.cpp", "writes the approval record's temporary file"},
    {"src/extensions/commands/archive.cpp",
     "creates extracted entries (O_EXCL | O_NOFOLLOW) and reads the payload the program staged itself"},
    {"src/vector_db/text_embedding/tokenizer.cpp",
     "the embedding model's tokenizer, fetched by the program into its own cache folder"},
    {"src/vector_db/text_embedding/embedding_model.cpp", "refs/main, the program's own record in its cache folder"},
    {"src/extensions/folders.cpp",
     "copies the regular files of a package the program unpacked itself (its own tar reader writes no links)"},
};

// Ways of opening a file by name other than common/files.
const std::regex kOpens(
    R"(\bstd::(ifstream|fstream|basic_ifstream|basic_fstream)\b|\bfopen\s*\(|(^|[^\w.>:])::open\s*\(|\bopenat2?\s*\()"
    R"(|\bzip_open\s*\(|read_open_filename\s*\(|\bfz_open_(document|file)\s*\(|\bcreat\s*\(|\bcopy_file\s*\()");

TEST(OutsideReads, EveryOtherWayOfOpeningAFileIsListedWithItsReason) {
  const fs::path root = QEL_SOURCE_ROOT;
  ASSERT_TRUE(fs::is_regular_file(root / "common" / "files.cpp")) << root;
  const qel::source_scan::Findings found = qel::source_scan::scan(root, kOpens, kAllowed);
  EXPECT_TRUE(found.unlisted.empty()) << "read files named from outside through common/files (or list the file here "
                                         "with the reason it never opens such a file):"
                                      << found.unlisted;
  // A listed file that no longer opens files by other means leaves the list.
  for (const auto& file : found.stale) {
    ADD_FAILURE() << file << " no longer opens files by other means; take it off the list";
  }
}

// The walk sees what it is meant to see.
TEST(OutsideReads, ThePatternsFindEachWayOfOpening) {
  for (const char* line :
       {"std::ifstream in(path);", "FILE* f = std::fopen(p, \"rb\");", "int fd = ::open(p, O_RDONLY);",
        "fd(::open(p.c_str()))", "::openat(dir, name, flags)", "zip_open(path, 0, &e)",
        "la->read_open_filename(a, p, 1)", "fz_open_document(ctx, p)", "fs::copy_file(from, to, ec)"}) {
    EXPECT_TRUE(std::regex_search(std::string(line), kOpens)) << line;
  }
  for (const char* line : {"auto db = Database::open(folder);", "reader.open(x);", "ConfinedDir::open(root)",
                           "zip_fopen_index(za, i, 0)", "bool open(json c)"}) {
    EXPECT_FALSE(std::regex_search(std::string(line), kOpens)) << line;
  }
}

}  // namespace
