// Signed updates: keys and signatures made by minisign, the manifest and package served by a
// loopback server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/shell/headless_shell.h"
#include "platform/shell/ui_assets.h"
#include "platform/shell/updater.h"

namespace qel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the bytes unchanged. A file that cannot be opened yields an empty string rather than an
// error, so callers notice it through a failed comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64(const std::string& s) {
  // The length macro counts the closing NUL that sodium writes. Three input bytes need 4
  // characters plus 1, so the buffer has 5, and the resize below drops the last.
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Makes two key pairs with the minisign program, which must be on the path. The folder carries the
// process id, so two runs at the same time do not share keys. UpdateHost inherits this, and its
// suite creates the folder anew after this suite has removed it.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // sodium_init answers 1 when the library is already initialised, as it is for the second
    // suite, so anything from 0 up is a success.
    ASSERT_GE(sodium_init(), 0);
    dir_ = new fs::path(fs::temp_directory_path() / ("qel-minisign-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    for (const char* key : {"a", "b"}) {
      // With -W the secret key gets no password, so signing needs no prompt, and -f overwrites a
      // key left by an earlier process with the same id.
      std::string cmd = "minisign -G -W -f -p '" + (*dir_ / key).string() + ".pub' -s '" + (*dir_ / key).string() +
                        ".sec' >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  // Signs `data` with key `key` ("ED" prehashed unless legacy) and answers the signature file.
  static std::string sign(const std::string& data, const char* key, bool legacy = false,
                          const std::string& comment = "version 9.9.9") {
    // Gives each signed text its own file, so a later signature does not overwrite an earlier one.
    static int n = 0;
    fs::path file = *dir_ / ("data" + std::to_string(n++));
    std::ofstream(file, std::ios::binary) << data;
    // Standard input comes from /dev/null so that a prompt cannot block the run. The comment is
    // placed between single quotes and must not contain one.
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + (*dir_ / key).string() +
                      ".sec' -m '" + file.string() + "' -t '" + comment + "' </dev/null >/dev/null 2>&1";
    // Not an ASSERT, because those macros return without a value and this function has to return a
    // string.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return slurp(file.string() + ".minisig");
  }
  static MinisignPublicKey key(const char* name) {
    return MinisignPublicKey::parse(slurp((*dir_ / name).string() + ".pub")).value();
  }
  // A setting is the whole public key file in base64, the form from_setting takes, while key()
  // hands the plain file text to parse.
  static std::string setting(const char* name) { return base64(slurp((*dir_ / name).string() + ".pub")); }
  static inline fs::path* dir_ = nullptr;
};

TEST_F(Minisign, VerifiesWhatMinisignSigned) {
  std::string data = "package bytes \x01\x02";
  // The prehashed and the legacy form go through the same call, which has to tell them apart from
  // the signature itself.
  EXPECT_TRUE(verify_minisign(key("a"), sign(data, "a"), data).ok());
  EXPECT_TRUE(verify_minisign(key("a"), sign(data, "a", true), data).ok());
  EXPECT_TRUE(MinisignPublicKey::from_setting(setting("a")).ok());
}

TEST_F(Minisign, RefusesWhatDoesNotMatch) {
  std::string data = "the real package";
  std::string sig = sign(data, "a");
  // The key names the pair whose public half does the checking. The signatures come from "a", so
  // "b" must be refused for the key although the data is intact.
  struct Case {
    std::string name, signature, data, error;
    const char* key;
  };
  std::string comment_changed = sig;
  // The replacement has the same 13 characters, so nothing but the text of the trusted comment
  // changes. minisign covers that comment with a second signature, hence a different error from
  // the one for changed data.
  comment_changed.replace(comment_changed.find("version 9.9.9"), 13, "version 9.9.8");
  std::vector<Case> cases = {
      {"tampered data", sig, data + "!", "signature verification failed", "a"},
      {"tampered legacy data", sign(data, "a", true), "x" + data, "signature verification failed", "a"},
      {"other key", sig, data, "the signature was made with another key", "b"},
      {"trusted comment changed", comment_changed, data, "trusted comment verification failed", "a"},
      {"not a signature", "hello\n", data, "invalid signature file", "a"},
  };
  for (const auto& c : cases) {
    auto s = verify_minisign(key(c.key), c.signature, c.data);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message, c.error) << c.name;
  }
  EXPECT_FALSE(MinisignPublicKey::from_setting("not base64!").ok());
}

