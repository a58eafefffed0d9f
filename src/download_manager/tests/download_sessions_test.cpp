// Download sessions as the interface sees them: the registry's rules, the runner and the control
// commands, told as the sequences of download_state_changed snapshots they produce. The transfer
// is a scripted stand-in that registers with the manager like a real one and ends like one when
// stopped (no error token, the batch's closing 100).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/runtime/task.h"
#include "src/download_manager/download_manager.h"
#include "src/download_manager/download_registry.h"
#include "src/download_manager/download_services.h"

namespace qel::download_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using download_events::DownloadDescriptor;
using download_events::DownloadKind;
using download_events::DownloadRegistry;
using download_events::DownloadSource;
using download_events::StateEmitter;

// "running 40", "failed 40 download failed", "queued 0": status, percentage, error text.
std::string brief(const DownloadStateEvent& e) {
  // The status goes through the codec, so expected strings use the same spelling the interface
  // receives. A missing percentage prints as "null", which keeps it apart from a real 0: a failed
  // snapshot at 40 with the text "boom" becomes "failed 40 boom".
  std::string out = std::string(codec::to_value(e.status).get<std::string>()) + " " +
                    (e.progress_pct ? std::to_string(*e.progress_pct) : "null");
  if (e.error_message) out += " " + *e.error_message;
  return out;
}

// Collects snapshots as short texts for comparison. The lock is needed because the runner, the
// transfer thread and the user threads of one test can all emit or read at the same time.
class Recorder {
 public:
  // The returned function holds a plain pointer to this recorder, so the recorder has to outlive
  // every registry call that is handed the emitter.
  StateEmitter emitter() {
    return [this](const DownloadStateEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(brief(e));
      last_ = e;
    };
  }
  // Hands over the list and empties it under one lock, so each expectation sees just the events
  // since the previous take and none is lost in between.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  DownloadStateEvent last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // Counts the events since the last take, not since the start. The scripted transfer compares it
  // with a target to learn when the runner has shown its values.
  size_t size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  DownloadStateEvent last_;
};

// Every descriptor made here has the same file name, so the model id is what tells sessions apart.
// Two calls with the default id describe the same session, and the second registration may then
// reuse the first.
DownloadDescriptor model_descriptor(std::string model_id = "m") {
  return {DownloadKind::Model, "Model", std::string("m.gguf"), std::move(model_id), DownloadSource::ModelSelection};
}

// The counter is static, so ids stay distinct across all registries of the test process, and
// atomic, so registrations on several threads cannot draw the same number.
uint64_t counter_ids() {
  static std::atomic<uint64_t> next{1};
  return next++;
}

TEST(DownloadTypes, SnapshotIsWrittenWithEveryKeyAndFlagsFollowTheStatus) {
  DownloadDescriptor d{DownloadKind::OcrAsset, "OCR", std::nullopt, std::nullopt, DownloadSource::OcrAssetBootstrap};
  // Compares the whole text, which pins the order of the keys as well as their names, and shows
  // that an absent file name, model id or error is written as null and not left out.
  EXPECT_EQ(codec::to_text(DownloadStateEvent::create("download_00000000000000ff", d, DownloadStatus::Queued, 0,
                                                      std::nullopt)),
            R"({"downloadId":"download_00000000000000ff","kind":"ocrAsset","status":"queued","progressPct":0,)"
            R"("displayName":"OCR","filename":null,"modelId":null,"canPause":true,"canResume":false,)"
            R"("canCancel":true,"errorMessage":null})");
  EXPECT_NE(codec::to_text(DownloadStateEvent::create("x", d, DownloadStatus::Failed, std::nullopt, "boom"))
                .find(R"("progressPct":null)"),
            std::string::npos);
  struct Case {
    DownloadStatus status;
    bool pause, resume, cancel;
  };
  const Case cases[] = {{DownloadStatus::Queued, true, false, true},     {DownloadStatus::Running, true, false, true},
                        {DownloadStatus::Paused, false, true, true},     {DownloadStatus::Completed, false, false, false},
                        {DownloadStatus::Cancelled, false, false, false}, {DownloadStatus::Failed, false, false, false}};
  for (const auto& c : cases) {
    // Each status gets the same percentage and error text, so a difference in the three flags can
    // come from the status alone.
    auto e = DownloadStateEvent::create("x", d, c.status, 100, "text");
    EXPECT_EQ((std::tuple{e.can_pause, e.can_resume, e.can_cancel}), (std::tuple{c.pause, c.resume, c.cancel}))
        << static_cast<int>(c.status);
  }
}

// The length is the nine characters of "download_" plus sixteen hexadecimal digits, 25 in all.
// Number 1 is padded with fifteen zeros, and the largest 64-bit number fills all sixteen digits.
TEST(DownloadRegistry, IdsAreTwentyFiveCharactersWithLeadingZerosKept) {
  EXPECT_EQ(download_events::download_id_text(1), "download_0000000000000001");
  EXPECT_EQ(download_events::download_id_text(UINT64_MAX), "download_ffffffffffffffff");
  DownloadRegistry os_random;
  Recorder events;
  // The two sessions need different model ids. With equal ones the second registration would reuse
  // the queued first session and return the same id, whatever the id source does.
  auto a = os_random.register_download(events.emitter(), model_descriptor("a"), {});
  auto b = os_random.register_download(events.emitter(), model_descriptor("b"), {});
  EXPECT_EQ(a.download_id.size(), 25u);
  EXPECT_NE(a.download_id, b.download_id);
}

