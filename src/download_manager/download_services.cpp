/*
 * Puts the download commands on top of a registry, which holds each session's snapshot, and a
 * manager, which holds the running transfers. Registration, state queries and claims go to the
 * registry, while runs go to the session runner with the same context. Pause, cancel and stop need
 * both: they take the session's control lock, change the stored status, and signal the transfers
 * to stop. The order matters, because a runner that settles under the same lock must already find
 * the new status there. Events go out through an emitter built for each call from the application
 * handle.
 */
#include "src/download_manager/download_services.h"

#include <mutex>

#include "common/environment.h"
#include "common/footprint.h"
#include "common/log.h"
#include "platform/shell/shell.h"
#include "src/download_manager/download_manager.h"

namespace qel::download_manager {

namespace {

using download_events::DownloadRegistry;

// The download sessions as the order of calls names them: one by its id, or by the file name a
// stop names; a new session is a new member of the listing of downloads. The services name what
// each command does to them in the call's footprint (common/footprint.h); a session's own updates
// of its entry (its progress, its end) are its own and named nowhere.
constexpr std::string_view kDownloadThing = "download";

constexpr std::string_view kLog = "ponterra_lib::download_manager";

// Keeps no session state of its own beyond the context, so two instances given the same registry
// and manager act on the same sessions.
class DownloadSubsystem final : public DownloadServices {
 public:
  // Fills whatever the caller left empty with the process-wide defaults, so the methods below use
  // the registry, manager and emitter factory without checking them. A caller that supplies its
  // own registry or manager keeps ownership and must keep it alive as long as this object.
  explicit DownloadSubsystem(download_session_runner::RunnerContext ctx) : ctx_(std::move(ctx)) {
    if (!ctx_.registry) ctx_.registry = &download_events::download_registry();
    if (!ctx_.manager) ctx_.manager = &download_manager();
    if (!ctx_.emitter_for) ctx_.emitter_for = &download_events::state_emitter;
  }

  RegisteredDownload register_download(const download_events::DownloadDescriptor& descriptor,
                                       std::vector<qel_objects::model::ModelDownloadEntry> entries,
                                       const shell::AppHandle& app) override {
    footprint::touch_new(kDownloadThing);
    return registry().register_download(state_emitter(app), descriptor, std::move(entries));
  }
  RegisteredDownload register_tracked_download(const download_events::DownloadDescriptor& descriptor,
                                               std::vector<HttpDownloadRequest> requests,
                                               const shell::AppHandle& app) override {
    footprint::touch_new(kDownloadThing);
    return registry().register_tracked_download(state_emitter(app), descriptor, std::move(requests));
  }
  // The start mark is dropped here. A runner that needs the stop count to notice later pauses has
  // to call the registry itself.
  void emit_state_after_progress(const shell::AppHandle& app, const std::string& id) override {
    (void)registry().emit_state_after_progress(state_emitter(app), id);
  }
  void emit_state_with_error(const shell::AppHandle& app, const std::string& id, const std::string& error) override {
    registry().emit_state_with_error(state_emitter(app), id, error);
  }
  std::optional<DownloadStateEvent> get_download_state(const std::string& id) override {
    footprint::touch(kDownloadThing, id, footprint::Access::Read);
    return registry().get_download_state(id);
  }

  Result<DownloadSessionOutcome> run_download_session(std::vector<HttpDownloadRequest> files,
                                                      const shell::AppHandle& app, const std::string& id) override {
    return download_session_runner::run_download_session(ctx_, std::move(files), state_emitter(app), id, ending(app));
  }
  DownloadSessionOutcome wait_until_settled(const std::string& id) override {
    return download_session_runner::wait_until_settled(ctx_, id);
  }
  // Only the file name of each path is kept, since stop_download looks a session up by file name
  // and not by full path.
  void name_session_files(const std::string& id, const std::vector<std::filesystem::path>& outputs) override {
    std::vector<std::string> names;
    for (const auto& path : outputs) names.push_back(http_download::file_name_of(path));
    manager().name_files(id, names);
  }
  void forget_session_files(const std::string& id) override { manager().forget_files(id); }
  void complete_sessions_in_place(const shell::AppHandle& app, std::vector<HttpDownloadRequest> files) override {
    (void)registry().complete_sessions_in_place(state_emitter(app), std::move(files), download_session_runner::file_in_place);
  }