// Manifest members of the wrong type are the manifest's error: a "notes" number used to throw out
// of the check task, so the call ended without an answer.
TEST(UpdateManifest, MembersOfTheWrongTypeMakeItInvalid) {
  const SemVer current = SemVer::parse("0.7.33").value();
  // The signature is far too short to be a minisign file, yet the manifest is accepted: parsing
  // asks for base64, and verification is left to the download.
  const std::string package = R"({"linux-x86_64":{"url":"https://h/p","signature":"c2ln"}})";
  const std::string invalid = "the update manifest of https://h/latest.json is invalid";
  // The cases also fix the order of the checks. A "notes" number is no error when the version is
  // 0.7.33, because a version that is not newer ends the reading before that member is looked at.
  struct Case {
    std::string manifest;
    std::string outcome;  // the offered version, "none", or the error
  } cases[] = {
      {R"({"version":"v0.8.0","platforms":)" + package + "}", "0.8.0"},
      {R"({"version":"0.8.0","notes":null,"pub_date":null,"platforms":)" + package + "}", "0.8.0"},
      {R"({"version":"0.7.33","notes":5})", "none"},
      {R"({"version":"0.8.0","notes":5,"platforms":)" + package + "}", invalid},
      {R"({"version":"0.8.0","pub_date":{"y":2026},"platforms":)" + package + "}", invalid},
      {R"({"version":8})", invalid},
      {"[1]", invalid},
      {R"({"version":"0.8"})", "unexpected end of input while parsing version"},
      {R"({"version":"0.8.0","platforms":[]})", "the update manifest has no package for linux-x86_64"},
      {R"({"version":"0.8.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":7}}})",
       "the update manifest's package for linux-x86_64 is invalid"},
      {R"({"version":"0.8.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"#"}}})",
       "the update signature is not base64"},
  };
  for (const Case& c : cases) {
    auto read = parse_update_manifest(c.manifest, "https://h/latest.json", current, "linux-x86_64");
    // Folds the three results into one string: the error text, the offered version, or "none" when
    // the read succeeded without an update.
    std::string outcome = !read.ok() ? read.error().message : *read ? (*read)->version.to_string() : "none";
    EXPECT_EQ(outcome, c.outcome) << c.manifest;
  }
}

