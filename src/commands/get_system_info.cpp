#include <string>

#include "common/codec.h"
#include "src/commands/handlers.h"
#include "src/utils/model_footprint.h"

namespace qel::commands {

namespace {

struct Memory {
  uint64_t total = 0;
  uint64_t available = 0;
};

Memory read_memory() {
  const std::string meminfo = set_model_command::read_meminfo_text();
  return {set_model_command::meminfo_bytes(meminfo, "MemTotal:").value_or(0),
          set_model_command::meminfo_bytes(meminfo, "MemAvailable:").value_or(0)};
}

// The answer, in bytes (described to the bindings in src/bindings/record_definers.cpp).
struct VramInfo {
  uint64_t available = 0;
  uint64_t unavailable = 0;
  uint64_t total = 0;
};
struct RamInfo {
  uint64_t available = 0;
  uint64_t practical_available = 0;
  uint64_t free = 0;
  uint64_t inactive_or_cached = 0;
  uint64_t unavailable = 0;
  uint64_t total = 0;
};
struct SystemInfo {
  VramInfo vram;
  RamInfo ram;
};

constexpr auto qel_record(codec::tag<VramInfo>) {
  using namespace codec;
  return record<VramInfo>("VramInfo", required("available", &VramInfo::available),
                          required("unavailable", &VramInfo::unavailable), required("total", &VramInfo::total));
}
constexpr auto qel_record(codec::tag<RamInfo>) {
  using namespace codec;
  return record<RamInfo>("RamInfo", required("available", &RamInfo::available),
                         required("practical_available", &RamInfo::practical_available),
                         required("free", &RamInfo::free), required("inactive_or_cached", &RamInfo::inactive_or_cached),
                         required("unavailable", &RamInfo::unavailable), required("total", &RamInfo::total));
}
constexpr auto qel_record(codec::tag<SystemInfo>) {
  using namespace codec;
  return record<SystemInfo>("SystemInfo", required("vram", &SystemInfo::vram), required("ram", &SystemInfo::ram));
}

}  // namespace

CommandResult handle_get_system_info() {
  Memory m = read_memory();
  SystemInfo info;
  info.ram.available = info.ram.practical_available = info.ram.free = m.available;
  info.ram.unavailable = m.available > m.total ? 0 : m.total - m.available;
  info.ram.total = m.total;
  return reply_record(info);
}

}  // namespace qel::commands
