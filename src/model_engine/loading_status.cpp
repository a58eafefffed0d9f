/*
 * Turns model loading states, status events and model attributes into the texts and JSON that
 * represent them. The plain words come from tables indexed by variant position or enum value,
 * while the richer forms visit the variant to include the percentage or failure message. The event
 * payload builds on the plain word, and the event's debug text builds on that of its status.
 */
#include "src/model_engine/loading_status.h"

#include "common/json.h"
#include "common/overload.h"

namespace qel::app::model_engine {

std::string to_status_string(const LoadingStatus& status) {
  // Indexed by the variant's alternative, so the order must follow LoadingStatus: a Loading status
  // has index 1 and gives "loading".
  static constexpr std::string_view kWords[] = {"unloaded", "loading", "loaded", "failed"};
  return std::string(kWords[status.index()]);
}

std::string debug_form(const LoadingStatus& status) {
  return std::visit(Overload{[](const Unloaded&) { return std::string("Unloaded"); },
                             [](const Loading& l) { return fmt::format("Loading {{ status_pct: {} }}", l.percent); },
                             [](const Loaded&) { return std::string("Loaded"); },
                             [](const Failed& f) {
                               // The message is free text, so it goes through the JSON quoting
                               // helper instead of being pasted between quote marks.
                               std::string quoted;
                               json::append_quoted(quoted, f.message);
                               return "Failed { message: " + quoted + " }";
                             }},
                    status);
}

json::Value to_json(const LoadingStatus& status) {
  return std::visit(Overload{[](const Unloaded&) { return json::Value("unloaded"); },
                             [](const Loading& l) { return json::Value{{"loading", {{"status_pct", l.percent}}}}; },
                             [](const Loaded&) { return json::Value("loaded"); },
                             [](const Failed& f) { return json::Value{{"failed", {{"message", f.message}}}}; }},
                    status);
}

// The status is taken by value so that the failure message can be moved out of it. The plain word
// is read first, while the status is still whole.
json::Value model_status_payload(std::string model_id, LoadingStatus status) {
  json::Value payload{{"modelId", std::move(model_id)}, {"status", to_status_string(status)}};
  // The key is absent, not null, in the other states; note that it is "pct" here but "status_pct"
  // in to_json.
  if (const auto* loading = std::get_if<Loading>(&status)) payload["pct"] = loading->percent;
  if (auto* failed = std::get_if<Failed>(&status)) payload["message"] = std::move(failed->message);
  return payload;
}

std::string debug_form(const ModelStatusEvent& event) {
  std::string id;
  json::append_quoted(id, event.model_id);
  return "ModelStatusEvent { model_id: " + id + ", status: " + debug_form(event.status) + " }";
}

std::string_view serialize(LlmAttribute attribute) {
  // Must stay in the order of LlmAttribute, whose value is the index; a new attribute needs its
  // name at the same position.
  static constexpr std::string_view kNames[] = {"switchableThinking", "forcedThinking", "noThinking", "toolCalling",
                                                "vision"};
  return kNames[static_cast<size_t>(attribute)];
}

}  // namespace qel::app::model_engine