// A loopback update host.
class UpdateHost : public Minisign {
 protected:
  // The handlers read manifest_ and package_ when a request arrives, so a test can change them
  // without restarting the server. No lock guards them, so change them only while no request is
  // running.
  void SetUp() override {
    package_ = "new program build";
    // The signature is made once, for this text. A test that changes package_ later does not renew
    // it, and that is what makes its download fail.
    signature_ = sign(package_, "a");
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest_.dump(), "application/json");
    });
    server_.Get("/pkg.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_, "application/octet-stream");
    });
    server_.Get("/big.json", [](const httplib::Request&, httplib::Response& res) {
      // Leading spaces are valid JSON, so the body is well formed and fails for its size alone:
      // 4098 bytes against the limit of 1024 in settings().
      res.set_content(std::string(4096, ' ') + "{}", "application/json");
    });
    server_.Get("/slow.json", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(600ms);
      res.set_content("{}", "application/json");
    });
    // One byte every 300 ms, for up to 12 s (ends early once the server stops).
    server_.Get("/trickle.json", [this](const httplib::Request&, httplib::Response& res) {
      // Set as soon as the request arrives, so that a test can wait until the transfer is really
      // under way.
      trickle_started_ = true;
      res.set_chunked_content_provider("application/json", [this](size_t sent, httplib::DataSink& sink) {
        if (sent >= 40 || stopping_) return false;
        if (!sink.write(" ", 1)) return false;
        // Thirty short sleeps instead of one of 300 ms, so that stopping_ is noticed within about
        // 10 ms and TearDown is not held up.
        for (int i = 0; i < 30 && !stopping_; ++i) std::this_thread::sleep_for(10ms);
        return true;
      });
    });
    // The manifest of the n-th check offers package n, signed.
    server_.Get("/next.json", [this](const httplib::Request&, httplib::Response& res) {
      // The version stays 0.8.0 while the number goes into the address and the package: the first
      // check offers "build 1" at /pkg/1.
      const int n = ++checks_;
      const std::string package = "build " + std::to_string(n);
      Json manifest = {{"version", "0.8.0"},
                       {"platforms",
                        {{"linux-x86_64",
                          {{"url", base_ + "/pkg/" + std::to_string(n)}, {"signature", base64(sign(package, "a"))}}}}}};
      res.set_content(manifest.dump(), "application/json");
    });
    server_.Get(R"(/pkg/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // Must produce the same text that /next.json signed for this number, or the download fails
      // its verification.
      res.set_content("build " + req.matches[1].str(), "application/octet-stream");
    });
    // The system picks a free port, and binding before the thread starts makes it known in time
    // for base_.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    // Has to come after base_ and signature_ are set, since the manifest is built from both.
    set_manifest("0.8.0");
    install_path_ = *dir_ / ("installed-" + std::to_string(port_));
    std::ofstream(install_path_) << "old program";
  }
  void TearDown() override {
    // Set before the server is stopped, so that a trickling response ends by itself and the join
    // does not wait for it.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  void set_manifest(const std::string& version) {
    manifest_ = {{"version", version},
                 {"notes", "fixes"},
                 {"pub_date", "2026-12-01T00:00:00Z"},
                 {"platforms", {{"linux-x86_64", {{"url", base_ + "/pkg.bin"}, {"signature", base64(signature_)}}}}}};
  }
  // The install path is a scratch file, because an empty path would mean the running test program.
  // The small manifest limit is there for /big.json.
  UpdaterSettings settings(const std::string& path = "/latest.json") {
    UpdaterSettings s;
    s.endpoints = {base_ + path};
    s.pubkey = setting("a");
    s.current_version = SemVer::parse("0.7.33").value();
    s.max_manifest_bytes = 1024;
    s.timeout = 5s;
    s.install_path = install_path_;
    return s;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string base_;
  Json manifest_;
  std::string package_, signature_;
  fs::path install_path_;
  // These three are atomic because the server's threads and the test's thread use them at the same
  // time.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> trickle_started_{false};
  std::atomic<int> checks_{0};
};

TEST_F(UpdateHost, NewerVersionIsDownloadedVerifiedAndInstalled) {
  Updater updater(settings());
  auto found = updater.check();
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version.to_string(), "0.8.0");
  // The names change on the way out: "notes" becomes "body" and "pub_date" becomes "date". The
  // current version is passed in, as the found update does not supply it.
  EXPECT_EQ((*found)->to_json(updater.settings().current_version),
            (Json{{"available", true}, {"version", "0.8.0"}, {"currentVersion", "0.7.33"}, {"body", "fixes"},
                  {"date", "2026-12-01T00:00:00Z"}}));
  auto bytes = updater.download(**found);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  ASSERT_TRUE(updater.install(*bytes).ok());
  EXPECT_EQ(slurp(install_path_), package_);
  // The old file was written through a plain stream, which normally gives no execute permission,
  // so the install has to set it.
  EXPECT_EQ(fs::status(install_path_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(UpdateHost, SameOrOlderVersionsAreNoUpdate) {
  // "0.7.4" is older than 0.7.33 because the parts compare as numbers, not as text. A leading "v"
  // is accepted, and build metadata after "+" does not make a version newer.
  for (const char* v : {"0.7.33", "0.7.4", "v0.7.32", "0.7.33+rebuild"}) {
    set_manifest(v);
    auto found = Updater(settings()).check();
    ASSERT_TRUE(found.ok()) << v << ": " << found.error().message;
    EXPECT_FALSE(found->has_value()) << v;
  }
}

TEST_F(UpdateHost, BadPackagesAndHostsAreRefused) {
  Updater updater(settings());
  auto found = updater.check();
  ASSERT_TRUE(found.ok() && found->has_value());
  // Changed after the check, so the update found still carries the signature of the original
  // package.
  package_ = "tampered build";
  auto bytes = updater.download(**found);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message, "signature verification failed");

  auto big = Updater(settings("/big.json")).check();
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message.find("exceeds its size limit"), std::string::npos) << big.error().message;

  auto slow_settings = settings("/slow.json");
  // Well below the 600 ms the handler sleeps, so the request gives up first.
  slow_settings.timeout = 150ms;
  auto slow = Updater(slow_settings).check();
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.error().message.find("failed"), std::string::npos) << slow.error().message;

  auto plain = settings();
  plain.endpoints = {"http://updates.example.org/latest.json"};  // refused before any request
  auto refused = Updater(plain).check();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "update addresses must use https: http://updates.example.org/latest.json");

  manifest_["platforms"] = Json::object();
  EXPECT_EQ(Updater(settings()).check().error().message, "the update manifest has no package for linux-x86_64");
  // None of the refusals above may have touched the installed file.
  EXPECT_EQ(slurp(install_path_), "old program");
}

