/*
 * Finds GPUs and NPUs by running vendor command-line tools and parsing their text, with
 * /proc/meminfo and /sys/class/drm as extra sources. The detectors do not depend on one another's
 * results; what they share is the ProbeEnvironment passed in, the small text splitters at the top
 * and, for NVIDIA, AMD and Windows, a memory estimate from the adapter's name when the reported
 * size is missing or implausible. Tool figures in bytes or MiB are converted to GiB before they
 * reach vram_gb. A tool that gives no output leads to the next source or to an empty result, not
 * to an error.
 */
#include "sizora-core/src/hardware/detectors.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "common/unicode.h"
#include "sizora-core/src/hardware/gpu_tables.h"
#include "sizora-core/src/text.h"

namespace qel::sizora::hardware {

namespace fs = std::filesystem;

namespace {

// Bytes in one GiB (2^30), the unit behind the vram_gb figures here that start from a byte count.
constexpr double kGiB = 1073741824.0;

using unicode::to_lower;
using unicode::trim;

// Splits at the first `max - 1` separators, giving at most `max` fields.
std::vector<std::string_view> split_n(std::string_view text, char sep, size_t max) {
  // There is at least one field, even for empty text, so callers may read fields[0] unchecked.
  // With max 3, "a,b,c,d" gives "a", "b" and "c,d": the last field keeps any further separators.
  // The fields are views into the caller's text, which must outlive them.
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < max) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    fields.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  fields.push_back(text);
  return fields;
}

// SIZE_MAX lifts the limit in practice, so the split goes on until no separator is left. Empty
// fields are kept, which holds column positions steady.
std::vector<std::string_view> split_all(std::string_view text, char sep) { return split_n(text, sep, SIZE_MAX); }

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  // White space in the Unicode sense, character by character.
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = unicode::trim_start(text.substr(i));
    if (rest.empty()) break;
    // The trimmed rest is a suffix of the text, so the difference in lengths is the offset where
    // the word starts.
    size_t start = text.size() - rest.size();
    size_t end = start;
    while (end < text.size()) {
      std::string_view tail = text.substr(end);
      // Trimming shortens the tail only when it begins with white space, so an unchanged length
      // means the word goes on.
      if (unicode::trim_start(tail).size() != tail.size()) break;
      ++end;
    }
    out.push_back(text.substr(start, end - start));
    i = end;
  }
  return out;
}

// The text after the last ":" (the whole line when it holds none).
std::string_view after_last_colon(std::string_view line) {
  size_t at = line.rfind(':');
  return at == std::string_view::npos ? line : line.substr(at + 1);
}

// The text between the first ":" and the next one (or the end); none without a ":".
std::optional<std::string_view> second_colon_field(std::string_view line) {
  size_t at = line.find(':');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + 1);
  return rest.substr(0, rest.find(':'));
}

// MemTotal of /proc/meminfo in MiB; 0 when unknown.
double meminfo_total_mib(const ProbeEnvironment& env) {
  auto text = read_text_file(env.file("/proc/meminfo"));
  if (!text) return 0;
  for (auto line : output_lines(*text)) {
    if (!line.starts_with("MemTotal:")) continue;
    // 9 is the length of "MemTotal:". The kernel gives the figure in KiB, so "MemTotal: 16384000
    // kB" yields 16384000 / 1024 = 16000 MiB.
    auto w = words(line.substr(9));
    if (w.empty()) return 0;
    auto kib = parse_decimal(w.front());
    return kib ? *kib / 1024.0 : 0;
  }
  return 0;
}

// Cards that share one name, gathered into a single entry. The memory is that of the largest card,
// not the sum over the group, and ats is set once one card reports it.
struct NvidiaGroup {
  uint32_t count = 0;
  double memory_mib = 0;
  bool ats = false;
};

void add_to_group(std::map<std::string, NvidiaGroup>& groups, std::string name, double memory_mib, bool ats) {
  auto& g = groups[std::move(name)];
  // Must run before the count goes up, since a count of 0 is what marks the first card. Two cards
  // of 24564 and 24576 MiB under one name end as count 2 with 24576 MiB.
  g.memory_mib = g.count == 0 ? memory_mib : std::max(g.memory_mib, memory_mib);
  ++g.count;
  g.ats = g.ats || ats;
}

