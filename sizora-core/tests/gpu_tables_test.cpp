// The five adapter-name lookups over one table of names.
#include "sizora-core/src/hardware/gpu_tables.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qel::sizora::hardware {
namespace {

// Each row states all five answers for one name. The lookups search within the name, so an entry
// added for one adapter can also catch another, and the table shows such side effects.
TEST(GpuTables, AdapterNames) {
  using CC = std::optional<ComputeCapability>;
  struct Case {
    std::string name;
    CC capability;
    // This estimate has no empty state: names without one, such as "NVIDIA L4", give 0.0, whereas
    // an unknown capability or bandwidth is an empty optional.
    double vram;
    std::optional<double> bandwidth;
    bool superchip;
    // Unrecognised names count as discrete, even the empty one. False is kept for names known to
    // be integrated, so a new integrated adapter reads as true until a rule covers it.
    bool discrete;
  };
  const CC none;
  // Many names contain a shorter one, and these pairs guard the order of the tests. "RTX 3060 Ti"
  // must give 8 and 448, while "RTX 3060" gives 12 and 360; were the shorter name tried first, the
  // Ti would get the values of the plain card. "L40S" and "L4", or "7900 XTX" and "7900 XT", work
  // alike. The RTX 5090 rows in upper and lower case show that case does not matter.
  const std::vector<Case> cases = {
      {"NVIDIA GeForce RTX 4070 Ti SUPER", ComputeCapability{8, 9}, 12, 672, false, true},
      {"NVIDIA GeForce RTX 3060 Ti", ComputeCapability{8, 6}, 8, 448, false, true},
      {"NVIDIA GeForce RTX 3060", ComputeCapability{8, 6}, 12, 360, false, true},
      {"NVIDIA GeForce RTX 2080 SUPER", ComputeCapability{7, 5}, 8, 496, false, true},
      {"NVIDIA GeForce GTX 1080 Ti", ComputeCapability{6, 1}, 4, std::nullopt, false, true},
      {"NVIDIA L4", ComputeCapability{8, 9}, 0.0, 300, false, true},
      {"NVIDIA L40S", ComputeCapability{8, 9}, 48, 864, false, true},
      {"NVIDIA H100 80GB HBM3", ComputeCapability{9, 0}, 80, 2039, false, true},
      {"NVIDIA H100 SXM5 80GB", ComputeCapability{9, 0}, 80, 3350, false, true},
      {"NVIDIA A100-SXM4-80GB", ComputeCapability{8, 0}, 80, 1555, false, true},
      {"NVIDIA A10G", ComputeCapability{8, 6}, 24, 600, false, true},
      {"Tesla P100-PCIE-16GB", ComputeCapability{6, 1}, 0.0, std::nullopt, false, true},
      {"NVIDIA GB10", none, 128, std::nullopt, true, true},
      {"NVIDIA Corporation Device 2e12", none, 128, std::nullopt, true, true},
      {"NVIDIA GB200", ComputeCapability{10, 0}, 128, std::nullopt, true, true},
      {"NVIDIA GeForce RTX 5070 Ti", ComputeCapability{10, 0}, 16, 896, false, true},
      {"AMD Radeon(TM) Graphics", none, 0.5, std::nullopt, false, false},
      {"AMD Radeon 8060S Graphics", none, 32, std::nullopt, false, false},
      {"AMD Radeon 890M Graphics", none, 16, std::nullopt, false, false},
      {"AMD Radeon RX 7900 XTX", none, 24, 960, false, true},
      {"AMD Radeon RX 7900 XT", none, 20, 800, false, true},
      {"Radeon RX 580 Series", none, 8, std::nullopt, false, true},
      {"AMD Radeon Pro W7900", none, 20, std::nullopt, false, true},
      {"AMD Radeon(TM) 780M", none, 8, std::nullopt, false, true},
      {"AMD Radeon HD 7700 Graphics", none, 12, std::nullopt, false, false},  // "7700" row before the "hd " test
      {"AMD Radeon RX Vega 56 Graphics", none, 8, std::nullopt, false, true},
      {"AMD Instinct MI300X", none, 0.0, 5300, false, true},
      {"AMD igpu", none, 0.5, std::nullopt, false, true},
      {"Intel(R) UHD Graphics 770", none, 0.0, std::nullopt, false, false},
      {"Intel(R) HD Graphics 620", none, 0.0, std::nullopt, false, false},
      {"Intel(R) Iris(R) Xe Graphics", none, 0.0, std::nullopt, false, false},
      {"Intel(R) Iris(R) Arc Graphics", none, 0.0, std::nullopt, false, true},
      {"Intel(R) Arc(TM) A770 Graphics", none, 0.0, std::nullopt, false, true},
      {"AMD Ryzen AI Max+ 395 (integrated)", none, 0.0, std::nullopt, false, false},
      {"Apple M2 Max", none, 0.0, 400, false, true},
      {"Apple M4", none, 0.0, 120, false, true},
      {"NVIDIA GEFORCE RTX 5090", ComputeCapability{10, 0}, 32, 1792, false, true},
      {"nvidia geforce rtx 5090", ComputeCapability{10, 0}, 32, 1792, false, true},
      {"NVIDIA RTX A6000", ComputeCapability{8, 6}, 48, 768, false, true},  // "rtx" generic never reached
      {"\u0130NTEL UHD", none, 0.0, std::nullopt, false, true},  // full lower-casing: "i̇ntel" holds no "intel"
      {"", none, 0.0, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    // Adds the name to the message of each failed check below. The checks are not fatal, so one
    // run shows every lookup that is wrong for a name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cuda_compute_capability(c.name), c.capability);
    EXPECT_EQ(estimate_vram_from_name(c.name), c.vram);
    EXPECT_EQ(gpu_memory_bandwidth_gbps(c.name), c.bandwidth);
    EXPECT_EQ(is_unified_memory_superchip(c.name), c.superchip);
    EXPECT_EQ(is_discrete_gpu(c.name), c.discrete);
  }
}

}  // namespace
}  // namespace qel::sizora::hardware
