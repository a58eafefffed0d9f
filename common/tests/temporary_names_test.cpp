// Every temporary file and folder the program writes is named by common/temporary_files
// (`.{name}.tmp-{pid}-{n}`), so that the start can tell what a killed process left and remove it.
// This walk over the program's sources finds every other way of making a temporary name (the
// system's temporary-name makers, the usual temporary endings in names, the system's temporary
// folder) and fails on one that is not in the list below, each with the reason why it is no
// temporary that a kill could leave for good.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "common/tests/source_scan.h"

namespace {

namespace fs = std::filesystem;

// The files that make such names by other means, and why each is sound.
const std::map<std::string, std::string> kAllowed = {
    {"common/temporary_files.cpp", "the naming rule itself"},
    {"src/utils/app_utils.cpp",
     "a download's `.QelTarvelDownload` partial file, resumed by the next transfer of the same target and deleted "
     "by a cancel: kept across starts on purpose"},
    {"src/db/main_database.cpp",
     "the older log files (`LOG.old.<time>`) of the earlier storage engine, matched to tell its folder, never "
     "written"},
    {"src/model_engine/rig_tools/web_browsing.cpp",
     "the browser profile in the system's temporary folder, made by make_temporary_folder and cleared at start"},
};

// Ways of making a temporary name other than common/temporary_files.
const std::regex kTemporaryNames(
    R"(\bmk(d|s|os)temps?\s*\(|\btmpnam(_r)?\s*\(|\btempnam\s*\(|\btmpfile\s*\(|\btemp_directory_path\s*\()"
    R"(|XXXXXX|QelTarvelDownload)"
    R"(|"[^"]*\.(tmp|temp|part|partial|update|new|old|bak|swp|staging|import)\b[^"]*")");

TEST(TemporaryNames, EveryOtherWayOfNamingATemporaryIsListedWithItsReason) {
  const fs::path root = QEL_SOURCE_ROOT;
  ASSERT_TRUE(fs::is_regular_file(root / "common" / "temporary_files.cpp")) << root;
  const qel::source_scan::Findings found = qel::source_scan::scan(root, kTemporaryNames, kAllowed);
  EXPECT_TRUE(found.unlisted.empty()) << "name temporary files and folders through common/temporary_files (or list "
                                         "the file here with the reason why a kill cannot leave its name for good):"
                                      << found.unlisted;
  // A listed file that no longer makes such names leaves the list.
  for (const auto& file : found.stale) ADD_FAILURE() << file << " no longer makes such names; take it off the list";
}

// The walk sees what it is meant to see.
TEST(TemporaryNames, ThePatternsFindEachWayOfNaming) {
  for (const char* line :
       {"std::string pattern = (root / \".tmpXXXXXX\").string();", "if (!::mkdtemp(pattern.data()))",
        "int fd = ::mkostemp(temp.data(), O_CLOEXEC);", "int fd = mkstemp(buf);", "tmpnam(nullptr)",
        "FILE* f = std::tmpfile();", "fs::temp_directory_path() / \"x\"", "folder / (name + \".tmp\")",
        "\".\" + wanted + \".import-\" + pid + \".part\"", "temp += \".update\";", "out += \".QelTarvelDownload\";",
        "path + \".partial\"", "name + \".bak\""}) {
    EXPECT_TRUE(std::regex_search(std::string(line), kTemporaryNames)) << line;
  }
  for (const char* line : {"auto bytes = package.part(name);", "s.downloaded.reset();", "files::temporary_beside(file)",
                           "files::make_temporary_folder(root, kStagingPurpose)", "m.part = std::move(part_name);",
                           "\"document.xml\"", "\"temporary file metadata error: {}\""}) {
    EXPECT_FALSE(std::regex_search(std::string(line), kTemporaryNames)) << line;
  }
}

}  // namespace
