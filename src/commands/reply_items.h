// Taking the items of a started model reply, for the commands that stream one to the interface.
#pragma once

#include <string>
#include <utility>

#include "common/error_shapes.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/runtime/channel.h"
#include "src/model_engine/qel_llm.h"

namespace qel::commands {

// What an error item of a reply ends a command's reply with: {"error": the item's text,
// "message": "Generate token error"}.
inline json::Value reply_item_error(const model_engine::ReplyStreamItem& item) {
  return error_object(item.text, "Generate token error");
}

// Hands every content item's text to `on_content`, in arrival order, until the reply ends. An
// error value of `on_content` ends it with that value; an error item ends it with
// reply_item_error. On every way out the channel is closed and emptied, so the producer stops.
template <class OnContent>
Result<void, json::Value> take_reply_items(rt::Receiver<model_engine::ReplyStreamItem> items, OnContent on_content) {
  Result<void, json::Value> outcome{};
  model_engine::feed_reply_items(items, [&](model_engine::ReplyStreamItem&& item) {
    if (item.kind == model_engine::ReplyStreamItem::Kind::Error) {
      outcome = Err(reply_item_error(item));
    } else {
      outcome = on_content(item.text);
    }
    return outcome.ok();
  });
  return outcome;
}

}  // namespace qel::commands