// The map is ordered by name, so the result comes out sorted by name and not in the order the tool
// listed the cards.
std::vector<GpuInfo> nvidia_groups(const std::map<std::string, NvidiaGroup>& groups) {
  std::vector<GpuInfo> out;
  for (const auto& [name, g] : groups) {
    GpuInfo gpu{name, std::nullopt, g.count, g.ats, GpuBackend::Cuda};
    // A size of 0 means unknown here and leaves vram_gb empty instead of claiming a card without
    // memory. 24576 MiB becomes 24.
    if (g.memory_mib > 0) gpu.vram_gb = g.memory_mib / 1024.0;
    out.push_back(std::move(gpu));
  }
  return out;
}

// Folds only A to Z, so the result does not depend on the locale. The length check comes first
// because std::equal would otherwise read past the end of a shorter b.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

// stat follows symbolic links, so a link to a regular file counts, while a directory of that name
// does not. Execute permission is not looked at.
bool regular_file_at(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Asks first with the addressing mode, then without it if that query yields nothing, as with a
// tool that does not know the field. Once a query gives output its result is final, even when no
// line of it could be used.
std::vector<GpuInfo> detect_nvidia_gpus(const ProbeEnvironment& env) {
  if (auto out = tool_output(env, "nvidia-smi",
                             {"--query-gpu=addressing_mode,memory.total,name", "--format=csv,noheader,nounits"})) {
    double ats_mib = meminfo_total_mib(env);
    std::map<std::string, NvidiaGroup> groups;
    for (auto raw : output_lines(*out)) {
      std::string_view line = trim(raw);
      if (line.empty()) continue;
      // The name is queried last and the split stops at three fields, so a comma inside the name
      // stays part of it.
      auto fields = split_n(line, ',', 3);
      if (fields.size() < 3) continue;
      bool ats = ascii_iequals(trim(fields[0]), "ats");
      std::string name(trim(fields[2]));
      if (name.empty()) name = "NVIDIA GPU";
      auto reported = parse_decimal(trim(fields[1]));
      // A positive reported size wins. Without one, an ATS card, which shares the system's address
      // space, takes the machine's total memory, and other cards take the estimate for their name,
      // scaled from GiB to MiB. The name is read here, so this must come before it is moved into
      // the group.
      double memory = reported && *reported > 0 ? *reported
                      : ats                     ? ats_mib
                                                : estimate_vram_from_name(name) * 1024.0;
      add_to_group(groups, std::move(name), memory, ats);
    }
    return nvidia_groups(groups);
  }
  // No addressing mode is known on this path, so ats stays false and a missing size can only be
  // filled from the name.
  if (auto out = tool_output(env, "nvidia-smi", {"--query-gpu=memory.total,name", "--format=csv,noheader,nounits"})) {
    std::map<std::string, NvidiaGroup> groups;
    for (auto raw : output_lines(*out)) {
      std::string_view line = trim(raw);
      if (line.empty()) continue;
      auto fields = split_n(line, ',', 2);
      std::string name(fields.size() > 1 ? trim(fields[1]) : std::string_view());
      if (name.empty()) name = "NVIDIA GPU";
      auto reported = parse_decimal(trim(fields[0]));
      double memory = reported && *reported > 0 ? *reported : estimate_vram_from_name(name) * 1024.0;
      add_to_group(groups, std::move(name), memory, false);
    }
    return nvidia_groups(groups);
  }
  return {};
}

// Reports at most one entry, whose count covers the adapters and whose memory is the largest
// one's. Only silence from the memory query means no GPU; if the name query fails, the generic
// name stands.
std::optional<GpuInfo> detect_amd_gpu(const ProbeEnvironment& env) {
  auto out = tool_output(env, "rocm-smi", {"--showmeminfo", "vram"});
  if (!out) return std::nullopt;
  std::vector<uint64_t> values;
  for (auto line : output_lines(*out)) {
    std::string lower = to_lower(line);
    // Used-memory lines may also contain the word "total", so they are dropped explicitly to keep
    // usage from being read as capacity.
    if (!contains(lower, "total") || contains(lower, "used")) continue;
    auto w = words(line);
    // Searching from the right takes the last whole number on the line, which passes over indexes
    // such as a card number further left. The search ends at that number even when it is 0.
    for (auto it = w.rbegin(); it != w.rend(); ++it) {
      if (auto bytes = parse_unsigned(*it)) {
        if (*bytes > 0) values.push_back(*bytes);
        break;
      }
    }
  }
  // Adapters of at least 2 GiB count; without any, the largest figure stands for one adapter.
  constexpr uint64_t kTwoGiB = 1ull << 31;
  std::vector<uint64_t> kept;
  std::copy_if(values.begin(), values.end(), std::back_inserter(kept), [](uint64_t v) { return v >= kTwoGiB; });
  // With figures of 17163091968 and 536870912 bytes only the first reaches 2 GiB, so count is 1
  // and the memory 17163091968 / 2^30, about 15.98.
  const auto& counted = kept.empty() ? values : kept;
  uint32_t count = kept.empty() ? 1 : static_cast<uint32_t>(kept.size());
  std::optional<uint64_t> largest;
  if (!counted.empty()) largest = *std::max_element(counted.begin(), counted.end());

  std::string name = "AMD GPU";
  if (auto names = tool_output(env, "rocm-smi", {"--showproductname"})) {
    for (auto line : output_lines(*names)) {
      std::string lower = to_lower(line);
      if (!contains(lower, "card series") && !contains(lower, "card model")) continue;
      auto field = second_colon_field(line);
      if (!field) continue;
      std::string_view text = trim(*field);
      if (text.empty()) continue;
      name = std::string(text);
      break;
    }
  }
  double memory = largest ? static_cast<double>(*largest) / kGiB : estimate_vram_from_name(name);
  GpuInfo gpu{std::move(name), std::nullopt, count, false, GpuBackend::Rocm};
  if (memory > 0) gpu.vram_gb = memory;
  return gpu;
}

// The tests run in order and the first match decides. A name that matches none of them is treated
// as Vulkan.
GpuBackend gpu_backend_from_name(std::string_view name) {
  std::string lower = to_lower(name);
  if (contains_any(lower, {"nvidia", "geforce", "quadro", "tesla", "rtx"})) return GpuBackend::Cuda;
  if (contains_any(lower, {"amd", "radeon", "ati"})) return GpuBackend::Vulkan;
  if (contains_any(lower, {"intel", "arc"})) return GpuBackend::IntelGpu;
  return GpuBackend::Vulkan;
}

std::vector<GpuInfo> detect_windows_gpus(const ProbeEnvironment& env) {
  struct Candidate {
    std::string name;
    uint64_t bytes;
  };
  auto adapters_of = [](const std::vector<Candidate>& candidates) {
    std::vector<GpuInfo> out;
    for (const auto& c : candidates) {
      std::string lower = to_lower(c.name);
      if (lower.empty() || contains_any(lower, {"microsoft", "basic", "virtual"})) continue;
      double memory = static_cast<double>(c.bytes) / kGiB;
      double estimate = estimate_vram_from_name(c.name);
      // AdapterRAM is a 32-bit value, so it cannot express more than 4 GiB. A card reported as
      // 4293918720 bytes (about 4.0) whose name suggests 24 is therefore given 24, while one
      // estimated at 4 keeps its reported figure. Figures under 0.1 are also replaced, provided
      // there is an estimate.
      if ((memory < 0.1 || (memory <= 4.1 && estimate > 4.1)) && estimate > 0) memory = estimate;
      GpuInfo gpu{c.name, std::nullopt, 1, false, gpu_backend_from_name(c.name)};
      if (memory > 0) gpu.vram_gb = memory;
      out.push_back(std::move(gpu));
    }
    return out;
  };

  std::vector<GpuInfo> adapters;
  if (auto out = tool_output(env, "powershell",
                             {"-NoProfile", "-Command",
                              "Get-CimInstance Win32_VideoController | Select-Object Name,AdapterRAM | "
                              "ForEach-Object { $_.Name + '|' + $_.AdapterRAM }"})) {
    std::vector<Candidate> candidates;
    for (auto raw : output_lines(*out)) {
      std::string_view line = trim(raw);
      if (line.empty()) continue;
      auto fields = split_n(line, '|', 2);
      uint64_t bytes = fields.size() > 1 ? parse_unsigned(trim(fields[1])).value_or(0) : 0;
      candidates.push_back({std::string(trim(fields[0])), bytes});
    }
    adapters = adapters_of(candidates);
  }
  // The older tool is tried not only when PowerShell fails but also when the filter left no
  // adapter from its output.
  if (!adapters.empty()) return adapters;

  if (auto out = tool_output(env, "wmic", {"path", "win32_VideoController", "get", "Name,AdapterRAM", "/format:csv"})) {
    std::vector<Candidate> candidates;
    auto lines = output_lines(*out);
    // Starts at 1 to pass over the first line. The columns are node, AdapterRAM and Name, whatever
    // order the query asks for.
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string_view line = trim(lines[i]);
      if (line.empty()) continue;
      auto fields = split_all(line, ',');
      if (fields.size() < 3) continue;
      std::string name;
      // A comma inside the adapter name splits it into several fields, so those from the third on
      // are joined again with their commas.
      for (size_t f = 2; f < fields.size(); ++f) {
        if (f > 2) name += ',';
        name += fields[f];
      }
      candidates.push_back({std::string(trim(name)), parse_unsigned(trim(fields[1])).value_or(0)});
    }
    adapters = adapters_of(candidates);
  }
  return adapters;
}

