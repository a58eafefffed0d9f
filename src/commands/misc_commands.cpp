#include <cstdio>


#include <fstream>
#include <sstream>
#include <system_error>

#include "common/log.h"
#include "common/url.h"
#include "src/commands/app_paths.h"
#include "src/dispatcher.h"
#include "src/commands/sync_commands.h"
#include "src/model_engine/language.h"
#include "src/bindings/descriptions.h"
#include "src/log_buffer.h"

namespace qel::commands {

namespace fs = std::filesystem;
using Json = app::type_bindings::Json;

namespace {

struct Memory {
  uint64_t total = 0;
  uint64_t available = 0;
};

Memory read_memory() {
  Memory m;
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemTotal:") m.total = kib * 1024;
    if (key == "MemAvailable:") m.available = kib * 1024;
  }
  return m;
}

// The answer of get_system_info, in bytes.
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

CommandResult add_log(CommandCall& call) {
  const Json* given = call.value("metadata");
  Json metadata = given && given->is_object() ? *given : Json::object();
  metadata["side"] = "js";
  app::log_buffer::push_entry(call.get<std::string>("message").value(), std::move(metadata));
  return Json(nullptr);
}

CommandResult get_logs(CommandCall&) { return Json(app::log_buffer::render_text()); }

CommandResult clear_logs(CommandCall&) {
  app::log_buffer::clear_entries();
  return Json(nullptr);
}

CommandResult is_debug_mode(CommandCall&) { return Json(false); }

CommandResult get_model_unload_time(CommandCall&) { return Json(3600); }

CommandResult get_local_dashboard_url(CommandCall&) { return Json("local-dashboard://default"); }

CommandResult get_system_info(CommandCall&) {
  Memory m = read_memory();
  SystemInfo info;
  info.ram.available = info.ram.practical_available = info.ram.free = m.available;
  info.ram.unavailable = m.available > m.total ? 0 : m.total - m.available;
  info.ram.total = m.total;
  return reply_record(info);
}

CommandResult detect_language(CommandCall& call) {
  return Json(std::string(language_name(detect_text_language(call.get<std::string>("text").value()))));
}

CommandResult delete_all_data(CommandCall& call) {
  auto error = [](std::string text) { return Err(Json{{"error", std::move(text)}, {"status", "remove_dir_all_error"}}); };
  auto folder = app_data_dir(call);
  if (!folder.ok()) return error(folder.error().message);
  QEL_DEBUG("ponterra_lib::commands::delete_all_data", "Deleting all data from: {}", folder->string());
  std::error_code ec;
  auto st = fs::symlink_status(*folder, ec);
  if (ec || !fs::exists(st)) return error(std::error_code(ENOENT, std::generic_category()).message());
  fs::remove_all(*folder, ec);
  if (ec) return error(ec.message());
  return Json{{"status", "success"}};
}

CommandResult convert_to_native_url(CommandCall& call) {
  auto parsed = url::Url::parse(call.get<std::string>("url").value());
  if (!parsed.ok()) return Err(Json{{"error", "url_parse"}});
  return Json(parsed->as_str());
}

}  // namespace qel::commands

namespace qel::commands {

namespace {

using app::type_bindings::TypeDescription;

// A named record of unsigned 64-bit figures in module get_system_info.
TypeDescription figures(app::type_bindings::TypeCollection& types, const std::string& name, std::string_view documentation,
                        std::vector<std::string> fields) {
  return types.register_type("ponterra_lib::commands::get_system_info::" + name, {}, {}, false,
                             [&](app::type_bindings::TypeCollection&, app::type_bindings::NamedType& entry) {
                               entry.documentation = documentation;
                               TypeDescription record;
                               record.kind = TypeDescription::Kind::Record;
                               for (const std::string& f : fields) {
                                 record.members.emplace_back(f, TypeDescription::of(app::type_bindings::Primitive::U64));
                               }
                               entry.definition = std::move(record);
                             });
}

}  // namespace

void define_system_info(app::type_bindings::TypeCollection& types, app::type_bindings::NamedType& entry) {
  entry.documentation = " Combined memory snapshot returned by `get_system_info`.";
  TypeDescription record;
  record.kind = TypeDescription::Kind::Record;
  record.members = {
      {"vram", figures(types, "VramInfo", " VRAM availability as exposed to the frontend.",
                       {"available", "unavailable", "total"})},
      {"ram", figures(types, "RamInfo", " Host RAM statistics used by the system info view.",
                      {"available", "practical_available", "free", "inactive_or_cached", "unavailable", "total"})},
  };
  entry.definition = std::move(record);
}

}  // namespace qel::commands
