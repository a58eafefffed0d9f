// Collecting a model's files for one download session: dashboard artifact links from a loopback
// dashboard, the walk over the download entries and the sync task's failure reporting, against
// a recording stand-in of the download registry and session runner.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

#include "common/codec.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/context.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/ui_assets.h"
#include "src/commands/dashboard_artifact_link.h"
#include "src/commands/sync_downloadable_models.h"
#include "src/dashboard_commands/client_holder.h"
#include "src/dispatcher.h"
#include "src/services/registry.h"
#include "testing/fake_dashboard.h"

namespace qel::commands {
namespace {

namespace fs = std::filesystem;
using qel::testing::FakeDashboard;
using qel::testing::FakeDashboardAnswer;
using qel_objects::model::ModelDownloadEntry;
using shell::Json;
using namespace sync_downloadable_models;
using namespace download_manager;

// Used twice: to script the fake dashboard's answer and to compare with the method it recorded, so
// both sides agree on one path.
constexpr const char* kLinkMethod = "/qel_dashboard.Dashboard/CreateArtifactDownloadLink";

// Returns the serialized bytes of a link reply. Only the address and the status vary. The fixed
// filename differs from every output name in the tests, so code that took its path from the reply
// instead of from the entry would fail the path checks.
std::string link_reply(const std::string& download_url, const std::string& status = "ok") {
  qel_dashboard::CreateArtifactDownloadLinkReply reply;
  reply.set_result("done");
  reply.set_status(status);
  reply.set_download_url(download_url);
  reply.set_expires_at_unix(1);  // long expired: not checked
  reply.set_filename("other-name.gguf");
  return reply.SerializeAsString();
}

// The decoded result is unwrapped without a check, so a list passed here must be one the codec
// accepts.
std::vector<ModelDownloadEntry> entries(const Json& list) {
  return codec::from_value<std::vector<ModelDownloadEntry>>(list).value();
}

// Records what the walk and the task ask of the download services.
class RecordingServices : public DownloadServices {
 public:
  // Both register calls hand back the fixed id "d1", which is the id the tests then look for in
  // the recorded calls and in the command's reply.
  RegisteredDownload register_download(const download_events::DownloadDescriptor&, std::vector<ModelDownloadEntry>,
                                       const shell::AppHandle&) override {
    return {"d1"};  // created
  }
  RegisteredDownload register_tracked_download(const download_events::DownloadDescriptor&,
                                               std::vector<HttpDownloadRequest>, const shell::AppHandle&) override {
    return {"d1"};  // created
  }
  void emit_state_after_progress(const shell::AppHandle&, const std::string& id) override {
    calls.push_back("running " + id);
  }
  // run_task searches for this exact text and cuts off its prefix, so a change of the format here
  // needs the same change there.
  void emit_state_with_error(const shell::AppHandle&, const std::string& id, const std::string& error) override {
    calls.push_back("failed " + id + ": " + error);
  }
  // An empty status plays a download the registry does not know. Otherwise the event echoes the
  // requested id with the status the test has set.
  std::optional<DownloadStateEvent> get_download_state(const std::string& id) override {
    if (!status) return std::nullopt;
    DownloadStateEvent e;
    e.download_id = id;
    e.status = *status;
    return e;
  }
  // The request is recorded before the outcome is chosen, so a session set to fail still shows up
  // in both sessions and calls. Each file is reduced to its address and output path, the two
  // values the tests compare.
  Result<DownloadSessionOutcome> run_download_session(std::vector<HttpDownloadRequest> files, const shell::AppHandle&,
                                                      const std::string& id) override {
    std::vector<std::pair<std::string, fs::path>> listed;
    for (auto& f : files) listed.emplace_back(f.url.href(), f.output_path);
    sessions.push_back(listed);
    calls.push_back("session " + id);
    if (!session_outcome.ok()) return Err(session_outcome.error());
    return DownloadSessionOutcome::Completed;
  }
  // From here to the end of the overrides the answers are fixed and leave no trace in calls, so a
  // test that compares calls would not notice these being used.
  DownloadSessionOutcome wait_until_settled(const std::string&) override { return DownloadSessionOutcome::Completed; }
  void complete_sessions_in_place(const shell::AppHandle&, std::vector<HttpDownloadRequest>) override {}
  std::vector<DownloadStateEvent> list_active_downloads() override { return {}; }
  Status pause_download(const shell::AppHandle&, const std::string&) override { return Ok(); }
  Result<SessionRestart> claim_resume(const shell::AppHandle&, const std::string&) override { return SessionRestart{}; }
  Result<SessionRestart> claim_retry(const shell::AppHandle&, const std::string&) override { return SessionRestart{}; }
  Status cancel_download(const shell::AppHandle&, const std::string&) override { return Ok(); }
  Result<bool> stop_download(const shell::AppHandle&, const std::string&, bool) override { return false; }
  Result<http_download::DownloadBatch> download_urls(std::vector<HttpDownloadRequest>, const shell::AppHandle&) override {
    return Err("not used");
  }

