// The table of file transfers that are running now, each with its stop signal, so that a command
// can pause, stop or cancel a session while its transfers run in tasks of their own.
//
//   auto reg = manager.register_transfer(download_id, "model.gguf", temp_path, stop_token);
//   ...                                  // the transfer watches stop_token
//   // reg's destructor removes exactly this registration and tells a waiting stop it let go
//
//   manager.stop_download_session(download_id, /*delete_file=*/false);   // pause
//
// Rules:
// - The download key is the session's download id, or the file name for a transfer without a
//   session. Registrations are told apart by a token of their own: one transfer's end never
//   removes another's registration, also when key and file name are the same.
// - `download_by_file` maps a file name to the key of its latest registration; only that
//   registration's end removes the mapping.
// - A stop takes every signal of the key at once; a second stop finds them taken ("Download {}
//   is already stopped") until the transfers end and are gone ("Download not found for id: {}").
// - A stop with deletion waits (bounded) until each stopped transfer has let go of its temporary
//   file, then deletes that file. Only temporary files are ever deleted, never a finished file.
// - The manager remembers the temporary files of a key from their registration until the file is
//   in place or a stop with deletion took them, so that cancelling a paused session (whose
//   transfers have ended) still deletes its temporary files.
// - A file is written by one transfer at a time: a batch claims every path its files write (the
//   output path, its temporary file and the temporary file's validator) before it sends anything,
//   and a path that another running transfer holds refuses the claim ("Another download is
//   already writing {path}"). A holder that has been told to stop is waited for (bounded), so a
//   resume right after a pause takes the file over once the paused transfer let go. A file task
//   lets its claim go when it no longer touches its files; a stop with deletion deletes a
//   temporary file only while nobody else holds it.
// - Two mutexes (`transfers_by_download`, then `download_by_file`) and the claims' own; no signal is
//   sent, no file is deleted and nothing is awaited while any is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/runtime/wait.h"
#include "src/utils/app_utils.h"

namespace qel::download_manager {

// The file a path names, as the claims compare it: absolute, with the links of its folder
// followed and "." and ".." resolved, its own last component as written (a link there is
// replaced by the rename, not written through).
std::filesystem::path claim_key(const std::filesystem::path& path);

// The in-progress copy of a path: the same folder, the file name (or "unknown") followed by
// ".QelTarvelDownload".
using app::utils::partial_download_path;

class DownloadManager;

// The paths one file of a transfer holds; letting go (destruction or release()) frees them.
class OutputClaim {
 public:
  OutputClaim() = default;
  OutputClaim(OutputClaim&& o) noexcept { *this = std::move(o); }
  OutputClaim& operator=(OutputClaim&& o) noexcept;
  OutputClaim(const OutputClaim&) = delete;
  OutputClaim& operator=(const OutputClaim&) = delete;
  ~OutputClaim() { release(); }
  void release();

 private:
  friend class DownloadManager;
  DownloadManager* manager_ = nullptr;
  std::vector<std::filesystem::path> keys_;
};

// One registration; ending it (destruction or end()) removes it from the manager.
class TransferRegistration {
 public:
  TransferRegistration() = default;
  TransferRegistration(TransferRegistration&& o) noexcept { *this = std::move(o); }
  TransferRegistration& operator=(TransferRegistration&& o) noexcept;
  TransferRegistration(const TransferRegistration&) = delete;
  TransferRegistration& operator=(const TransferRegistration&) = delete;
  ~TransferRegistration() { end(); }
  void end();

 private:
  friend class DownloadManager;
  DownloadManager* manager_ = nullptr;
  std::string key_;
  std::string file_name_;
  uint64_t token_ = 0;
  rt::CancellationToken released_;  // cancelled once the transfer let go of its file
};

// The download of a file as the order of calls names it (stop_download's thing): by the file's
// name, which the manager maps to its session. A call that names a session's files before its
// answer (name_files) writes it; http_download_command holds it only until its transfers are
// listed (start_download_batch says so with rt::in_line), so a stop sent after it reaches its
// transfer while that call runs.
inline constexpr std::string_view kDownloadFileThing = "download file";

class DownloadManager {
 public:
  struct Options {
    // How long a stop with deletion, or a claim of its file, waits for a stopped transfer to let
    // go of its file.
    rt::Duration release_wait = std::chrono::seconds(10);
  };
  DownloadManager() : DownloadManager(Options{}) {}
  explicit DownloadManager(Options options) : options_(options) {}
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // Lists the transfer under `key` with its temporary path and stop signal (cancelling the token
  // stops it) and maps `file_name` to `key`. With `remember_partial` the temporary file is
  // remembered for a later stop with deletion (a file whose size is still being asked has written
  // nothing yet and is listed without).
  TransferRegistration register_transfer(const std::string& key, const std::string& file_name,
                                         const std::filesystem::path& temp_path, rt::CancellationToken stop,
                                         bool remember_partial = true);
  // Claims `paths` (each as the file it names: symbolic links in its folders are followed) for
  // one file's transfer, whose stop signal is `holder_stop`, of the session `download_id` (none
  // for a transfer without one). A path held by a transfer that was told to stop, or by an earlier
  // run of the same session (a resume while the paused run is still ending), is waited for (at
  // most `release_wait`); one held by another running transfer refuses the claim with "Another
  // download is already writing {path}", nothing claimed then.
  Result<OutputClaim> claim_paths(const std::vector<std::filesystem::path>& paths,
                                  const rt::CancellationToken& holder_stop,
                                  const std::optional<std::string>& download_id = std::nullopt);
  // The output path, its temporary file and the temporary file's validator.
  Result<OutputClaim> claim_output(const std::filesystem::path& output_path, const rt::CancellationToken& holder_stop,
                                   const std::optional<std::string>& download_id = std::nullopt);

