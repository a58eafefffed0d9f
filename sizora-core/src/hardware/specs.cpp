/*
 * Builds the machine record by reading memory and processors first, then collecting adapters,
 * because detect_gpus needs the total memory and the processor name as inputs. Adapters gather in
 * one list, and several later sources are compared with what is already there, so the detector
 * order decides whose record survives. Corrections for GPUs that work on system memory are made on
 * that list before the final filter and sort. The first entry after sorting becomes the primary
 * group, from which the summary fields are copied.
 */
#include "sizora-core/src/hardware/specs.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "common/unicode.h"
#include "sizora-core/src/hardware/detectors.h"
#include "sizora-core/src/hardware/gpu_tables.h"
#include "sizora-core/src/text.h"

namespace qel::sizora::hardware {

namespace {

constexpr double kGiB = 1073741824.0;

using unicode::to_lower;
using unicode::trim;

// The value of a "key : value" line of /proc/cpuinfo or /proc/meminfo whose key, trimmed, is `key`.
std::optional<std::string_view> field_value(std::string_view line, std::string_view key) {
  // Splits at the first colon, so the value may contain more of them. The trimmed key must match
  // whole, which lets the tab-padded "model name" key of /proc/cpuinfo compare equal.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || trim(line.substr(0, colon)) != key) return std::nullopt;
  return trim(line.substr(colon + 1));
}

// "16384 kB" in bytes.
uint64_t kib_field_bytes(std::string_view value) {
  // The number ends at the first space or tab; with neither, the whole value is taken. "16384 kB"
  // gives 16384 × 1024 = 16777216. Text that does not parse, or a product beyond 64 bits, gives 0,
  // which the callers treat as not known.
  std::string_view number = value.substr(0, value.find_first_of(" \t"));
  auto kib = parse_unsigned(number);
  return kib && *kib <= UINT64_MAX / 1024 ? *kib * 1024 : 0;
}

// Available memory from vm_stat: free, inactive and purgeable pages; 0.8 × total when it cannot say.
double vm_stat_available_gb(const ProbeEnvironment& env, double total_ram_gb) {
  double fallback = 0.8 * total_ram_gb;
  auto out = tool_output(env, "vm_stat", {});
  if (!out) return fallback;
  auto lines = output_lines(*out);
  // Used when the first line does not state a page size that parses.
  uint64_t page_size = 16384;
  if (!lines.empty()) {
    constexpr std::string_view kPhrase = "page size of ";
    size_t at = lines.front().find(kPhrase);
    if (at != std::string_view::npos) {
      std::string_view rest = lines.front().substr(at + kPhrase.size());
      if (auto n = parse_unsigned(rest.substr(0, rest.find(' ')))) page_size = *n;
    }
  }
  // A missing line leaves its count at 0, so the other counts still add up to an estimate.
  uint64_t free = 0, inactive = 0, purgeable = 0;
  for (auto line : lines) {
    if (auto n = parse_vm_stat_pages(line, "Pages free")) free = *n;
    if (auto n = parse_vm_stat_pages(line, "Pages inactive")) inactive = *n;
    if (auto n = parse_vm_stat_pages(line, "Pages purgeable")) purgeable = *n;
  }
  // With 16384-byte pages, 100000 free, 200000 inactive and 50000 purgeable pages make 5734400000
  // bytes, about 5.34 GB. A sum of zero is read as missing data and gives the fallback.
  double bytes = static_cast<double>(page_size) * static_cast<double>(free + inactive + purgeable);
  return bytes != 0 ? bytes / kGiB : fallback;
}

// Decodes one UTF-8 character at `i` (advancing it); U+FFFD for an ill-formed byte.
char32_t next_char(std::string_view s, size_t& i) {
  // Needs i < s.size(). The lead byte sets the length, and each following byte adds six bits: C3
  // A9 has length 2, starts with 3 and becomes (3 << 6) | 0x29 = U+00E9.
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // Steps over one byte only, so the caller's loop still advances and the next byte gets its own
  // chance to start a character.
  if (len == 0 || i + len > s.size() || !unicode::is_valid_utf8(s.substr(i, len))) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// Uses Unicode properties rather than ASCII ranges, so accented letters and non-Latin digits are
// kept in normalised names. U+FFFD is neither, which makes an ill-formed byte a separator.
bool is_letter_or_digit(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// "unknown" in any ASCII letter case.
bool is_unknown(std::string_view text) {
  constexpr std::string_view kUnknown = "unknown";
  if (text.size() != kUnknown.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUnknown[i]) return false;
  }
  return true;
}

// Unknown memory ranks as 0, which puts such groups behind those with a known positive size.
double memory_of(const GpuInfo& g) { return g.vram_gb.value_or(0.0); }

}  // namespace

// An unreadable file leaves its fields at zero or empty, and the other file is still read.
SystemInfo read_system_info(const ProbeEnvironment& env) {
  SystemInfo info;
  if (auto meminfo = read_text_file(env.file("/proc/meminfo"))) {
    for (auto line : output_lines(*meminfo)) {
      if (auto v = field_value(line, "MemTotal")) info.total_memory_bytes = kib_field_bytes(*v);
      if (auto v = field_value(line, "MemAvailable")) info.available_memory_bytes = kib_field_bytes(*v);
    }
  }
  if (auto cpuinfo = read_text_file(env.file("/proc/cpuinfo"))) {
    for (auto line : output_lines(*cpuinfo)) {
      // A "processor" line opens an entry and a later "model name" fills the newest one. The list
      // therefore has one element per logical processor even where no brand is given, and detect
      // can use its size as the core count. A brand before the first processor line is ignored.
      if (field_value(line, "processor")) {
        info.cpu_brands.emplace_back();
      } else if (auto v = field_value(line, "model name"); v && !info.cpu_brands.empty()) {
        info.cpu_brands.back() = std::string(*v);
      }
    }
  }
  return info;
}

std::optional<uint64_t> parse_vm_stat_pages(std::string_view line, std::string_view label) {
  if (!line.starts_with(label)) return std::nullopt;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(colon + 1);
  // Cuts at a second colon if there is one, then drops the trailing full stop that vm_stat prints
  // after a count, as the number would otherwise carry a stray character.
  std::string_view text = trim(rest.substr(0, rest.find(':')));
  while (text.ends_with('.')) text.remove_suffix(1);
  return parse_unsigned(text);
}

std::vector<GpuInfo> keep_discrete_gpus(std::vector<GpuInfo> gpus) {
  std::vector<GpuInfo> discrete;
  for (const auto& g : gpus)
    if (is_discrete_gpu(g.name)) discrete.push_back(g);
  // The loop copies instead of moving, because the original list must still be intact when nothing
  // passed.
  return discrete.empty() ? gpus : discrete;
}

std::string normalize_gpu_name(std::string_view name) {
  std::string lower = to_lower(name);
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < lower.size();) {
    size_t start = i;
    char32_t c = next_char(lower, i);
    if (!is_letter_or_digit(c)) {
      gap = true;
      continue;
    }
    // A separator is remembered and written only when another kept character follows. That
    // collapses runs such as "(TM) " to one space and leaves none at either end.
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(lower, start, i - start);
  }
  return out;
}

// The order of steps matters: the memory corrections have to precede the sort, and the name
// comparisons rely on earlier sources being in the list already.
std::vector<GpuInfo> detect_gpus(const ProbeEnvironment& env, double total_ram_gb, std::string_view cpu_name) {
  std::vector<GpuInfo> gpus = detect_nvidia_gpus(env);
  if (auto amd = detect_amd_gpu(env)) gpus.push_back(std::move(*amd));

  // Windows adapters: discrete ones first, and none already named (either name holding the other).
  for (auto& g : keep_discrete_gpus(detect_windows_gpus(env))) {
    std::string lower = to_lower(g.name);
    // Containment is tested both ways because sources differ in how much they print: "GeForce RTX
    // 4090" and "NVIDIA GeForce RTX 4090" are the same adapter here, and the earlier record stays.
    bool known = std::any_of(gpus.begin(), gpus.end(), [&](const GpuInfo& k) {
      std::string other = to_lower(k.name);
      return contains(other, lower) || contains(lower, other);
    });
    if (!known) gpus.push_back(std::move(g));
  }

  // AMD Ryzen AI Max: the integrated GPU works on the installed memory.
  if (contains(to_lower(cpu_name), "ryzen ai max")) {
    // Total system memory stands in unless PowerShell returns a positive sum of the installed
    // modules' capacities.
    double memory = total_ram_gb;
    if (auto out = tool_output(env, "powershell",
                               {"-NoProfile", "-Command",
                                "(Get-CimInstance Win32_PhysicalMemory | Measure-Object -Property Capacity -Sum).Sum"})) {
      auto bytes = parse_unsigned(trim(*out));
      if (bytes && *bytes > 0) memory = static_cast<double>(*bytes) / kGiB;
    }
    auto amd = std::find_if(gpus.begin(), gpus.end(), [](const GpuInfo& g) {
      std::string lower = to_lower(g.name);
      return contains(lower, "amd") || contains(lower, "radeon");
    });
    // An AMD entry found earlier is corrected in place, so the same GPU is not listed twice.
    // Otherwise one is made from the processor name, and its suffix lets the last filter drop it
    // when a discrete adapter exists.
    if (amd != gpus.end()) {
      amd->unified_memory = true;
      amd->vram_gb = memory;
    } else {
      gpus.push_back(GpuInfo{std::string(cpu_name) + " (integrated)", memory, 1, true, GpuBackend::Vulkan});
    }
  }

  if (std::any_of(gpus.begin(), gpus.end(), [](const GpuInfo& g) { return is_unified_memory_superchip(g.name); })) {
    for (auto& g : gpus) {
      // Other adapters in the same machine keep their own memory; the superchip's figure is
      // replaced even if its detector supplied one.
      if (!is_unified_memory_superchip(g.name)) continue;
      g.unified_memory = true;
      g.vram_gb = total_ram_gb;
    }
  }

  if (auto arc = detect_intel_arc(env)) {
    // The generic "Intel Arc" entry is added when no collected name mentions Intel, since a named
    // entry says more.
    bool named = std::any_of(gpus.begin(), gpus.end(),
                             [](const GpuInfo& g) { return contains(to_lower(g.name), "intel"); });
    if (!named) gpus.push_back(GpuInfo{"Intel Arc", *arc, 1, false, GpuBackend::IntelGpu});
  }

  if (auto apple = detect_apple_gpu(env, total_ram_gb, cpu_name)) gpus.push_back(std::move(*apple));
  for (auto& npu : detect_ascend_npus(env)) gpus.push_back(std::move(npu));

  for (auto& g : detect_vulkan_gpus(env)) {
    // Compared by equality of normalised names, not by containment. "RTX 4070" is thus not
    // swallowed by "RTX 4070 Ti", while differences in case and punctuation are ignored.
    std::string key = normalize_gpu_name(g.name);
    bool known = std::any_of(gpus.begin(), gpus.end(),
                             [&](const GpuInfo& k) { return normalize_gpu_name(k.name) == key; });
    if (!known) gpus.push_back(std::move(g));
  }

  // Filters again across sources: an integrated adapter that was kept as the sole Windows
  // controller goes once another detector has found a discrete one.
  gpus = keep_discrete_gpus(std::move(gpus));
  // Stable, so groups of equal memory keep detector order. Sizes none, 16 and 24 come out as 24,
  // 16, none.
  std::stable_sort(gpus.begin(), gpus.end(),
                   [](const GpuInfo& a, const GpuInfo& b) { return memory_of(a) > memory_of(b); });
  return gpus;
}

SystemSpecs SystemSpecs::detect() { return detect(ProbeEnvironment{}); }

SystemSpecs SystemSpecs::detect(const ProbeEnvironment& env) {
  SystemInfo info = read_system_info(env);
  SystemSpecs s;
  s.total_ram_gb = static_cast<double>(info.total_memory_bytes) / kGiB;
  // A known total with zero available memory means the figure is missing, so vm_stat is asked. If
  // both are zero, available memory stays 0.
  if (info.total_memory_bytes > 0 && info.available_memory_bytes == 0)
    s.available_ram_gb = vm_stat_available_gb(env, s.total_ram_gb);
  else
    s.available_ram_gb = static_cast<double>(info.available_memory_bytes) / kGiB;

  s.cpu_name = "Unknown CPU";
  // Takes the first usable brand; blank ones and "unknown" are passed over, and the default name
  // stays if none is left.
  for (const auto& brand : info.cpu_brands) {
    std::string_view name = trim(brand);
    if (name.empty() || is_unknown(name)) continue;
    s.cpu_name = std::string(name);
    break;
  }
  s.total_cpu_cores = info.cpu_brands.size();

  s.gpus = detect_gpus(env, s.total_ram_gb, s.cpu_name);
  if (!s.gpus.empty()) {
    const GpuInfo& primary = s.gpus.front();
    s.has_gpu = true;
    s.gpu_vram_gb = primary.vram_gb;
    // Two 24 GB adapters give 48. When the size of one is unknown the total stays unset as well,
    // rather than 0.
    if (primary.vram_gb) s.total_gpu_vram_gb = *primary.vram_gb * primary.count;
    s.gpu_name = primary.name;
    s.gpu_count = primary.count;
    s.unified_memory = primary.unified_memory;
    s.backend = primary.backend;
  } else {
    s.backend = contains(to_lower(s.cpu_name), "apple") ? GpuBackend::AppleCpu : GpuBackend::Cpu;
  }
  return s;
}

}  // namespace qel::sizora::hardware
