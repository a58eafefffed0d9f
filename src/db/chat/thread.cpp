#include "src/db/chat/thread.h"

#include <fmt/format.h>

#include "qel-objects/src/builtin_tools.h"

namespace qel::db::chat {

Status ToolCallStatusInPart::read(json::Reader& r, ToolCallStatus& out) {
  QEL_TRY(json::Kind k, r.peek());
  // A word, or an object of one member naming it ({"calling": null}), as every plain enumeration.
  if (k == json::Kind::String || k == json::Kind::Object) return codec::Codec<ToolCallStatus>::read(r, out);
  if (k != json::Kind::Number) return Err(r.invalid_type(expected()));
  QEL_TRY(json::Scalar s, r.scalar());
  if (s.type != json::Scalar::Type::Unsigned)
    return Err(r.error(codec::invalid_type_text(s.describe(), expected())));
  if (s.u > 2) return Err(r.error(codec::invalid_value_text(s.describe(), "variant index 0 <= i < 3")));
  out = static_cast<ToolCallStatus>(s.u);
  return Ok();
}

std::string debug_text(const ThreadSettings& settings) {
  std::string prompt;
  json::append_quoted(prompt, settings.system_prompt);
  return fmt::format("ThreadSettings {{ creativity: {}, system_prompt: {} }}", settings.creativity, prompt);
}

uint64_t thread_clock_now() { return qel_objects::unix_time_now(); }

std::vector<std::string> record_ids_to_key_texts(std::vector<RecordId> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (auto& id : ids) out.push_back(std::move(id.key));
  return out;
}

ThreadData thread_to_interface_form(StoredThreadData t) {
  auto link_text = [](std::optional<RecordId>&& id, const char*) -> std::optional<std::string> {
    if (!id) return std::nullopt;
    return std::move(id->key);
  };
  return with_links_converted<std::string>(std::move(t), link_text, record_ids_to_key_texts);
}

}  // namespace qel::db::chat
