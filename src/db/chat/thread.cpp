#include "src/db/chat/thread.h"

#include <fmt/format.h>

#include "qel-objects/src/builtin_tools.h"
#include "src/db/db_utils.h"

namespace qel::db::chat {

Status ToolCallStatusInPart::read(json::Reader& r, ToolCallStatus& out) {
  QEL_TRY(json::Kind k, r.peek());
  // A word, or an object of one member naming it ({"calling": null}), as every plain enumeration.
  if (k == json::Kind::String || k == json::Kind::Object) return codec::Codec<ToolCallStatus>::read(r, out);
  // Any other kind, and a number that is no status's index, fails as a plain enumeration does.
  constexpr std::string_view kEnumeration = "string or map";
  if (k != json::Kind::Number) return Err(r.invalid_type(kEnumeration));
  QEL_TRY(json::Scalar s, r.scalar());
  if (s.type != json::Scalar::Type::Unsigned || s.u > 2)
    return Err(r.error(codec::invalid_type_text(s.describe(), kEnumeration)));
  out = static_cast<ToolCallStatus>(s.u);
  return Ok();
}

std::string debug_text(const ThreadSettings& settings) {
  std::string prompt;
  json::append_quoted(prompt, settings.system_prompt);
  return fmt::format("ThreadSettings {{ creativity: {}, system_prompt: {} }}", settings.creativity, prompt);
}

uint64_t thread_clock_now() { return qel_objects::unix_time_now(); }

std::string link_key_text(RecordId id, std::string_view table) {
  // A key that an id text from the interface would read as another record ("a:b" names table
  // "a", " x" the key "x") keeps its table, so that every id the interface is given names the
  // same record again.
  if (db_utils::record_id_with_default_table(id.key, table) == RecordId{std::string(table), id.key}) {
    return std::move(id.key);
  }
  return std::string(table) + ":" + id.key;
}

std::vector<std::string> record_ids_to_key_texts(std::vector<RecordId> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (auto& id : ids) out.push_back(std::move(id.key));
  return out;
}

ThreadData thread_to_interface_form(StoredThreadData t) {
  // The ids of threads (the thread's own and its parent's) are opened by the thread commands
  // again; the other links are the key texts alone.
  auto link_text = [](std::optional<RecordId>&& id, const char* table) -> std::optional<std::string> {
    if (!id) return std::nullopt;
    if (std::string_view(table) == "thread") return link_key_text(std::move(*id), table);
    return std::move(id->key);
  };
  return with_links_converted<std::string>(std::move(t), link_text, record_ids_to_key_texts);
}

}  // namespace qel::db::chat
