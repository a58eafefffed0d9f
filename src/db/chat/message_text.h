// The plain text form of one message.
#pragma once

#include <string>

#include "src/db/chat/thread.h"

namespace qel::db::chat {

// Every content in order with nothing between: a text as it is, reasoning as nothing, a tool call
// as "Calling tool: {name} with args: {compact JSON}", an image as "[Image: {file name or attached}]".
std::string flatten_message_contents(const Message& message);

}  // namespace qel::db::chat
