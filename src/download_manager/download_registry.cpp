/*
 * Keeps download sessions in one table and tells an emitter when their state changes. A change is
 * made under `mu_`, and its snapshot is sent after `mu_` is let go but with `emit_mu_` still held,
 * so events leave in the order of the changes and an emitter may read the table. `emit_mu_` is
 * taken before `mu_`, and an emitter that calls back into a method that emits would deadlock. Each
 * entry counts its pauses and cancels in `stops`; a run remembers the count it started with, which
 * tells its late messages from those of a newer run. `record_status`, `put_back` and `announce`
 * split a change from its event, and UntrackedProgress sends events without a table entry.
 */
#include "src/download_manager/download_registry.h"

#include "src/download_manager/download_manager.h"

#include <sys/random.h>

#include <fmt/format.h>

#include <algorithm>

namespace qel::download_events {

namespace {

// Asks the system until all eight bytes are filled. A short read continues at `got`, and a failed
// call, such as one interrupted by a signal, adds nothing and is repeated.
uint64_t os_random() {
  uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return value;
}

// Decides whether a new request joins an existing session. Paused, cancelled and completed
// sessions are not joined; a failed one is. Kind and source must agree, then the most specific
// name in `wanted` decides alone: with a model id, differing file names do not matter.
bool reusable_entry(const DownloadSessionEntry& entry, const DownloadDescriptor& wanted) {
  const DownloadStatus s = entry.snapshot.status;
  if (s != DownloadStatus::Queued && s != DownloadStatus::Running && s != DownloadStatus::Failed) return false;
  const DownloadDescriptor& stored = entry.descriptor;
  if (stored.kind != wanted.kind || stored.source != wanted.source) return false;
  if (wanted.model_id) return stored.model_id == wanted.model_id;
  // A stored entry that has a model id is refused here even when the file names agree, so a
  // request without a model id does not join a model's session. The display name below counts only
  // when both sides lack the other two.
  if (wanted.filename) return !stored.model_id && stored.filename == wanted.filename;
  return !stored.model_id && !stored.filename && stored.display_name == wanted.display_name;
}

// The two statuses that raise `stops`. `restate` and `put_back` both rely on this one test, so
// that what the first adds the second takes away.
bool stopping_status(DownloadStatus s) { return s == DownloadStatus::Paused || s == DownloadStatus::Cancelled; }

}  // namespace

// Progress never runs backwards: with 40 recorded, a report of 35 keeps 40. A session that is
// neither queued nor running is left alone, so a late report cannot revive it.
void DownloadSessionEntry::record_progress(uint8_t percent) {
  const DownloadStatus s = snapshot.status;
  if (s != DownloadStatus::Queued && s != DownloadStatus::Running) return;
  const uint8_t pct = snapshot.progress_pct && *snapshot.progress_pct > percent ? *snapshot.progress_pct : percent;
  snapshot = DownloadStateEvent::create(snapshot.download_id, descriptor, DownloadStatus::Running, pct, std::nullopt);
}

// Pads to 16 lower-case hex digits, so ids have one length: 255 gives `download_00000000000000ff`.
std::string download_id_text(uint64_t value) { return fmt::format("download_{:016x}", value); }

// An empty `random` selects the system's source; passing a function makes the ids predictable.
DownloadRegistry::DownloadRegistry(std::function<uint64_t()> random)
    : random_(random ? std::move(random) : std::function<uint64_t()>(&os_random)) {}

std::string DownloadRegistry::new_id() { return download_id_text(random_()); }

// Searching and inserting happen under one hold of `mu_`, so two equal requests at once end up
// with one session. A reused session is returned with its snapshot and no event; a new one is
// returned with its id alone. `fill` runs under `mu_` and must not call back into the registry.
template <class Fill>
RegisteredDownload DownloadRegistry::register_entry(const StateEmitter& emit, DownloadDescriptor descriptor, Fill fill) {
  DownloadStateEvent snapshot;
  std::lock_guard emitting(emit_mu_);
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : entries_) {
      if (reusable_entry(entry, descriptor)) return {id, entry.snapshot};
    }
    std::string id = new_id();
    DownloadSessionEntry entry;
    // The snapshot is built from `descriptor` before the next line moves it away.
    entry.snapshot = DownloadStateEvent::create(id, descriptor, DownloadStatus::Queued, 0, std::nullopt);
    entry.descriptor = std::move(descriptor);
    fill(entry);
    snapshot = entry.snapshot;
    entries_.insert_or_assign(id, std::move(entry));
  }
  emit(snapshot);
  return {snapshot.download_id};
}

