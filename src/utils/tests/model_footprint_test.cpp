/*
 * Checks the shard sum, the memory check and the meminfo parser against small files and fixed
 * texts. Most cases pass a made-up MemorySnapshot, so their results do not depend on the machine;
 * the last test reads the real one.
 */
#include "src/utils/model_footprint.h"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/commands/tests/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using qel::commands::set_model_command::check_memory_fits;
using qel::commands::set_model_command::MemorySnapshot;
using qel::utils::model_footprint::model_file_bytes;

class ModelFootprint : public qel::commands::testing::TempFolderTest {
 protected:
  fs::path file(const std::string& name, size_t bytes) {
    // The temporary stream closes at the end of the statement, so the full size is on disk before
    // the path is returned.
    std::ofstream(dir / name) << std::string(bytes, 'x');
    return dir / name;
  }
};

TEST_F(ModelFootprint, SplitShardsAreSummed) {
  file("a-00001-of-00003.gguf", 10);
  file("a-00002-of-00003.gguf", 20);
  file("a-00003-of-00003.gguf", 30);
  file("a-00001-of-00005.gguf", 1);  // another set with the same prefix counts too
  file("a-extra.gguf", 1000);
  file("b-00001-of-00002.gguf", 1000);
  file("b-a-00001-of-00002.gguf", 7);
  // The upper-case extension is no shard name to the summing code, so each of these counts alone:
  // 5, not 10.
  file("X-00001-of-00002.GGUF", 5);
  file("X-00002-of-00002.GGUF", 5);
  // Without a dash before the index there is no prefix to search by, so only the file itself
  // counts.
  file("00001-of-00002.gguf", 3);
  file("a--of-2.gguf", 4);
  file("a-1-of-.gguf", 6);
  struct Case {
    std::string name;
    uint64_t bytes;
  } cases[] = {{"a-00002-of-00003.gguf", 61},   {"a-00003-of-00003.gguf", 61}, {"b-a-00001-of-00002.gguf", 7},
               {"X-00001-of-00002.GGUF", 5}, {"00001-of-00002.gguf", 3},    {"a--of-2.gguf", 4},
               {"a-1-of-.gguf", 6}};
  for (const auto& c : cases) {
    auto r = model_file_bytes(dir / c.name);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.bytes) << c.name;
  }
  EXPECT_FALSE(model_file_bytes(dir / "missing.gguf").ok());
}

TEST_F(ModelFootprint, FitCheckUsesTotalMemory) {
  auto model = file("m.gguf", 100);
  // Exactly as large as the total still fits, though only 40 bytes are available; one byte less in
  // total is refused below.
  EXPECT_EQ(check_memory_fits(model, MemorySnapshot{100, 40, 0, 40}), std::nullopt);
  auto err = check_memory_fits(model, MemorySnapshot{99, 40, 0, 40});
  ASSERT_TRUE(err);
  // The dump lists the keys in alphabetical order, not in the order the code writes them.
  EXPECT_EQ(err->dump(),
            R"({"available_bytes":40,"error_type":"insufficient_total_memory_for_model","free_ram_bytes":40,)"
            R"("inactive_or_cached_ram_bytes":0,"model_path":")" +
                model.string() +
                R"(","practical_available_ram_bytes":40,"required_bytes":100,"status":"error","total_ram_bytes":99})");
  // Other files are not measured; a missing GGUF file cannot be measured.
  EXPECT_EQ(check_memory_fits(dir / "missing.bin", MemorySnapshot{}), std::nullopt);
  EXPECT_EQ(check_memory_fits(dir / "noext", MemorySnapshot{}), std::nullopt);
  // The extension passes in upper case, so the failure comes from reading the size.
  auto missing = check_memory_fits(dir / "missing.GGUF", MemorySnapshot{});
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["error_type"], "cant_compute_model_footprint");
  EXPECT_EQ((*missing)["message"], "No such file or directory");
}

TEST(MemorySnapshot, AvailableIsTheSystemsMemAvailable) {
  using qel::commands::set_model_command::meminfo_available_bytes;
  // The texts cover a field between others, a tab with no final newline, an absent field, a value
  // without digits and a unit other than kB. MemFree never stands in for the missing field.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"MemTotal:       24000000 kB\nMemFree:         1000 kB\nMemAvailable:   23841012 kB\nBuffers: 5 kB\n",
       uint64_t{23841012} * 1024},
      {"MemAvailable:\t7 kB", uint64_t{7} * 1024},
      {"MemTotal:       24000000 kB\nMemFree:         1000 kB\n", std::nullopt},
      {"MemAvailable:   lots kB\n", std::nullopt},
      {"MemAvailable:   12 MB\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(meminfo_available_bytes(text), want) << text;
}

TEST_F(ModelFootprint, ModelLargerThanThisMachineIsRefused) {
  // A sparse file larger than the physical memory.
  auto total = qel::commands::set_model_command::memory_snapshot().total;
  // A total of 0 would mean the system call failed, and the refusal below would then prove
  // nothing.
  ASSERT_GT(total, 0u);
  auto model = dir / "huge.gguf";
  // resize_file needs an existing file, so one byte is written first.
  std::ofstream(model).put('x');
  fs::resize_file(model, total + 1);
  // This overload takes its own snapshot; one byte above the total is enough to be refused.
  auto err = check_memory_fits(model);
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["error_type"], "insufficient_total_memory_for_model");
  EXPECT_EQ((*err)["required_bytes"], total + 1);
}

}  // namespace