std::optional<std::string> run_lspci(const ProbeEnvironment& env) {
  if (auto out = tool_output(env, "lspci", {"-nnD"})) return out;
  // Inside a Flatpak sandbox lspci is usually absent; flatpak-spawn --host runs the host's copy
  // instead.
  return tool_output(env, "flatpak-spawn", {"--host", "lspci", "-nnD"});
}

// Three outcomes to keep apart: a positive number is the memory in GiB, 0.0 means an Arc card was
// seen but its size is unknown, and nullopt means none was found.
std::optional<double> detect_intel_arc(const ProbeEnvironment& env) {
  auto lspci_lists_arc = [&env] {
    auto out = run_lspci(env);
    if (!out) return false;
    for (auto line : output_lines(*out)) {
      std::string lower = to_lower(line);
      if (contains(lower, "intel") && contains(lower, "arc")) return true;
    }
    return false;
  };

  std::error_code ec;
  // The error code keeps a missing or unreadable directory from throwing; the lspci check at the
  // end then decides alone.
  fs::directory_iterator it(env.file("/sys/class/drm"), ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path entry = it->path();
      if (auto vendor = read_text_file(entry / "device" / "vendor")) {
        // 0x8086 is Intel's PCI vendor id; adapters that report another one are passed over.
        if (trim(*vendor) != "0x8086") continue;
      }
      if (auto vram = read_text_file(entry / "device" / "mem_info_vram_total")) {
        auto bytes = parse_unsigned(trim(*vram));
        if (bytes && *bytes > 0) return static_cast<double>(*bytes) / kGiB;
      }
      if (lspci_lists_arc()) return 0.0;
    }
  }
  if (lspci_lists_arc()) return 0.0;
  return std::nullopt;
}

