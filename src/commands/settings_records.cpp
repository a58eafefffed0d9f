/*
 * Converts the two preference records to and from database values. Settings go through the codec
 * by way of a private mirror struct, while the tool switches are read by hand, in a strict form
 * that refuses a bad record and a lenient one that keeps what it can.
 */
#include "src/commands/settings_records.h"

#include "common/codec.h"
#include "src/db/record_field.h"

namespace qel::commands {

namespace {

struct SettingsFields {
  json::Value json;
};
constexpr auto qel_record(codec::tag<SettingsFields>) {
  using namespace codec;
  return record<SettingsFields>("Settings", required("json", &SettingsFields::json));
}

}  // namespace

// The inner pair starts with a string, so nlohmann builds an object with the key "json", not an
// array.
Result<docdb::Value> Settings::into_value() const { return docdb::from_json(nlohmann::json{{"json", json}}); }

Result<Settings> Settings::from_value(const docdb::Value& value) {
  QEL_TRY(SettingsFields fields, codec::from_value<SettingsFields>(docdb::to_json(value)));
  return Settings{std::move(fields.json)};
}

docdb::Value BuiltinToolsEnabledState::into_value() const {
  docdb::Object states;
  for (const auto& [id, on] : enabled_states) states.emplace(id, docdb::Value(on));
  return docdb::Object{{"enabled_states", std::move(states)}};
}

// Strict: one switch that is no boolean refuses the whole record, so {"a": true, "b": 1} is an
// error that quotes the 1.
Result<BuiltinToolsEnabledState> BuiltinToolsEnabledState::from_value(const docdb::Value& value) {
  auto field_error = [](const std::string& reason) {
    return Err(app::db_utils::field_error("BuiltinToolsEnabledState", "enabled_states", reason));
  };
  QEL_TRY(const docdb::Value* field, app::db_utils::record_field(value, "BuiltinToolsEnabledState", "enabled_states"));
  const docdb::Value& states = *field;
  if (!states.is_object()) return field_error("expected an object, found " + states.to_json_text());
  BuiltinToolsEnabledState out;
  for (const auto& [id, on] : states.as_object()) {
    if (!on.is_bool()) return field_error("expected a boolean, found " + on.to_json_text());
    out.enabled_states.emplace(id, on.as_bool());
  }
  return out;
}

// Never fails: the same {"a": true, "b": 1} yields just `a`, and a value of the wrong shape yields
// no switches.
BuiltinToolsEnabledState BuiltinToolsEnabledState::readable_part(const docdb::Value& value) {
  BuiltinToolsEnabledState out;
  if (!value.is_object()) return out;
  const docdb::Value& states = value.get("enabled_states");
  if (!states.is_object()) return out;
  for (const auto& [id, on] : states.as_object()) {
    if (on.is_bool()) out.enabled_states.emplace(id, on.as_bool());
  }
  return out;
}

}  // namespace qel::commands
