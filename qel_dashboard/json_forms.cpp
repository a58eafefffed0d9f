#include "qel_dashboard/json_forms.h"

#include <google/protobuf/descriptor.h>

#include "common/json.h"
#include "qel_dashboard/schema.h"

namespace qel_dashboard {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using nlohmann::json;
using nlohmann::ordered_json;

ordered_json scalar_json(const Message& m, const Reflection* r, const FieldDescriptor* f, int index) {
  bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_UINT32: return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT64: return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return to_json_value(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
    default: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        ordered_json bytes = ordered_json::array();
        for (unsigned char c : s) bytes.push_back(static_cast<unsigned>(c));
        return bytes;
      }
      return s;
    }
  }
}

// serde-style description of a value met where another was expected.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string type_error(const json& found, const std::string& expected) {
  return "invalid type: " + describe(found) + ", expected " + expected;
}

// One field of a request form: null clears an optional field, a string sets any field.
qel::Status read_field(const json& v, Message* m, const FieldDescriptor* f) {
  const Reflection* r = m->GetReflection();
  if (f->cpp_type() != FieldDescriptor::CPPTYPE_STRING || f->is_repeated()) {
    return qel::Err("field `" + camel_case_key(f->name()) + "` has no request form");
  }
  if (v.is_null() && f->has_presence()) {
    r->ClearField(m, f);
    return qel::Ok();
  }
  if (!v.is_string()) return qel::Err(type_error(v, "a string"));
  r->SetString(m, f, v.get<std::string>());
  return qel::Ok();
}

void debug_message(std::string& out, const Message& m);

void debug_value(std::string& out, const Message& m, const Reflection* r, const FieldDescriptor* f, int index) {
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false"; break;
    case FieldDescriptor::CPPTYPE_UINT32: out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f)); break;
    case FieldDescriptor::CPPTYPE_UINT64: out += std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f)); break;
    case FieldDescriptor::CPPTYPE_MESSAGE: debug_message(out, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f)); break;
    default: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        out += '[';
        for (size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(static_cast<unsigned char>(s[i]));
        out += ']';
      } else {
        out += qel::json::debug_quoted(s);
      }
    }
  }
}

void debug_message(std::string& out, const Message& m) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  out += d->name();
  out += " {";
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    out += i ? ", " : " ";
    out += snake_case_name(f->name()) + ": ";
    if (f->is_repeated()) {
      out += '[';
      for (int j = 0; j < r->FieldSize(m, f); ++j) {
        if (j) out += ", ";
        debug_value(out, m, r, f, j);
      }
      out += ']';
    } else if (f->has_presence()) {
      if (!r->HasField(m, f)) {
        out += "None";
      } else {
        out += "Some(";
        debug_value(out, m, r, f, -1);
        out += ')';
      }
    } else {
      debug_value(out, m, r, f, -1);
    }
  }
  out += d->field_count() ? " }" : "}";
}

}  // namespace

ordered_json to_json_value(const Message& m) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  ordered_json out = ordered_json::object();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    std::string key = camel_case_key(f->name());
    if (f->is_map()) {
      ordered_json obj = ordered_json::object();
      const FieldDescriptor* value_field = f->message_type()->map_value();
      for (int j = 0; j < r->FieldSize(m, f); ++j) {
        const Message& entry = r->GetRepeatedMessage(m, f, j);
        const Reflection* er = entry.GetReflection();
        obj[er->GetString(entry, f->message_type()->map_key())] = scalar_json(entry, er, value_field, -1);
      }
      out[key] = std::move(obj);
    } else if (f->is_repeated()) {
      ordered_json arr = ordered_json::array();
      for (int j = 0; j < r->FieldSize(m, f); ++j) arr.push_back(scalar_json(m, r, f, j));
      out[key] = std::move(arr);
    } else if (f->has_presence() && !r->HasField(m, f)) {
      out[key] = nullptr;
    } else {
      out[key] = scalar_json(m, r, f, -1);
    }
  }
  return out;
}

std::string to_json_text(const Message& message) {
  return to_json_value(message).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {

// A request form is read from a JSON object, or from an array of its fields in field order (every
// position present: "invalid length 2, expected struct LoginObj with 3 elements"); any other value
// is a type error naming what was found.
qel::Status read_form(const json& value, Message* message) {
  const Descriptor* d = message->GetDescriptor();
  const std::string what = "struct " + d->name();
  if (value.is_object()) {
    std::vector<bool> seen(static_cast<size_t>(d->field_count()), false);
    for (const auto& [key, v] : value.items()) {  // std::map order: ascending bytes
      for (int i = 0; i < d->field_count(); ++i) {
        if (camel_case_key(d->field(i)->name()) != key) continue;
        QEL_TRY_VOID(read_field(v, message, d->field(i)));
        seen[static_cast<size_t>(i)] = true;
      }
    }
    for (int i = 0; i < d->field_count(); ++i) {
      if (!seen[static_cast<size_t>(i)] && !d->field(i)->has_presence()) {
        return qel::Err("missing field `" + camel_case_key(d->field(i)->name()) + "`");
      }
    }
    return qel::Ok();
  }
  if (value.is_array()) {
    const size_t n = static_cast<size_t>(d->field_count());
    for (size_t i = 0; i < n; ++i) {
      if (i >= value.size()) {
        return qel::Err("invalid length " + std::to_string(value.size()) + ", expected " + what + " with " +
                        std::to_string(n) + " elements");
      }
      QEL_TRY_VOID(read_field(value[i], message, d->field(static_cast<int>(i))));
    }
    if (value.size() > n) {
      return qel::Err("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    return qel::Ok();
  }
  return qel::Err(type_error(value, what));
}

}  // namespace

qel::Status from_json_value(const json& value, Message* message) {
  message->Clear();
  auto status = read_form(value, message);
  if (!status.ok()) message->Clear();
  return status;
}

std::string debug_text(const Message& message) {
  std::string out;
  debug_message(out, message);
  return out;
}

}  // namespace qel_dashboard
