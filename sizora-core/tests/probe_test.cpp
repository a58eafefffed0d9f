// The hardware probe and its adapter detectors against stand-in tools on an injected search path
// and machine files under an injected root; the real lspci and vulkaninfo of this machine; and the
// tool runner's limits.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "sizora-core/src/hardware/detectors.h"
#include "sizora-core/src/hardware/specs.h"
#include "testing/stand_in_tools.h"

namespace qel::sizora::hardware {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using B = GpuBackend;

const std::string kNvidiaFirst = "--query-gpu=addressing_mode,memory.total,name --format=csv,noheader,nounits";
// Without the addressing mode column this query cannot report ATS, and its rows have one field
// less.
const std::string kNvidiaSecond = "--query-gpu=memory.total,name --format=csv,noheader,nounits";
// Joining with "|" lets an adapter name contain commas without being cut.
const std::string kVideoControllers =
    "-NoProfile -Command Get-CimInstance Win32_VideoController | Select-Object Name,AdapterRAM | ForEach-Object { "
    "$_.Name + '|' + $_.AdapterRAM }";
const std::string kPhysicalMemory =
    "-NoProfile -Command (Get-CimInstance Win32_PhysicalMemory | Measure-Object -Property Capacity -Sum).Sum";
// In the rows the tests answer with, the order is computer name, memory, adapter name, which
// differs from the order asked for here.
const std::string kWmic = "path win32_VideoController get Name,AdapterRAM /format:csv";

GpuInfo gpu(std::string name, std::optional<double> vram, uint32_t count, bool unified, B backend) {
  return GpuInfo{std::move(name), vram, count, unified, backend};
}

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sizora-probe-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Has to follow remove_all, because the tools live inside dir_ and would be deleted with it.
    tools_.emplace(dir_ / "bin");
    // The folder is not created here. Until a test calls machine_file, the probe finds no machine
    // file at all.
    env_.root = dir_ / "machine";
    env_.search_path = tools_->folder().string();
    env_.tool_time_limit = 5s;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A machine file ("/proc/meminfo") under the injected root.
  void machine_file(const std::string& path, const std::string& text) {
    fs::path p = env_.file(path);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  testing::StandInTools& tools() { return *tools_; }
  std::vector<std::string> runs_of(std::string_view tool) {
    std::vector<std::string> out;
    // The space after the name keeps a tool from matching another whose name merely starts alike.
    // It also finds runs without arguments, which are recorded as the name and a space.
    for (auto& r : tools_->runs())
      if (r.starts_with(std::string(tool) + " ")) out.push_back(r);
    return out;
  }

  fs::path dir_;
  std::optional<testing::StandInTools> tools_;
  ProbeEnvironment env_;
};

TEST_F(Probe, NvidiaFirstQueryGroupsByNameWithAtsMemory) {
  // 131072000 kB / 1024 / 1024 = 125.0 GB, the memory expected for the ATS adapter. MemTotal
  // stands on the second line to show that it is found by its label.
  machine_file("/proc/meminfo", "MemFree: 1 kB\nMemTotal:       131072000 kB\n");
  // The rows cover one case each. The two 4090 rows form a group with 24576 / 1024 = 24.0, not the
  // 23.99 of the first row. An empty name becomes "NVIDIA GPU", a row without a name field is
  // dropped, and a memory of 0 is replaced by the estimate for the name, 8.0 for the 3060 Ti.
  tools().answer("nvidia-smi", kNvidiaFirst,
                 "Default, 24564, NVIDIA GeForce RTX 4090\r\n"
                 "Default, 24576, NVIDIA GeForce RTX 4090\n"
                 "ATS, [N/A], NVIDIA GB10\n"
                 "Default, , \n"
                 "Default, 1000\n"
                 "\n"
                 "  Default, 0, NVIDIA GeForce RTX 3060 Ti  \n");
  // Groups are sorted by name in byte order, so capitals come first: "GB10", "GPU", then
  // "GeForce".
  EXPECT_EQ(detect_nvidia_gpus(env_),
            (std::vector<GpuInfo>{gpu("NVIDIA GB10", 125.0, 1, true, B::Cuda), gpu("NVIDIA GPU", std::nullopt, 1, false, B::Cuda),
                                  gpu("NVIDIA GeForce RTX 3060 Ti", 8.0, 1, false, B::Cuda),
                                  gpu("NVIDIA GeForce RTX 4090", 24.0, 2, false, B::Cuda)}));
  EXPECT_EQ(runs_of("nvidia-smi").size(), 1u);
}

TEST_F(Probe, NvidiaQueriesFallBackOnlyWhenTheFirstIsUnusable) {
  // Exit 0 without lines: no adapter, and the second query is not asked.
  tools().answer("nvidia-smi", kNvidiaFirst, "");
  EXPECT_TRUE(detect_nvidia_gpus(env_).empty());
  EXPECT_EQ(runs_of("nvidia-smi").size(), 1u);

  // ATS without /proc/meminfo: no memory.
  testing::StandInTools ats(dir_ / "ats");
  // The mode is written in lower case here and must still be recognised as ATS.
  ats.answer("nvidia-smi", kNvidiaFirst, "ats, [N/A], NVIDIA GB10\n");
  ProbeEnvironment env = env_;
  env.search_path = ats.folder().string();
  // The adapter stays unified with its memory unknown. The 128 GB that the name table holds for a
  // GB10 is not used in its place.
  EXPECT_EQ(detect_nvidia_gpus(env), std::vector<GpuInfo>{gpu("NVIDIA GB10", std::nullopt, 1, true, B::Cuda)});

  // Invalid UTF-8 and a failing first query both lead to the second one.
  for (auto [out, code] : {std::pair<std::string, int>{"Default, 1, \xff\xfe\n", 0}, {"", 9}}) {
    // The exit code, 0 or 9, becomes part of the folder name, so the two rounds do not share
    // answers or recorded runs.
    testing::StandInTools t(dir_ / ("second" + std::to_string(code)));
    t.answer("nvidia-smi", kNvidiaFirst, out, code);
    // A row with only a number is kept here as "NVIDIA GPU" with 16384 / 1024 = 16.0, unlike the
    // row without a name in the first query. The unusable "[N/A]" falls back to the estimate for
    // the name, 24.0 for the 3090.
    t.answer("nvidia-smi", kNvidiaSecond, "[N/A], NVIDIA GeForce RTX 3090\n16384\n8192, NVIDIA T4\n8192, NVIDIA T4\n");
    env.search_path = t.folder().string();
    EXPECT_EQ(detect_nvidia_gpus(env),
              (std::vector<GpuInfo>{gpu("NVIDIA GPU", 16.0, 1, false, B::Cuda), gpu("NVIDIA GeForce RTX 3090", 24.0, 1, false, B::Cuda),
                                    gpu("NVIDIA T4", 8.0, 2, false, B::Cuda)}));
  }
}

TEST_F(Probe, RocmSmiMemoriesAndName) {
  struct Case {
    std::string memory;
    // Output and exit code of the product name query. Without a value no answer is prepared, so
    // that query fails.
    std::optional<std::pair<std::string, int>> names;
    std::optional<GpuInfo> expected;
  };
  const std::string header = "======= ROCm System Management Interface =======\n";
  // The name is the text between the first ":" and the next: a line without text there is passed
  // over, and in "GPU[0] : Card series: ..." it is the words "Card series".
  const std::string products = "Card model: \t\t\nnone\nCard Series:  Radeon RX 7900 XTX\n";
  // In the first row, 17163091968 / 2^30 = 15.984375; the "Used" line is not counted, and the 512
  // MB adapter is dropped beside the larger one. The second row has only that small adapter, which
  // is then kept with 0.5. In the third, the label matches in any case, the number may stand among
  // words, and the line without "vram" adds nothing, so two adapters remain.
  const std::vector<Case> cases = {
      {header + "GPU[0]\t\t: VRAM Total Memory (B): 17163091968\r\nGPU[0]\t\t: VRAM Total Used Memory (B): 2132221952\n"
                "GPU[1]\t\t: VRAM Total Memory (B): 536870912\n",
       std::pair{products, 0}, gpu("Radeon RX 7900 XTX", 15.984375, 1, false, B::Rocm)},
      {header + "GPU[1]\t\t: VRAM Total Memory (B): 536870912\n", std::pair{products, 0},
       gpu("Radeon RX 7900 XTX", 0.5, 1, false, B::Rocm)},
      {"GPU[0] : vram total 25769803776 bytes\nGPU[1] : VRAM TOTAL 17179869184 x\nGPU[2]: total 0\n", std::nullopt,
       gpu("AMD GPU", 24.0, 2, false, B::Rocm)},
      // No memory line: the name's estimate; without a name none.
      {header, std::pair{products, 0}, gpu("Radeon RX 7900 XTX", 24.0, 1, false, B::Rocm)},
      {header, std::pair{products, 3}, gpu("AMD GPU", std::nullopt, 1, false, B::Rocm)},
      {header, std::pair{"GPU[0]\t\t: Card series:\t\tNavi 31\n", 0}, gpu("Card series", std::nullopt, 1, false, B::Rocm)},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    // Each case gets its own folder, since an answer left from the case before could hide that a
    // query is meant to fail.
    testing::StandInTools t(dir_ / ("rocm" + std::to_string(i++)));
    t.answer("rocm-smi", "--showmeminfo vram", c.memory);
    if (c.names) t.answer("rocm-smi", "--showproductname", c.names->first, c.names->second);
    env_.search_path = t.folder().string();
    EXPECT_EQ(detect_amd_gpu(env_), c.expected);
  }
  // Not usable: nothing, and the name is not asked.
  testing::StandInTools failing(dir_ / "rocm-failing");
  // The memory line is valid, but exit code 2 makes the whole output unusable.
  failing.answer("rocm-smi", "--showmeminfo vram", "GPU[0] : VRAM Total Memory (B): 17163091968\n", 2);
  env_.search_path = failing.folder().string();
  EXPECT_EQ(detect_amd_gpu(env_), std::nullopt);
  EXPECT_EQ(failing.runs().size(), 1u);
}

TEST_F(Probe, WindowsControllersFromPowerShellThenWmic) {
  // AdapterRAM is a 32-bit field in Windows, so a large card shows just under 4 GB: 4293918720
  // bytes is 3.999 GB. The estimate for the name, 24.0, replaces it. The UHD 770 has no estimate
  // and keeps its reported 1.0. Memory that is 0 or missing stays unknown, and the basic and
  // virtual display adapters are left out.
  tools().answer("powershell", kVideoControllers,
                 "NVIDIA GeForce RTX 4090|4293918720\r\nMicrosoft Basic Display Adapter|0\r\n"
                 "Intel(R) UHD Graphics 770|1073741824\r\nMystery GPU|0\r\nVirtual Display|\r\n\r\nNo Memory\r\n");
  // The adapters keep the order of the tool's lines; unlike NVIDIA groups they are not sorted
  // here.
  EXPECT_EQ(detect_windows_gpus(env_),
            (std::vector<GpuInfo>{gpu("NVIDIA GeForce RTX 4090", 24.0, 1, false, B::Cuda),
                                  gpu("Intel(R) UHD Graphics 770", 1.0, 1, false, B::IntelGpu),
                                  gpu("Mystery GPU", std::nullopt, 1, false, B::Vulkan),
                                  gpu("No Memory", std::nullopt, 1, false, B::Vulkan)}));
  EXPECT_TRUE(runs_of("wmic").empty());

  // PowerShell names only adapters that are passed over: wmic is asked, its first line skipped
  // and a name with commas joined again.
  testing::StandInTools t(dir_ / "wmic");
  t.answer("powershell", kVideoControllers, "Microsoft Basic Display Adapter|0\n");
  // An empty memory field means unknown, and "short,1" has too few fields to be an adapter. The
  // 8589934592 of the last row is above 32 bits and is read in full as 8.0.
  t.answer("wmic", kWmic,
           "PC,9999999999,Header Line\r\nPC,4293918720,AMD Radeon RX 7900 XTX\r\nPC,,Some, Odd, Name \r\nshort,1\r\n"
           "PC,8589934592,ATI Radeon HD 5870\r\n");
  env_.search_path = t.folder().string();
  EXPECT_EQ(detect_windows_gpus(env_),
            (std::vector<GpuInfo>{gpu("AMD Radeon RX 7900 XTX", 24.0, 1, false, B::Vulkan),
                                  gpu("Some, Odd, Name", std::nullopt, 1, false, B::Vulkan),
                                  gpu("ATI Radeon HD 5870", 8.0, 1, false, B::Vulkan)}));

  // The backend follows from the name alone. Radeon names give Vulkan here, not Rocm, which the
  // tests expect only for adapters found by rocm-smi; names of no known vendor give Vulkan too.
  EXPECT_EQ(gpu_backend_from_name("Quadro RTX 8000"), B::Cuda);
  EXPECT_EQ(gpu_backend_from_name("Radeon Pro"), B::Vulkan);
  EXPECT_EQ(gpu_backend_from_name("Intel(R) Arc(TM) A770"), B::IntelGpu);
  EXPECT_EQ(gpu_backend_from_name("Matrox G200"), B::Vulkan);
  EXPECT_EQ(gpu_backend_from_name("Moore Threads MTT S80 (PCI\\VEN)"), B::Vulkan);
  EXPECT_EQ(gpu_backend_from_name("Arcturus"), B::IntelGpu);  // "arc" is a plain substring
}

TEST_F(Probe, IntelArcFromDrmFilesOrLspci) {
  const std::string arc_listing = "0000:03:00.0 VGA compatible controller [0300]: Intel Corporation DG2 [Arc A770] [8086:56a0]\n";
  // A card of another vendor is skipped; the Intel card's memory file decides.
  machine_file("/sys/class/drm/card0/device/vendor", "0x10de\n");
  machine_file("/sys/class/drm/card0/device/mem_info_vram_total", "25769803776\n");
  // The spaces around the vendor id must be trimmed before it is compared.
  machine_file("/sys/class/drm/card1/device/vendor", " 0x8086 \n");
  machine_file("/sys/class/drm/card1/device/mem_info_vram_total", "17179869184\n");
  // 17179869184 / 2^30 = 16.0 from card1. A result of 24.0 would mean that the vendor check on
  // card0 had been missed.
  EXPECT_EQ(detect_intel_arc(env_), 16.0);
  EXPECT_TRUE(runs_of("lspci").empty());

  // An unreadable vendor file does not exclude a card.
  fs::remove(env_.file("/sys/class/drm/card1/device/mem_info_vram_total"));
  fs::remove(env_.file("/sys/class/drm/card0/device/vendor"));
  // card1 still has its Intel vendor file but no memory, so the search has to go on to card0 and
  // its 25769803776 bytes.
  EXPECT_EQ(detect_intel_arc(env_), 24.0);
  // Without memory files: lspci decides, else flatpak-spawn's lspci outside the sandbox.
  fs::remove(env_.file("/sys/class/drm/card0/device/mem_info_vram_total"));
  EXPECT_EQ(detect_intel_arc(env_), std::nullopt);
  tools().answer("flatpak-spawn", "--host lspci -nnD", arc_listing);
  // 0.0 says that an Arc is there with unknown memory, while an empty optional says that none was
  // found. Callers must not treat the two alike.
  EXPECT_EQ(detect_intel_arc(env_), 0.0);
  tools().answer("lspci", "-nnD", "0000:00:02.0 VGA compatible controller [0300]: Intel Corporation UHD Graphics 630 [8086:3e92]\n");
  // The answer of flatpak-spawn is still in place and names an Arc, but once lspci itself answers,
  // the one outside the sandbox no longer counts.
  EXPECT_EQ(detect_intel_arc(env_), std::nullopt);
  EXPECT_EQ(run_lspci(env_), "0000:00:02.0 VGA compatible controller [0300]: Intel Corporation UHD Graphics 630 [8086:3e92]\n");

  // No drm folder: one lspci test.
  fs::remove_all(env_.file("/sys/class/drm"));
  testing::StandInTools t(dir_ / "lspci");
  t.answer("lspci", "-nnD", arc_listing);
  env_.search_path = t.folder().string();
  EXPECT_EQ(detect_intel_arc(env_), 0.0);
  EXPECT_EQ(t.runs().size(), 1u);
}

TEST_F(Probe, AppleGpuAndAscendNpus) {
  tools().answer("system_profiler", "SPDisplaysDataType", "Graphics/Displays:\n\n    Apple M2 Max:\n      Chipset Model: Apple M2 Max\n");
  // The memory passed in, the system total, becomes the adapter's memory and is marked unified;
  // the tool's output only shows that an Apple GPU is present.
  EXPECT_EQ(detect_apple_gpu(env_, 64.0, "Apple M2 Max"), gpu("Apple M2 Max", 64.0, 1, true, B::Metal));
  // A CPU name without "Apple" gives a general adapter name, although the tool's output still says
  // "Apple M2 Max".
  EXPECT_EQ(detect_apple_gpu(env_, 32.0, "Virtual CPU"), gpu("Apple Silicon", 32.0, 1, true, B::Metal));

  // Three ids with different spacing before the colon must all be found. The "Total Count" line
  // must not be read as an id.
  tools().answer("npu-smi", "info -l", "\tTotal Count                    : 3\n\n\tNPU ID                         : 0\n\tNPU ID : 4\n\tNPU ID: 7\n");
  // The HBM line wins over the DDR line above it: 65536 / 1024 = 64.0, where the DDR line would
  // give about 14.8.
  tools().answer("npu-smi", "info -t memory -i 0", "\tDDR Capacity(MB)               : 15171\n\tHBM Capacity(MB)               : 65536 MB\n", 0);
  tools().answer("npu-smi", "info -t memory -i 4", "\tHBM Usage \xff: x\n", 3);  // no capacity line, exit code not checked
  // Id 7: no answer (exit 1, empty): still an NPU with 0.0.
  EXPECT_EQ(detect_ascend_npus(env_), (std::vector<GpuInfo>{gpu("Ascend NPU", 64.0, 1, false, B::Ascend),
                                                           gpu("Ascend NPU", 0.0, 1, false, B::Ascend),
                                                           gpu("Ascend NPU", 0.0, 1, false, B::Ascend)}));
  testing::StandInTools failing(dir_ / "npu");
  // For the list itself the exit code does count: the id is readable, yet nothing is reported.
  failing.answer("npu-smi", "info -l", "NPU ID : 0\n", 1);
  env_.search_path = failing.folder().string();
  EXPECT_TRUE(detect_ascend_npus(env_).empty());
}

TEST_F(Probe, VulkaninfoNames) {
  // Not on the search path: never started (the stand-in would answer).
  EXPECT_TRUE(detect_vulkan_gpus(env_).empty());
  // The key matches in any case and without spaces around "=", but "deviceNames" is a different
  // key. In the "GPU id" form the name runs to its matching closing bracket, so "(R)" and "(TM)"
  // stay inside. Empty names and software renderers are dropped. The invalid byte at the end does
  // not spoil the other lines, whereas it makes the first nvidia-smi query unusable.
  tools().answer("vulkaninfo", "--summary",
                 "GPU0:\n\tdeviceName         = NVIDIA GeForce RTX 4090\n"
                 "\tdeviceName         = llvmpipe (LLVM 15.0.6, 256 bits)\n"
                 "DEVICENAME=AMD Radeon RX 7900 XTX\r\n"
                 "  deviceName = NVIDIA GeForce RTX 4090\n"
                 "deviceName =   \n"
                 "deviceNames = Not A Key\n"
                 "GPU id : 0 (Intel(R) Arc(TM) A770 Graphics) [x]\n"
                 "GPU id : 1 ()\n"
                 "GPU id : 2 (SwiftShader Device (Subzero))\n"
                 "\xff\n");
  EXPECT_EQ(detect_vulkan_gpus(env_),
            (std::vector<GpuInfo>{gpu("AMD Radeon RX 7900 XTX", std::nullopt, 1, false, B::Vulkan),
                                  gpu("Intel(R) Arc(TM) A770 Graphics", std::nullopt, 1, false, B::Vulkan),
                                  gpu("NVIDIA GeForce RTX 4090", std::nullopt, 2, false, B::Vulkan)}));

  // The summary fails: the full listing; software renderers alone give nothing.
  testing::StandInTools t(dir_ / "vk");
  // Exit code 1 means that the "NVIDIA" in this output must not appear in the result.
  t.answer("vulkaninfo", "--summary", "deviceName = NVIDIA\n", 1);
  t.answer("vulkaninfo", "", "GPU id : 0 (llvmpipe (LLVM 15.0.6, 256 bits))\ndeviceName = Lavapipe\n");
  // The folder that does not exist and the empty entry between the two colons are both passed over
  // on the way to the real one.
  env_.search_path = "/nonexistent::" + t.folder().string();
  EXPECT_TRUE(detect_vulkan_gpus(env_).empty());
  EXPECT_EQ(t.runs(), (std::vector<std::string>{"vulkaninfo --summary", "vulkaninfo "}));

  // A folder named vulkaninfo is no program; "vulkaninfo.exe" is.
  fs::create_directories(dir_ / "dir/vulkaninfo");
  env_.search_path = (dir_ / "dir").string();
  EXPECT_FALSE(command_on_path(env_, "vulkaninfo"));
  // The file is empty and created without execute permission, so finding it depends on its name
  // and on being a file, not on whether it can run.
  std::ofstream(dir_ / "dir/vulkaninfo.exe") << "";
  EXPECT_TRUE(command_on_path(env_, "vulkaninfo"));
}

TEST_F(Probe, MergeOrderFilterAndStableSort) {
  // Both adapters are in this first source. The Windows names and the Vulkan name for the same
  // card must not raise the count above 2.
  tools().answer("nvidia-smi", kNvidiaFirst, "Default, 24576, NVIDIA GeForce RTX 4090\nDefault, 24576, NVIDIA GeForce RTX 4090\n");
  tools().answer("rocm-smi", "--showmeminfo vram", "GPU[0] : VRAM Total Memory (B): 8589934592\n");
  tools().answer("rocm-smi", "--showproductname", "Card series: Radeon RX 7600\n");
  tools().answer("powershell", kVideoControllers,
                 "NVIDIA GeForce RTX 4090|4293918720\nIntel(R) UHD Graphics 770|1073741824\n"
                 "AMD Radeon RX 7900 XTX|4293918720\nNVIDIA GeForce RTX 4090 Laptop|0\nAMD Radeon RX 7900 XTX (B)|0\n");
  tools().answer("lspci", "-nnD", "00:02.0 VGA [0300]: Intel Corporation DG2 [Arc A770]\n");
  tools().answer("npu-smi", "info -l", "NPU ID : 0\n");
  tools().answer("npu-smi", "info -t memory -i 0", "HBM Capacity(MB) : 24576\n");
  tools().answer("vulkaninfo", "--summary",
                 "deviceName = nvidia geforce rtx-4090\ndeviceName = AMD Radeon(TM) RX 7900 XTX\ndeviceName = Intel(R) UHD Graphics 770\n");
  // There is no memory file beside it, so the card cannot report its size and lspci decides. That
  // is why "Intel Arc" arrives with 0.0.
  machine_file("/sys/class/drm/card0/device/vendor", "0x8086");
  std::vector<GpuInfo> gpus = detect_gpus(env_, 64.0, "AMD Ryzen 9 7950X");
  // B1 NVIDIA group; B2 ROCm; B3 Windows: UHD filtered, 4090 names merged by containment, the
  // 7900 XTX kept; B6 Intel Arc (no "intel" in the list yet); B8 NPU; B9 Vulkan: same normalised
  // name dropped, a different one added; B10 the integrated UHD of Vulkan filtered out; B11 stable
  // by memory.
  EXPECT_EQ(gpus, (std::vector<GpuInfo>{gpu("NVIDIA GeForce RTX 4090", 24.0, 2, false, B::Cuda),
                                        gpu("AMD Radeon RX 7900 XTX", 24.0, 1, false, B::Vulkan),
                                        gpu("Ascend NPU", 24.0, 1, false, B::Ascend),
                                        gpu("Radeon RX 7600", 8.0, 1, false, B::Rocm),
                                        gpu("Intel Arc", 0.0, 1, false, B::IntelGpu),
                                        gpu("AMD Radeon(TM) RX 7900 XTX", std::nullopt, 1, false, B::Vulkan)}));
}

TEST_F(Probe, RyzenAiMaxSuperchipAndIntelNaming) {
  // Ryzen AI Max without an AMD adapter: an integrated one with the installed memory.
  tools().answer("powershell", kPhysicalMemory, "137438953472\r\n");
  EXPECT_EQ(detect_gpus(env_, 120.0, "AMD Ryzen AI Max+ 395 w/ Radeon 8060S"),
            std::vector<GpuInfo>{gpu("AMD Ryzen AI Max+ 395 w/ Radeon 8060S (integrated)", 128.0, 1, true, B::Vulkan)});
  // With a Windows Radeon adapter, that adapter takes the memory; the query failing gives the total.
  testing::StandInTools t(dir_ / "amd");
  t.answer("powershell", kVideoControllers, "AMD Radeon(TM) 8060S Graphics|536870912\n");
  // An answer of 0 is treated like a failed query, so the adapter gets the system total of 120.0
  // instead of its own 0.5.
  t.answer("powershell", kPhysicalMemory, "0\n");
  env_.search_path = t.folder().string();
  EXPECT_EQ(detect_gpus(env_, 120.0, "AMD RYZEN AI MAX+ 395"),
            std::vector<GpuInfo>{gpu("AMD Radeon(TM) 8060S Graphics", 120.0, 1, true, B::Vulkan)});

  // A superchip takes the whole system memory, whatever its tool said.
  testing::StandInTools s(dir_ / "gb10");
  // The mode is "Default" and the size 131072 / 1024 = 128.0, so both the unified flag and the
  // 119.5 expected below come from recognising the name as a superchip.
  s.answer("nvidia-smi", kNvidiaFirst, "Default, 131072, NVIDIA GB10\n");
  s.answer("powershell", kVideoControllers, "Intel(R) Arc(TM) A770 Graphics|4293918720\n");
  s.answer("lspci", "-nnD", "Intel Corporation DG2 [Arc A770]\n");
  env_.search_path = s.folder().string();
  // The Windows Intel adapter keeps "Intel Arc" from being added.
  EXPECT_EQ(detect_gpus(env_, 119.5, "ARM Cortex-X925"),
            (std::vector<GpuInfo>{gpu("NVIDIA GB10", 119.5, 1, true, B::Cuda),
                                  gpu("Intel(R) Arc(TM) A770 Graphics", 3.9990234375, 1, false, B::IntelGpu)}));
}

TEST_F(Probe, SystemSpecsFromMachineFiles) {
  // Nothing at all: a CPU-only machine.
  SystemSpecs none = SystemSpecs::detect(env_);
  EXPECT_EQ(none.total_ram_gb, 0.0);
  EXPECT_EQ(none.available_ram_gb, 0.0);
  EXPECT_EQ(none.cpu_name, "Unknown CPU");
  EXPECT_EQ(none.total_cpu_cores, 0u);
  EXPECT_FALSE(none.has_gpu);
  EXPECT_EQ(none.gpu_count, 0u);
  EXPECT_EQ(none.gpu_vram_gb, std::nullopt);
  EXPECT_EQ(none.total_gpu_vram_gb, std::nullopt);
  EXPECT_EQ(none.gpu_name, std::nullopt);
  EXPECT_EQ(none.backend, B::Cpu);

  // The values are in kB, so 33554432 / 1048576 = 32.0 and 16777216 / 1048576 = 16.0.
  machine_file("/proc/meminfo", "MemTotal:       33554432 kB\nMemFree:  1024 kB\nMemAvailable:   16777216 kB\n");
  // Cores are counted by the "processor" lines, four here. The CPU name is the first usable model
  // name: processor 0 has none, "UNKNOWN" is passed over in any case, and "Other" comes too late.
  machine_file("/proc/cpuinfo",
               "processor\t: 0\nvendor_id\t: x\n\nprocessor\t: 1\nmodel name\t: UNKNOWN\n\n"
               "processor\t: 2\nmodel name\t:   Apple M2 Max  \n\nprocessor\t: 3\nmodel name\t: Other\n");
  SystemSpecs s = SystemSpecs::detect(env_);
  EXPECT_EQ(s.total_ram_gb, 32.0);
  EXPECT_EQ(s.available_ram_gb, 16.0);
  EXPECT_EQ(s.cpu_name, "Apple M2 Max");
  EXPECT_EQ(s.total_cpu_cores, 4u);
  // Without an adapter the backend follows the CPU name, so an Apple name gives AppleCpu instead
  // of Cpu.
  EXPECT_EQ(s.backend, B::AppleCpu);

  // Two NVIDIA adapters of 24 GB: the primary group.
  tools().answer("nvidia-smi", kNvidiaFirst, "Default, 24576, NVIDIA GeForce RTX 4090\nDefault, 24576, NVIDIA GeForce RTX 4090\n");
  s = SystemSpecs::detect(env_);
  EXPECT_TRUE(s.has_gpu);
  EXPECT_EQ(s.gpu_vram_gb, 24.0);
  // The per-adapter memory times the count: 24.0 * 2 = 48.0.
  EXPECT_EQ(s.total_gpu_vram_gb, 48.0);
  EXPECT_EQ(s.gpu_count, 2u);
  EXPECT_EQ(s.gpu_name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(s.backend, B::Cuda);
  EXPECT_FALSE(s.unified_memory);

  // A Vulkan-only adapter: no memory known.
  testing::StandInTools v(dir_ / "vk");
  v.answer("vulkaninfo", "--summary", "deviceName = Mystery GPU\n");
  // Changing the search path puts nvidia-smi out of reach, while the machine files written above
  // stay in force.
  env_.search_path = v.folder().string();
  s = SystemSpecs::detect(env_);
  // has_gpu does not promise a known memory: the two optional sizes below it are still empty and
  // have to be tested on their own.
  EXPECT_TRUE(s.has_gpu);
  EXPECT_EQ(s.gpu_vram_gb, std::nullopt);
  EXPECT_EQ(s.total_gpu_vram_gb, std::nullopt);
  EXPECT_EQ(s.backend, B::Vulkan);
}

TEST_F(Probe, AvailableMemoryFromVmStat) {
  machine_file("/proc/meminfo", "MemTotal: 16777216 kB\n");  // no MemAvailable: available reads 0
  // With neither MemAvailable nor vm_stat, available memory is taken as 80 percent of the total:
  // 0.8 * 16 = 12.8.
  EXPECT_EQ(SystemSpecs::detect(env_).available_ram_gb, 0.8 * 16);
  tools().answer("vm_stat", "",
                 "Mach Virtual Memory Statistics: (page size of 16384 bytes)\nPages free:   100000.\n"
                 "Pages inactive:  50000.\nPages purgeable: 10000.\nPages free: 100000.\n");
  // Free, inactive and purgeable pages are added: 160000 pages * 16384 bytes / 2^30 = 2.44140625.
  // The second "Pages free" line must not be added as well, which would give about 3.97.
  EXPECT_EQ(SystemSpecs::detect(env_).available_ram_gb, 2.44140625);
  testing::StandInTools t(dir_ / "vm");
  t.answer("vm_stat", "", "Mach Virtual Memory Statistics: (page size of 4096 bytes)\nPages free: 262144.\n");
  env_.search_path = t.folder().string();
  // The page size is read from the header line: 262144 * 4096 = 2^30 bytes, exactly 1.0. The 16384
  // used above would give 4.0.
  EXPECT_EQ(SystemSpecs::detect(env_).available_ram_gb, 1.0);
  testing::StandInTools zero(dir_ / "zero");
  // A result of 0 counts as no answer, so the 80 percent rule applies again.
  zero.answer("vm_stat", "", "no page size\nPages free: 0.\n");
  env_.search_path = zero.folder().string();
  EXPECT_EQ(SystemSpecs::detect(env_).available_ram_gb, 0.8 * 16);
}

TEST(ProbeText, VmStatPagesAndNormalisedNames) {
  struct Pages {
    std::string line, label;
    std::optional<uint64_t> pages;
  };
  // The label is a case-sensitive prefix, so "Pages freed" matches "Pages free" too. The number is
  // the text between the first colon and the next, with a leading "+" allowed and the final dots
  // removed. If no digits remain or the value is negative, there is no result.
  for (const auto& c : std::vector<Pages>{{"Pages free:   12345.", "Pages free", 12345},
                                          {"Pages free: +7", "Pages free", 7},
                                          {"Pages free: 12..", "Pages free", 12},
                                          {"Pages free: 5: 6", "Pages free", 5},
                                          {"Pages freed: 5", "Pages free", 5},
                                          {"pages free: 5", "Pages free", std::nullopt},
                                          {"Pages free 5", "Pages free", std::nullopt},
                                          {"Pages free: abc", "Pages free", std::nullopt},
                                          {"Pages free: -1", "Pages free", std::nullopt},
                                          {"Pages free: .", "Pages free", std::nullopt}})
    EXPECT_EQ(parse_vm_stat_pages(c.line, c.label), c.pages) << c.line;

  // Letters are lower-cased beyond ASCII, and each run of other characters becomes one space, with
  // none at the ends. Full-width letters stay full-width, so they do not become equal to their
  // ASCII forms. The superscript two counts as part of the word and stays.
  for (const auto& [name, normal] : std::vector<std::pair<std::string, std::string>>{
           {"AMD Radeon(TM) RX 7900 XTX", "amd radeon tm rx 7900 xtx"},
           {"  --NVIDIA  GeForce--RTX 4090!! ", "nvidia geforce rtx 4090"},
           {"\uFF32\uFF41\uFF44\uFF45\uFF4F\uFF4E \uFF17\uFF19", "\uFF52\uFF41\uFF44\uFF45\uFF4F\uFF4E \uFF17\uFF19"},
           {"Caf\u00C9\u00B2GPU", "caf\u00E9\u00B2gpu"},
           {"", ""},
           {"()", ""}})
    EXPECT_EQ(normalize_gpu_name(name), normal) << name;

  std::vector<GpuInfo> mixed{gpu("Intel(R) UHD Graphics 770", 1.0, 1, false, B::IntelGpu),
                             gpu("NVIDIA GeForce RTX 4090", 24.0, 1, false, B::Cuda)};
  EXPECT_EQ(keep_discrete_gpus(mixed), std::vector<GpuInfo>{mixed[1]});
  // Leaves only the integrated adapter. Integrated adapters are dropped only beside a discrete
  // one, so this list must come back unchanged and the machine does not lose its only adapter.
  mixed.pop_back();
  EXPECT_EQ(keep_discrete_gpus(mixed), mixed);
}

// ---- the tool runner ----

TEST_F(Probe, HangingToolEndsAtTheLimitWithItsGroup) {
  fs::path pid_file = dir_ / "child.pid";
  // The tool prints a valid memory line before it hangs. The empty result below shows that output
  // from a run cut short is thrown away.
  tools().hang("rocm-smi", "GPU[0] : VRAM Total Memory (B): 17163091968\n", pid_file);
  env_.tool_time_limit = 300ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detect_amd_gpu(env_), std::nullopt);
  // Stays below the 5 s that the fixture sets, so passing shows that the shorter limit of this
  // test was used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // The background child that held the output open went with the group.
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  // With a pid of 0 the stat file would be missing and the test would pass without having checked
  // any process.
  ASSERT_GT(pid, 0);
  bool gone = false;
  // The signal takes effect a little later, so the child is polled for up to 200 * 10 ms = 2 s of
  // sleeping.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, comm, state;
    // The third field of the stat line is the state. "Z" is a process that has ended but was not
    // yet collected by its parent, which counts as gone, as does a file that can no longer be
    // read.
    gone = !(stat >> pid_text >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(Probe, TimeLimitRunsOnTheInjectedClock) {
  // Declared before the future, so it is destroyed after it. The runner on the other thread uses
  // the clock through a pointer, and the future from std::async waits for that thread when it is
  // destroyed.
  rt::ManualClock clock;
  env_.clock = &clock;
  env_.tool_time_limit = 10s;
  tools().hang("nvidia-smi", "Default, 1, X\n", dir_ / "child.pid");
  auto run = std::async(std::launch::async, [this] { return run_tool(env_, "nvidia-smi", {}); });
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);  // real time passes, the clock does not
  // Moves the clock exactly to the limit, which is enough to end the run.
  clock.advance(10s);
  // These 10 s are real time and only keep a broken runner from blocking the test at get().
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(run.get(), std::nullopt);
}

TEST_F(Probe, RunnerOutputRules) {
  // Standard error is discarded: a tool that floods it still ends and its output is read.
  fs::path script = tools().folder() / "chatty";
  // Two million bytes are more than a pipe normally holds, so a tool writing to an unread pipe
  // would block for good. "read" fails at the end of input, so the text is printed only if
  // standard input offers nothing to read.
  std::ofstream(script) << "#!/bin/sh\nhead -c 2000000 /dev/zero >&2\nread x || printf 'stdin closed\\n'\n";
  fs::permissions(script, fs::perms::owner_all);
  auto run = run_tool(env_, "chatty", {});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "stdin closed\n");
  EXPECT_TRUE(run->succeeded());
  // A tool that closes its output but keeps running ends at the limit too.
  fs::path closer = tools().folder() / "closer";
  // The script closes its output and goes on sleeping. End of output alone must therefore not
  // count as the end of the tool; waiting for its exit falls under the same limit.
  std::ofstream(closer) << "#!/bin/sh\nexec >&-\nexec sleep 600\n";
  fs::permissions(closer, fs::perms::owner_all);
  env_.tool_time_limit = 200ms;
  EXPECT_EQ(run_tool(env_, "closer", {}), std::nullopt);
  // Not on the search path, or no search path at all.
  EXPECT_EQ(run_tool(env_, "missing-tool", {}), std::nullopt);
  env_.search_path = "";
  // The script still exists in its folder, but an empty search path finds nothing.
  EXPECT_EQ(run_tool(env_, "chatty", {}), std::nullopt);

  // A carriage return is removed only together with a line feed, so the last line, which has none,
  // keeps its "\r". The empty line in the middle is kept as an entry.
  EXPECT_EQ(output_lines("a\r\nb\n\nc\r"), (std::vector<std::string_view>{"a", "b", "", "c\r"}));
  // A final line feed ends the last line and does not start another, empty one.
  EXPECT_EQ(output_lines("a\n"), std::vector<std::string_view>{"a"});
}

// ---- the real tools of this machine ----

TEST(ProbeRealTools, LspciAndVulkaninfo) {
  ProbeEnvironment env;
  // Fixed system folders, so the result does not depend on the PATH of whoever runs the tests.
  env.search_path = "/usr/bin:/bin";
  auto listing = run_lspci(env);
  ASSERT_TRUE(listing) << "lspci (pciutils) is installed by scripts/install-deps.sh";
  EXPECT_FALSE(output_lines(*listing).empty());
  // Without this check the empty list below would prove nothing, since a missing vulkaninfo gives
  // an empty list as well.
  ASSERT_TRUE(command_on_path(env, "vulkaninfo")) << "vulkaninfo (vulkan-tools) is installed by scripts/install-deps.sh";
  // Mesa's software renderer is the only Vulkan device here, and it is dropped.
  EXPECT_TRUE(detect_vulkan_gpus(env).empty());
}

}  // namespace
}  // namespace qel::sizora::hardware