  // Entries stand in the order they were made, which lets a test check that the running state
  // comes before the session. run_task empties this list on each run.
  std::vector<std::string> calls;
  // One inner list per session. run_task does not clear it, so sessions pile up over several runs
  // on the same object and a test picks its run by index.
  std::vector<std::vector<std::pair<std::string, fs::path>>> sessions;
  // Running is the default because the task reports a walk failure in that state; with a paused or
  // unknown download run_task would return nothing even though the walk failed.
  std::optional<DownloadStatus> status = DownloadStatus::Running;
  Status session_outcome = Ok();
};

class DownloadSync : public ::testing::Test {
 protected:
  // The folder name joins the process id and the test name, so test processes running side by side
  // do not share files. The environment variable points the application's data folder there, and
  // the paths built by models() rely on that. It stays set after the test, but the next SetUp
  // overwrites it.
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("qel-download-sync-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id and test name may have left; a
    // missing folder is not an error.
    fs::remove_all(data_);
    fs::create_directories(data_);
    setenv("QEL_APP_DATA_DIR", data_.c_str(), 1);
    app_ = shell::HeadlessShell::create(shell::build_application_context(ui::interface_assets()).value(),
                                        [](const std::string&) {});
    // The holder starts without a client. Tests that need a link from the dashboard call connect()
    // first, and the others rely on it being unconnected.
    holder_ = std::make_shared<app::DashboardClientHolderState>();
  }
  void TearDown() override { fs::remove_all(data_); }

  // The right side of the assignment is evaluated first, so the connection is made before the
  // write guard is taken. The guard is a temporary and lasts only to the end of this statement.
  void connect() { (*holder_->write())->client = qel_dashboard::DashboardClient::connect(dashboard_.address()).value(); }
  fs::path models() const { return data_ / "model"; }

  // The task the command hands a download to, collecting its files itself: the failure it
  // reported for the download (none when it reported none).
  std::optional<std::string> run_task(RecordingServices& services, const Json& list, bool is_auto_downloading,
                                      const std::shared_ptr<app::DashboardClientHolderState>& holder,
                                      const std::optional<std::string>& token) {
    // Without this, a failure from an earlier run on the same object would be returned as the
    // result of this one.
    services.calls.clear();
    // The task runs on the calling thread and the recorded calls are read as soon as it returns,
    // so no waiting is needed here.
    sync_download_task(services, SyncTask{app_, "d1", entries(list), is_auto_downloading, holder, token, std::nullopt});
    for (const auto& call : services.calls) {
      // Returns the text after the prefix: "failed d1: transfer broke" gives "transfer broke". The
      // first such call wins.
      if (call.starts_with("failed d1: ")) return call.substr(std::string("failed d1: ").size());
    }
    return std::nullopt;
  }

  // Fixes the artifact id to "art-1" and uses the fixture's holder, so a test varies only the
  // output name and the token.
  Status resolve(std::vector<DownloadPair>& pending, const std::string& output,
                 const std::optional<std::string>& token = std::string("tok")) {
    return resolve_dashboard_artifact_link(pending, models(), "art-1", output, holder_, token);
  }