// Registration reuses an unfinished session of the same kind, source and key and says nothing.
TEST(DownloadRegistry, RegistrationReusesQueuedRunningAndFailedSessionsOnly) {
  using S = DownloadStatus;
  // Neither of these two descriptors has a model id, so matching falls back to the file name, and
  // for the second one, which has no file name either, to the display name.
  DownloadDescriptor by_file{DownloadKind::Generic, "A", std::string("a.bin"), std::nullopt, DownloadSource::Generic};
  DownloadDescriptor by_name{DownloadKind::Generic, "A", std::nullopt, std::nullopt, DownloadSource::Generic};
  struct Case {
    std::string name;
    DownloadDescriptor first;
    std::optional<S> first_becomes;  // after registration
    DownloadDescriptor second;
    bool reused;
  };
  // Takes the descriptor by value and returns the changed copy, so a case can vary one field of a
  // shared descriptor without touching the cases that use it later.
  auto with = [](DownloadDescriptor d, auto change) {
    change(d);
    return d;
  };
  const Case cases[] = {
      {"queued, same model", model_descriptor(), std::nullopt, model_descriptor(), true},
      {"running", model_descriptor(), S::Running, model_descriptor(), true},
      {"failed", model_descriptor(), S::Failed, model_descriptor(), true},
      {"paused", model_descriptor(), S::Paused, model_descriptor(), false},
      {"completed", model_descriptor(), S::Completed, model_descriptor(), false},
      {"cancelled", model_descriptor(), S::Cancelled, model_descriptor(), false},
      {"other source", model_descriptor(), std::nullopt,
       with(model_descriptor(), [](auto& d) { d.source = DownloadSource::Generic; }), false},
      {"other kind", model_descriptor(), std::nullopt,
       with(model_descriptor(), [](auto& d) { d.kind = DownloadKind::Generic; }), false},
      {"model id wins over file names", model_descriptor(), std::nullopt,
       with(model_descriptor(), [](auto& d) { d.filename = "other.gguf"; }), true},
      {"file name alone never matches a model session",
       with(model_descriptor(), [](auto& d) {
         // Kind, source and file name are made equal to those of by_file, so what still keeps the
         // two sessions apart is that one has a model id and the other has none.
         d.kind = DownloadKind::Generic;
         d.source = DownloadSource::Generic;
         d.filename = "a.bin";
       }),
       std::nullopt, by_file, false},
      {"same file name", by_file, std::nullopt, with(by_file, [](auto& d) { d.display_name = "B"; }), true},
      {"same display name", by_name, std::nullopt, by_name, true},
      {"display name is exact", by_name, std::nullopt, with(by_name, [](auto& d) { d.display_name = "a"; }), false},
  };
  for (const auto& c : cases) {
    // A registry per case, because a session left queued by one case would otherwise be reused by
    // the next one with the same descriptor.
    DownloadRegistry registry(&counter_ids);
    Recorder events;
    auto first = registry.register_download(events.emitter(), c.first, {});
    ASSERT_TRUE(first.created());
    // Sets the status directly; the marks below then bring running, failed and completed sessions
    // through the calls that a run would make. Paused and cancelled need no more than the status.
    if (c.first_becomes) registry.record_status(first.download_id, *c.first_becomes);
    if (c.first_becomes == S::Running) registry.emit_state_after_progress(events.emitter(), first.download_id);
    if (c.first_becomes == S::Failed) registry.emit_state_with_error(events.emitter(), first.download_id, "x");
    if (c.first_becomes == S::Completed) registry.complete_download(events.emitter(), first.download_id);
    // Drops the first registration's "queued 0" and the events of the marks, so the last check
    // sees what the second registration alone emits.
    events.take();
    auto second = registry.register_download(events.emitter(), c.second, {});
    // Three signs of reuse are checked together: the result says nothing was created, the id is
    // the first one's, and no event is sent. A new session differs in all three and announces
    // "queued 0".
    EXPECT_EQ(second.created(), !c.reused) << c.name;
    EXPECT_EQ(second.download_id == first.download_id, c.reused) << c.name;
    EXPECT_EQ(events.take(), c.reused ? std::vector<std::string>{} : std::vector<std::string>{"queued 0"}) << c.name;
  }
}

