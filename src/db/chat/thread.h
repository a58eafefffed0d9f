// Chat records: a thread with its messages, message parts, tool calls, sources and settings.
//
// ThreadData has one shape with two link types: text in the interface form (ThreadData) and
// record identifiers in the storage form (StoredThreadData). Reading a thread starts from a new
// default thread (current time, "No title", the built-in system prompt), so a missing key is
// never an error at the thread's level; inside messages, parts, tool calls, sources and settings
// the required keys must be there.
//
// Reading: qel::codec::from_value<ThreadData>(value) (borrowed or owned) or from_text; writing:
// qel::codec::to_text(thread) (declaration order) or qel::codec::to_value(thread) (keys sorted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/codec.h"
#include "src/db/record_id.h"

namespace qel::db::chat {

using json::Value;

// "calling", "completed", "failed".
enum class ToolCallStatus { Calling, Completed, Failed };

constexpr auto qel_enum(codec::tag<ToolCallStatus>) {
  return codec::enumeration<ToolCallStatus>("calling", "completed", "failed");
}

// The status as read inside a message part, where the part's fields were buffered first: its word,
// an object of one member naming it ({"calling": null}; any other object fails with "invalid
// value: map, expected map with a single key") or its index 0..2 ("invalid value: integer `3`,
// expected variant index 0 <= i < 3"); any other kind fails with "... expected variant
// identifier". Written as its word.
struct ToolCallStatusInPart {
  using value_type = ToolCallStatus;
  static std::string expected() { return "variant identifier"; }
  static Status read(json::Reader& r, ToolCallStatus& out);
  static void write(json::TextWriter& w, ToolCallStatus v) { codec::Codec<ToolCallStatus>::write(w, v); }
  static Value to_value(ToolCallStatus v) { return codec::Codec<ToolCallStatus>::to_value(v); }
};

// Tool invocation metadata stored alongside a message.
struct ToolCallInfo {
  std::string name;
  Value arguments;               // any JSON value, null kept
  std::optional<Value> result;   // absent or null: none
  ToolCallStatus status = ToolCallStatus::Calling;
  bool operator==(const ToolCallInfo&) const = default;
};

constexpr auto qel_record(codec::tag<ToolCallInfo>) {
  using namespace codec;
  return record<ToolCallInfo>("ToolCallInfo", required("name", &ToolCallInfo::name),
                              required("arguments", &ToolCallInfo::arguments),
                              optional("result", &ToolCallInfo::result),
                              required<ToolCallStatusInPart>("status", &ToolCallInfo::status));
}

// The four kinds of message part, tagged by "type".
struct TextPart {
  std::string content;
  bool operator==(const TextPart&) const = default;
};
struct ReasoningPart {
  std::string content;
  bool operator==(const ReasoningPart&) const = default;
};
struct ToolCallPart {
  ToolCallInfo tool_call;
  bool operator==(const ToolCallPart&) const = default;
};
struct ImagePart {
  std::string base64_data;
  std::string media_type;
  std::optional<std::string> file_name;
  bool operator==(const ImagePart&) const = default;
};

constexpr auto qel_record(codec::tag<TextPart>) {
  using namespace codec;
  return record<TextPart>("Text", required("content", &TextPart::content));
}
constexpr auto qel_record(codec::tag<ReasoningPart>) {
  using namespace codec;
  return record<ReasoningPart>("Reasoning", required("content", &ReasoningPart::content));
}
constexpr auto qel_record(codec::tag<ToolCallPart>) {
  using namespace codec;
  return record<ToolCallPart>("ToolCall", required("toolCall", &ToolCallPart::tool_call));
}
constexpr auto qel_record(codec::tag<ImagePart>) {
  using namespace codec;
  return record<ImagePart>("Image", required("base64Data", &ImagePart::base64_data),
                           required("mediaType", &ImagePart::media_type),
                           optional("fileName", &ImagePart::file_name));
}

// Discriminated message content used by the chat history model.
using MessageContent = std::variant<TextPart, ReasoningPart, ToolCallPart, ImagePart>;

constexpr auto qel_union(codec::tag<MessageContent>) {
  return codec::internally_tagged<MessageContent>("MessageContent", "type", "text", "reasoning", "toolCall",
                                                  "image");
}

// Source material attached to a message.
struct Source {
  std::string file;
  std::string content;
  bool operator==(const Source&) const = default;
};

constexpr auto qel_record(codec::tag<Source>) {
  using namespace codec;
  return record<Source>("Source", required("file", &Source::file), required("content", &Source::content));
}

// Full chat message record stored in the database.
struct Message {
  std::vector<MessageContent> content;
  std::string role;  // any text; "user", "assistant" and "system" are the ones a model understands
  std::optional<std::string> agent_name;
  std::optional<int8_t> rating;
  std::vector<Source> sources;
  bool operator==(const Message&) const = default;
};

constexpr auto qel_record(codec::tag<Message>) {
  using namespace codec;
  return record<Message>("Message", required("content", &Message::content), required("role", &Message::role),
                         defaulted("agentName", &Message::agent_name), optional("rating", &Message::rating),
                         defaulted("sources", &Message::sources));
}

// Per-thread model settings and prompt defaults.
struct ThreadSettings {
  uint8_t creativity = 10;
  std::string system_prompt;
  bool operator==(const ThreadSettings&) const = default;
};

constexpr auto qel_record(codec::tag<ThreadSettings>) {
  using namespace codec;
  return record<ThreadSettings>("ThreadSettings", required("creativity", &ThreadSettings::creativity),
                                required("systemPrompt", &ThreadSettings::system_prompt));
}

// "ThreadSettings { creativity: 10, system_prompt: \"...\" }".
std::string debug_text(const ThreadSettings& settings);

// The built-in system prompt template every new thread starts with (CR LF line ends).
const std::string& default_system_prompt();

// Shared thread payload: storage uses record identifiers for its links, the interface plain text.
template <class Id>
struct BasicThreadData {
  std::optional<Id> id;
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;
  std::vector<Message> messages;
  std::string title;
  Value model_settings;  // any JSON value, null kept
  ThreadSettings settings;
  std::optional<Id> original_agent_id;
  std::vector<std::string> files;
  std::optional<Id> workspace_id;
  std::vector<Id> group_ids;
  std::optional<Id> parent_thread_id;
  std::optional<std::string> preferred_language;
  std::optional<Value> extension_context;
  bool operator==(const BasicThreadData&) const = default;

