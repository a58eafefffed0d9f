// Records used by the codec tests: chat records, model download entries and the extension
// manifest, declared the way their owners declare them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/codec.h"

namespace fixtures {

using qel::codec::tag;
using qel::json::Value;

// ---- chat records ----

struct Source {
  std::string file;
  std::string content;
  bool operator==(const Source&) const = default;
};
// The tag parameter carries only a type. It also makes fixtures an associated namespace, so an
// unqualified call with tag<Source> finds this overload by argument-dependent lookup; keep such
// functions in the namespace of their type.
constexpr auto qel_record(tag<Source>) {
  using namespace qel::codec;
  return record<Source>("Source", required("file", &Source::file), required("content", &Source::content));
}

enum class ToolCallStatus { Calling, Completed, Failed };
constexpr auto qel_enum(tag<ToolCallStatus>) {
  // The names are given without their enumerators, so they must follow the declaration order:
  // Calling is 0 and "calling" comes first. Reordering the enum alone would change what the texts
  // mean.
  return qel::codec::enumeration<ToolCallStatus>("calling", "completed", "failed");
}

struct ToolCallInfo {
  std::string name;
  Value arguments;
  // An empty optional and one that holds a null Value are different states, and operator== tells
  // them apart.
  std::optional<Value> result;
  ToolCallStatus status = ToolCallStatus::Calling;
  bool operator==(const ToolCallInfo&) const = default;
};
constexpr auto qel_record(tag<ToolCallInfo>) {
  using namespace qel::codec;
  return record<ToolCallInfo>("ToolCallInfo", required("name", &ToolCallInfo::name),
                              required("arguments", &ToolCallInfo::arguments),
                              optional("result", &ToolCallInfo::result), required("status", &ToolCallInfo::status));
}

// Has the same shape as ReasoningPart. In a MessageContent only the active alternative, and in
// JSON the tag, tells the two apart.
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
constexpr auto qel_record(tag<TextPart>) {
  using namespace qel::codec;
  // The record's name, "Text", is given separately from the C++ type name, so renaming the struct
  // does not change it.
  return record<TextPart>("Text", required("content", &TextPart::content));
}
constexpr auto qel_record(tag<ReasoningPart>) {
  using namespace qel::codec;
  return record<ReasoningPart>("Reasoning", required("content", &ReasoningPart::content));
}
constexpr auto qel_record(tag<ToolCallPart>) {
  using namespace qel::codec;
  // The call sits as one nested object under "toolCall"; its fields are not merged into the part.
  return record<ToolCallPart>("ToolCall", required("toolCall", &ToolCallPart::tool_call));
}
constexpr auto qel_record(tag<ImagePart>) {
  using namespace qel::codec;
  return record<ImagePart>("Image", required("base64Data", &ImagePart::base64_data),
                           required("mediaType", &ImagePart::media_type), optional("fileName", &ImagePart::file_name));
}

using MessageContent = std::variant<TextPart, ReasoningPart, ToolCallPart, ImagePart>;
constexpr auto qel_union(tag<MessageContent>) {
  // The tag is stored under the "type" key of the object itself. Tags pair with the variant's
  // alternatives by position (ToolCallPart has index 2 and the third tag, "toolCall"), so a new
  // alternative needs its tag at the same place. The variant is a std type, but its alternatives
  // still let lookup find this function in fixtures.
  return qel::codec::internally_tagged<MessageContent>("MessageContent", "type", "text", "reasoning", "toolCall",
                                                       "image");
}

struct Message {
  std::vector<MessageContent> content;
  std::string role;
  std::optional<std::string> agent_name;
  // An int8_t, so it can hold -128 to 127 and no more.
  std::optional<int8_t> rating;
  std::vector<Source> sources;
  bool operator==(const Message&) const = default;
};
constexpr auto qel_record(tag<Message>) {
  using namespace qel::codec;
  // agent_name and rating are both std::optional members, yet one is declared with defaulted and
  // the other with optional. The helper, not the C++ type, sets how a field is treated, so do not
  // swap them for uniformity.
  return record<Message>("Message", required("content", &Message::content), required("role", &Message::role),
                         defaulted("agentName", &Message::agent_name), optional("rating", &Message::rating),
                         defaulted("sources", &Message::sources));
}

struct ThreadSettings {
  // An unsigned byte, limited to 0 to 255.
  uint8_t creativity = 0;
  std::string system_prompt;
  bool operator==(const ThreadSettings&) const = default;
};
constexpr auto qel_record(tag<ThreadSettings>) {
  using namespace qel::codec;
  return record<ThreadSettings>("ThreadSettings", required("creativity", &ThreadSettings::creativity),
                                required("systemPrompt", &ThreadSettings::system_prompt));
}

// The thread default's clock reading, fixed for the tests.
inline constexpr uint64_t kNow = 1700000000;

// The member initializers leave both times at 0 and the title empty; the values meant for a new
// thread come from default_thread.
struct ThreadData {
  std::optional<std::string> id;
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;
  std::vector<Message> messages;
  std::string title;
  Value model_settings;
  ThreadSettings settings;
  std::optional<std::string> original_agent_id;
  std::vector<std::string> files;
  std::optional<std::string> workspace_id;
  std::vector<std::string> group_ids;
  std::optional<std::string> parent_thread_id;
  std::optional<std::string> preferred_language;
  std::optional<Value> extension_context;
  bool operator==(const ThreadData&) const = default;
};
// Starts from an empty record and fills in what differs from the member defaults: both times
// become kNow, creativity 10. With a fixed time, two calls give equal records. The lists and
// optionals stay empty.
inline ThreadData default_thread() {
  ThreadData t;
  t.timestamp_created = kNow;
  t.timestamp_updated = kNow;
  t.title = "No title";
  // Set to an object explicitly instead of being left as a default-constructed Value.
  t.model_settings = Value::object();
  t.settings = {10, "default template"};
  return t;
}
constexpr auto qel_record(tag<ThreadData>) {
  using namespace qel::codec;
  using T = ThreadData;
  // The default is passed as a function pointer, because default_thread builds strings and is not
  // constexpr while this description is. Its address is a constant expression even though a call
  // to it is not.
  return record<T>("ThreadData", optional("id", &T::id), required("timestampCreated", &T::timestamp_created),
                   required("timestampUpdated", &T::timestamp_updated), required("messages", &T::messages),
                   required("title", &T::title), required("modelSettings", &T::model_settings),
                   required("settings", &T::settings), optional("originalAgentId", &T::original_agent_id),
                   required("files", &T::files), optional("workspaceId", &T::workspace_id),
                   required("groupIds", &T::group_ids), optional("parentThreadId", &T::parent_thread_id),
                   optional("preferredLanguage", &T::preferred_language),
                   optional("extensionContext", &T::extension_context))
      .with_default(&default_thread);
}

// ---- model download entries ----

// Stand-in for the parsed URL type: accepts "scheme:..." texts, lower-cases nothing.
struct Url {
  std::string text;
  bool operator==(const Url&) const = default;
};

// Has no record beside it, unlike the chat types: the descriptions of the download entries follow
// the Url codec further down.
struct NormalHttp {
  Url url;
  std::string output_file;
  bool auto_download = false;
  std::optional<std::string> mmproj_path;
  bool operator==(const NormalHttp&) const = default;
};
struct DashboardArtifact {
  std::string artifact_id;
  std::string output_file;
  bool auto_download = false;
  // This and the output file below are independent optionals, so the type allows one without the
  // other.
  std::optional<std::string> mmproj_artifact_id;
  std::optional<std::string> mmproj_output_file;
  bool operator==(const DashboardArtifact&) const = default;
};
struct LocalFile {
  std::filesystem::path path;
  std::optional<std::filesystem::path> mmproj_path;
  bool operator==(const LocalFile&) const = default;
};
struct OpenAICompatibleAPI {
  std::string api_key;
  std::string model;
  Url base_url;
  bool operator==(const OpenAICompatibleAPI&) const = default;
};
using ModelDownloadEntry = std::variant<NormalHttp, DashboardArtifact, LocalFile, OpenAICompatibleAPI>;

enum class ModelType { ChatLlm, Text2Video, Text2Image, TextEmbedding, Other };
constexpr auto qel_enum(tag<ModelType>) {
  // Paired by position again: Text2Video is 1 and takes "text2Video".
  return qel::codec::enumeration<ModelType>("chatLlm", "text2Video", "text2Image", "textEmbedding", "other");
}

// ---- extension manifest (read from file text) ----

struct ExtensionNativeBinary {
  // Unlike the chat records, the manifest types declare no operator==, so their fields have to be
  // compared one by one.
  std::string id;
  std::string path;
  std::vector<std::string> targets;
  std::vector<std::string> functions;
  std::string protocol;
  std::vector<std::string> args;
};
struct ExtensionNativeConfig {
  std::vector<ExtensionNativeBinary> binaries;
};
struct ExtensionManifest {
  std::string id, name, version, author, description, entry;
  std::vector<std::string> permissions;
  // Empty when there is no native block, which is distinct from a block whose binaries list is
  // empty.
  std::optional<ExtensionNativeConfig> native;
  std::optional<std::string> checksum;
};

// ---- extension file-command arguments (second keys) ----

struct ExtensionFilesystemDeleteArgs {
  std::string workspace_id;
  // This and path are both optional, and the record does not demand that either is given; choosing
  // between them is left to whoever uses the arguments.
  std::optional<std::string> file_id;
  std::optional<std::string> path;
};
constexpr auto qel_record(tag<ExtensionFilesystemDeleteArgs>) {
  using namespace qel::codec;
  using A = ExtensionFilesystemDeleteArgs;
  // Each also() names a second key for the same member, so "artifactId" fills file_id just as
  // "fileId" does, and "targetPath" fills path.
  return record<A>("ExtensionFilesystemDeleteArgs", required("workspaceId", &A::workspace_id),
                   defaulted("fileId", &A::file_id).also("artifactId"), defaulted("path", &A::path).also("targetPath"));
}

}  // namespace fixtures