  fs::path data_;
  std::shared_ptr<shell::HeadlessShell> app_;
  FakeDashboard dashboard_;
  std::shared_ptr<app::DashboardClientHolderState> holder_;
};

// Each call breaks a later condition as well, and the message shows which check came first. With
// no holder the client message wins whether or not there is a token; with a holder but no token
// the token message wins although no client is connected.
TEST_F(DownloadSync, ArtifactLinkChecksHolderTokenAndConnectionInThatOrder) {
  std::vector<DownloadPair> pending;
  auto message = [&](const std::shared_ptr<app::DashboardClientHolderState>& holder,
                     const std::optional<std::string>& token) {
    auto r = resolve_dashboard_artifact_link(pending, models(), "a", "m.gguf", holder, token);
    return r.ok() ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(message(nullptr, std::string("tok")), "Dashboard artifact downloads require a dashboard client");
  EXPECT_EQ(message(nullptr, std::nullopt), "Dashboard artifact downloads require a dashboard client");
  // The token is checked before the holder's lock is taken: a writer holding it does not matter.
  {
    // The check has to run on another thread: if it did ask for the lock, waiting for it on the
    // thread that holds the lock would never end.
    auto writer = holder_->write();
    auto checked = std::async(std::launch::async, [&] { return message(holder_, std::nullopt); });
    bool answered = checked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The lock is released before the result is fetched. If the check were stuck on it, this lets
    // it finish, so the test fails through answered instead of hanging in get() or in the future's
    // destructor, which waits for the task.
    writer->unlock();
    EXPECT_TRUE(answered);
    EXPECT_EQ(checked.get(), "Dashboard artifact downloads require a dashboard token");
  }
  EXPECT_EQ(message(holder_, std::string()), "Dashboard client is not connected");  // an empty token is a token
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(dashboard_.calls().empty());
}

// The reply carries the status "error", an expiry long past and another file name, and the link is
// still accepted. The address comes from the reply, while the path is the requested name under the
// models folder, with its subfolder kept.
TEST_F(DownloadSync, ArtifactLinkUsesOnlyTheReplysAddress) {
  connect();
  dashboard_.answer(kLinkMethod, FakeDashboardAnswer::Reply(link_reply("https://cdn.example/a?sig=1", "error")));
  std::vector<DownloadPair> pending;
  ASSERT_TRUE(resolve(pending, "sub/m.gguf", std::string("Bearer tok")).ok());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].first.href(), "https://cdn.example/a?sig=1");
  EXPECT_EQ(pending[0].second, models() / "sub/m.gguf");

  auto calls = dashboard_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, kLinkMethod);
  qel_dashboard::CreateArtifactDownloadLinkObj sent;
  ASSERT_TRUE(sent.ParseFromString(calls[0].request));
  EXPECT_EQ(sent.artifact_id(), "art-1");
  // All values of the header are collected, so a second authorization entry would fail the
  // comparison as well.
  std::vector<std::string> authorization;
  for (const auto& [k, v] : calls[0].metadata) {
    if (k == "authorization") authorization.push_back(v);
  }
  EXPECT_EQ(authorization, std::vector<std::string>{"Bearer tok"});  // as given, no prefix added
}