std::optional<GpuInfo> detect_apple_gpu(const ProbeEnvironment& env, double total_ram_gb, std::string_view cpu_name) {
  auto out = tool_output(env, "system_profiler", {"SPDisplaysDataType"});
  if (!out) return std::nullopt;
  for (auto line : output_lines(*out)) {
    std::string lower = to_lower(line);
    if (!contains(lower, "apple m") && !contains(lower, "apple gpu")) continue;
    std::string name = contains(to_lower(cpu_name), "apple") ? std::string(cpu_name) : "Apple Silicon";
    // Apple GPUs use the same memory as the processor, so the whole RAM is given as video memory,
    // and the flag that NVIDIA cards get for ATS is set here too.
    return GpuInfo{std::move(name), total_ram_gb, 1, true, GpuBackend::Metal};
  }
  return std::nullopt;
}

// Works in two steps: one call lists the device ids, then one call per id asks for its memory. A
// device whose second call fails is left out of the result.
std::vector<GpuInfo> detect_ascend_npus(const ProbeEnvironment& env) {
  auto list = tool_output_lossy(env, "npu-smi", {"info", "-l"}, true);
  if (!list) return {};
  std::vector<std::string> ids;
  for (auto line : output_lines(*list))
    if (contains(line, "NPU ID")) ids.emplace_back(trim(after_last_colon(line)));
  std::vector<GpuInfo> out;
  for (const auto& id : ids) {
    auto info = tool_output_lossy(env, "npu-smi", {"info", "-t", "memory", "-i", id}, false);
    if (!info) continue;
    // Stays 0.0 when no capacity can be read, and is then reported as 0 and not left empty as for
    // other adapters. A line ending in "32768" gives 32768 / 1024 = 32.
    double memory = 0.0;
    for (auto line : output_lines(*info)) {
      if (!contains(line, "HBM Capacity")) continue;
      auto w = words(after_last_colon(line));
      if (!w.empty())
        if (auto mb = parse_unsigned(w.front())) memory = static_cast<double>(*mb) / 1024.0;
      break;
    }
    out.push_back(GpuInfo{"Ascend NPU", memory, 1, false, GpuBackend::Ascend});
  }
  return out;
}