// The URL stand-in's codec, the way a value type with its own rules plugs into the engine.
template <>
struct qel::codec::Codec<fixtures::Url> {
  using value_type = fixtures::Url;
  // The phrase handed to expect_kind, saying what was wanted when the input is not a string.
  static std::string expected() { return "a string representing an URL"; }
  // The kind is checked before the scalar is taken, so a number or an object fails with the
  // expected() phrase. A colon anywhere is enough: "http:x" passes, while "example" fails with its
  // quoted text in the message. On failure out is left unchanged.
  static Status read(json::Reader& r, fixtures::Url& out) {
    QEL_TRY_VOID(expect_kind(r, json::Kind::String, expected()));
    QEL_TRY(json::Scalar s, r.scalar());
    if (s.s.find(':') == std::string::npos) {
      std::string quoted;
      json::append_quoted(quoted, s.s);
      return Err(r.error("relative URL without a base: " + quoted));
    }
    // Moved out last, once nothing else needs the text.
    out.text = std::move(s.s);
    return Ok();
  }
  // This and to_value both give the stored text unchanged, so a Url that was read is written back
  // as the same string.
  static void write(json::TextWriter& w, const fixtures::Url& v) { w.string(v.text); }
  static json::Value to_value(const fixtures::Url& v) { return json::Value(v.text); }
};