// The cases fall into three groups: an address that cannot be used, a call that fails or brings no
// message, and an output name that is refused. Each must give its exact message and add nothing to
// the list.
TEST_F(DownloadSync, ArtifactLinkFailuresLeaveThePendingListAlone) {
  connect();
  struct Case {
    FakeDashboardAnswer answer;
    std::string output;
    std::string message;
  };
  // The expected text is taken from the parser itself, so the test demands that its error is
  // passed on unchanged without repeating its wording.
  const std::string unparsable = url::Url::parse("").error().message;
  // The last four cases have a usable http link, so the output name is the only reason to refuse.
  // "C:m.gguf" is an ordinary file name on POSIX systems and is refused all the same, and "./"
  // names the folder rather than a file in it.
  const Case cases[] = {
      {FakeDashboardAnswer::Reply(link_reply("")), "m.gguf", unparsable},
      {FakeDashboardAnswer::Reply(link_reply("/relative/only")), "m.gguf", url::Url::parse("/relative/only").error().message},
      {FakeDashboardAnswer::Reply(link_reply("file:///etc/passwd")), "m.gguf",
       "Refused dashboard download link with scheme \"file\": only http and https links are fetched"},
      {FakeDashboardAnswer::Status(5, "no such artifact"), "m.gguf",
       qel_dashboard::status_text({5, "no such artifact", {}, {}})},
      {FakeDashboardAnswer::OkWithoutMessage(), "m.gguf", qel_dashboard::status_text({13, "Missing response message.", {}, {}})},
      {FakeDashboardAnswer::Reply(link_reply("http://127.0.0.1:9/a")), "../m.gguf",
       "Refused output file name \"../m.gguf\": it must name a file inside the models folder"},
      {FakeDashboardAnswer::Reply(link_reply("http://127.0.0.1:9/a")), "/tmp/m.gguf",
       "Refused output file name \"/tmp/m.gguf\": it must name a file inside the models folder"},
      {FakeDashboardAnswer::Reply(link_reply("http://127.0.0.1:9/a")), "C:m.gguf",
       "Refused output file name \"C:m.gguf\": it must name a file inside the models folder"},
      {FakeDashboardAnswer::Reply(link_reply("http://127.0.0.1:9/a")), "./",
       "Refused output file name \"./\": it must name a file inside the models folder"},
  };
  for (const auto& c : cases) {
    // Replaces the answer of the case before, so the cases do not depend on each other.
    dashboard_.answer(kLinkMethod, c.answer);
    std::vector<DownloadPair> pending;
    auto r = resolve(pending, c.output);
    // Must stop the test here, since the next line reads the error, which exists only on failure.
    ASSERT_FALSE(r.ok()) << c.output;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(pending.empty());
  }
  // A token that cannot travel as a header value is never sent.
  size_t before = dashboard_.calls().size();
  std::vector<DownloadPair> pending;
  // A line break is not allowed in a header value. The name is valid and the answer still set from
  // the last case holds a usable link, so the token is what makes this fail. The unchanged call
  // count shows that the refusal comes before any request.
  EXPECT_FALSE(resolve(pending, "m.gguf", std::string("a\nb")).ok());
  EXPECT_EQ(dashboard_.calls().size(), before);
}

