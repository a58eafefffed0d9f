// Dashboard feedback as the export file holds it: every field of each entry, the group included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/codec.h"
#include "src/commands/command.h"

namespace qel::dashboard_commands::export_feedback_json {

// A field-for-field copy of one FeedbackEntry; an absent group is written as null.
struct FeedbackExportEntry {
  std::string id;
  std::string user_id;
  std::string username;
  uint64_t timestamp = 0;
  std::optional<std::string> group_id;
  std::string feedback_content;
  bool operator==(const FeedbackExportEntry&) const = default;
};

constexpr auto qel_record(codec::tag<FeedbackExportEntry>) {
  using namespace codec;
  using E = FeedbackExportEntry;
  return record<E>("FeedbackExportEntry", required("id", &E::id), required("userId", &E::user_id),
                   required("username", &E::username), required("timestamp", &E::timestamp),
                   optional("groupId", &E::group_id), required("feedbackContent", &E::feedback_content));
}

// The export entries of the reply's entries, in reply order. `Entries` is the reply's list of
// FeedbackEntry messages (with has_group_id() and mutable_ accessors), consumed.
template <class Entries>
std::vector<FeedbackExportEntry> feedback_export_entries(Entries&& entries) {
  std::vector<FeedbackExportEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    std::optional<std::string> group;
    if (e.has_group_id()) group = std::move(*e.mutable_group_id());
    out.push_back({std::move(*e.mutable_id()), std::move(*e.mutable_user_id()), std::move(*e.mutable_username()),
                   e.timestamp(), std::move(group), std::move(*e.mutable_feedback_content())});
  }
  return out;
}

// The export file: the entries, the time of the export (whole seconds since the Unix epoch) and the
// workspace asked for.
struct FeedbackExport {
  std::vector<FeedbackExportEntry> entries;
  uint64_t exported_at = 0;
  std::string workspace_id;
};

constexpr auto qel_record(codec::tag<FeedbackExport>) {
  using namespace codec;
  using E = FeedbackExport;
  return record<E>("FeedbackExport", required("entries", &E::entries), required("exportedAt", &E::exported_at),
                   required("workspaceId", &E::workspace_id));
}

// The file's text: pretty-printed with two spaces, no line break after the last "}".
std::string build_feedback_export(const FeedbackExport& document);

// Replaces the file at `path` whole with `text` (a link there is written through); the answer on
// failure is the command's error object: "file_creation_error" where the file could not be made
// (a missing or unwritable folder, a folder, FIFO or device at the path, an empty path),
// "file_write_error" where writing it failed.
Result<void, commands::Json> write_export_file(const std::string& path, std::string_view text);

}  // namespace qel::dashboard_commands::export_feedback_json
