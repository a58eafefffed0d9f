// The one table of download sessions: per download id the descriptor it was registered with,
// what it fetches and its latest snapshot. Every change of a session goes through here and is
// announced as download_state_changed (after the table's mutex is released).
//
// Rules:
// - Registration reuses a queued, running or failed session of the same kind, source and key
//   (model id; else file name among sessions without model id; else display name among sessions
//   with neither) and emits nothing; otherwise it adds a queued session at 0 % and emits it.
// - Entries are never removed.
// - Progress never lowers the percentage and leaves paused, cancelled, completed and failed
//   sessions unchanged. The start mark leaves paused and cancelled sessions alone, so a session
//   the user stopped before its runner got to it is never downloaded.
// - Each session has a control lock that orders the commands that stop it against the runner
//   that settles it: under it a command records paused or cancelled before its stop signals go
//   out (and puts the old snapshot back when the stop fails), and the runner reads the status it
//   settles on. Every pause or cancel also advances the session's stop count, so a runner whose
//   transfers were stopped knows it even when the session was resumed meanwhile.
// - Resume and retry claim the session under the table's mutex: of two requests arriving together
//   the second finds it running.
// - A session that completes ends the paused and failed sessions whose files it has put in place
//   (a model synced again while paused gets a new session on the same file): they complete too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "qel-objects/src/model.h"
#include "src/download_manager/download_events.h"
#include "src/download_manager/http_download.h"

namespace qel::download_events {

using http_download::HttpDownloadRequest;
using qel_objects::model::ModelDownloadEntry;

struct RegisteredDownload {
  std::string download_id;
  // An unfinished session of the same kind, source and key was found: its snapshot then.
  std::optional<DownloadStateEvent> reused{};
  bool created() const { return !reused; }
};

struct DownloadSessionEntry {
  DownloadStateEvent snapshot;
  DownloadDescriptor descriptor;
  std::vector<ModelDownloadEntry> model_entries;    // a model session
  std::vector<HttpDownloadRequest> http_requests;  // a tracked asset download
  uint64_t stops = 0;                               // pauses and cancels so far
  std::vector<HttpDownloadRequest> files;           // what its latest run fetches (output paths normalised)
  std::shared_ptr<std::mutex> control = std::make_shared<std::mutex>();

  // The progress rule (the caller holds the table's mutex).
  void record_progress(uint8_t percent);
};

// What a resumed or retried session fetches again: its HTTP requests when it has some, else its
// model entries.
struct SessionRestart {
  std::vector<HttpDownloadRequest> http_requests;
  std::vector<ModelDownloadEntry> model_entries;
};

// Where a runner's start found the session.
struct StartMark {
  bool known = false;
  DownloadStatus status = DownloadStatus::Running;  // after the mark
  uint64_t stops = 0;
};

class DownloadRegistry {
 public:
  // `random` draws the 64-bit numbers of new ids (the operating system's generator by default).
  explicit DownloadRegistry(std::function<uint64_t()> random = {});
  DownloadRegistry(const DownloadRegistry&) = delete;
  DownloadRegistry& operator=(const DownloadRegistry&) = delete;

  RegisteredDownload register_download(const StateEmitter& emit, DownloadDescriptor descriptor,
                                       std::vector<ModelDownloadEntry> entries);
  RegisteredDownload register_tracked_download(const StateEmitter& emit, DownloadDescriptor descriptor,
                                               std::vector<HttpDownloadRequest> requests);

  std::optional<DownloadStateEvent> get_download_state(const std::string& id) const;
  // The session a registration of `descriptor` now would reuse, if any.
  std::optional<std::string> reusable(const DownloadDescriptor& descriptor) const;
  std::optional<std::vector<ModelDownloadEntry>> get_download_entries(const std::string& id) const;
  std::optional<std::vector<HttpDownloadRequest>> get_download_requests(const std::string& id) const;
  // Queued, running and paused snapshots, in the table's order.
  std::vector<DownloadStateEvent> list_active_download_states() const;

  // Running with the stored percentage (0 when none), no error; paused and cancelled sessions are
  // left alone and nothing is emitted for them.
  StartMark emit_state_after_progress(const StateEmitter& emit, const std::string& id);
  void emit_state_after_pause(const StateEmitter& emit, const std::string& id);
  void emit_state_after_stop(const StateEmitter& emit, const std::string& id);
  void emit_state_with_error(const StateEmitter& emit, const std::string& id, const std::string& error);

