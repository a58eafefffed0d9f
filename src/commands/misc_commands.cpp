#include <cstdio>

#include <cld2/public/compact_lang_det.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "common/log.h"
#include "common/url.h"
#include "src/commands/app_paths.h"
#include "src/dispatcher.h"
#include "src/commands/sync_commands.h"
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
  uint64_t unavailable = m.available > m.total ? 0 : m.total - m.available;
  Json vram = Json::object();
  vram["available"] = 0;
  vram["unavailable"] = 0;
  vram["total"] = 0;
  Json ram = Json::object();
  ram["available"] = m.available;
  ram["practical_available"] = m.available;
  ram["free"] = m.available;
  ram["inactive_or_cached"] = 0;
  ram["unavailable"] = unavailable;
  ram["total"] = m.total;
  return Json{{"vram", std::move(vram)}, {"ram", std::move(ram)}};
}

std::string detect_text_language(std::string_view text) {
  CLD2::Language languages[3];
  int percents[3] = {0, 0, 0};
  int text_bytes = 0;
  bool reliable = false;
  CLD2::DetectLanguageSummary(text.data(), static_cast<int>(text.size()), true, languages, percents, &text_bytes,
                              &reliable);
  struct Known {
    CLD2::Language language;
    const char* name;
    int percent = 0;
  };
  Known known[] = {{CLD2::DUTCH, "Dutch"}, {CLD2::ENGLISH, "English"}, {CLD2::ITALIAN, "Italian"}};
  for (int i = 0; i < 3; ++i) {
    for (Known& k : known) {
      if (languages[i] == k.language) k.percent += percents[i];
    }
  }
  std::sort(std::begin(known), std::end(known), [](const Known& a, const Known& b) { return a.percent > b.percent; });
  // Undecided (nothing found, or the best barely ahead of the next): English.
  if (known[0].percent == 0) return "English";
  double distance = static_cast<double>(known[0].percent - known[1].percent) / known[0].percent;
  if (distance < 0.12) return "English";
  return known[0].name;
}

CommandResult detect_language(CommandCall& call) {
  return Json(detect_text_language(call.get<std::string>("text").value()));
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
TypeDescription figures(app::type_bindings::TypeCollection& types, const std::string& name,
                        std::vector<std::string> fields) {
  return types.register_type("ponterra_lib::commands::get_system_info::" + name, {}, {}, false,
                             [&](app::type_bindings::TypeCollection&, app::type_bindings::NamedType& entry) {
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
  TypeDescription record;
  record.kind = TypeDescription::Kind::Record;
  record.members = {
      {"vram", figures(types, "VramInfo", {"available", "unavailable", "total"})},
      {"ram", figures(types, "RamInfo",
                      {"available", "practical_available", "free", "inactive_or_cached", "unavailable", "total"})},
  };
  entry.definition = std::move(record);
}

}  // namespace qel::commands
