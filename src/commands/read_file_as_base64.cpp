#include "src/commands/read_file_as_base64.h"

#include "common/encoding.h"
#include "common/files.h"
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

Result<std::string, std::string> read_file_as_base64(std::filesystem::path path, uint64_t limit) {
  auto worker = rt::spawn_blocking([path = std::move(path), limit]() -> Result<std::string, std::string> {
    auto bytes = read_regular_file(path, limit);
    if (!bytes.ok()) return Err<std::string>(std::string(kPrefix) + bytes.error().message);
    return encoding::base64_encode(std::string_view(*bytes));
  });
  auto joined = worker.join();
  if (!joined.ok()) return Err<std::string>(std::string(kPrefix) + "background task failed");
  return std::move(joined).value();
}

}  // namespace qel::commands::read_file_as_base64

namespace qel::commands {

// Files go only to the application's own page: a call marked with another origin gets the
// shell's refusal.
CommandResult handle_read_file_as_base64(Call& call, std::filesystem::path file_path) {
  if (!call.invocation().origin.local) return reject(Json(shell::not_allowed_text(call.name())));
  auto encoded = read_file_as_base64::read_file_as_base64(std::move(file_path));
  if (!encoded.ok()) return reject_message(std::move(encoded).error());
  return Json(std::move(encoded).value());
}

}  // namespace qel::commands