  // The runner's progress message: the progress rule, then the snapshot is emitted (also when
  // unchanged). Nothing when the id is unknown or the session has been stopped since `stops`.
  void update_download_progress(const StateEmitter& emit, const std::string& id, uint8_t percent, uint64_t stops);
  // Completed at 100 %, emitted.
  void complete_download(const StateEmitter& emit, const std::string& id);

  // The files the session's run fetches (recorded when the run starts).
  void record_files(const std::string& id, std::vector<HttpDownloadRequest> files);
  // After `id` completed: every other paused or failed session that fetches one of its files
  // (the same address into the same path), and all of whose files `in_place` finds in place, is
  // completed at 100 % too (and emitted), so that no session waits to write a file another has
  // finished. Answers the ids so ended.
  std::vector<std::string> complete_sessions_finished_by(const StateEmitter& emit, const std::string& id,
                                                         const std::function<bool(const std::filesystem::path&)>& in_place);
  // The same for sessions sharing one of `files`, found all in place without a session of this
  // run (a later call that finds the files present).
  std::vector<std::string> complete_sessions_in_place(const StateEmitter& emit, std::vector<HttpDownloadRequest> files,
                                                      const std::function<bool(const std::filesystem::path&)>& in_place);

  // The status a runner started at `stops` settles on: paused or cancelled when the session was
  // stopped since (also when it was resumed meanwhile), else the stored status. None for an
  // unknown id. The caller holds the session's control lock.
  std::optional<DownloadStatus> status_since(const std::string& id, uint64_t stops) const;

  // The session's control lock (a lock of its own for an unknown id).
  std::shared_ptr<std::mutex> session_control(const std::string& id) const;
  // Records the status without an event and answers the snapshot before (none: unknown id).
  std::optional<DownloadStateEvent> record_status(const std::string& id, DownloadStatus status);
  // Undoes record_status after a stop that failed.
  void put_back(const std::string& id, const DownloadStateEvent& before);
  // Emits the stored snapshot.
  void announce(const StateEmitter& emit, const std::string& id) const;

  // Claims a session for a new run: it must have `expected` status (else `not_in_status`) and
  // something to fetch (else `nothing_to_fetch`); it becomes running and is emitted. "Download
  // not found" for an unknown id.
  Result<SessionRestart> claim_restart(const StateEmitter& emit, const std::string& id,
                                                    DownloadStatus expected, std::string_view not_in_status,
                                                    std::string_view nothing_to_fetch);

 private:
  // The waiting sessions other than `except` that share one of `written`, completed where all
  // their files are in place.
  std::vector<std::string> complete_sessions_sharing(const StateEmitter& emit, const std::string& except,
                                                     const std::vector<HttpDownloadRequest>& written,
                                                     const std::function<bool(const std::filesystem::path&)>& in_place);
  template <class Fill>
  RegisteredDownload register_entry(const StateEmitter& emit, DownloadDescriptor descriptor, Fill fill);
  // Applies `change` to the entry under the mutex and emits the new snapshot after releasing it.
  template <class Change>
  void mark(const StateEmitter& emit, const std::string& id, Change change);
  std::string new_id();

  std::function<uint64_t()> random_;
  // Held from a change to its emission (taken before `mu_`), so that the events leave in the
  // order of the changes: a progress message met by a cancel never comes out after it.
  mutable std::mutex emit_mu_;
  mutable std::mutex mu_;
  std::map<std::string, DownloadSessionEntry> entries_;
};

// "download_" followed by the value in 16 lowercase hexadecimal digits.
std::string download_id_text(uint64_t value);

// The process-wide registry, made on first use.
DownloadRegistry& download_registry();

// The progress of long work that is not a download of the registry (a model copied in from
// another file system, the pages of an OCR call), announced in the snapshots downloads are
// announced with, under an id of its own: running at each new whole percentage, then completed
// at 100 or failed with its error. Nothing can pause, resume or cancel such work, so its three
// flags stay false, and it is never listed among the active downloads.
class UntrackedProgress {
 public:
  UntrackedProgress(StateEmitter emit, DownloadDescriptor descriptor);
  const std::string& id() const { return id_; }
  // Emits running at `percent` (at most 100) when it is above the last one sent, or is the first.
  void running(uint8_t percent);
  void completed();
  void failed(std::string message);

 private:
  void send(DownloadStatus status, uint8_t percent, std::optional<std::string> error);
  StateEmitter emit_;
  DownloadDescriptor descriptor_;
  std::string id_;
  std::optional<uint8_t> sent_;
};

}  // namespace qel::download_events
