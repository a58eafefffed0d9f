// Every file or folder of the repository that a README.md names exists. The walk reads every
// README.md of the checkout (build trees and hidden folders left out) and takes as a path each
// code span and link target outside fenced blocks that is written in path characters only, is
// relative, and holds a '/' or ends in a source file's extension. Such a path must resolve from
// the README's folder or from the repository root, or, unless it begins with "./" or "../", name
// the end of a path below the README's folder (a table of a library's files written relative to
// its subfolders). A name with a '/' whose first part names nothing at either place, and that is
// no source file, is something else (a MIME type, a hub file, a folder the program creates) and
// is not checked; so are build outputs under build/.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Names written like paths that stand for no file, and why.
const std::map<std::string, std::string> kNotFiles = {
    {"X.cpp", "the pattern of a command's handler file, X being the command's name"},
};

const std::vector<std::string> kSourceExtensions = {".h",  ".cpp", ".c",    ".py",    ".sh", ".cmake",
                                                    ".md", ".js",  ".html", ".proto", ".txt"};

bool has_source_extension(const std::string& name) {
  return std::any_of(kSourceExtensions.begin(), kSourceExtensions.end(),
                     [&](const std::string& ext) { return name.size() > ext.size() && name.ends_with(ext); });
}

bool skipped_folder(const fs::path& dir) {
  const std::string name = dir.filename().string();
  return name.starts_with(".") || fs::exists(dir / "CMakeCache.txt");
}

// Every file and folder below `root`, as paths relative to it, build trees left out.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && skipped_folder(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    out.push_back(fs::relative(it->path(), root).generic_string());
  }
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text without its fenced blocks (lines from ``` to ```).
std::string without_fences(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  bool fenced = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(' ') != std::string::npos && line.substr(line.find_first_not_of(' ')).starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    // An escaped backtick is text, not the edge of a code span.
    for (size_t at; (at = line.find("\\`")) != std::string::npos;) line.replace(at, 2, "'");
    out += line + "\n";
  }
  return out;
}

// The code spans and link targets of the text that read as relative paths.
std::vector<std::string> named_paths(const std::string& text) {
  static const std::regex kSpan("`([^`]+)`|\\]\\(([^)\\s]+)\\)");
  static const std::regex kPathChars("[A-Za-z0-9._/+-]+");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kSpan); it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
    if (auto hash = name.find('#'); hash != std::string::npos) name.resize(hash);
    if (name.empty() || name.front() == '/' || !std::regex_match(name, kPathChars)) continue;
    if (name.find('/') == std::string::npos && !has_source_extension(name)) continue;
    out.push_back(name);
  }
  return out;
}

std::string first_part(const std::string& name) {
  size_t start = 0;
  while (name.compare(start, 2, "./") == 0) start += 2;
  return name.substr(start, name.find('/', start) - start);
}

// Why `name`, named in the README of folder `dir`, does not exist; empty when it does or when it
// is no path of the repository.
std::string missing(const fs::path& root, const fs::path& dir, const std::vector<std::string>& below,
                    const std::string& name) {
  if (kNotFiles.count(name)) return {};
  const std::string first = first_part(name);
  if (first == "build") return {};
  const bool anchored = first == ".." || fs::exists(dir / first) || fs::exists(root / first);
  if (!anchored && !has_source_extension(name)) return {};
  if (fs::exists(dir / name) || fs::exists(root / name)) return {};
  if (!name.starts_with("./") && !name.starts_with("../")) {
    std::string tail = name;
    while (tail.ends_with("/")) tail.pop_back();
    tail = "/" + tail;
    for (const auto& path : below) {
      if (("/" + path).ends_with(tail)) return {};
    }
  }
  return "names " + name + ", which does not exist";
}

TEST(ReadmePaths, EveryPathAReadmeNamesExists) {
  const fs::path root = fs::weakly_canonical(QEL_SOURCE_ROOT);
  std::vector<fs::path> readmes;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && skipped_folder(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().filename() == "README.md") readmes.push_back(it->path());
  }
  ASSERT_GT(readmes.size(), 1u);
  std::set<std::string> used_exceptions;
  size_t checked = 0;
  for (const auto& readme : readmes) {
    const fs::path dir = readme.parent_path();
    const std::vector<std::string> below = tree(dir);
    for (const auto& name : named_paths(without_fences(slurp(readme)))) {
      if (kNotFiles.count(name)) used_exceptions.insert(name);
      ++checked;
      const std::string why = missing(root, dir, below, name);
      EXPECT_TRUE(why.empty()) << fs::relative(readme, root).generic_string() << " " << why;
    }
  }
  EXPECT_GT(checked, 0u);
  // An exception that no README needs any more goes.
  for (const auto& [name, reason] : kNotFiles) EXPECT_TRUE(used_exceptions.count(name)) << name << ": " << reason;
}

// The reading of a README on a small tree: what counts as a path and where it is looked for.
TEST(ReadmePaths, WhatCountsAsAPathAndWhereItIsFound) {
  const fs::path root = fs::temp_directory_path() / ("readme-paths-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::remove_all(root);
  fs::create_directories(root / "lib" / "sub");
  fs::create_directories(root / "tools");
  std::ofstream(root / "lib" / "sub" / "part.h");
  std::ofstream(root / "tools" / "run.sh");
  const std::string text =
      "`sub/part.h` `part.h` `lib/sub/` `tools/run.sh` `../tools/run.sh` [doc](sub/part.h#top)\n"
      "`gone.h` `sub/gone.cpp` `./part.h` `../lib/gone.h`\n"
      "`application/octet-stream` `cache/vector_db` `/opt/x/y.h` `$HOME/a.h` `a b/c.h` `x=1/2`\n"
      "```sh\n`inside/fence.h`\n```\n"
      "\\`not a span\\` `lib/sub/part.h`\n";
  const std::vector<std::string> names = named_paths(without_fences(text));
  EXPECT_EQ(names, (std::vector<std::string>{"sub/part.h", "part.h", "lib/sub/", "tools/run.sh", "../tools/run.sh",
                                             "sub/part.h", "gone.h", "sub/gone.cpp", "./part.h", "../lib/gone.h",
                                             "application/octet-stream", "cache/vector_db", "lib/sub/part.h"}));
  const fs::path dir = root / "lib";
  const std::vector<std::string> below = tree(dir);
  std::vector<std::string> missed;
  for (const auto& name : names) {
    if (!missing(root, dir, below, name).empty()) missed.push_back(name);
  }
  EXPECT_EQ(missed, (std::vector<std::string>{"gone.h", "sub/gone.cpp", "./part.h", "../lib/gone.h"}));
  fs::remove_all(root);
}

}  // namespace
