// Records of the chat command's arguments, and how it tells a thread's start date.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/codec.h"

namespace qel::commands::stream_chat_command {

// Which documents a chat request draws on and how many chunks at most. Missing fields take 0 and
// an empty list; the argument itself may be absent or null (read it as an optional).
struct DocumentRetrievalSettings {
  uint8_t max_chunks = 0;
  std::vector<std::string> tagged_files;
  static DocumentRetrievalSettings make_default() { return {}; }
};

constexpr auto qel_record(codec::tag<DocumentRetrievalSettings>) {
  using namespace codec;
  using S = DocumentRetrievalSettings;
  return record<S>("DocumentRetrievalSettings", required("maxChunks", &S::max_chunks),
                   required("taggedFiles", &S::tagged_files))
      .with_default(&S::make_default);
}

// The thread's conversation start ("%A, %d %B %Y %H:%M", UTC) from seconds since the epoch;
// "Unknown" past the year 262143.
std::string conversation_date_text(uint64_t seconds);

}  // namespace qel::commands::stream_chat_command
