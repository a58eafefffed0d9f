#include "qel_dashboard/schema.h"

#include <cctype>

namespace qel_dashboard {

const google::protobuf::FileDescriptor* schema_file() { return StandardReply::descriptor()->file(); }

const std::vector<MethodInfo>& service_methods() {
  static const std::vector<MethodInfo> methods = [] {
    std::vector<MethodInfo> out;
    const auto* service = schema_file()->FindServiceByName("Dashboard");
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* m = service->method(i);
      out.push_back({m->name(), "/" + service->full_name() + "/" + m->name(), m->input_type(), m->output_type()});
    }
    return out;
  }();
  return methods;
}

const MethodInfo* find_method(std::string_view name) {
  for (const auto& m : service_methods()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::string snake_case_name(std::string_view name) {
  std::string out;
  auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto is_lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (is_upper(c) && i > 0 && name[i - 1] != '_') {
      bool after_lower = is_lower_or_digit(name[i - 1]);
      bool word_start_in_caps = is_upper(name[i - 1]) && i + 1 < name.size() && is_lower_or_digit(name[i + 1]);
      if (after_lower || word_start_in_caps) out += '_';
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string camel_case_key(std::string_view name) {
  std::string out;
  bool upper_next = false;
  for (char c : name) {
    if (c == '_') {
      upper_next = !out.empty();
      continue;
    }
    out += upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper_next = false;
  }
  return out;
}

}  // namespace qel_dashboard
