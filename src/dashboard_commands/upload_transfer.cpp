#include "src/dashboard_commands/upload_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <utility>

#include "common/error_shapes.h"
#include "common/files.h"
#include "platform/shell/shell.h"
#include "src/dashboard_commands/os_error.h"

namespace qel::dashboard_commands::upload_transfer {
namespace {

// One read of at most `capacity` bytes from the open file: the count (0 at the end) or the error
// number.
Result<size_t, int> read_some(const files::OpenedFile& file, char* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = ::read(file.fd(), buffer, capacity);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Err(errno);
  }
}

std::string prefixed(const Upload& u, std::string_view artifact_prefix, std::string text) {
  if (u.form == UploadForm::WorkspaceFile) return text;
  return std::string(artifact_prefix) + text;
}

Json result_of(UploadForm form, const qel_dashboard::UploadChunkReply& reply) {
  if (form == UploadForm::Artifact) {
    return Json{{"artifact_id", reply.artifact_id()}, {"bytes_received", reply.bytes_received()},
                {"download_url", reply.download_url()}, {"file_path", reply.file_path()},
                {"is_complete", reply.is_complete()},   {"object_key", reply.object_key()},
                {"result", reply.result()},             {"status", "ok"}};
  }
  return Json{{"artifactId", reply.artifact_id()}, {"bytesReceived", reply.bytes_received()},
              {"isComplete", reply.is_complete()}, {"objectKey", reply.object_key()},
              {"result", reply.result()},          {"status", "ok"}};
}

// What stands in for a chunk reply when the file ended before the first chunk.
qel_dashboard::UploadChunkReply fallback_reply(UploadForm form, const qel_dashboard::InitUploadReply& started,
                                               uint64_t file_size) {
  qel_dashboard::UploadChunkReply reply;
  reply.set_result("ok");
  reply.set_status("upload initialized");
  reply.set_bytes_received(file_size);
  reply.set_is_complete(form == UploadForm::Artifact || file_size == 0);
  reply.set_artifact_id(started.artifact_id());
  reply.set_object_key(started.object_key());
  return reply;
}

}  // namespace

int progress_percent(uint64_t bytes_received, uint64_t file_size) {
  double percent = static_cast<double>(bytes_received) / static_cast<double>(file_size) * 100.0;
  if (std::isnan(percent)) return 0;
  if (percent > 100.0) percent = 100.0;
  return static_cast<int>(percent);
}

EmitProgress emit_to_all(const shell::AppHandle& app) {
  return [app](std::string_view event, const Json& payload) { return app->emit(event, payload); };
}

CommandResult run(app::DashboardClientHolderState& holder, Upload u) {
  // The local file, before the lock.
  struct stat info {};
  if (u.form == UploadForm::Artifact && ::stat(u.file_path.c_str(), &info) != 0) {
    return reject(error_object("file_not_found", "File does not exist: " + u.file_path));
  }
  if (::stat(u.file_path.c_str(), &info) != 0) {
    return reject(error_object("metadata_error", prefixed(u, "Failed to get file metadata: ", os_error_text(errno))));
  }
  // Without blocking: a pipe's open would wait for a writer. Only a regular file is read; a folder
  // (or a pipe, a device) cannot be opened as a file to upload, so nothing is announced for it.
  auto opened = files::open_regular_file(u.file_path);
  if (!opened.ok()) {
    const auto& f = opened.error();
    const std::string why =
        f.kind == files::ReadFailure::Kind::NotRegular ? "Not a regular file" : os_error_text(f.code);
    return reject(error_object("open_error", prefixed(u, "Failed to open file: ", why)));
  }
  // Closed when the upload ends (after the lock is released); its size is the one announced.
  const files::OpenedFile file = std::move(opened).value();
  const uint64_t file_size = file.size();

  const std::string event = std::string(kProgressEventPrefix) + u.event_tag;
  if (auto refused = shell::channel_refusal(u.event_tag)) return reject(error_only(std::string(*refused)));
  auto emit = [&](int percent) -> std::optional<Json> {
    auto sent = u.emit(event, Json(percent));
    if (sent.ok()) return std::nullopt;
    return error_only(sent.error().message);
  };

  auto held = HeldHolder::take(holder, LockSide::Exclusive);
  if (!held.ok()) return commands::reject_message(held.error().message);
  const std::optional<DashboardClient>& client = held->holder().client;
  if (!client) return reject(error_object("client_not_defined", std::string(kNoClientMessage)));

  qel_dashboard::Metadata metadata;
  if (!qel_dashboard::authorize_request(metadata, u.token).ok()) {
    return reject(status_object(u.init_failure_code, status_text(refused_token_status())));
  }
  auto started = u.announce(*client, file_size, metadata);
  if (!started.ok()) return reject(status_object(u.init_failure_code, status_text(started.error())));

  std::string buffer(kChunkBytes, '\0');
  uint32_t index = 0;
  uint64_t offset = 0;
  std::optional<qel_dashboard::UploadChunkReply> last;
  for (;;) {
    auto n = read_some(file, buffer.data(), buffer.size());
    if (!n.ok()) return reject(error_object("read_error", prefixed(u, "Failed to read file: ", os_error_text(n.error()))));
    if (*n == 0) break;
    qel_dashboard::Request<qel_dashboard::UploadChunkObj> request{{}, metadata};
    request.message.set_upload_id(started->upload_id());
    request.message.set_chunk_data(buffer.data(), *n);
    request.message.set_chunk_index(index);
    request.message.set_offset(offset);
    auto reply = client->upload_chunk(request);
    if (!reply.ok()) {
      std::string text = status_text(reply.error());
      if (u.form == UploadForm::Artifact) text = "Failed to upload chunk " + std::to_string(index) + ": " + text;
      return reject(status_object("upload_chunk_error", std::move(text)));
    }
    last = std::move(reply->message);
    if (auto failed = emit(progress_percent(last->bytes_received(), file_size))) return reject(std::move(*failed));
    if (last->is_complete()) {
      if (u.form == UploadForm::Artifact) return result_of(u.form, *last);
      break;
    }
    ++index;
    offset = last->bytes_received();
  }
  if (auto failed = emit(100)) return reject(std::move(*failed));
  return result_of(u.form, last ? *last : fallback_reply(u.form, *started, file_size));
}

}  // namespace qel::dashboard_commands::upload_transfer