namespace fixtures {

// The namespace is closed and reopened around the Url codec because a specialization of
// qel::codec::Codec cannot be declared inside fixtures. Records with Url members follow it, since
// an explicit specialization must be declared before the first use that would instantiate it.
constexpr auto qel_record(tag<NormalHttp>) {
  using namespace qel::codec;
  using E = NormalHttp;
  return record<E>("NormalHttp", required("url", &E::url), required("outputFile", &E::output_file),
                   required("autoDownload", &E::auto_download), optional("mmprojPath", &E::mmproj_path));
}
constexpr auto qel_record(tag<DashboardArtifact>) {
  using namespace qel::codec;
  using E = DashboardArtifact;
  return record<E>("DashboardArtifact", required("artifactId", &E::artifact_id),
                   required("outputFile", &E::output_file), required("autoDownload", &E::auto_download),
                   optional("mmprojArtifactId", &E::mmproj_artifact_id),
                   optional("mmprojOutputFile", &E::mmproj_output_file));
}
constexpr auto qel_record(tag<LocalFile>) {
  using namespace qel::codec;
  return record<LocalFile>("LocalFile", required("path", &LocalFile::path),
                           optional("mmprojPath", &LocalFile::mmproj_path));
}
constexpr auto qel_record(tag<OpenAICompatibleAPI>) {
  using namespace qel::codec;
  using E = OpenAICompatibleAPI;
  return record<E>("OpenAICompatibleAPI", required("apiKey", &E::api_key), required("model", &E::model),
                   required("baseUrl", &E::base_url));
}
constexpr auto qel_union(tag<ModelDownloadEntry>) {
  // Here the tag goes around the record as its key instead of among its fields, as "type" does for
  // MessageContent. The tags again follow the order of the variant's alternatives: LocalFile has
  // index 2 and the third tag, "localFile".
  return qel::codec::externally_tagged<ModelDownloadEntry>("ModelDownloadEntry", "normalHttp", "dashboardArtifact",
                                                           "localFile", "openAICompatibleAPI");
}

// A function and not a constant because defaulted takes the address of something that produces the
// value.
inline std::string stdio_protocol() { return "stdio-json-v1"; }
constexpr auto qel_record(tag<ExtensionNativeBinary>) {
  using namespace qel::codec;
  using B = ExtensionNativeBinary;
  // A binary without "protocol" gets "stdio-json-v1" from stdio_protocol, while targets, functions
  // and args name no producer of their own.
  return record<B>("ExtensionNativeBinary", required("id", &B::id), required("path", &B::path),
                   defaulted("targets", &B::targets), defaulted("functions", &B::functions),
                   defaulted("protocol", &B::protocol, &stdio_protocol), defaulted("args", &B::args));
}
constexpr auto qel_record(tag<ExtensionNativeConfig>) {
  using namespace qel::codec;
  return record<ExtensionNativeConfig>("ExtensionNativeConfig",
                                       defaulted("binaries", &ExtensionNativeConfig::binaries));
}
constexpr auto qel_record(tag<ExtensionManifest>) {
  using namespace qel::codec;
  using M = ExtensionManifest;
  // id, name, version and entry must be present; the other five are defaulted. native and checksum
  // are std::optional members but still use defaulted, like agentName in Message.
  return record<M>("ExtensionManifest", required("id", &M::id), required("name", &M::name),
                   required("version", &M::version), defaulted("author", &M::author),
                   defaulted("description", &M::description), required("entry", &M::entry),
                   defaulted("permissions", &M::permissions), defaulted("native", &M::native),
                   defaulted("checksum", &M::checksum));
}

}  // namespace fixtures
