#include "src/dashboard_commands/command_frame.h"

#include "common/error_shapes.h"
#include "qel_dashboard/json_forms.h"

namespace qel::dashboard_commands {

CallStatus refused_token_status() {
  CallStatus status;
  status.code = qel_dashboard::kInvalidArgument;
  status.message = "token is not a valid header value";
  return status;
}

CallStatus gave_up_waiting_status(std::string message) {
  CallStatus status;
  status.code = qel_dashboard::kUnavailable;
  status.message = std::move(message);
  return status;
}

Json no_client_value(const DashboardRow& row) {
  std::string message(row.no_client_message);
  if (row.no_client == NoClientForm::Bare) return Json(std::move(message));
  return error_object(row.no_client_code, std::move(message));
}

Json failure_value(const DashboardRow& row, const CallStatus& status) {
  std::string text(row.failure_prefix);
  text += row.detail == FailureDetail::StatusText ? status_text(status) : status.message;
  switch (row.failure) {
    case FailureShape::ErrorObject: return error_object(row.failure_code, std::move(text));
    case FailureShape::StatusObject: return status_object(row.failure_code, std::move(text));
    case FailureShape::MessageObject: return status_object(text, text);
    case FailureShape::Text:
    case FailureShape::Own: break;
  }
  return Json(std::move(text));
}

Result<HeldHolder> HeldHolder::take(app::DashboardClientHolderState& holder, LockSide side) {
  if (side == LockSide::Shared) {
    auto guard = holder.read_for_call();
    if (!guard.ok()) return Err(std::move(guard).error());
    return HeldHolder(std::move(guard).value());
  }
  auto guard = holder.write_for_call();
  if (!guard.ok()) return Err(std::move(guard).error());
  return HeldHolder(std::move(guard).value());
}

const app::DashboardClientHolder& HeldHolder::holder() const {
  return std::visit([](const auto& g) -> const app::DashboardClientHolder& { return *g; }, guard_);
}

void HeldHolder::unlock() {
  std::visit([](auto& g) { g.unlock(); }, guard_);
}

std::optional<CallStatus> attach_token(const DashboardRow& row, qel_dashboard::Metadata& metadata,
                                       std::string_view token) {
  if (row.token == TokenMode::None) return std::nullopt;
  std::string_view value = row.token == TokenMode::Fixed ? row.fixed_token : token;
  if (!qel_dashboard::authorize_request(metadata, value).ok()) return refused_token_status();
  return std::nullopt;
}

shell::WrittenJson reply_form(const google::protobuf::Message& reply) {
  return shell::WrittenJson(qel_dashboard::to_json_text(reply));
}

}  // namespace qel::dashboard_commands
