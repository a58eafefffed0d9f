#include "qel_dashboard_server/routes/text_limits.h"

#include <array>
#include <string>

#include <google/protobuf/descriptor.h>

namespace qel::dashboard_server::routes {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

struct Named {
  std::string_view field;
  size_t limit;
};

constexpr std::array kByName = {
    Named{"name", kNameTextLimit},          Named{"new_name", kNameTextLimit},
    Named{"username", kNameTextLimit},      Named{"fullName", kNameTextLimit},
    Named{"email", kNameTextLimit},         Named{"filename", kNameTextLimit},
    Named{"author", kNameTextLimit},        Named{"version", kNameTextLimit},
    Named{"description", kDescriptionTextLimit},
    Named{"config_json", kConfigurationTextLimit}, Named{"manifest_json", kConfigurationTextLimit},
    Named{"extraSettingsJSON", kConfigurationTextLimit}, Named{"entry", kConfigurationTextLimit},
    Named{"instructions", kConfigurationTextLimit},
    Named{"feedback_content", kFeedbackTextLimit},
};

struct Unlimited {
  std::string_view message;
  std::string_view field;
};

constexpr std::array kUnlimited = {
    Unlimited{"qel_dashboard.EchoObj", "msg"},
    Unlimited{"qel_dashboard.UploadChunkObj", "chunk_data"},
    Unlimited{"qel_dashboard.SendExtensionEmailObj", "html"},
};

// The field's size as the limits count it: a text's bytes, a repeated field's or map's encoded
// entries together.
size_t measured(const Message& m, const FieldDescriptor& f) {
  const auto* reflection = m.GetReflection();
  std::string scratch;
  if (!f.is_repeated()) return reflection->GetStringReference(m, &f, &scratch).size();
  size_t total = 0;
  const int n = reflection->FieldSize(m, &f);
  for (int i = 0; i < n; ++i) {
    switch (f.cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        total += reflection->GetRepeatedStringReference(m, &f, i, &scratch).size();
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        total += reflection->GetRepeatedMessage(m, &f, i).ByteSizeLong();
        break;
      default:
        break;
    }
  }
  return total;
}

Result<void, RpcStatus> check_fields(const Message& m, const std::string& prefix) {
  const auto* descriptor = m.GetDescriptor();
  const auto* reflection = m.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor& f = *descriptor->field(i);
    const bool text = f.cpp_type() == FieldDescriptor::CPPTYPE_STRING;
    const bool message = f.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    if (!text && !message) continue;
    if (message && !f.is_repeated()) {
      if (reflection->HasField(m, &f)) {
        QEL_TRY_VOID(check_fields(reflection->GetMessage(m, &f), prefix + f.name() + "."));
      }
      continue;
    }
    const auto limit = text_limit(descriptor->full_name(), f.name());
    if (!limit) continue;
    if (measured(m, f) > *limit) {
      return Err(invalid_argument(prefix + f.name() + " is longer than the limit of " + std::to_string(*limit) +
                                  " bytes"));
    }
  }
  return {};
}

}  // namespace

std::optional<size_t> text_limit(std::string_view message, std::string_view name) {
  for (const auto& u : kUnlimited) {
    if (u.message == message && u.field == name) return std::nullopt;
  }
  for (const auto& n : kByName) {
    if (n.field == name) return n.limit;
  }
  return kOtherFieldLimit;
}

Result<void, RpcStatus> check_text_limits(const Message& request) { return check_fields(request, ""); }

}  // namespace qel::dashboard_server::routes