  // A new thread: both times from the clock (read twice), no messages, "No title", model settings
  // {}, creativity 10 with the built-in system prompt, empty lists, nothing else set.
  static BasicThreadData make_default();
};

using ThreadData = BasicThreadData<std::string>;
using StoredThreadData = BasicThreadData<RecordId>;

uint64_t thread_clock_now();

template <class Id>
BasicThreadData<Id> BasicThreadData<Id>::make_default() {
  BasicThreadData t;
  t.timestamp_created = thread_clock_now();
  t.timestamp_updated = thread_clock_now();
  t.title = "No title";
  t.model_settings = Value::object();
  t.settings = ThreadSettings{10, default_system_prompt()};
  return t;
}

template <class Id>
constexpr auto qel_record(codec::tag<BasicThreadData<Id>>) {
  using namespace codec;
  using T = BasicThreadData<Id>;
  return record<T>("ThreadData", optional("id", &T::id), required("timestampCreated", &T::timestamp_created),
                   required("timestampUpdated", &T::timestamp_updated), required("messages", &T::messages),
                   required("title", &T::title), required("modelSettings", &T::model_settings),
                   required("settings", &T::settings), optional("originalAgentId", &T::original_agent_id),
                   required("files", &T::files), optional("workspaceId", &T::workspace_id),
                   required("groupIds", &T::group_ids), optional("parentThreadId", &T::parent_thread_id),
                   optional("preferredLanguage", &T::preferred_language),
                   optional("extensionContext", &T::extension_context))
      .with_default(&T::make_default);
}

// The interface text of a thread id of default table `table`: its key, or "table:key" when the
// key alone would read as another record (it holds a ':' with text on both sides, or white space
// at an end).
std::string link_key_text(RecordId id, std::string_view table);
// The key texts of record identifiers, in order.
std::vector<std::string> record_ids_to_key_texts(std::vector<RecordId> ids);

// The thread in the other link form: every field moves over; each link goes through
// link(optional link, its default table) and the group list through groups(list).
template <class To, class From, class Link, class Groups>
BasicThreadData<To> with_links_converted(BasicThreadData<From> t, Link link, Groups groups) {
  BasicThreadData<To> out;
  out.id = link(std::move(t.id), "thread");
  out.timestamp_created = t.timestamp_created;
  out.timestamp_updated = t.timestamp_updated;
  out.messages = std::move(t.messages);
  out.title = std::move(t.title);
  out.model_settings = std::move(t.model_settings);
  out.settings = std::move(t.settings);
  out.original_agent_id = link(std::move(t.original_agent_id), "agent");
  out.files = std::move(t.files);
  out.workspace_id = link(std::move(t.workspace_id), "workspace");
  out.group_ids = groups(std::move(t.group_ids));
  out.parent_thread_id = link(std::move(t.parent_thread_id), "thread");
  out.preferred_language = std::move(t.preferred_language);
  out.extension_context = std::move(t.extension_context);
  return out;
}

// Storage form to interface form: each link becomes the text of its key (a thread's id and its
// parent's with their table before it when the key alone would read as another record:
// "thread:a:b"); everything else moves.
ThreadData thread_to_interface_form(StoredThreadData thread);

// True when the thread's extension context is an object whose top-level "hiddenFromMainThreadList"
// holds the literal true.
template <class Id>
bool is_hidden_from_thread_list(const BasicThreadData<Id>& thread) {
  if (!thread.extension_context || !thread.extension_context->is_object()) return false;
  auto it = thread.extension_context->find("hiddenFromMainThreadList");
  return it != thread.extension_context->end() && it->is_boolean() && it->template get<bool>();
}

}  // namespace qel::db::chat