RegisteredDownload DownloadRegistry::register_download(const StateEmitter& emit, DownloadDescriptor descriptor,
                                                       std::vector<ModelDownloadEntry> entries) {
  return register_entry(
      emit, std::move(descriptor), [&](DownloadSessionEntry& e) { e.model_entries = std::move(entries); });
}

RegisteredDownload DownloadRegistry::register_tracked_download(const StateEmitter& emit, DownloadDescriptor descriptor,
                                                               std::vector<HttpDownloadRequest> requests) {
  return register_entry(
      emit, std::move(descriptor), [&](DownloadSessionEntry& e) { e.http_requests = std::move(requests); });
}

std::optional<DownloadStateEvent> DownloadRegistry::get_download_state(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.snapshot;
}

// The same test as registration but without reserving anything: the answer may be outdated once
// the lock is gone.
std::optional<std::string> DownloadRegistry::reusable(const DownloadDescriptor& descriptor) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : entries_) {
    if (reusable_entry(entry, descriptor)) return id;
  }
  return std::nullopt;
}

std::optional<std::vector<ModelDownloadEntry>> DownloadRegistry::get_download_entries(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.model_entries;
}

std::optional<std::vector<HttpDownloadRequest>> DownloadRegistry::get_download_requests(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.http_requests;
}

std::vector<DownloadStateEvent> DownloadRegistry::list_active_download_states() const {
  std::vector<DownloadStateEvent> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : entries_) {
    if (is_active(entry.snapshot.status)) out.push_back(entry.snapshot);
  }
  return out;
}

// The common path of the emitting changes. `change` edits the entry under `mu_`, so it must not
// call locking methods of the registry; returning false means nothing is sent. An unknown id is
// ignored.
template <class Change>
void DownloadRegistry::mark(const StateEmitter& emit, const std::string& id, Change change) {
  std::optional<DownloadStateEvent> changed;
  std::lock_guard emitting(emit_mu_);
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (!change(it->second)) return;
    changed = it->second.snapshot;
  }
  emit(*changed);
}

namespace {

// The entry's snapshot with another status and error text, the percentage kept.
void restate(DownloadSessionEntry& e, DownloadStatus status, std::optional<std::string> error = std::nullopt) {
  // Marks the end of a run: one started at 0 is outdated once a pause makes this 1, even if the
  // session is resumed later.
  if (stopping_status(status)) ++e.stops;
  e.snapshot = DownloadStateEvent::create(e.snapshot.download_id, e.descriptor, status, e.snapshot.progress_pct,
                                          std::move(error));
}

}  // namespace

// Called as a run starts. The result carries the count to pass later to `update_download_progress`
// and `status_since`, read under the same lock as the status. A session paused or cancelled before
// its run began stays so, with no event, and the caller sees that in `status`. For an unknown id
// `known` is not set here.
StartMark DownloadRegistry::emit_state_after_progress(const StateEmitter& emit, const std::string& id) {
  StartMark out;
  mark(emit, id, [&](DownloadSessionEntry& e) {
    out.known = true;
    out.stops = e.stops;
    out.status = e.snapshot.status;
    if (stopping_status(e.snapshot.status)) return false;
    e.snapshot = DownloadStateEvent::create(id, e.descriptor, DownloadStatus::Running,
                                            e.snapshot.progress_pct.value_or(0), std::nullopt);
    out.status = DownloadStatus::Running;
    return true;
  });
  return out;
}

void DownloadRegistry::emit_state_after_pause(const StateEmitter& emit, const std::string& id) {
  mark(emit, id, [](DownloadSessionEntry& e) {
    restate(e, DownloadStatus::Paused);
    return true;
  });
}

void DownloadRegistry::emit_state_after_stop(const StateEmitter& emit, const std::string& id) {
  mark(emit, id, [](DownloadSessionEntry& e) {
    restate(e, DownloadStatus::Cancelled);
    return true;
  });
}

// The percentage reached is kept beside the error. `stops` does not move, since a failure is not a
// stop.
void DownloadRegistry::emit_state_with_error(const StateEmitter& emit, const std::string& id, const std::string& error) {
  mark(emit, id, [&](DownloadSessionEntry& e) {
    restate(e, DownloadStatus::Failed, error);
    return true;
  });
}

