// Saving a whole thread sent by the interface.
#pragma once

#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/result.h"
#include "platform/docdb/database.h"
#include "src/db/chat/thread.h"

namespace qel::commands::update_thread {

// Within every message, a run of adjacent text parts becomes one text part and a run of adjacent
// reasoning parts one reasoning part, their texts joined with nothing between them.
template <class Id>
db::chat::BasicThreadData<Id> rebuild_messages(db::chat::BasicThreadData<Id> thread) {
  using namespace db::chat;
  for (auto& message : thread.messages) {
    std::vector<MessageContent> parts;
    parts.reserve(message.content.size());
    for (auto& part : message.content) {
      if (!parts.empty()) {
        if (auto* t = std::get_if<TextPart>(&part); t && std::holds_alternative<TextPart>(parts.back())) {
          std::get<TextPart>(parts.back()).content += t->content;
          continue;
        }
        if (auto* r = std::get_if<ReasoningPart>(&part); r && std::holds_alternative<ReasoningPart>(parts.back())) {
          std::get<ReasoningPart>(parts.back()).content += r->content;
          continue;
        }
      }
      parts.push_back(std::move(part));
    }
    message.content = std::move(parts);
  }
  return thread;
}

// The incoming thread with the stored thread's id, workspace, parent (absent ones included) and
// creation time; everything else stays the incoming thread's.
template <class Id>
db::chat::BasicThreadData<Id> carry_over_links(db::chat::BasicThreadData<Id> incoming,
                                               const db::chat::BasicThreadData<Id>& stored) {
  incoming.id = stored.id;
  incoming.workspace_id = stored.workspace_id;
  incoming.parent_thread_id = stored.parent_thread_id;
  incoming.timestamp_created = stored.timestamp_created;
  return incoming;
}

// The error value when cancelling the transaction failed after the error value `earlier`.
json::Value cancel_failure_value(const json::Value& earlier, std::string_view cancel_error);

// Writes the thread to its record of table "thread" (whatever table its id text names) in one
// transaction that reads the stored record first and carries its four fields over. Success is
// nothing; a failure is {"error": code, "message": text}.
Result<std::monostate, json::Value> update_thread(docdb::Database& db, db::chat::ThreadData thread);

}  // namespace qel::commands::update_thread