  std::vector<DownloadStateEvent> list_active_downloads() override {
    footprint::touch_listing(kDownloadThing, footprint::Access::Read);
    return registry().list_active_download_states();
  }

  Status pause_download(const shell::AppHandle& app, const std::string& id) override {
    footprint::touch(kDownloadThing, id, footprint::Access::Write);
    {
      // The checks, the status change and the stop signal form one step under this lock. Otherwise
      // the runner could settle the session between the check and the change, and the pause would
      // overwrite a finished state.
      auto control = registry().session_control(id);
      std::lock_guard lock(*control);
      auto state = registry().get_download_state(id);
      if (!state) return Err("Download not found");
      if (!state->can_pause) return Err("Download is not running");
      // Paused before the transfers stop: their closing 100 must not complete the session.
      auto before = registry().record_status(id, DownloadStatus::Paused);
      // A run that has not listed its transfers yet (just resumed, or still probing the sizes)
      // finds the pause when it starts them and stops them itself. Transfers of an earlier run
      // that were told to stop and are still ending are not this run's.
      if (manager().unstopped_transfer_count(id) > 0) {
        // False keeps the partial files, so that a resume has something to continue from.
        auto stopped = manager().signal_stop(id, false);
        if (!stopped.ok()) {
          // A refused stop leaves the transfers going, so the earlier snapshot returns and the
          // caller gets the error. Nothing has been announced yet, so listeners never see the
          // short-lived pause.
          if (before) registry().put_back(id, *before);
          return Err(std::move(stopped).error());
        }
      }
    }
    // Sent only once the pause stands and the control lock is free, so a listener that calls back
    // into a command for this session does not block on it.
    registry().announce(state_emitter(app), id);
    return {};
  }

  Result<SessionRestart> claim_resume(const shell::AppHandle& app, const std::string& id) override {
    footprint::touch(kDownloadThing, id, footprint::Access::Write);
    return registry().claim_restart(state_emitter(app), id, DownloadStatus::Paused, "Download is not paused",
                                    "Download cannot be resumed");
  }
  std::optional<std::string> reusable_session(const download_events::DownloadDescriptor& descriptor) override {
    return registry().reusable(descriptor);
  }
  std::optional<std::vector<qel_objects::model::ModelDownloadEntry>> session_entries(const std::string& id) override {
    return registry().get_download_entries(id);
  }
  // The status, requests and entries are read in separate calls, so the session may change between
  // them. Treat the answer as a preview: only claim_resume or claim_retry decides whether a
  // restart goes ahead.
  std::optional<SessionRestart> restart_files(const std::string& id) override {
    footprint::touch(kDownloadThing, id, footprint::Access::Read);
    auto state = registry().get_download_state(id);
    if (!state || (state->status != DownloadStatus::Paused && state->status != DownloadStatus::Failed)) {
      return std::nullopt;
    }
    auto requests = registry().get_download_requests(id);
    auto entries = registry().get_download_entries(id);
    if (!requests || !entries) return std::nullopt;
    return SessionRestart{std::move(*requests), std::move(*entries)};
  }
  Result<SessionRestart> claim_retry(const shell::AppHandle& app, const std::string& id) override {
    footprint::touch(kDownloadThing, id, footprint::Access::Write);
    return registry().claim_restart(state_emitter(app), id, DownloadStatus::Failed, "Download is not failed",
                                    "Download cannot be retried");
  }

  Status cancel_download(const shell::AppHandle& app, const std::string& id) override {
    footprint::touch(kDownloadThing, id, footprint::Access::Write);
    // Worked out under the lock but used after it, to tell a stop that failed from one that had
    // nothing to act on.
    bool nothing_listed = false;
    {
      auto control = registry().session_control(id);
      std::lock_guard lock(*control);
      auto state = registry().get_download_state(id);
      if (!state) return Err("Download not found");
      if (!state->can_cancel) return Err("Download cannot be cancelled");
      // A paused session's transfers have ended, and a run that has not listed its transfers yet
      // finds the cancel when it starts them: there is nothing to stop beyond the temporary files
      // the manager remembers for it.
      nothing_listed = state->status == DownloadStatus::Paused || manager().transfer_count(id) == 0;
      // The cancel is recorded and announced before any transfer is told to stop, so a run that is
      // about to start its transfers finds it.
      registry().emit_state_after_stop(state_emitter(app), id);
    }
    // Runs without the control lock, which leaves the runner free to take it and settle while the
    // transfers end and their temporary files are deleted.
    auto stopped = manager().stop_download_session(id, true);
    // For example, cancelling a session paused at 40 % sets nothing_listed, so an error from the
    // manager is ignored and the cancel succeeds. With two transfers listed, the same error is
    // returned with the kind kStopFailed.
    if (!stopped.ok() && !nothing_listed) return Err(stopped.error().message, std::string(kStopFailed));
    return {};
  }