bool command_on_path(const ProbeEnvironment& env, std::string_view name) {
  auto paths = env.path_list();
  if (!paths) return false;
  for (auto dir : split_all(*paths, ':')) {
    fs::path folder(dir);
    if (regular_file_at(folder / name)) return true;
    for (std::string_view ext : {".exe", ".cmd", ".bat", ".com"})
      if (regular_file_at(folder / (std::string(name) + std::string(ext)))) return true;
  }
  return false;
}

std::vector<GpuInfo> detect_vulkan_gpus(const ProbeEnvironment& env) {
  if (!command_on_path(env, "vulkaninfo")) return {};
  auto out = tool_output_lossy(env, "vulkaninfo", {"--summary"}, true);
  // The full report is asked for when the summary yields nothing; the parser below accepts the
  // lines of both.
  if (!out) out = tool_output_lossy(env, "vulkaninfo", {}, true);
  if (!out) return {};

  std::map<std::string, uint32_t> names;
  auto add = [&names](std::string_view name) {
    std::string lower = to_lower(name);
    // These are software renderers that run on the processor, so counting them would report a GPU
    // the machine does not have.
    if (contains_any(lower, {"llvmpipe", "lavapipe", "swiftshader", "software rasterizer"})) return;
    ++names[std::string(name)];
  };
  for (auto raw : output_lines(*out)) {
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = trim(line.substr(0, eq));
      // Matches lines such as "deviceName = Some GPU". Another key before "=" falls through, since
      // a "GPU id" line may contain "=" as well.
      if (key.size() == 10 && ascii_iequals(key, "devicename")) {
        std::string_view value = trim(line.substr(eq + 1));
        if (!value.empty()) add(value);
        continue;
      }
    }
    if (line.starts_with("GPU id")) {
      std::string_view rest = line.substr(6);
      size_t open = rest.find('(');
      size_t close = rest.rfind(')');
      // The first "(" and the last ")" are used, so "GPU id : 0 (Radeon (TM) Graphics)" gives
      // "Radeon (TM) Graphics". Requiring open + 1 < close rules out empty or reversed brackets,
      // for which the length below would wrap around.
      if (open != std::string_view::npos && close != std::string_view::npos && open + 1 < close) {
        std::string_view name = trim(rest.substr(open + 1, close - open - 1));
        if (!name.empty()) add(name);
      }
    }
  }
  std::vector<GpuInfo> out_gpus;
  // Equal names become one entry with a count, and the memory is left empty because it is not read
  // from this tool.
  for (const auto& [name, count] : names) out_gpus.push_back(GpuInfo{name, std::nullopt, count, false, GpuBackend::Vulkan});
  return out_gpus;
}

}  // namespace qel::sizora::hardware
