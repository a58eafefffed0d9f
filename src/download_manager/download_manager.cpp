/*
 * Keeps track of running transfers, of the paths they write and of the temporary files they leave,
 * so that sessions can be stopped and cleaned up without two writers on one file. A transfer
 * claims its paths and registers under its session's key; stopping takes its signal, waits for its
 * release and only then deletes. Claims are guarded by claims_mu_, transfers and partial files by
 * transfers_mu_, file-name lookups by files_mu_. Where the last two are held together,
 * transfers_mu_ is taken first, and new code must keep that order to avoid a deadlock.
 */
#include "src/download_manager/download_manager.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <algorithm>

#include "common/footprint.h"
#include "common/log.h"
#include "src/download_manager/http_download.h"

namespace qel::download_manager {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ponterra_lib::download_manager";

// Deletes one temporary file and its stored validator; true when the file was there and is gone.
bool delete_temp(const fs::path& path) {
  // The validator goes first and its result is ignored: the second remove resets ec, so the log
  // and the return value speak of the temporary file alone. A missing file gives false without an
  // error.
  std::error_code ec;
  fs::remove(http_download::partial_validator_path(path), ec);
  if (fs::remove(path, ec)) {
    QEL_DEBUG(kLog, "Successfully deleted temporary file: {}", http_download::display_path(path));
    return true;
  }
  if (ec) QEL_DEBUG(kLog, "Failed to delete temporary file {}: {}", http_download::display_path(path), ec.message());
  return false;
}

}  // namespace

// Gives different spellings of a path one key: from the working folder /srv, "a/../m.bin" and
// "/srv/m.bin" both become "/srv/m.bin". Symbolic links are resolved in the folder only, since the
// file itself may not exist yet. If a step fails, the unresolved form is used instead of reporting
// an error.
fs::path claim_key(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  absolute = absolute.lexically_normal();
  fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) folder = absolute.parent_path();
  return folder / absolute.filename();
}

// Lets go of the paths this claim already holds before taking over the other's; the emptied source
// has a null manager_, so releasing it later does nothing.
OutputClaim& OutputClaim::operator=(OutputClaim&& o) noexcept {
  if (this != &o) {
    release();
    manager_ = std::exchange(o.manager_, nullptr);
    keys_ = std::move(o.keys_);
  }
  return *this;
}

void OutputClaim::release() {
  if (!manager_) return;
  manager_->release_claim(keys_);
  manager_ = nullptr;
  keys_.clear();
}

// Claims all the paths or none. A path held by a transfer that keeps running is refused at once;
// if every holder in the way is ending, the call blocks for up to release_wait.
Result<OutputClaim> DownloadManager::claim_paths(const std::vector<fs::path>& paths,
                                                 const rt::CancellationToken& holder_stop,
                                                 const std::optional<std::string>& download_id) {
  std::vector<fs::path> keys;
  for (const auto& p : paths) keys.push_back(claim_key(p));
  // Fixed once before the loop, so that repeated wake-ups do not lengthen the total wait.
  const auto until = std::chrono::steady_clock::now() + options_.release_wait;
  std::unique_lock lock(claims_mu_);
  while (true) {
    std::optional<size_t> held;
    bool ending = true;
    for (size_t i = 0; i < keys.size(); ++i) {
      auto it = claimed_.find(keys[i]);
      if (it == claimed_.end()) continue;
      if (!held) held = i;
      const Holder& h = it->second;
      // One holder that is not ending is enough to make waiting pointless. Without a download_id,
      // only a cancelled stop token counts as ending.
      ending = ending && (h.stop.is_cancelled() || (download_id && h.download_id == download_id));
    }
    if (!held) break;
    // A holder told to stop, or the earlier run of this session, lets go in a moment; another
    // running transfer is not waited for.
    if (!ending || claims_released_.wait_until(lock, until) == std::cv_status::timeout) {
      // The paths may have been freed just as the wait timed out, so they are checked again, under
      // the lock, before refusing.
      bool still = std::any_of(keys.begin(), keys.end(), [&](const fs::path& k) { return claimed_.count(k) > 0; });
      if (!still) break;
      return Err(fmt::format("Another download is already writing {}", http_download::display_path(paths[*held])));
    }
  }
  // Still under the lock that saw every key free, so no other claim can slip in between. Paths
  // that share a key make one entry.
  for (const auto& k : keys) claimed_.emplace(k, Holder{holder_stop, download_id});
  OutputClaim claim;
  claim.manager_ = this;
  claim.keys_ = std::move(keys);
  return claim;
}