// One session through a sequence of marks and progress values: the snapshots emitted. Progress
// comes as a runner sends it, tagged with the stop count its start mark found.
TEST(DownloadRegistry, MarksAndProgressAsEventSequences) {
  struct Session {
    DownloadRegistry& registry;
    StateEmitter emit;
    std::string id;
    // The stop count as the last start mark returned it. It ties progress to one run: a pause or
    // cancel after that mark makes values carrying this number outdated.
    uint64_t run_stops = 0;
  };
  using Op = std::function<void(Session&)>;
  auto progress = [](uint8_t p) -> Op {
    // The count is read when the step runs, not when the list of steps is built, so the value
    // carries whatever the most recent start mark left in the session.
    return [p](Session& s) { s.registry.update_download_progress(s.emit, s.id, p, s.run_stops); };
  };
  Op start = [](Session& s) { s.run_stops = s.registry.emit_state_after_progress(s.emit, s.id).stops; };
  Op pause = [](Session& s) { s.registry.emit_state_after_pause(s.emit, s.id); };
  Op cancel = [](Session& s) { s.registry.emit_state_after_stop(s.emit, s.id); };
  Op fail = [](Session& s) { s.registry.emit_state_with_error(s.emit, s.id, "boom"); };
  struct Case {
    std::string name;
    std::vector<Op> ops;
    std::vector<std::string> events;
  };
  // Two paused cases differ only in order. With start, progress 30, pause, progress 90, the last
  // value carries the count from before the pause and is dropped without an event. With pause,
  // start, progress 90, the silent start mark picks up the count after the pause, so the value is
  // accepted but only repeats "paused 0": neither status nor percentage moves.
  const Case cases[] = {
      {"progress never goes down", {start, progress(55), progress(40)}, {"running 0", "running 55", "running 55"}},
      {"a failure keeps the percentage; later progress leaves it failed",
       {start, progress(30), fail, progress(50)},
       {"running 0", "running 30", "failed 30 boom", "failed 30 boom"}},
      {"a stopped run's late progress is dropped", {start, progress(30), pause, progress(90)},
       {"running 0", "running 30", "paused 30"}},
      {"progress leaves a paused session paused", {pause, start, progress(90)}, {"paused 0", "paused 0"}},
      {"progress leaves a cancelled session cancelled", {cancel, start, progress(90)}, {"cancelled 0", "cancelled 0"}},
      {"the start mark leaves paused and cancelled sessions alone", {pause, start, cancel, start},
       {"paused 0", "cancelled 0"}},
      {"a failed session starts again", {fail, start}, {"failed 0 boom", "running 0"}},
  };
  for (const auto& c : cases) {
    DownloadRegistry registry(&counter_ids);
    Recorder events;
    // Registers the session while the aggregate is being filled, so its "queued 0" is already
    // recorded on the next line and can be taken out before the steps run.
    Session session{registry, events.emitter(), registry.register_download(events.emitter(), model_descriptor(), {}).download_id};
    EXPECT_EQ(events.take(), std::vector<std::string>{"queued 0"});
    for (const auto& op : c.ops) op(session);
    EXPECT_EQ(events.take(), c.events) << c.name;
  }
  // Every mark on an unknown id is silent.
  DownloadRegistry registry;
  Recorder events;
  // The count stays 0 here, since no start mark can find a session to read one from. The steps are
  // the same as above, so each kind of mark is tried on an id the registry does not hold.
  Session unknown{registry, events.emitter(), "nope"};
  for (const auto& op : {start, pause, cancel, fail, progress(5)}) op(unknown);
  registry.complete_download(events.emitter(), "nope");
  EXPECT_TRUE(events.take().empty());
}

