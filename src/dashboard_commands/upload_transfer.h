// The transfer behind the three dashboard uploads of a local file (an artifact, a new workspace
// file, a replaced workspace file): the file is inspected and opened, the holder's lock taken for
// the whole upload, the upload announced with one call, and the file sent in chunks of at most
// 8 MiB with one `UploadChunk` call each, a progress percentage emitted after every reply and
// once more at the end.
//
// The three differ in their announcing call, in the texts of their file errors and failed calls,
// in whether a completed reply still gets the closing 100, and in the form of their result; the
// `UploadForm` says which. The event tag is checked against the shell's event-name rule before
// anything is sent, so a tag the shell would refuse fails before the dashboard is told of the
// upload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "src/dashboard_commands/command_frame.h"

namespace qel::dashboard_commands::upload_transfer {

inline constexpr size_t kChunkBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kProgressEventPrefix = "onUploadProgress_";

// Emits one progress event (name, bare integer payload) to every listener.
using EmitProgress = std::function<Status(std::string_view event, const Json& payload)>;

enum class UploadForm : uint8_t {
  // An artifact: {"error":"file_not_found"} before the metadata error, prefixed file and chunk
  // texts, a completing reply answered at once, the eight snake_case members.
  Artifact,
  // A workspace file, new or replaced: bare file and chunk texts, the closing 100 after a
  // completing reply too, the six camelCase members.
  WorkspaceFile,
};

// The percentage of `file_size` that `bytes_received` is, cut toward zero and capped at 100;
// 0 of 0 is 0 and any count of 0 bytes is 100.
int progress_percent(uint64_t bytes_received, uint64_t file_size);

// How one upload announces itself: the call on the held client with the file's size and the
// authorised metadata, answering its reply or the failed call's status.
using Announce = std::function<Result<qel_dashboard::InitUploadReply, CallStatus>(
    const DashboardClient& client, uint64_t file_size, const qel_dashboard::Metadata& metadata)>;

struct Upload {
  UploadForm form = UploadForm::WorkspaceFile;
  std::string_view init_failure_code;  // the status word of a failed announcing call
  std::string file_path;
  std::string token;
  std::string event_tag;
  Announce announce;
  EmitProgress emit;
};

// Runs one upload under the holder's write lock and answers its result object or error object.
CommandResult run(app::DashboardClientHolderState& holder, Upload upload);

// The announcing call of a method whose request carries the file size: `make` builds the request
// from the size.
template <class Rpc, class Make>
Announce announce_with(Make make) {
  return [make = std::move(make)](const DashboardClient& client, uint64_t file_size,
                                  const qel_dashboard::Metadata& metadata)
             -> Result<qel_dashboard::InitUploadReply, CallStatus> {
    qel_dashboard::Request<typename Rpc::Request> request{make(file_size), metadata};
    auto response = client.call_method<typename Rpc::Reply>(Rpc::index, request);
    if (!response.ok()) return Err(std::move(response).error());
    return std::move(response->message);
  };
}

// The shell's emission to every window of the application.
EmitProgress emit_to_all(const shell::AppHandle& app);

}  // namespace qel::dashboard_commands::upload_transfer
