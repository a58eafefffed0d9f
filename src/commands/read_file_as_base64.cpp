#include "src/commands/read_file_as_base64.h"

#include <memory>

#include "common/encoding.h"
#include "common/files.h"
#include "common/json.h"
#include "platform/runtime/task.h"
#include "platform/shell/access.h"
#include "src/commands/handlers.h"

namespace qel::commands::read_file_as_base64 {

namespace {

constexpr std::string_view kPrefix = "Failed to read file: ";

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t limit, OsErrorText os_text) {
  return qel::files::read_regular_file_reason(path, limit, os_text);
}

Result<std::string, std::string> read_file_on_worker(std::filesystem::path path, uint64_t limit) {
  auto worker = rt::spawn_blocking([path = std::move(path), limit]() -> Result<std::string, std::string> {
    auto bytes = read_regular_file(path, limit);
    if (!bytes.ok()) return Err<std::string>(std::string(kPrefix) + bytes.error().message);
    return std::move(bytes).value();
  });
  auto joined = worker.join();
  if (!joined.ok()) return Err<std::string>(std::string(kPrefix) + "background task failed");
  return std::move(joined).value();
}

shell::WrittenJson base64_pieces(std::string bytes) {
  // Bytes encoded as one piece: a multiple of three, so that only the last piece is padded.
  constexpr size_t kPieceBytes = 3 * 64 * 1024;
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  return shell::WrittenJson::by_pieces([shared](const shell::WrittenJson::Put& put) -> Result<void, json::Value> {
    const std::string_view all = *shared;
    put("\"");
    for (size_t at = 0; at < all.size(); at += kPieceBytes) put(encoding::base64_encode(all.substr(at, kPieceBytes)));
    put("\"");
    return {};
  });
}

}  // namespace qel::commands::read_file_as_base64

namespace qel::commands {

// Files go only to the application's own page: a call marked with another origin gets the
// shell's refusal.
CommandResult handle_read_file_as_base64(Call& call, std::filesystem::path file_path) {
  if (!call.invocation().origin.local) return reject(Json(shell::not_allowed_text(call.name())));
  auto bytes = read_file_as_base64::read_file_on_worker(std::move(file_path));
  if (!bytes.ok()) return reject_message(std::move(bytes).error());
  // Encoded as it is handed on: the headless shell's output takes the text in pieces, so the file
  // is held once and its Base64 text never whole; every other way gathers the text first.
  return shell::Reply(read_file_as_base64::base64_pieces(std::move(bytes).value()));
}

}  // namespace qel::commands
