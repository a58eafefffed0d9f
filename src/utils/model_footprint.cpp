/*
 * Measures a GGUF model on disk and compares it with physical memory. check_memory_fits looks at
 * the extension, then asks model_file_bytes for the size, which takes in the sibling shards when
 * the name has the form of a shard. It answers with an error object when measuring fails or the
 * size exceeds the total. The memory figures come from sysinfo, the available amount being
 * replaced by that of /proc/meminfo when it parses. Nothing is kept between calls.
 */
#include "src/utils/model_footprint.h"

#include <sys/sysinfo.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "common/unicode.h"

namespace qel::utils::model_footprint {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGguf = ".gguf";

bool all_digits(std::string_view s) {
  // An empty run is refused, so "a--of-2" does not pass for a shard name.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The stem of a "*.gguf" name (".gguf" compared with case), none for any other name.
std::optional<std::string> gguf_stem(const fs::path& name) {
  std::string text = name.string();
  if (!unicode::is_valid_utf8(text) || text.size() < kGguf.size() || !text.ends_with(kGguf)) return std::nullopt;
  text.resize(text.size() - kGguf.size());
  return text;
}

// True when `rest` is "index-of-count" with both digit runs non-empty.
bool is_index_of_count(std::string_view rest) {
  auto of = rest.rfind("-of-");
  return of != std::string_view::npos && all_digits(rest.substr(0, of)) && all_digits(rest.substr(of + 4));
}

}  // namespace

Result<uint64_t> model_file_bytes(const fs::path& path) {
  std::error_code ec;
  uint64_t own = fs::file_size(path, ec);
  if (ec) return Err(ec.message());
  auto stem = gguf_stem(path.filename());
  if (!stem) return own;
  std::string_view s(*stem);
  // Searching from the right keeps dashes in the model's name: "b-a-00001-of-00002" gives the
  // prefix "b-a-".
  auto of = s.rfind("-of-");
  if (of == std::string_view::npos) return own;
  auto dash = s.substr(0, of).rfind('-');
  if (dash == std::string_view::npos) return own;
  if (!all_digits(s.substr(dash + 1, of - dash - 1)) || !all_digits(s.substr(of + 4))) return own;
  // The count is left out of the prefix, so shards of "-of-00003" and "-of-00005" with one prefix
  // are summed together.
  std::string prefix = std::string(s.substr(0, dash)) + "-";

  // A bare file name has an empty parent path, which cannot be listed.
  fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::directory_iterator it(folder, ec);
  if (ec) return Err(ec.message());
  uint64_t sum = 0;
  bool counted = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(ec.message());
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    // An entry whose type cannot be read is skipped; its own error code keeps that from ending the
    // sum.
    if (!entry.is_regular_file(type_ec) || type_ec) continue;
    auto entry_stem = gguf_stem(entry.path().filename());
    if (!entry_stem || !entry_stem->starts_with(prefix)) continue;
    // With the prefix "a-" this drops "a-b-00001-of-00002", whose rest "b-00001" is not all
    // digits.
    if (!is_index_of_count(std::string_view(*entry_stem).substr(prefix.size()))) continue;
    uint64_t size = fs::file_size(entry.path(), ec);
    if (ec) return Err(ec.message());
    // The sum stops at the largest value instead of wrapping round to a small one that would seem
    // to fit.
    sum = size > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max() : sum + size;
    counted = true;
  }
  // A failed increment makes the iterator equal to the end, so the loop stops and the error shows
  // up here.
  if (ec) return Err(ec.message());
  return counted ? sum : own;
}

}  // namespace qel::utils::model_footprint

namespace qel::commands::set_model_command {

namespace fs = std::filesystem;

std::string read_meminfo_text() {
  std::ifstream in("/proc/meminfo");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view kField) {
  for (size_t at = 0; at < meminfo.size();) {
    size_t end = meminfo.find('\n', at);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kField)) continue;
    line.remove_prefix(kField.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t kib = 0;
    const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    // The first line with the field decides: no digits, or a number beyond 64 bits, ends the
    // search with none.
    if (ec != std::errc() || rest == line.data()) return std::nullopt;
    std::string_view unit(rest, static_cast<size_t>(line.data() + line.size() - rest));
    while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
    // The limit is checked before multiplying, so the product cannot overflow; "7 kB" gives 7168.
    if (unit != "kB" || kib > std::numeric_limits<uint64_t>::max() / 1024) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

MemorySnapshot memory_snapshot() {
  MemorySnapshot m;
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    // sysinfo counts in units of mem_unit bytes; widening first keeps the product in 64 bits.
    m.total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    m.free = static_cast<uint64_t>(info.freeram + info.bufferram) * info.mem_unit;
  }
  // What the system itself calls available (a system monitor shows the same); a kernel without
  // the field leaves the free and buffer memory.
  if (auto available = meminfo_available_bytes(read_meminfo_text())) m.free = *available;
  m.practical_available = m.free;
  return m;
}

namespace {

bool has_gguf_extension(const fs::path& path) {
  std::string ext = path.filename().extension().string();
  // The extension includes its dot, hence five characters. Case is ignored here but not in
  // gguf_stem, so a ".GGUF" shard is checked by its own size alone.
  if (ext.size() != 5) return false;
  std::string lower;
  for (char c : ext.substr(1)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "gguf";
}

}  // namespace

std::optional<json::Value> check_memory_fits(const fs::path& path) { return check_memory_fits(path, memory_snapshot()); }

std::optional<json::Value> check_memory_fits(const fs::path& path, const MemorySnapshot& memory) {
  if (!has_gguf_extension(path)) return std::nullopt;
  auto bytes = utils::model_footprint::model_file_bytes(path);
  if (!bytes) {
    return json::Value{
        {"status", "error"}, {"error_type", "cant_compute_model_footprint"}, {"message", bytes.error().message}};
  }
  // The total alone decides, and an equal size passes; the available figures are only reported.
  if (memory.total >= *bytes) return std::nullopt;
  return json::Value{{"status", "error"},
                     {"error_type", "insufficient_total_memory_for_model"},
                     {"required_bytes", *bytes},
                     {"available_bytes", memory.practical_available},
                     {"total_ram_bytes", memory.total},
                     {"free_ram_bytes", memory.free},
                     {"inactive_or_cached_ram_bytes", memory.inactive_or_cached},
                     {"practical_available_ram_bytes", memory.practical_available},
                     {"model_path", unicode::to_valid_utf8(path.string())}};
}

}  // namespace qel::commands::set_model_command