  // The temporary file of `key` is no longer to be deleted by a stop: its file is in place.
  void forget_partial(const std::string& key, const std::filesystem::path& temp_path);

  // The file name's key: the session (or the file name) of the transfer listed under it, else the
  // session that named it (name_files).
  std::optional<std::string> download_key_for_file(const std::string& file_name) const;

  // The file names a session's coming run fetches, named under its key before the call that
  // starts the run answers: a stop of one of them finds the session from then on, while no
  // transfer of it is listed yet (the stop then has nothing to signal and succeeds, and the run
  // finds the session stopped when it starts); once the run lists its transfers, they stand for
  // it. The names stay the session's until forget_files(key) (its run has ended), so its
  // transfers' registrations under them, later attempts included, are its own.
  void name_files(const std::string& key, const std::vector<std::string>& file_names);
  void forget_files(const std::string& key);
  // Whether `key` named files and its run has listed no transfer yet.
  bool awaits_transfers(const std::string& key) const;

  // The stop of a key in two steps: `signal` sends the stops (the error texts above when there is
  // nothing to stop), `finish` then deletes the temporary files when asked. A caller that must
  // stay quick between the two (while holding a lock of its own) calls them apart.
  struct StopTicket {
    std::string key;
    bool delete_file = false;
    struct Item {
      std::string file_name;
      std::filesystem::path temp_path;
      rt::CancellationToken released;
    };
    std::vector<Item> stopped;                    // in registration order
    std::vector<std::filesystem::path> leftover;  // remembered temporary files of ended transfers
  };
  // `asked_as` is the name the caller was asked to stop (the key when empty): a key looked up from a
  // file name whose transfer ended before the stop answers "not found" for that name, as a stop
  // a moment later would.
  Result<StopTicket> signal_stop(const std::string& key, bool delete_file, std::string_view asked_as = {});
  // Deletes the files of a ticket with deletion; true when at least one file was deleted.
  bool finish_stop(const StopTicket& ticket);

  // Both steps: `deleted`, or the error text.
  Result<bool> stop_download_session(const std::string& key, bool delete_file);
  // Under the file name's key, or the file name itself when it is not mapped.
  Result<bool> stop_download_by_file(const std::string& file_name, bool delete_file);

  // Deletes the remembered temporary files of `key` whose transfers have ended (a session that
  // settled cancelled); true when one was deleted.
  bool discard_partials(const std::string& key);

  // Number of transfers listed under `key`.
  size_t transfer_count(const std::string& key) const;
  // Of those, the ones not yet told to stop (a stopped transfer stays listed until it has ended).
  size_t unstopped_transfer_count(const std::string& key) const;

 private:
  friend class TransferRegistration;
  friend class OutputClaim;
  void release_claim(const std::vector<std::filesystem::path>& keys);
  // Deletes a temporary file (and its validator) unless another transfer holds it now.
  bool delete_unclaimed_temp(const std::filesystem::path& path);
  void remove_transfer(const std::string& key, const std::string& file_name, uint64_t token);

  struct Transfer {
    uint64_t token = 0;
    std::optional<rt::CancellationToken> stop_signal;  // taken by the first stop
    std::string file_name;
    std::filesystem::path temp_path;
    rt::CancellationToken released;
  };
  struct FileMapping {
    std::string key;
    uint64_t token = 0;
  };

  Options options_;
  mutable std::mutex transfers_mu_;
  std::map<std::string, std::vector<Transfer>> transfers_by_download_;
  std::map<std::string, std::set<std::filesystem::path>> partials_;  // under transfers_mu_
  uint64_t next_token_ = 1;                                          // under transfers_mu_
  mutable std::mutex files_mu_;
  std::map<std::string, FileMapping> download_by_file_;
  std::map<std::string, std::string> named_files_;  // file name -> the key that named it (name_files)
  std::set<std::string> awaiting_;                  // keys that named files and listed no transfer yet
  std::mutex claims_mu_;
  std::condition_variable claims_released_;
  struct Holder {
    rt::CancellationToken stop;
    std::optional<std::string> download_id;
  };
  // The paths being written (as claim_key gives them), each with its holder.
  std::map<std::filesystem::path, Holder> claimed_;
};

// The process-wide manager, made on first use.
DownloadManager& download_manager();

}  // namespace qel::download_manager