// A session that completes ends the paused and failed sessions fetching one of its files (the
// same address into the same path) once all of their files are in place; sessions of another
// address or still unfinished elsewhere stay as they are.
TEST(DownloadRegistry, ACompletedSessionEndsTheWaitingSessionsOfItsFiles) {
  using S = DownloadStatus;
  auto request = [](const std::string& address, const std::string& path) {
    return HttpDownloadRequest{url::Url::parse(address).value(), fs::path(path)};
  };
  // Two files of one download in the same folder. The second one lets a case hold a session that
  // is only partly satisfied by the file that just arrived.
  const auto model = request("http://hub/o/r/m.gguf", "/data/model/m.gguf");
  const auto projector = request("http://hub/o/r/p.gguf", "/data/model/p.gguf");
  struct Case {
    std::string name;
    S other_status;
    std::vector<HttpDownloadRequest> other_files;
    // The paths that count as present. The check below looks them up as text, so the cases need no
    // files on disk.
    std::set<std::string> in_place;
    bool ended;
  };
  const Case cases[] = {
      {"paused, same file", S::Paused, {model}, {"/data/model/m.gguf"}, true},
      {"failed, same file", S::Failed, {model}, {"/data/model/m.gguf"}, true},
      {"same file written as another path", S::Paused, {request("http://hub/o/r/m.gguf", "/data/model/./m.gguf")},
       {"/data/model/m.gguf"}, true},
      {"its projector in place too", S::Paused, {model, projector}, {"/data/model/m.gguf", "/data/model/p.gguf"}, true},
      {"its projector still missing", S::Paused, {model, projector}, {"/data/model/m.gguf"}, false},
      {"another address into the same path", S::Paused, {request("http://other/m.gguf", "/data/model/m.gguf")},
       {"/data/model/m.gguf"}, false},
      {"running", S::Running, {model}, {"/data/model/m.gguf"}, false},
      {"cancelled", S::Cancelled, {model}, {"/data/model/m.gguf"}, false},
      {"nothing recorded", S::Paused, {}, {"/data/model/m.gguf"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadRegistry registry(&counter_ids);
    Recorder events;
    // The sessions use different model ids on purpose. With one id, the second registration would
    // reuse a failed or running first session, and there would be no other session left to end.
    const std::string other = registry.register_download(events.emitter(), model_descriptor("first"), {}).download_id;
    registry.record_files(other, c.other_files);
    registry.record_status(other, c.other_status);
    const std::string done = registry.register_download(events.emitter(), model_descriptor("second"), {}).download_id;
    registry.record_files(done, {model});
    registry.complete_download(events.emitter(), done);
    // Clears the events of both registrations and of the completion itself, so that the next take
    // shows only what ending the waiting session emits.
    events.take();
    // Returns the ids it ended, leaving out the session that triggered it. In the case with a
    // projector, both paths must be in the set: with only m.gguf present the paused session is not
    // returned and emits nothing.
    const auto ended = registry.complete_sessions_finished_by(
        events.emitter(), done, [&](const fs::path& p) { return c.in_place.count(p.string()) > 0; });
    EXPECT_EQ(ended, c.ended ? std::vector<std::string>{other} : std::vector<std::string>{});
    EXPECT_EQ(events.take(), c.ended ? std::vector<std::string>{"completed 100"} : std::vector<std::string>{});
    // Also checks the sessions that must be left alone: they keep the exact status recorded
    // before, so a running or cancelled one is not changed silently.
    EXPECT_EQ(registry.get_download_state(other)->status, c.ended ? S::Completed : c.other_status);
  }
}

// A session that named the file through a linked folder waits on the same file.
TEST(DownloadRegistry, AFileNamedThroughALinkedFolderIsTheSameFile) {
  // A symbolic link has to exist on disk to be resolved, so this test needs a real folder. The
  // process id keeps parallel runs apart, and the removal that follows clears what an aborted run
  // with the same id left behind.
  const fs::path root = fs::temp_directory_path() / ("qel-registry-link-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "linked");
  const url::Url address = url::Url::parse("http://hub/o/r/m.gguf").value();
  DownloadRegistry registry(&counter_ids);
  Recorder events;
  const std::string other = registry.register_download(events.emitter(), model_descriptor("first"), {}).download_id;
  registry.record_files(other, {HttpDownloadRequest{address, root / "linked" / "m.gguf"}});
  registry.record_status(other, DownloadStatus::Paused);
  const std::string done = registry.register_download(events.emitter(), model_descriptor("second"), {}).download_id;
  registry.record_files(done, {HttpDownloadRequest{address, root / "real" / "m.gguf"}});
  registry.complete_download(events.emitter(), done);
  // The presence check answers true for every path, so the result depends only on whether
  // "linked/m.gguf" and "real/m.gguf" are recognised as one file.
  EXPECT_EQ(registry.complete_sessions_finished_by(events.emitter(), done, [](const fs::path&) { return true; }),
            std::vector<std::string>{other});
  fs::remove_all(root);
}

TEST(DownloadRegistry, ActiveListHoldsQueuedRunningAndPausedSessions) {
  DownloadRegistry registry(&counter_ids);
  Recorder events;
  auto e = events.emitter();
  EXPECT_TRUE(registry.list_active_download_states().empty());
  // Each session gets its own model id; otherwise the registrations would collapse into the one
  // that is still queued.
  auto add = [&](std::string model) { return registry.register_download(e, model_descriptor(std::move(model)), {}).download_id; };
  auto queued = add("q"), running = add("r"), paused = add("p"), failed = add("f"), done = add("c");
  registry.emit_state_after_progress(e, running);
  registry.emit_state_after_pause(e, paused);
  registry.emit_state_with_error(e, failed, "x");
  registry.complete_download(e, done);
  // The listing is compared as a set, so the test does not depend on the order in which the
  // registry returns sessions. The id is part of each text, which shows that the right session has
  // the right status.
  std::set<std::string> listed;
  for (const auto& s : registry.list_active_download_states()) listed.insert(s.download_id + " " + brief(s));
  EXPECT_EQ(listed, (std::set<std::string>{queued + " queued 0", running + " running 0", paused + " paused 0"}));
}

// ---- the runner and the control commands over a scripted transfer ----

// A step of the scripted transfer: a progress value, or something a user does meanwhile.
using Step = std::variant<int, std::function<void()>>;

// Joins the real registry, manager and services and replaces only the start of a batch. A test
// adds a session, fills script_, calls run and then compares events. script_ has to be set before
// run, because the transfer copies it when it starts.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qel-download-sessions-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    download_session_runner::RunnerContext ctx;
    ctx.registry = &registry_;
    ctx.manager = &manager_;
    // A short poll keeps the runner's reaction to a change of status within a few tens of
    // milliseconds, so the tests stay quick.
    ctx.status_poll = 20ms;
    // Ignores the application handle and records everything in events_, which is why the tests can
    // pass a null handle to the services.
    ctx.emitter_for = [this](const shell::AppHandle&) { return events_.emitter(); };
    ctx.start_batch = [this](std::vector<HttpDownloadRequest> requests, std::optional<std::string> id) {
      return start_scripted(std::move(requests), std::move(id));
    };
    services_ = make_download_services(ctx);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The scripted transfer: registers one file with the manager (its temporary file on disk), sends
  // the script's values, runs its actions, and ends as a real transfer does once stopped.
  Result<http_download::DownloadBatch> start_scripted(std::vector<HttpDownloadRequest>, std::optional<std::string> id) {
    // Counted before the start error is looked at, so a refused start counts too. A count of 0
    // therefore shows that the runner did not even try.
    ++batches_started_;
    if (start_error_) return Err(*start_error_);
    // The same capacity as a real batch's channel, so the runner meets the same back-pressure
    // between values.
    auto [tx, rx] = rt::channel<uint8_t>(1);
    http_download::DownloadBatch batch{rx, rt::CancellationToken(), std::make_shared<http_download::BatchFailure>()};
    std::ofstream(temp()) << "partial";
    auto stop = batch.stop.child();
    current_stop_ = stop;
    // The id is read without a check, so a session must be run with one. The shared registration
    // keeps the transfer listed with the manager until the thread below ends it.
    auto registration = std::make_shared<TransferRegistration>(manager_.register_transfer(*id, "m.gguf", temp(), stop));
    // The script is copied into the thread, so the test may change script_ afterwards. The
    // previous transfer must have been joined by now: assigning to a std::thread that is still
    // joinable terminates the program.
    transfer_ = std::thread([this, tx = tx, stop, registration, script = script_]() mutable {
      bool failed = false;
      // The starting point for waiting on events. If the test took its events before the run,
      // "running 0" is the one event recorded here, so after sending 40 the target is 2 and a
      // following action waits until "running 40" has been recorded.
      size_t expected_events = events_.size();
      for (const auto& step : script) {
        // Looked at before each step, so a stop made by one step keeps all later values of the
        // script from being sent.
        if (stop.is_cancelled()) break;
        if (auto* value = std::get_if<int>(&step)) {
          failed = failed || *value == 101;
          (void)tx.send(static_cast<uint8_t>(*value));
          // Counts one event for each value. That holds for a lower value too, since the registry
          // then repeats the stored percentage as a new snapshot.
          ++expected_events;
        } else {
          // The user acts once the runner has shown every value sent so far.
          for (int i = 0; i < 1000 && events_.size() < expected_events; ++i) std::this_thread::sleep_for(2ms);
          // The wait above gives up after 1000 rounds of 2 ms, about two seconds, and the action
          // runs all the same. A missing snapshot then shows as a failed expectation and not as a
          // test that hangs.
          std::get<std::function<void()>>(step)();
        }
      }
      // Ended before the closing value is sent. A stop with deletion waits for this moment before
      // it removes the temporary file, and ending twice is avoided by keeping this the single
      // explicit end.
      registration->end();
      // The closing 100 is sent after a stop as well, so the runner cannot take it as proof of
      // success and has to look at the session's status. Only a script that sent 101 ends without
      // it.
      if (!failed) (void)tx.send(100);
    });
    return batch;
  }

  Result<DownloadSessionOutcome> run(const std::string& id) {
    auto outcome = services_->run_download_session({}, nullptr, id);
    // The transfer is joined before the user threads because it is the one that adds to users_.
    // Once it has ended, the list can be walked and cleared without a lock.
    if (transfer_.joinable()) transfer_.join();
    for (auto& t : users_) t.join();
    users_.clear();
    return outcome;
  }
  // What a user does while the transfer runs, from a task of its own (as a command would); the
  // transfer goes on once that has stopped it or is done.
  Step user(std::function<void()> act) {
    // The action gets a thread of its own because a stop with deletion waits for the transfer to
    // let go of its file. Run on the transfer's thread, it would be waiting for itself.
    return std::function<void()>([this, act] {
      // Shared between the two threads, since the transfer may stop waiting as soon as it is
      // cancelled and leave this function while the action is still running.
      auto done = std::make_shared<std::atomic<bool>>(false);
      users_.emplace_back([act, done] {
        act();
        *done = true;
      });
      // Ends when the action is done or the transfer was told to stop, and after 1000 rounds of 5
      // ms, about five seconds, in any case. An action that stops nothing lets the script go on
      // afterwards.
      for (int i = 0; i < 1000 && !*done && !current_stop_.is_cancelled(); ++i) std::this_thread::sleep_for(5ms);
    });
  }
  // The answer with the session's id written as <id>.
  std::string answer(const Status& s, const std::string& id) {
    if (s.ok()) return "ok";
    std::string text = s.error().message;
    // Session ids come from a counter shared by all tests and depend on which ran before, so the
    // id is replaced to let expected answers be fixed texts. Only its first occurrence is
    // replaced.
    if (auto at = text.find(id); at != std::string::npos) text.replace(at, id.size(), "<id>");
    return text;
  }
  // A new session (a model of its own, so that no earlier session of the test is reused).
  std::string add() {
    return services_->register_download(model_descriptor("m" + std::to_string(++models_)), {}, nullptr).download_id;
  }
  fs::path temp() const { return dir_ / "m.gguf.QelTarvelDownload"; }

  fs::path dir_;
  DownloadRegistry registry_{&counter_ids};
  DownloadManager manager_{DownloadManager::Options{2s}};
  Recorder events_;
  std::shared_ptr<DownloadServices> services_;
  std::vector<Step> script_;
  // While set, every batch start fails with this text. A test that goes on to another run has to
  // reset it.
  std::optional<std::string> start_error_;
  std::thread transfer_;
  std::vector<std::thread> users_;
  // Set before the transfer thread is created, so that thread can read it in its waits without a
  // lock.
  rt::CancellationToken current_stop_;
  // Guards answers_ while the user threads add to it. The test reads the list after run has joined
  // them.
  std::mutex answers_mu_;
  std::vector<std::string> answers_;
  int batches_started_ = 0;
  int models_ = 0;
};

std::string outcome_text(const Result<DownloadSessionOutcome>& r) {
  if (!r.ok()) return "error: " + r.error().message;
  switch (*r) {
    case DownloadSessionOutcome::Completed: return "completed";
    case DownloadSessionOutcome::Paused: return "paused";
    case DownloadSessionOutcome::Cancelled: return "cancelled";
  }
  return "?";
}

TEST_F(Sessions, RunnerSettlesEachScriptAsTheUserLeftIt) {
  struct Case {
    std::string name;
    // A function of the id and not a ready list, because the id is known only once the case's
    // session has been registered.
    std::function<std::vector<Step>(const std::string& id)> script;
    std::vector<std::string> events;  // after registration
    std::string outcome;
    std::vector<std::string> answers = {};
  };
  auto record = [this](std::string a) {
    std::lock_guard lock(answers_mu_);
    answers_.push_back(std::move(a));
  };
  auto stop_file = [this, record](bool del, std::string id) {
    auto r = services_->stop_download(nullptr, "m.gguf", del);
    // Success carries whether something was deleted: true becomes "deleted" and false "kept". A
    // refusal is recorded as its error text with the id blanked.
    record(r.ok() ? (*r ? "deleted" : "kept") : answer(Err(r.error()), id));
  };
  const Case cases[] = {
      {"completes at 100", [](auto&) { return std::vector<Step>{40, 55}; },
       {"running 0", "running 40", "running 55", "running 100", "completed 100"}, "completed"},
      {"a lower value repeats the stored one", [](auto&) { return std::vector<Step>{55, 40}; },
       {"running 0", "running 55", "running 55", "running 100", "completed 100"}, "completed"},
      {"the error token fails the session", [](auto&) { return std::vector<Step>{40, 101}; },
       {"running 0", "running 40", "failed 40 download failed"}, "error: download failed"},
      {"a paused session never completes",
       [&](const std::string& id) {
         // The inner function copies the id and the recorder function, since it runs later on
         // another thread, after the script function has returned.
         return std::vector<Step>{40, user([=, this] { record(answer(services_->pause_download(nullptr, id), id)); })};
       },
       {"running 0", "running 40", "paused 40"}, "paused", {"ok"}},
      {"cancelled while running",
       [&](const std::string& id) {
         return std::vector<Step>{40, user([=, this] { record(answer(services_->cancel_download(nullptr, id), id)); })};
       },
       {"running 0", "running 40", "cancelled 40"}, "cancelled", {"ok"}},
      {"a failure after a cancel is dropped",
       [&](const std::string& id) {
         // Marks the session cancelled in the registry alone and leaves the transfer's stop token
         // untouched, so the script goes on and really sends 101. The runner must then keep
         // "cancelled 40" and emit no failure.
         return std::vector<Step>{
             40, std::function<void()>([=, this] { registry_.emit_state_after_stop(events_.emitter(), id); }), 101};
       },
       {"running 0", "running 40", "cancelled 40"}, "cancelled"},
      {"stopping the file without deletion pauses; a second stop puts the snapshot back",
       [&](const std::string& id) {
         // Both stops run in one action, so the second follows at once and is expected to find the
         // transfer still listed but already told to stop. It is refused, and "paused 30" appears
         // just once in the events.
         return std::vector<Step>{30, user([=] {
                                    stop_file(false, id);
                                    stop_file(false, id);
                                  })};
       },
       {"running 0", "running 30", "paused 30"}, "paused", {"kept", "Download <id> is already stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_.clear();
    const std::string id = add();
    // Removes the registration's "queued 0", so the expected lists start with the run's own
    // "running 0".
    events_.take();
    script_ = c.script(id);
    EXPECT_EQ(outcome_text(run(id)), c.outcome);
    EXPECT_EQ(events_.take(), c.events);
    EXPECT_EQ(answers_, c.answers);
  }
}

TEST_F(Sessions, RunnerEdgeCases) {
  // An empty list completes through the real batch start: running, running 100, completed.
  {
    // Leaves start_batch unset, so the scripted transfer is not used here. An empty list needs no
    // server: the batch answers 100 without any request.
    download_session_runner::RunnerContext ctx;
    ctx.registry = &registry_;
    ctx.manager = &manager_;
    const std::string id = add();
    events_.take();
    EXPECT_EQ(outcome_text(download_session_runner::run_download_session(ctx, {}, events_.emitter(), id)), "completed");
    EXPECT_EQ(events_.take(), (std::vector<std::string>{"running 0", "running 100", "completed 100"}));
  }
  // A transfer that cannot start fails the session with its text.
  {
    const std::string id = add();
    events_.take();
    start_error_ = "Failed to HEAD http://127.0.0.1:9/m.gguf: 404 Not Found";
    EXPECT_EQ(outcome_text(run(id)), "error: " + *start_error_);
    EXPECT_EQ(events_.take(), (std::vector<std::string>{"running 0", "failed 0 " + *start_error_}));
    // Without this the run of the unknown id below would fail to start instead of completing.
    start_error_.reset();
  }
  // An unknown id runs its transfer without any event.
  script_ = {20};
  // The outcome comes from the transfer's values, while the registry ignores marks for an id it
  // does not hold. That is why the run completes and still leaves no event.
  EXPECT_EQ(outcome_text(run("download_unknown")), "completed");
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(Sessions, CancelledOrPausedWhileQueuedIsNeverDownloaded) {
  // Nothing is registered yet (the run has not listed its transfers): the pause holds all the
  // same, and the run finds it and fetches nothing.
  const std::string id = add();
  events_.take();
  // With no transfer listed there is nothing to signal, yet the pause must succeed. Treating that
  // as "not found" would lose the user's choice and let the queued run start fetching.
  ASSERT_TRUE(services_->pause_download(nullptr, id).ok());
  EXPECT_EQ(registry_.get_download_state(id)->status, DownloadStatus::Paused);
  EXPECT_EQ(events_.take(), std::vector<std::string>{"paused 0"});
  EXPECT_EQ(outcome_text(run(id)), "paused");
  // So does a cancel: announced, and the run finds it.
  const std::string other = add();
  events_.take();
  ASSERT_TRUE(services_->cancel_download(nullptr, other).ok());
  EXPECT_EQ(events_.take(), std::vector<std::string>{"cancelled 0"});
  EXPECT_EQ(outcome_text(run(other)), "cancelled");
  // Covers both runs: neither reached the start of a batch, so no request could have been sent.
  // The runs are silent as well, since the pause and the cancel had already been announced.
  EXPECT_EQ(batches_started_, 0);
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(Sessions, CancelOfAPausedSessionDeletesItsTemporaryFile) {
  const std::string id = add();
  script_ = {40, user([this, id] { EXPECT_TRUE(services_->pause_download(nullptr, id).ok()); })};
  EXPECT_EQ(outcome_text(run(id)), "paused");
  // Shows that the pause itself kept the file; without this check the later absence would not
  // prove that the cancel deleted it.
  ASSERT_TRUE(fs::exists(temp()));
  events_.take();
  // The transfer has ended by now, so there is nothing left to signal. The file is found because
  // the manager remembers the temporary files of ended transfers by session. The percentage
  // reached, 40, stays in the cancelled snapshot.
  EXPECT_TRUE(services_->cancel_download(nullptr, id).ok());
  EXPECT_FALSE(fs::exists(temp()));
  EXPECT_EQ(events_.take(), std::vector<std::string>{"cancelled 40"});
  auto again = services_->cancel_download(nullptr, id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "Download cannot be cancelled");
  // The error kind tells a refusal because of the session's status apart from a stop that was
  // tried and failed.
  EXPECT_NE(again.error().kind, kStopFailed);
}

TEST_F(Sessions, StopWithDeletionCancelsAndRemovesOnlyTheTemporaryFile) {
  const std::string id = add();
  std::ofstream(dir_ / "m.gguf") << "an older complete file";
  // Filled in by the user's thread and read only after run has joined it. It is optional so that
  // an action that did not run shows up as a failed assertion.
  std::optional<Result<bool>> stopped;
  // The deletion waits until the transfer let go of its file.
  script_ = {30, user([this, &stopped] { stopped = services_->stop_download(nullptr, "m.gguf", true); })};
  EXPECT_EQ(outcome_text(run(id)), "cancelled");
  ASSERT_TRUE(stopped && stopped->ok());
  EXPECT_TRUE(**stopped);
  EXPECT_FALSE(fs::exists(temp()));
  EXPECT_TRUE(fs::exists(dir_ / "m.gguf"));
  // The list starts with "queued 0" because this test takes no events between the registration and
  // the run.
  EXPECT_EQ(events_.take(), (std::vector<std::string>{"queued 0", "running 0", "running 30", "cancelled 30"}));
  // The file is no longer mapped: a second stop uses its name as the id.
  auto again = services_->stop_download(nullptr, "m.gguf", true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "Download not found for id: m.gguf");
}

TEST_F(Sessions, ResumeAndRetryClaimTheSessionOnce) {
  const std::string id = services_->register_tracked_download(
      model_descriptor(), {{url::Url::parse("http://127.0.0.1:9/m.gguf").value(), dir_ / "m.gguf"}}, nullptr).download_id;
  // The three refusals have their own texts: an unknown id, and a queued session that is neither
  // paused nor failed. None of them changes the session, which is why the later claim still works.
  EXPECT_EQ(services_->claim_resume(nullptr, "nope").error().message, "Download not found");
  EXPECT_EQ(services_->claim_resume(nullptr, id).error().message, "Download is not paused");
  EXPECT_EQ(services_->claim_retry(nullptr, id).error().message, "Download is not failed");
  registry_.emit_state_with_error(events_.emitter(), id, "boom");
  events_.take();
  // Two retries arriving together: one claims the session, the other finds it running.
  std::vector<std::string> answers(2);
  // Each thread writes its own element of a vector whose size no longer changes, so the answers
  // need no lock.
  std::thread a([&] { auto r = services_->claim_retry(nullptr, id); answers[0] = r.ok() ? "claimed" : r.error().message; });
  std::thread b([&] { auto r = services_->claim_retry(nullptr, id); answers[1] = r.ok() ? "claimed" : r.error().message; });
  a.join();
  b.join();
  // Either thread may win, so the answers are sorted before comparing. The capital "D" sorts
  // before the small "c", which gives the order expected below.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"Download is not failed", "claimed"}));
  // The claim itself moves the session to running and announces it. A single event shows that the
  // losing retry emitted nothing.
  EXPECT_EQ(events_.take(), std::vector<std::string>{"running 0"});
  // A paused tracked download resumes its requests, as a retry does.
  registry_.emit_state_after_pause(events_.emitter(), id);
  auto resumed = services_->claim_resume(nullptr, id);
  ASSERT_TRUE(resumed.ok());
  // The claim hands back the request stored at registration, which the caller needs to start the
  // transfer again.
  EXPECT_EQ(resumed->http_requests.size(), 1u);
  // A session with nothing stored to fetch is refused.
  const std::string empty = add();
  // The session is put into the right status first, so the refusal can only come from the empty
  // request list. The text therefore differs from "Download is not paused".
  registry_.emit_state_after_pause(events_.emitter(), empty);
  EXPECT_EQ(services_->claim_resume(nullptr, empty).error().message, "Download cannot be resumed");
  registry_.emit_state_with_error(events_.emitter(), empty, "x");
  EXPECT_EQ(services_->claim_retry(nullptr, empty).error().message, "Download cannot be retried");
}

// A pause followed at once by a resume: the first run's late closing value neither completes the
// session nor lifts its percentage; the first run settles as paused.
TEST_F(Sessions, AResumeWhileTheStoppedRunEndsLeavesTheNewRunAlone) {
  const std::string id = services_->register_tracked_download(
      model_descriptor(), {{url::Url::parse("http://127.0.0.1:9/m.gguf").value(), dir_ / "m.gguf"}}, nullptr).download_id;
  // The run starts with one stop count and the pause raises it. The resume shows "running 40"
  // again, then the old transfer sends its closing 100 with the old count. Accepted, it would add
  // "running 100" and "completed 100" to the events.
  script_ = {40, user([this, id] {
               EXPECT_TRUE(services_->pause_download(nullptr, id).ok());
               EXPECT_TRUE(services_->claim_resume(nullptr, id).ok());
             })};
  events_.take();
  EXPECT_EQ(outcome_text(run(id)), "paused");
  EXPECT_EQ(events_.take(), (std::vector<std::string>{"running 0", "running 40", "paused 40", "running 40"}));
  // No second run is started here, so the session stays as the resume left it. Any other status
  // would mean that the old run had written over it.
  EXPECT_EQ(registry_.get_download_state(id)->status, DownloadStatus::Running);
}

// A pause or a cancel right after a resume, while the paused run's transfer is still ending
// (listed, already told to stop) and the resumed run has listed none yet: it is taken, and the
// new run finds it when it starts its transfers.
TEST_F(Sessions, APauseOrCancelRightAfterAResumeIsTakenWhileTheStoppedTransferEnds) {
  const std::string id = services_->register_tracked_download(
      model_descriptor(), {{url::Url::parse("http://127.0.0.1:9/m.gguf").value(), dir_ / "m.gguf"}}, nullptr).download_id;
  // A failure followed by a claimed retry brings the session to running without starting a
  // scripted transfer, so the test decides itself when a transfer is listed.
  registry_.emit_state_with_error(events_.emitter(), id, "boom");
  ASSERT_TRUE(services_->claim_retry(nullptr, id).ok());
  rt::CancellationToken first;
  // Registered by hand and held open to the end of the test, so the pauses and the cancel below
  // all meet the same transfer, which is slow to let go.
  auto ending = manager_.register_transfer(id, "m.gguf", temp(), first);
  ASSERT_TRUE(services_->pause_download(nullptr, id).ok());
  EXPECT_TRUE(first.is_cancelled());
  ASSERT_TRUE(services_->claim_resume(nullptr, id).ok());
  // The only listed transfer was already told to stop, for which the manager alone answers
  // "already stopped". The service must take the pause anyway, since it is meant for the resumed
  // run that has listed nothing yet.
  EXPECT_EQ(answer(services_->pause_download(nullptr, id), id), "ok");
  EXPECT_EQ(registry_.get_download_state(id)->status, DownloadStatus::Paused);
  // A cancel in the same moment is taken too.
  ASSERT_TRUE(services_->claim_resume(nullptr, id).ok());
  EXPECT_EQ(answer(services_->cancel_download(nullptr, id), id), "ok");
  EXPECT_EQ(registry_.get_download_state(id)->status, DownloadStatus::Cancelled);
  ending.end();
}

TEST_F(Sessions, WaitUntilSettledPollsUntilPausedCompletedOrCancelled) {
  download_session_runner::RunnerContext ctx;
  ctx.registry = &registry_;
  ctx.status_poll = 10ms;
  const std::string id = add();
  registry_.emit_state_with_error(events_.emitter(), id, "x");
  // The task refers to ctx and id by reference, so it has to finish before the test leaves this
  // scope. The second join below waits for that.
  auto waited = rt::spawn([&] { return download_session_runner::wait_until_settled(ctx, id); });
  // At a poll of 10 ms this allows about ten looks at the failed session. The join running out of
  // time is the expected result, since a failed session can still be retried.
  EXPECT_FALSE(waited.join(rt::Deadline::after(100ms)).ok());  // a failed session keeps it waiting
  registry_.complete_download(events_.emitter(), id);
  // The long limit is only a guard against hanging; the next poll after the completion should end
  // the wait within a few milliseconds.
  auto outcome = waited.join(rt::Deadline::after(5s));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, DownloadSessionOutcome::Completed);
}

}  // namespace
}  // namespace qel::download_manager