void DownloadRegistry::update_download_progress(const StateEmitter& emit, const std::string& id, uint8_t percent,
                                                uint64_t stops) {
  mark(emit, id, [&](DownloadSessionEntry& e) {
    if (e.stops != stops) return false;  // a stopped run's late message
    e.record_progress(percent);
    return true;
  });
}

// Completes the session whatever its status was and leaves `stops` unchanged.
void DownloadRegistry::complete_download(const StateEmitter& emit, const std::string& id) {
  mark(emit, id, [&](DownloadSessionEntry& e) {
    e.snapshot = DownloadStateEvent::create(id, e.descriptor, DownloadStatus::Completed, 100, std::nullopt);
    return true;
  });
}

// The keys are worked out before `mu_` is taken, because following folder links can touch the
// disk.
void DownloadRegistry::record_files(const std::string& id, std::vector<HttpDownloadRequest> files) {
  // One file is one key however its path is spelled, as the manager's claims see it.
  for (auto& f : files) f.output_path = download_manager::claim_key(f.output_path);
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.files = std::move(files);
}

// The list is copied so that `in_place` runs without `mu_`. The finishing session itself is left
// out of the search.
std::vector<std::string> DownloadRegistry::complete_sessions_finished_by(
    const StateEmitter& emit, const std::string& id, const std::function<bool(const std::filesystem::path&)>& in_place) {
  std::vector<HttpDownloadRequest> written;
  {
    std::lock_guard lock(mu_);
    auto done = entries_.find(id);
    if (done == entries_.end()) return {};
    written = done->second.files;
  }
  return complete_sessions_sharing(emit, id, written, in_place);
}

std::vector<std::string> DownloadRegistry::complete_sessions_in_place(
    const StateEmitter& emit, std::vector<HttpDownloadRequest> files,
    const std::function<bool(const std::filesystem::path&)>& in_place) {
  // Stored files went through `claim_key` in `record_files`; without the same step here, equal
  // files spelled differently would not match.
  for (auto& f : files) f.output_path = download_manager::claim_key(f.output_path);
  return complete_sessions_sharing(emit, std::string(), files, in_place);
}

// Works in three steps: pick sharing sessions under the lock, check their files without it, then
// complete each under the lock again. If the written file is a.bin and a paused session needs
// a.bin and b.bin, it is picked, but completes only when `in_place` accepts both. Returns the ids
// that were completed here.
std::vector<std::string> DownloadRegistry::complete_sessions_sharing(
    const StateEmitter& emit, const std::string& except, const std::vector<HttpDownloadRequest>& written,
    const std::function<bool(const std::filesystem::path&)>& in_place) {
  auto waiting = [](DownloadStatus s) { return s == DownloadStatus::Paused || s == DownloadStatus::Failed; };
  if (written.empty()) return {};
  std::vector<std::pair<std::string, std::vector<HttpDownloadRequest>>> sharing;
  {
    std::lock_guard lock(mu_);
    for (const auto& [other, entry] : entries_) {
      if (other == except || !waiting(entry.snapshot.status)) continue;
      // Whole requests are compared, not just paths. A session with no recorded files shares
      // nothing, so the check of all files below never passes on an empty list.
      const bool shares = std::any_of(entry.files.begin(), entry.files.end(), [&](const HttpDownloadRequest& f) {
        return std::find(written.begin(), written.end(), f) != written.end();
      });
      if (shares) sharing.emplace_back(other, entry.files);
    }
  }
  std::vector<std::string> ended;
  for (const auto& [other, files] : sharing) {
    const bool all_in_place =
        std::all_of(files.begin(), files.end(), [&](const HttpDownloadRequest& f) { return in_place(f.output_path); });
    if (!all_in_place) continue;
    bool completed = false;
    mark(emit, other, [&](DownloadSessionEntry& e) {
      // Taken up again meanwhile (resumed, retried): that run settles it.
      if (!waiting(e.snapshot.status)) return false;
      e.snapshot = DownloadStateEvent::create(other, e.descriptor, DownloadStatus::Completed, 100, std::nullopt);
      completed = true;
      return true;
    });
    if (completed) ended.push_back(other);
  }
  return ended;
}

// Tells a run how its session stands from that run's own view. A run started at count 0, then
// paused (1) and resumed, asks with 0 while the status is Running: it gets Paused, so it does not
// take the newer run's status for its own.
std::optional<DownloadStatus> DownloadRegistry::status_since(const std::string& id, uint64_t stops) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  const DownloadStatus s = it->second.snapshot.status;
  if (it->second.stops != stops && !stopping_status(s)) return DownloadStatus::Paused;
  return s;
}