// The temporary file and its validator are claimed along with the output, because a transfer to
// the same output would share all three.
Result<OutputClaim> DownloadManager::claim_output(const fs::path& output_path,
                                                  const rt::CancellationToken& holder_stop,
                                                  const std::optional<std::string>& download_id) {
  const fs::path temp = partial_download_path(output_path);
  return claim_paths({output_path, temp, http_download::partial_validator_path(temp)}, holder_stop, download_id);
}

void DownloadManager::release_claim(const std::vector<fs::path>& keys) {
  {
    std::lock_guard lock(claims_mu_);
    for (const auto& k : keys) claimed_.erase(k);
  }
  // Wakes all waiters, since each may be waiting for different paths; every one checks its own
  // keys again.
  claims_released_.notify_all();
}

bool DownloadManager::delete_unclaimed_temp(const fs::path& path) {
  // Held while deleting, so that a transfer starting now finds the file gone. The claim lets go in
  // a moment, as a stopped transfer's does: a transfer that asks meanwhile (the download started
  // again right after a cancel) waits for it rather than being refused as if another download were
  // writing the file.
  rt::CancellationToken ending;
  ending.cancel();
  auto claim = claim_paths({path, http_download::partial_validator_path(path)}, ending);
  if (!claim.ok()) {
    QEL_DEBUG(kLog, "Not deleting temporary file {}: another download is writing it", http_download::display_path(path));
    return false;
  }
  return delete_temp(path);
}

// Ends the transfer registered here before adopting the other's. The token and the release signal
// are copied, but the source's null manager_ keeps it from ending the adopted transfer.
TransferRegistration& TransferRegistration::operator=(TransferRegistration&& o) noexcept {
  if (this != &o) {
    end();
    manager_ = std::exchange(o.manager_, nullptr);
    key_ = std::move(o.key_);
    file_name_ = std::move(o.file_name_);
    token_ = o.token_;
    released_ = o.released_;
  }
  return *this;
}

void TransferRegistration::end() {
  if (!manager_) return;
  // Unlisted before released_ fires, so whoever waits for the release finds the transfer already
  // gone from the lists. Clearing manager_ makes a second end() do nothing.
  manager_->remove_transfer(key_, file_name_, token_);
  manager_ = nullptr;
  released_.cancel();
}

// Lists a transfer under its session's key and points its file name at that key. With
// remember_partial the temporary path also stays in partials_ after the transfer ends, so that a
// paused session's file can still be found and deleted.
TransferRegistration DownloadManager::register_transfer(const std::string& key, const std::string& file_name,
                                                        const fs::path& temp_path, rt::CancellationToken stop,
                                                        bool remember_partial) {
  TransferRegistration reg;
  reg.manager_ = this;
  reg.key_ = key;
  reg.file_name_ = file_name;
  {
    std::lock_guard lock(transfers_mu_);
    reg.token_ = next_token_++;
    transfers_by_download_[key].push_back(Transfer{reg.token_, std::move(stop), file_name, temp_path, reg.released_});
    if (remember_partial) partials_[key].insert(temp_path);
  }
  {
    std::lock_guard lock(files_mu_);
    // The latest registration of a file name wins. The token records which transfer made the
    // entry, so an earlier one that ends later cannot remove it.
    download_by_file_[file_name] = FileMapping{key, reg.token_};
    awaiting_.erase(key);
  }
  QEL_DEBUG(kLog, "Registered download for file: {}", file_name);
  return reg;
}

void DownloadManager::remove_transfer(const std::string& key, const std::string& file_name, uint64_t token) {
  std::lock_guard lock(transfers_mu_);
  if (auto it = transfers_by_download_.find(key); it != transfers_by_download_.end()) {
    std::erase_if(it->second, [&](const Transfer& t) { return t.token == token; });
    if (it->second.empty()) transfers_by_download_.erase(it);
  }
  std::lock_guard files(files_mu_);
  // If transfer 4 registered a name and transfer 5 then took it over, the end of 4 finds token 5
  // here and leaves the entry alone.
  if (auto it = download_by_file_.find(file_name); it != download_by_file_.end() && it->second.token == token) {
    download_by_file_.erase(it);
  }
  QEL_DEBUG(kLog, "Unregistered download for file: {}", file_name);
}