// A host that keeps the connection alive with a byte now and then holds nothing for long: a
// request that moves no byte within the stall limit fails.
TEST_F(UpdateHost, ATransferThatStallsFails) {
  auto stalled_settings = settings("/trickle.json");
  stalled_settings.timeout = 60s;
  // A byte comes every 300 ms, so the first gap already exceeds this limit.
  stalled_settings.stall_timeout = 100ms;
  auto stalled = Updater(stalled_settings).check();
  ASSERT_FALSE(stalled.ok());
  // The trickle ends within 12 s, under the total limit of a minute: only the stall limit gives a time-out.
  EXPECT_EQ(stalled.error().message, "request to " + base_ + "/trickle.json failed: Timeout was reached");
}

// Run only as the child of TwoInstallsInOneRunReplaceTheRunningProgramBothTimes, from a copy of
// this test program: two checks, downloads and installs in one process, onto the running program.
TEST(UpdaterChild, InstallsTwiceOntoTheRunningProgram) {
  const char* base = std::getenv("QEL_UPDATER_CHILD_BASE");
  const char* pubkey = std::getenv("QEL_UPDATER_CHILD_PUBKEY");
  // In an ordinary run of the whole program the variables are not set and no host is there to
  // answer, so the test skips itself.
  if (!base || !pubkey) GTEST_SKIP() << "runs as the child of UpdateHost.TwoInstallsInOneRun...";
  UpdaterSettings s;
  s.endpoints = {std::string(base) + "/next.json"};
  s.pubkey = pubkey;
  s.current_version = SemVer::parse("0.7.33").value();
  s.timeout = 10s;
  Updater updater(s);  // install_path empty: the running program
  // The current version stays 0.7.33 after the first install, so the second check finds 0.8.0
  // again, this time with the next package.
  for (int round = 0; round < 2; ++round) {
    auto found = updater.check();
    ASSERT_TRUE(found.ok() && found->has_value()) << round;
    auto bytes = updater.download(**found);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;
    ASSERT_TRUE(updater.install(*bytes).ok()) << round;
  }
}

// The second install of one run replaces the program file as the first did (the running
// program's own link names the replaced file by then), and leaves nothing beside it.
TEST_F(UpdateHost, TwoInstallsInOneRunReplaceTheRunningProgramBothTimes) {
  // A folder of its own, so that the listing at the end shows whatever an install leaves behind.
  const fs::path folder = *dir_ / ("program-" + std::to_string(port_));
  fs::create_directories(folder);
  const fs::path program = folder / "program";
  // The child installs onto its own program file, so it runs from a copy and the real test program
  // stays as it is.
  fs::copy_file(fs::read_symlink("/proc/self/exe"), program);
  const std::string command =
      "QEL_UPDATER_CHILD_BASE='" + base_ + "' QEL_UPDATER_CHILD_PUBKEY='" + setting("a") + "' '" + program.string() +
      "' --gtest_filter=UpdaterChild.InstallsTwiceOntoTheRunningProgram >'" + (*dir_ / "child.log").string() + "' 2>&1";
  // Status 0 means that the child's test did not fail. Its output goes to a log outside the folder
  // and is printed if it did.
  ASSERT_EQ(std::system(command.c_str()), 0) << slurp(*dir_ / "child.log");
  // A skipped child also ends with status 0, so the two requests counted here prove that it did
  // its work.
  EXPECT_EQ(checks_, 2);
  EXPECT_EQ(slurp(program), "build 2");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"program"});
  fs::remove_all(folder);
}

