// Arguments of the extension bridge's file and e-mail commands, and the request to install an
// extension offered by a dashboard.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/codec.h"
#include "common/repeated_keys.h"

namespace qel::extensions::commands {

// The content can come in as file_path, text or bytes_base64. The record declares no rule between
// the three, so a payload with none or several of them is for the code that uses the struct to
// settle.
struct ExtensionFilesystemUploadFileArgs {
  std::string workspace_id;
  std::optional<std::string> file_path;
  std::optional<std::string> text;
  std::optional<std::string> bytes_base64;
  std::optional<std::string> parent_id;
  std::optional<std::string> path;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::optional<std::string> visibility;
  std::unordered_map<std::string, std::string> metadata;
  std::optional<std::string> progress_id;
};

// The tag carries no data: it selects the overload, and its template argument lets
// argument-dependent lookup find this function, so the function belongs in the same namespace as
// the struct.
constexpr auto qel_record(codec::tag<ExtensionFilesystemUploadFileArgs>) {
  using namespace codec;
  using A = ExtensionFilesystemUploadFileArgs;
  // The quoted keys are the contract with callers, while the members can be renamed freely. The
  // destination is accepted as "path" or "targetPath", and both fill the same member.
  return record<A>("ExtensionFilesystemUploadFileArgs", required("workspaceId", &A::workspace_id),
                   defaulted("filePath", &A::file_path), defaulted("text", &A::text),
                   defaulted("bytesBase64", &A::bytes_base64), defaulted("parentId", &A::parent_id),
                   defaulted("path", &A::path).also("targetPath"), defaulted("filename", &A::filename),
                   defaulted("contentType", &A::content_type), defaulted("visibility", &A::visibility),
                   defaulted("metadata", &A::metadata), defaulted("progressId", &A::progress_id));
}

struct ExtensionFilesystemListArgs {
  std::string workspace_id;
  std::optional<std::string> path;
  std::optional<std::string> path_prefix;
};

constexpr auto qel_record(codec::tag<ExtensionFilesystemListArgs>) {
  using namespace codec;
  using A = ExtensionFilesystemListArgs;
  // Unlike in the upload and file reference records, "path" has no second spelling here, so a
  // "targetPath" key does not fill it.
  return record<A>("ExtensionFilesystemListArgs", required("workspaceId", &A::workspace_id),
                   defaulted("path", &A::path), defaulted("pathPrefix", &A::path_prefix));
}

// A file named by id (also under "artifactId") or by path (also under "targetPath"); the delete
// and download-link commands take the same fields under their own record names.
template <int Command>
struct ExtensionFileRef {
  std::string workspace_id;
  // Both ways of naming the file are optional, and the record does not demand either, so code
  // using this struct has to handle neither or both being set.
  std::optional<std::string> file_id;
  std::optional<std::string> path;
};

template <class A>
constexpr auto file_ref_record(std::string_view name) {
  using namespace codec;
  // For example, {"workspaceId": "w1", "artifactId": "a7"} gives workspace_id "w1" and file_id
  // "a7", and leaves path unset.
  return record<A>(name, required("workspaceId", &A::workspace_id),
                   defaulted("fileId", &A::file_id).also("artifactId"), defaulted("path", &A::path).also("targetPath"));
}

using ExtensionFilesystemDeleteArgs = ExtensionFileRef<0>;
using ExtensionFilesystemDownloadLinkArgs = ExtensionFileRef<1>;

// This overload and the next can coexist only because the template number makes the two argument
// structs distinct types; as aliases of one plain struct they would define the same function
// twice.
constexpr auto qel_record(codec::tag<ExtensionFilesystemDeleteArgs>) {
  return file_ref_record<ExtensionFilesystemDeleteArgs>("ExtensionFilesystemDeleteArgs");
}
constexpr auto qel_record(codec::tag<ExtensionFilesystemDownloadLinkArgs>) {
  return file_ref_record<ExtensionFilesystemDownloadLinkArgs>("ExtensionFilesystemDownloadLinkArgs");
}

struct ExtensionSendEmailArgs {
  std::string to;
  std::vector<std::string> cc;
  std::string subject;
  std::string html;
  // The starting values of the two flags that begin as true are stated twice, here for structs
  // built in code and through flag_on in the record, so change both together.
  bool cc_authenticated_user = true;
  bool reply_to_authenticated_user = true;
  bool from_authenticated_user = false;
};

// A function rather than a value, because the record takes the address of what supplies a default.
constexpr bool flag_on() { return true; }

constexpr auto qel_record(codec::tag<ExtensionSendEmailArgs>) {
  using namespace codec;
  using A = ExtensionSendEmailArgs;
  return record<A>("ExtensionSendEmailArgs", required("to", &A::to), defaulted("cc", &A::cc),
                   required("subject", &A::subject), required("html", &A::html),
                   defaulted("ccAuthenticatedUser", &A::cc_authenticated_user, &flag_on),
                   defaulted("replyToAuthenticatedUser", &A::reply_to_authenticated_user, &flag_on),
                   defaulted("fromAuthenticatedUser", &A::from_authenticated_user));
}

// "filesystem_list_dir invalid payload: missing field `workspaceId`".
std::string invalid_payload_text(std::string_view command, std::string_view message);

// Reads an extension command's arguments; a failure carries the command's payload text. Keys the
// call's text repeated inside them (`repeats`) are refused as duplicate fields.
template <class A>
Result<A> read_extension_args(std::string_view command, const json::Value& args,
                              const json::RepeatedKeys* repeats = nullptr) {
  json::RepeatsReader r(args, repeats);
  // Filled in place and returned only when the read succeeds, so a caller never sees a half-read
  // struct.
  A out{};
  // Only the message of the codec's error is carried over, placed after the command's name.
  if (auto read = codec::read(r, out); !read.ok()) return Err(invalid_payload_text(command, read.error().message));
  return out;
}

// The digest is held as plain text beside the URL it belongs to; nothing here computes or compares
// it.
struct DashboardExtensionInstallRequest {
  std::string dashboard_extension_id;
  std::string extension_id;
  std::string name;
  std::string version;
  std::optional<std::string> package_url{};
  std::string payload_url;
  std::string payload_sha256;
};

constexpr auto qel_record(codec::tag<DashboardExtensionInstallRequest>) {
  using namespace codec;
  using A = DashboardExtensionInstallRequest;
  // "packageUrl" is the only key that may be missing; the payload's URL and digest are both
  // required, so a request cannot be read with one but not the other.
  return record<A>("DashboardExtensionInstallRequest", required("dashboardExtensionId", &A::dashboard_extension_id),
                   required("extensionId", &A::extension_id), required("name", &A::name),
                   required("version", &A::version), optional("packageUrl", &A::package_url),
                   required("payloadUrl", &A::payload_url), required("payloadSha256", &A::payload_sha256));
}

}  // namespace qel::extensions::commands