// Drops the record only; the file on disk is not touched. Empty sets are removed, as in the other
// methods that shrink them.
void DownloadManager::forget_partial(const std::string& key, const fs::path& temp_path) {
  std::lock_guard lock(transfers_mu_);
  if (auto it = partials_.find(key); it != partials_.end()) {
    it->second.erase(temp_path);
    if (it->second.empty()) partials_.erase(it);
  }
}

// A registered transfer decides first. The names given ahead by name_files count only while their
// session still awaits its first transfer.
std::optional<std::string> DownloadManager::download_key_for_file(const std::string& file_name) const {
  std::lock_guard lock(files_mu_);
  if (auto it = download_by_file_.find(file_name); it != download_by_file_.end()) return it->second.key;
  if (auto named = named_files_.find(file_name); named != named_files_.end() && awaiting_.contains(named->second)) {
    return named->second;
  }
  return std::nullopt;
}

// Lets a session be found by file name before its transfers are registered. A name given again
// moves to the newer key, and an empty list does not mark the session as awaiting.
void DownloadManager::name_files(const std::string& key, const std::vector<std::string>& file_names) {
  std::lock_guard lock(files_mu_);
  for (const std::string& name : file_names) {
    footprint::touch(kDownloadFileThing, name, footprint::Access::Write);
    named_files_[name] = key;
  }
  if (!file_names.empty()) awaiting_.insert(key);
}

void DownloadManager::forget_files(const std::string& key) {
  std::lock_guard lock(files_mu_);
  // Matches by key, so a name that another session has since taken over stays.
  std::erase_if(named_files_, [&](const auto& entry) { return entry.second == key; });
  awaiting_.erase(key);
}

bool DownloadManager::awaits_transfers(const std::string& key) const {
  std::lock_guard lock(files_mu_);
  return awaiting_.contains(key);
}

// First half of a stop: takes the signals and collects what finish_stop must wait for and delete,
// without waiting itself. asked_as replaces the key in the not-found message, so that a caller who
// gave a file name sees that name.
Result<DownloadManager::StopTicket> DownloadManager::signal_stop(const std::string& key, bool delete_file,
                                                                std::string_view asked_as) {
  StopTicket ticket;
  ticket.key = key;
  ticket.delete_file = delete_file;
  std::vector<rt::CancellationToken> signals;
  {
    std::lock_guard lock(transfers_mu_);
    auto listed = transfers_by_download_.find(key);
    const bool any_signal =
        listed != transfers_by_download_.end() &&
        std::any_of(listed->second.begin(), listed->second.end(), [](const Transfer& t) { return t.stop_signal; });
    if (any_signal) {
      for (auto& t : listed->second) {
        if (!t.stop_signal) continue;
        // Taking the signal out marks the transfer as stopped while it stays listed until it ends;
        // a second stop therefore finds no signal. signals and ticket.stopped grow together, so
        // index i means the same transfer in both.
        signals.push_back(std::move(*t.stop_signal));
        t.stop_signal.reset();
        ticket.stopped.push_back({t.file_name, t.temp_path, t.released});
      }
    }
    // With deletion, also the temporary files of transfers that have ended (a paused session).
    auto partial = partials_.find(key);
    if (delete_file && partial != partials_.end()) {
      for (const auto& path : partial->second) {
        bool running = std::any_of(ticket.stopped.begin(), ticket.stopped.end(),
                                   [&](const StopTicket::Item& item) { return item.temp_path == path; });
        // A transfer stopped by an earlier call is not in ticket.stopped, so its remembered file
        // lands here too; the claim check at deletion covers the case where it is still writing.
        if (!running) ticket.leftover.push_back(path);
      }
      partials_.erase(partial);
    }
    if (!any_signal && ticket.leftover.empty()) {
      // A session whose run has not listed its transfers yet: nothing to signal; the run finds
      // the stop recorded when it starts them.
      if (listed == transfers_by_download_.end() && awaits_transfers(key)) return ticket;
      if (listed == transfers_by_download_.end()) {
        return Err(fmt::format("Download not found for id: {}", asked_as.empty() ? std::string_view(key) : asked_as));
      }
      return Err(fmt::format("Download {} is already stopped", key));
    }
  }
  // Cancelled after transfers_mu_ is let go, so that whatever reacts to the signal can take the
  // lock. A transfer may have ended since then, which its release shows.
  for (size_t i = 0; i < signals.size(); ++i) {
    if (ticket.stopped[i].released.is_cancelled()) {
      QEL_DEBUG(kLog, "Failed to send stop signal");
      continue;
    }
    signals[i].cancel();
    QEL_DEBUG(kLog, "Successfully sent stop signal for download: {}", ticket.stopped[i].file_name);
  }
  return ticket;
}