// The end of the headless shell's input ends an update request under way: the call answers at
// once with the cancellation and the loop ends.
TEST_F(UpdateHost, TheEndOfInputCancelsARunningUpdateRequest) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, Json> answers;
  auto app =
      HeadlessShell::create(build_application_context(ui::interface_assets()).value(), [&](const std::string& text) {
        Json line = Json::parse(text);
        std::lock_guard lock(mu);
        // Messages without an id answer no call and are passed over. The rest are kept by id for
        // the waiting test.
        if (line.contains("id")) answers[line["id"].get<int>()] = line;
        cv.notify_all();
      });
  auto slow = settings("/trickle.json");
  slow.timeout = 60s;
  install_updater_plugin(*app, slow);
  // run() blocks until the shell ends, so it gets its own thread while the test makes the call.
  std::thread loop([&] { app->run(); });
  IncomingCall c;
  c.command = "plugin:updater|check";
  app->call(1, std::move(c));
  // Waits up to 5 s for the request to reach the host. Ending the shell earlier would not exercise
  // the cancelling of a running request.
  for (int i = 0; i < 1000 && !trickle_started_; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(trickle_started_);
  app->exit_when_idle();  // what the program does at the end of its input
  {
    std::unique_lock lock(mu);
    // The trickle alone would last about 12 s, so an answer within 10 s cannot come from its
    // normal end.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return answers.count(1) > 0; }));
  }
  EXPECT_EQ(answers[1]["error"], "the update request to " + base_ + "/trickle.json was cancelled");
  loop.join();
}

// The plugin's commands, as the interface calls them.
TEST_F(UpdateHost, PluginChecksThenDownloadsAndInstalls) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, Json> answers;
  auto app = HeadlessShell::create(build_application_context(ui::interface_assets()).value(), [&](const std::string& text) {
    Json line = Json::parse(text);
    std::lock_guard lock(mu);
    if (line.contains("id")) answers[line["id"].get<int>()] = line;
    cv.notify_all();
  });
  install_updater_plugin(*app, settings());
  std::thread loop([&] { app->run(); });
  // Sends one command and waits for its answer. Each call needs a fresh id, since an answer
  // already stored under it would end the wait at once. After 10 s without an answer it returns a
  // null value, which fails the comparisons.
  auto call = [&](int id, const std::string& cmd) {
    IncomingCall c;
    c.command = cmd;
    app->call(id, std::move(c));
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return answers.count(id) > 0; });
    return answers[id];
  };
  // The order of the calls matters: the plugin remembers what was found and downloaded, so install
  // and download are refused until the step before them has succeeded.
  EXPECT_EQ(call(1, "plugin:updater|install")["error"], "no verified update has been downloaded");
  EXPECT_EQ(call(2, "plugin:updater|download")["error"], "no update is available; check for one first");
  EXPECT_EQ(call(3, "plugin:updater|check")["value"]["version"], "0.8.0");
  package_ = "tampered build";
  EXPECT_EQ(call(4, "plugin:updater|download_and_install")["error"], "signature verification failed");
  EXPECT_EQ(slurp(install_path_), "old program");
  // Restores the text that was signed. The next call succeeds without a new check, so the failed
  // download did not discard the update that was found.
  package_ = "new program build";
  EXPECT_EQ(call(5, "plugin:updater|download_and_install"), (Json{{"id", 5}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(slurp(install_path_), package_);
  // Ends run(), without which the join below would not return.
  app->exit(0);
  loop.join();
}

}  // namespace
}  // namespace qel::shell