// The descriptor is compared as a whole, so the kind, the source and the empty field between them
// are checked for each list too.
TEST_F(DownloadSync, DefaultDescriptorNamesTheFirstDownloadableEntry) {
  const Json local = {{"localFile", {{"path", "/m.gguf"}}}};
  // autoDownload is false here, yet this entry still gives the name "a.gguf" below: the flag plays
  // no part in choosing the descriptor.
  const Json http = {{"normalHttp", {{"url", "http://127.0.0.1:9/a.gguf"}, {"outputFile", "a.gguf"}, {"autoDownload", false}}}};
  const Json artifact = {{"dashboardArtifact", {{"artifactId", "x"}, {"outputFile", "b.gguf"}, {"autoDownload", true}}}};
  const Json unnamed = {{"normalHttp", {{"url", "http://127.0.0.1:9/u.gguf"}, {"outputFile", ""}, {"autoDownload", true}}}};
  const Json api = {{"openAICompatibleAPI", {{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m"}, {"apiKey", "k"}}}};
  struct Case {
    Json list;
    std::string display_name;
    std::optional<std::string> filename;
  };
  // Local files and API entries are passed over, and with nothing else in the list the name is
  // "Download" without a file name. In the last row the first downloadable entry has an empty
  // output name: it is still the one chosen, giving an empty but present file name, and "a.gguf"
  // behind it is not used.
  const Case cases[] = {{Json::array(), "Download", std::nullopt},
                        {Json::array({local}), "Download", std::nullopt},
                        {Json::array({local, http}), "a.gguf", "a.gguf"},
                        {Json::array({artifact, http}), "b.gguf", "b.gguf"},
                        {Json::array({local, artifact, http}), "b.gguf", "b.gguf"},
                        {Json::array({api}), "Download", std::nullopt},
                        {Json::array({unnamed, http}), "", ""}};
  for (const auto& c : cases) {
    auto d = default_download_descriptor(entries(c.list));
    EXPECT_EQ(d, (download_events::DownloadDescriptor{download_events::DownloadKind::Generic, c.display_name,
                                                      c.filename, std::nullopt, download_events::DownloadSource::Generic}))
        << c.list.dump();
  }
}

// Runs the same list twice, with and without auto-downloading, and compares the complete sessions,
// so a missing, extra or reordered file fails the test.
TEST_F(DownloadSync, WalkCollectsTheTakenEntriesInOrderIntoOneSession) {
  connect();
  // Every link request gets this same address. The artifact files therefore differ only in their
  // paths, and the ids the dashboard was asked for are checked separately.
  dashboard_.answer(kLinkMethod, FakeDashboardAnswer::Reply(link_reply("https://cdn.example/file")));
  const Json list = Json::array({
      {{"localFile", {{"path", "/elsewhere/m.gguf"}}}},
      {{"normalHttp", {{"url", "https://huggingface.co/o/r/resolve/main/manual.gguf"}, {"outputFile", "manual.gguf"},
                       {"autoDownload", false}, {"mmprojPath", "proj.gguf"}}}},
      {{"openAICompatibleAPI", {{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m"}, {"apiKey", "k"}}}},
      {{"normalHttp", {{"url", "http://127.0.0.1:9/auto.gguf"}, {"outputFile", "auto.gguf"}, {"autoDownload", true}}}},
      {{"dashboardArtifact", {{"artifactId", "a1"}, {"outputFile", "one.gguf"}, {"autoDownload", true},
                              {"mmprojArtifactId", "p1"}}}},
      {{"dashboardArtifact", {{"artifactId", "a2"}, {"outputFile", "two.gguf"}, {"autoDownload", true},
                              {"mmprojArtifactId", "p2"}, {"mmprojOutputFile", "two-proj.gguf"}}}},
  });
  // The local file and the API entry give nothing, and the manual entry is left out because its
  // autoDownload is false. The artifact "a1" names a projector but no output file for it, so it
  // gives one file; "a2" names both and gives two, the model before its projector.
  const std::vector<std::pair<std::string, fs::path>> automatic = {
      {"http://127.0.0.1:9/auto.gguf", models() / "auto.gguf"},
      {"https://cdn.example/file", models() / "one.gguf"},
      {"https://cdn.example/file", models() / "two.gguf"},
      {"https://cdn.example/file", models() / "two-proj.gguf"},
  };
  RecordingServices services;
  ASSERT_EQ(run_task(services, list, true, holder_, std::string("t")), std::nullopt);
  ASSERT_EQ(services.sessions.size(), 1u);
  EXPECT_EQ(services.sessions[0], automatic);
  std::vector<std::string> asked;
  // Read before the second run, which adds its own requests to the same record. "p1" must be
  // absent: no link is requested for a projector without an output file.
  for (const auto& call : dashboard_.calls()) {
    qel_dashboard::CreateArtifactDownloadLinkObj sent;
    sent.ParseFromString(call.request);
    asked.push_back(sent.artifact_id());
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"a1", "a2", "p2"}));

  // Not auto-downloading: the manual entry and its derived projector come first.
  auto manual = automatic;
  // The Hugging Face repository "o/r" becomes the folder "o--r" under the models folder. The
  // projector's address is the manual one with its last part replaced, so "manual.gguf" becomes
  // "proj.gguf", and it lands next to its model.
  manual.insert(manual.begin(), {{"https://huggingface.co/o/r/resolve/main/manual.gguf", models() / "o--r" / "manual.gguf"},
                                 {"https://huggingface.co/o/r/resolve/main/proj.gguf", models() / "o--r" / "proj.gguf"}});
  ASSERT_EQ(run_task(services, list, false, holder_, std::string("t")), std::nullopt);
  ASSERT_EQ(services.sessions.size(), 2u);
  EXPECT_EQ(services.sessions[1], manual);

  // The session's own failure is the walk's outcome.
  services.session_outcome = Err("transfer broke");
  // The status is still Running here, so the task reports the error itself. The task test below
  // has the same error with a Failed status, where nothing is reported.
  EXPECT_EQ(run_task(services, list, true, holder_, std::string("t")), std::optional<std::string>("transfer broke"));
}

// Separates two outcomes that both download nothing: a walk that finds no files still reaches the
// session, while a walk that fails never does.
TEST_F(DownloadSync, WalkWithNothingToFetchRunsAnEmptySessionAndAFailedLinkNone) {
  const Json http = {{"normalHttp", {{"url", "http://127.0.0.1:9/a.gguf"}, {"outputFile", "a.gguf"}, {"autoDownload", false}}}};
  const Json artifact = {{"dashboardArtifact", {{"artifactId", "x"}, {"outputFile", "b.gguf"}, {"autoDownload", true}}}};
  RecordingServices services;
  // No holder and no token are needed as long as no dashboard artifact is taken.
  EXPECT_EQ(run_task(services, Json::array(), false, nullptr, std::nullopt), std::nullopt);
  EXPECT_EQ(run_task(services, Json::array({{{"localFile", {{"path", "/m"}}}}}), false, nullptr, std::nullopt),
            std::nullopt);
  // The entry is skipped because it is not marked for automatic download; the same entry would be
  // taken with the flag false.
  EXPECT_EQ(run_task(services, Json::array({http}), true, nullptr, std::nullopt), std::nullopt);
  // Nothing to fetch still runs the session, with no files: it completes instead of staying running.
  EXPECT_EQ(services.sessions, (std::vector<std::vector<std::pair<std::string, fs::path>>>(3)));
  services.sessions.clear();
  // The plain http entry comes first and is taken, yet it is not downloaded either: the session
  // starts only after the whole list has been collected, and the artifact without a token ends the
  // walk before that.
  EXPECT_EQ(run_task(services, Json::array({http, artifact}), false, holder_, std::nullopt),
            std::optional<std::string>("Dashboard artifact downloads require a dashboard token"));
  EXPECT_TRUE(services.sessions.empty());
}

// The walk fails the same way in each case, for want of a token, so only the status the registry
// returns decides whether the failure is written.
TEST_F(DownloadSync, TaskReportsAWalkFailureOnlyWhileTheDownloadIsStillGoing) {
  const Json artifact = {{"dashboardArtifact", {{"artifactId", "x"}, {"outputFile", "b.gguf"}, {"autoDownload", true}}}};
  const std::string failure = "failed d1: Dashboard artifact downloads require a dashboard token";
  struct Case {
    std::optional<DownloadStatus> status;
    bool reported;
  };
  // A download that is paused, cancelled, already failed or unknown keeps its state: writing the
  // failure would overwrite what the user or the session has set. Completed counts among the
  // states that still get the report.
  const Case cases[] = {{DownloadStatus::Queued, true},     {DownloadStatus::Running, true},
                        {DownloadStatus::Completed, true},  {DownloadStatus::Paused, false},
                        {DownloadStatus::Cancelled, false}, {DownloadStatus::Failed, false},
                        {std::nullopt, false}};
  for (const auto& c : cases) {
    RecordingServices services;
    services.status = c.status;
    sync_download_task(services, SyncTask{app_, "d1", entries(Json::array({artifact})), false, holder_, std::nullopt, std::nullopt});
    // The running state is announced before the walk starts, whatever the status, and no session
    // follows because the walk fails first.
    std::vector<std::string> expected = {"running d1"};
    if (c.reported) expected.push_back(failure);
    // On a mismatch the status is printed as its number, with -1 for an unknown download.
    EXPECT_EQ(services.calls, expected) << (c.status ? static_cast<int>(*c.status) : -1);
  }
  // A success adds nothing after the running state; a transfer failure that the session recorded
  // (the download is failed by then) is not written again.
  const Json http = {{"normalHttp", {{"url", "http://127.0.0.1:9/a.gguf"}, {"outputFile", "a.gguf"}, {"autoDownload", true}}}};
  RecordingServices ok;
  sync_download_task(ok, SyncTask{app_, "d1", entries(Json::array({http})), true, nullptr, std::nullopt, std::nullopt});
  EXPECT_EQ(ok.calls, (std::vector<std::string>{"running d1", "session d1"}));
  RecordingServices broken;
  broken.session_outcome = Err("transfer broke");
  broken.status = DownloadStatus::Failed;
  sync_download_task(broken, SyncTask{app_, "d1", entries(Json::array({http})), true, nullptr, std::nullopt, std::nullopt});
  EXPECT_EQ(broken.calls, (std::vector<std::string>{"running d1", "session d1"}));
}

// The command reaches the download manager through the application's services: with a recording
// stand-in in the registry's slot, the stand-in registers the download and, from the command's
// task, runs its session.
TEST_F(DownloadSync, TheCommandUsesTheDownloadManagerOfTheRegistry) {
  // Adds a signal to the recorder, because the session here runs in a task of the command and not
  // on the test's thread.
  struct Downloads : RecordingServices {
    Result<DownloadSessionOutcome> run_download_session(std::vector<HttpDownloadRequest> files,
                                                        const shell::AppHandle& app, const std::string& id) override {
      // The recording is done before the signal, so a thread that has waited for the signal can
      // read calls and sessions without a lock. A promise can be set only once, so one such object
      // serves a single session.
      auto outcome = RecordingServices::run_download_session(std::move(files), app, id);
      session_ran.set_value();
      return outcome;
    }
    std::promise<void> session_ran;
  };
  // Tasks handed to the application go to the runtime. The command can therefore answer while its
  // download is still under way.
  app_->set_spawner([](std::function<void()> task) { (void)rt::spawn(std::move(task)); });
  app_->manage(holder_);
  // Sends the command as the interface would and returns whether it succeeded together with the
  // reply body.
  auto call = [&] {
    std::promise<std::pair<bool, Json>> answered;
    shell::Invocation inv;
    inv.command = "sync_downloadable_models";
    inv.app = app_;
    inv.body = Json{{"models", Json::array({{{"normalHttp", {{"url", "http://127.0.0.1:9/auto.gguf"},
                                                             {"outputFile", "auto.gguf"},
                                                             {"autoDownload", true}}}}})},
                    {"isAutoDownloading", true}};
    // The callback holds a reference to the local promise, so the lambda must not return before
    // the reply has come; the final get() ensures that.
    inv.reply = shell::CallContext(inv.command, [&answered](bool ok, shell::Reply v) {
      answered.set_value({ok, shell::reply_value(v)});
    });
    EXPECT_TRUE(app::dispatch(inv));
    auto done = answered.get_future();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return done.get();
  };
  auto downloads = std::make_shared<Downloads>();
  auto registry = std::make_shared<services::Registry>();
  registry->download_manager = downloads;
  app_->manage(registry);
  EXPECT_EQ(call(), std::make_pair(true, Json{{"downloadId", "d1"}, {"status", "started"}}));
  // The reply says only that the download started, so the test must wait for the session before it
  // reads what was recorded. On a timeout it stops here, since sessions[0] might not exist yet.
  ASSERT_EQ(downloads->session_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(downloads->calls, (std::vector<std::string>{"running d1", "session d1"}));
  EXPECT_EQ(downloads->sessions[0],
            (std::vector<std::pair<std::string, fs::path>>{{"http://127.0.0.1:9/auto.gguf", models() / "auto.gguf"}}));
}

}  // namespace
}  // namespace qel::commands