// Second half of a stop, blocking for up to release_wait per stopped transfer. True means at least
// one temporary file was deleted; without delete_file it returns false at once.
bool DownloadManager::finish_stop(const StopTicket& ticket) {
  if (!ticket.delete_file) return false;
  bool deleted = false;
  for (const auto& item : ticket.stopped) {
    // The transfer writes until it notices the stop; deleting before that would let it create
    // the file again.
    if (!item.released.wait(rt::Deadline::after(options_.release_wait)).ok()) {
      QEL_WARN(kLog, "Transfer of {} did not stop within the wait", item.file_name);
    }
    // The call stands before `|| deleted` so that it runs for every file; the other way round, the
    // first success would skip the rest. After a timed-out wait, the claim still guards a file in
    // use.
    deleted = delete_unclaimed_temp(item.temp_path) || deleted;
  }
  for (const auto& path : ticket.leftover) deleted = delete_unclaimed_temp(path) || deleted;
  return deleted;
}

Result<bool> DownloadManager::stop_download_session(const std::string& key, bool delete_file) {
  auto ticket = signal_stop(key, delete_file);
  if (!ticket.ok()) return Err(std::move(ticket).error());
  return finish_stop(*ticket);
}

Result<bool> DownloadManager::stop_download_by_file(const std::string& file_name, bool delete_file) {
  // A name with no known session is tried as a key itself.
  auto ticket = signal_stop(download_key_for_file(file_name).value_or(file_name), delete_file, file_name);
  if (!ticket.ok()) return Err(std::move(ticket).error());
  return finish_stop(*ticket);
}

// Deletes what ended transfers of a session left behind and stops nothing: files of listed
// transfers are skipped and stay remembered.
bool DownloadManager::discard_partials(const std::string& key) {
  std::vector<fs::path> paths;
  {
    std::lock_guard lock(transfers_mu_);
    auto it = partials_.find(key);
    if (it == partials_.end()) return false;
    auto listed = transfers_by_download_.find(key);
    for (const auto& path : it->second) {
      bool running = listed != transfers_by_download_.end() &&
                     std::any_of(listed->second.begin(), listed->second.end(),
                                 [&](const Transfer& t) { return t.temp_path == path; });
      if (!running) paths.push_back(path);
    }
    // Forgotten before the deletion, which runs without the lock because it may wait for a claim.
    // A file that then cannot be deleted is no longer remembered.
    for (const auto& path : paths) it->second.erase(path);
    if (it->second.empty()) partials_.erase(it);
  }
  bool deleted = false;
  for (const auto& path : paths) deleted = delete_unclaimed_temp(path) || deleted;
  return deleted;
}

// Counts stopped transfers too until they end: with three listed and one of them stopped, this
// gives 3 and unstopped_transfer_count 2.
size_t DownloadManager::transfer_count(const std::string& key) const {
  std::lock_guard lock(transfers_mu_);
  auto it = transfers_by_download_.find(key);
  return it == transfers_by_download_.end() ? 0 : it->second.size();
}

size_t DownloadManager::unstopped_transfer_count(const std::string& key) const {
  std::lock_guard lock(transfers_mu_);
  auto it = transfers_by_download_.find(key);
  if (it == transfers_by_download_.end()) return 0;
  return static_cast<size_t>(std::count_if(it->second.begin(), it->second.end(),
                                           [](const Transfer& t) { return t.stop_signal.has_value(); }));
}

DownloadManager& download_manager() {
  // Never destroyed, so claims and registrations that still point to it stay usable while the
  // process exits.
  static DownloadManager* manager = new DownloadManager();
  return *manager;
}

}  // namespace qel::download_manager
