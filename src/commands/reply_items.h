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

// Hands every content item's text to `on_content`, in arrival order, until the reply ends. An
// error value of `on_content` ends it with that value; an error item ends it with {"error": the
// item's text, "message": "Generate token error"}. On every way out the channel is closed and
// emptied, so the producer stops.
template <class OnContent>
Result<void, json::Value> take_reply_items(rt::Receiver<model_engine::ReplyStreamItem> items, OnContent on_content) {
  struct CloseOnExit {
    rt::Receiver<model_engine::ReplyStreamItem>& rx;
    ~CloseOnExit() {
      rx.close();
      while (rx.try_recv().ok()) {
      }
    }
  } close_on_exit{items};
  while (true) {
    auto item = items.recv();
    if (!item.ok()) return {};  // closed: the reply ended (or was stopped)
    if (item->kind == model_engine::ReplyStreamItem::Kind::Error) {
      return Err(error_object(item->text, "Generate token error"));
    }
    Result<void, json::Value> handled = on_content(item->text);
    if (!handled.ok()) return handled;
  }
}

}  // namespace qel::commands