  Result<bool> stop_download(const shell::AppHandle& app, const std::string& file_name,
                                          bool delete_file) override {
    footprint::touch(kDownloadFileThing, file_name, footprint::Access::Write);
    // Looked up before locking because the key decides which control lock to take. Without a key,
    // the file name stands in for it below, both for the lock and for the stop signal.
    const std::optional<std::string> key = manager().download_key_for_file(file_name);
    // A placeholder, replaced inside the locked block; it is declared out here because finish_stop
    // needs the ticket after the lock is released.
    Result<DownloadManager::StopTicket> ticket = Err("");
    bool marked = false;
    {
      auto control = registry().session_control(key.value_or(file_name));
      std::lock_guard lock(*control);
      std::optional<DownloadStateEvent> before;
      // Recorded before the signal for the same reason as in pause_download. Without a key, or
      // when the registry does not know it, `before` stays empty and there is nothing to put back
      // or announce.
      if (key) before = registry().record_status(*key, delete_file ? DownloadStatus::Cancelled : DownloadStatus::Paused);
      ticket = manager().signal_stop(key.value_or(file_name), delete_file, file_name);
      if (!ticket.ok() && before) registry().put_back(*key, *before);
      marked = ticket.ok() && before.has_value();
    }
    if (!ticket.ok()) {
      QEL_DEBUG(kLog, "Failed to stop download for {}: {}", file_name, ticket.error().message);
      return Err(std::move(ticket).error());
    }
    QEL_DEBUG(kLog, "Stop signal sent for download: {}", file_name);
    if (marked) registry().announce(state_emitter(app), *key);
    // The second half of the stop, done after the lock is released and the new state announced. It
    // runs for a pause too, but with delete_file false the answer is false whatever it returns.
    const bool deleted = manager().finish_stop(*ticket);
    return delete_file && deleted;
  }

  Result<http_download::DownloadBatch> download_urls(std::vector<HttpDownloadRequest> files,
                                                    const shell::AppHandle& app) override {
    // Uses the same manager as the sessions but never touches the registry, so no session state is
    // stored or announced for these files.
    return http_download::start_download_batch(std::move(files), std::nullopt,
                                               {ctx_.manager, ctx_.transfer, ending(app)});
  }

 private:
  // The application's closing: a size probe still waiting when it comes has nobody to wait for.
  static std::optional<rt::CancellationToken> ending(const shell::AppHandle& app) {
    // Without an application handle no token is passed, and closing cannot cut the start short.
    if (!app) return std::nullopt;
    return app->closing();
  }
  DownloadRegistry& registry() { return *ctx_.registry; }
  download_events::StateEmitter state_emitter(const shell::AppHandle& app) const { return ctx_.emitter_for(app); }
  DownloadManager& manager() { return *ctx_.manager; }

  // Also handed to the runner, so commands and runs share one registry and manager, and with them
  // the same control locks and stop counts.
  download_session_runner::RunnerContext ctx_;
};

}  // namespace

std::shared_ptr<DownloadServices> make_download_services(download_session_runner::RunnerContext context) {
  return std::make_shared<DownloadSubsystem>(std::move(context));
}

std::shared_ptr<DownloadServices> default_download_services() {
  // Built once, on the first call, even when several threads arrive together. The environment
  // variable is read only then, so changing it later has no effect.
  static const auto services = [] {
    download_session_runner::RunnerContext context;
    // The built-in limit is passed as the default in whole seconds, any fraction cut off, and it
    // stays in force when no value comes back.
    if (auto secs = env::seconds_from_env(
            kProbeTimeoutVariable, std::chrono::duration_cast<std::chrono::seconds>(context.transfer.probe_timeout))) {
      context.transfer.probe_timeout = *secs;
    }
    return make_download_services(std::move(context));
  }();
  return services;
}

}  // namespace qel::download_manager