// The caller locks the returned mutex after `mu_` is free. Shared ownership keeps it alive
// independently of the entry. An unknown id gets a fresh mutex, so callers need no special case,
// though it excludes nobody else.
std::shared_ptr<std::mutex> DownloadRegistry::session_control(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::make_shared<std::mutex>();
  return it->second.control;
}

// Changes the status silently and hands back the earlier snapshot, which `put_back` needs to undo
// the change. `announce` sends the event once the change stands.
std::optional<DownloadStateEvent> DownloadRegistry::record_status(const std::string& id, DownloadStatus status) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  DownloadStateEvent before = it->second.snapshot;
  restate(it->second, status);
  return before;
}

void DownloadRegistry::put_back(const std::string& id, const DownloadStateEvent& before) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Must come before the snapshot is replaced, as it looks at the status being undone. A pause
  // that took the count from 2 to 3 returns it to 2, so the running transfer's progress is
  // accepted again.
  if (stopping_status(it->second.snapshot.status)) --it->second.stops;
  it->second.snapshot = before;
}

// Reads the state only once `emit_mu_` is held, so it sends what is current then, which may be
// newer than what the caller recorded.
void DownloadRegistry::announce(const StateEmitter& emit, const std::string& id) const {
  std::lock_guard emitting(emit_mu_);
  auto snapshot = get_download_state(id);
  if (snapshot) emit(*snapshot);
}

// Checks and takes the session in one step: of two resumes at once, the second finds Running
// instead of `expected` and gets `not_in_status`. An error changes and sends nothing.
Result<SessionRestart> DownloadRegistry::claim_restart(const StateEmitter& emit, const std::string& id,
                                                                     DownloadStatus expected,
                                                                     std::string_view not_in_status,
                                                                     std::string_view nothing_to_fetch) {
  SessionRestart restart;
  DownloadStateEvent snapshot;
  std::lock_guard emitting(emit_mu_);
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return Err("Download not found");
    DownloadSessionEntry& e = it->second;
    if (e.snapshot.status != expected) return Err(std::string(not_in_status));
    if (e.http_requests.empty() && e.model_entries.empty()) return Err(std::string(nothing_to_fetch));
    // Only one list is handed out; the HTTP requests win when both are present.
    if (!e.http_requests.empty()) {
      restart.http_requests = e.http_requests;
    } else {
      restart.model_entries = e.model_entries;
    }
    e.snapshot = DownloadStateEvent::create(id, e.descriptor, DownloadStatus::Running,
                                            e.snapshot.progress_pct.value_or(0), std::nullopt);
    snapshot = e.snapshot;
  }
  emit(snapshot);
  return restart;
}

// Made on first use and never destroyed, so it stays usable while other statics are torn down at
// exit.
DownloadRegistry& download_registry() {
  static DownloadRegistry* registry = new DownloadRegistry();
  return *registry;
}

UntrackedProgress::UntrackedProgress(StateEmitter emit, DownloadDescriptor descriptor)
    : emit_(std::move(emit)), descriptor_(std::move(descriptor)), id_(download_id_text(os_random())) {}

void UntrackedProgress::send(DownloadStatus status, uint8_t percent, std::optional<std::string> error) {
  DownloadStateEvent e = DownloadStateEvent::create(id_, descriptor_, status, percent, std::move(error));
  // The id is in no table, so a command to pause, resume or cancel would find nothing to act on.
  e.can_pause = e.can_resume = e.can_cancel = false;
  sent_ = percent;
  if (emit_) emit_(e);
}

// Sends only a rise: 30, 30, 20, 31 gives two events. The first report passes even at 0, because
// `sent_` is still empty, and values above 100 count as 100.
void UntrackedProgress::running(uint8_t percent) {
  percent = std::min<uint8_t>(percent, 100);
  if (sent_ && *sent_ >= percent) return;
  send(DownloadStatus::Running, percent, std::nullopt);
}

void UntrackedProgress::completed() { send(DownloadStatus::Completed, 100, std::nullopt); }

// Reports the failure at the last percentage sent, or 0 when none was.
void UntrackedProgress::failed(std::string message) {
  send(DownloadStatus::Failed, sent_.value_or(0), std::move(message));
}

}  // namespace qel::download_events
