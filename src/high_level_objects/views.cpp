/*
 * Builds the member's diagnostic text, the user info body and the model default that fills missing
 * fields on reading.
 */
#include "src/high_level_objects/views.h"

#include "common/json.h"

namespace qel::high_level_objects {

std::string debug_text(const MemberHighLevel& m) {
  using json::debug_quoted;
  // Quoting escapes the values, so an id containing a quote cannot end its field early.
  return "MemberHighLevel { id: " + debug_quoted(m.id) + ", username: " + debug_quoted(m.username) +
         ", email: " + debug_quoted(m.email) + ", full_name: " + debug_quoted(m.full_name) + " }";
}

std::string user_info_high_level_response_body(const UserInfoHighLevel& v) { return codec::to_text(v); }

ModelHighLevel default_model_high_level() {
  ModelHighLevel m;
  m.download_entry = qel_objects::model::LocalFile{"./", std::nullopt};
  // An object, so missing settings are written as {}.
  m.model_settings = json::Value::object();
  m.location = "local";
  m.safety_level = "medium";
  return m;
}

}  // namespace qel::high_level_objects
