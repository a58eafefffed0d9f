/*
 * Drives toolchain installation and server launch from end to end against a release host on
 * loopback. The fixture's handler serves the bytes in files_, counts requests in hits_ and plays
 * the faults a test has set; install_config publishes an asset and returns a configuration that
 * installs it. A test then calls run_toolchain or start_server and checks the outcome, the stored
 * state and the hit counts, which tell whether an archive was fetched, reused or refused. Faults
 * must be set before the call that is to meet them. A failed installation is still an ok result
 * whose outcome carries the error, so both are checked.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "qel-model-server/src/lib.h"
#include "qel-model-server/tests/helpers.h"
#include "testing/fake_llama.h"
#include "testing/free_port.h"
#include "testing/loopback_http.h"

namespace qel::model_server::testing {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// Goes into the URLs, the asset names and the name of the stored toolchain, so these stay in step.
constexpr const char* kTag = "b9";

// sha256_file reads from disk, so the bytes go through the scratch file, which is overwritten. The
// result is dereferenced unchecked: hashing has to succeed.
std::string sha256_of(const std::string& bytes, const fs::path& scratch) {
  write_file(scratch, bytes);
  return *sha256_file(scratch);
}

// A release host on loopback: /org/llama/releases/download/<tag>/<asset> and
// /org/llama/archive/refs/tags/<tag>.zip, with scripted faults.
class ReleaseHostTest : public TempDirTest {
 protected:
  // The base goes first because the private folders lie under dir_. The handler is registered
  // before the server starts.
  void SetUp() override {
    TempDirTest::SetUp();
    use_private_user_folders();
    // Runs on the HTTP server's threads while the test reads the counters, hence the lock.
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      std::string path = req.path;
      std::lock_guard lk(m_);
      // Counted under the path as requested, before /cdn is removed, so a redirected download
      // leaves one hit on the plain path and one on the /cdn path.
      ++hits_[path];
      // Paths under /cdn/ are exempt, or the redirect would lead to itself without end.
      if (redirect_ && path.rfind("/cdn/", 0) != 0) {
        res.status = 302;
        res.set_header("Location", http_.origin() + "/cdn" + path + "?X-Signature=abc");
        return;
      }
      // Removes the four characters of /cdn, so both addresses find the same entry in files_.
      if (path.rfind("/cdn", 0) == 0) path = path.substr(4);
      auto it = files_.find(path);
      if (not_found_left_ > 0 || it == files_.end()) {
        --not_found_left_;
        res.status = 404;
        return;
      }
      // Announces the full length, sends the first bytes up to the cut and then breaks off, so the
      // client gets less than it was promised. The body is shared because the provider runs after
      // this handler has returned.
      if (cut_after_) {
        auto body = std::make_shared<std::string>(it->second);
        size_t cut = *cut_after_;
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body, cut](size_t, size_t, httplib::DataSink& sink) {
                                   sink.write(body->data(), cut);
                                   return false;
                                 });
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    };
    http_.server().Get(R"(/.*)", serve);
    ASSERT_TRUE(http_.start().ok());
  }
  void TearDown() override {
    // The server stops before the folder is removed and before the members its handler uses are
    // destroyed.
    http_.stop();
    TempDirTest::TearDown();
  }

  std::string repo() const { return http_.origin() + "/org/llama"; }
  // For "ubuntu-x64.zip" this gives /org/llama/releases/download/b9/llama-b9-bin-ubuntu-x64.zip.
  std::string asset_path(const std::string& suffix) const {
    return std::string("/org/llama/releases/download/") + kTag + "/llama-" + kTag + "-bin-" + suffix;
  }
  // A path that was never requested gives 0.
  int hits(const std::string& path) {
    std::lock_guard lk(m_);
    return hits_[path];
  }

  // The prebuilt archive: the stand-in server with its exec bit and a library link beside it.
  std::string server_archive(ArchiveFormat format) {
    fs::path file = dir_ / (format == ArchiveFormat::Zip ? "asset.zip" : "asset.tar.gz");
    write_archive(file, format,
                  {dir_entry("build/"), dir_entry("build/bin/"),
                   file_entry("build/bin/llama-server", slurp(FAKE_LLAMA_SERVER_PATH), 0755),
                   file_entry("build/bin/libggml.so.0", "not really a library"),
                   link_entry("build/bin/libggml.so", "libggml.so.0")});
    return slurp(file);
  }

  // Publishes an asset and answers the configuration that installs it.
  DrovikRecipeConfig install_config(const std::string& suffix, const std::string& bytes,
                                    std::optional<std::string> digest = std::nullopt) {
    {
      std::lock_guard lk(m_);
      files_[asset_path(suffix)] = bytes;
    }
    // The digest is filed under the asset's full URL on this host, the one asked for first, so it
    // still applies after a redirect. The 1 ms unit keeps retries short.
    DrovikRecipeConfigBuilder b;
    b.repo_url(repo()).repo_tag(kTag).mode(DrovikBuildInstallMode::InstallOnly)
        .backend_preference(ComputeBackendPreference::CpuOnly).prebuilt_assets({{ComputeBackend::Cpu, suffix}})
        .archive_digest(http_.origin() + asset_path(suffix), digest ? *digest : sha256_of(bytes, dir_ / "digest-scratch"))
        .download({.backoff_unit = std::chrono::milliseconds(1)});
    return *b.build();
  }

  // The state is stored under tag and backend, here llama_cpp_b9_CPU. The result is dereferenced
  // unchecked, so a run must have stored a state before.
  DrovikToolchainState stored_state(const std::string& backend = "CPU") {
    return *load_toolchain_state(kDefaultProject, std::string("llama_cpp_") + kTag + "_" + backend);
  }

  qel::testing::LoopbackHttp http_;
  // Shared with the handler's threads: guards the file map and the counters below.
  std::mutex m_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> hits_;
  // How many requests are still answered with 404; at 3, the first three fail.
  int not_found_left_ = 0;
  // When set, the number of body bytes sent before the connection breaks off.
  std::optional<size_t> cut_after_;
  bool redirect_ = false;
};

// Leaves the choice of a port to ServerHttpClient, which picks one when created without arguments.
uint16_t free_port() { return ServerHttpClient::create()->port(); }

TEST_F(ReleaseHostTest, InstallLaunchHealthPollTokenizeStop) {
  DrovikRecipeConfig config = install_config("ubuntu-x64.zip", server_archive(ArchiveFormat::Zip));
  auto outcome = run_toolchain(config);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  ASSERT_TRUE(outcome->binary_path) << outcome->to_string();
  const fs::path bin = outcome->binary_path->parent_path();
  EXPECT_EQ(outcome->executable_name, "llama-server");
  EXPECT_EQ(outcome->status, DrovikBuildInstallStatus::Installed);
  EXPECT_EQ(bin.filename(), "bin");
  // The link must come out of the archive as a link with its relative target, not as a copy of the
  // library.
  EXPECT_EQ(fs::read_symlink(bin / "libggml.so"), "libggml.so.0");
  // The download and unpacking leave nothing behind once the server is in place.
  EXPECT_TRUE(fs::is_empty(bin.parent_path() / "working_dir"));
  EXPECT_EQ(stored_state().status, DrovikBuildInstallStatus::Installed);

  // The first two health requests get 503, so the launch has to poll a third time.
  write_file(dir_ / "script.json", json({{"health_503", 2}}).dump());
  const uint16_t port = free_port();
  ServerLaunchRequest req;
  req.args = {"--model", "/models/tiny.gguf", "--host", "127.0.0.1", "--port", std::to_string(port), "--ctx-size", "2048"};
  req.envs = {{"FAKE_LLAMA_SCRIPT", (dir_ / "script.json").string()}, {"FAKE_LLAMA_RECORD", (dir_ / "record.json").string()},
              {"FAKE_LLAMA_REQUESTS", (dir_ / "requests.jsonl").string()}};
  // start_server runs the toolchain again with the same configuration, which is why one download
  // is expected below.
  req.toolchain = config;
  req.poll_interval = std::chrono::milliseconds(20);
  req.port = port;
  auto handle = start_server(req);
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  EXPECT_EQ(hits(asset_path("ubuntu-x64.zip")), 1);  // the second toolchain run reused the installation
  EXPECT_EQ(handle->url(), "http://127.0.0.1:" + std::to_string(port));
  json record = json::parse(slurp(dir_ / "record.json"));
  EXPECT_EQ(record["cwd"], bin.string());

  auto tokens = handle->tokenize({"Hello, wörld"});
  ASSERT_TRUE(tokens.ok()) << tokens.error().message();
  EXPECT_EQ(tokens->tokens.size(), qel::testing::fake_tokenize("Hello, wörld").size());
  // The size comes from the server's output, which is read independently of the health answers, so
  // it may arrive later than the handle.
  EXPECT_TRUE(wait_until([&] { return handle->inferred_ctx() == 2048u; }));
  std::string requests = slurp(dir_ / "requests.jsonl");
  EXPECT_EQ(std::count(requests.begin(), requests.end(), '\n'), 4);  // 503, 503, 200, tokenize
  EXPECT_THAT(requests, HasSubstr(R"("body":{"content":"Hello, wörld"})"));

  // Kept now, because the guard gives no id after the stop.
  pid_t pid = *handle->guard().pid();
  EXPECT_TRUE(handle->stop().ok());
  EXPECT_TRUE(*handle->guard().has_exited());
  handle = Err(ModelServerError::Internal{"dropped"});
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(ReleaseHostTest, TarGzAssetAndRedirectToAnObjectStore) {
  redirect_ = true;
  auto outcome = run_toolchain(install_config("ubuntu-x64.tar.gz", server_archive(ArchiveFormat::TarGz)));
  ASSERT_TRUE(outcome.ok());
  ASSERT_TRUE(outcome->binary_path) << outcome->to_string();
  // The exec bit set in the archive must survive unpacking, or the server could not be started.
  EXPECT_EQ(fs::status(*outcome->binary_path).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::read_symlink(outcome->binary_path->parent_path() / "libggml.so"), "libggml.so.0");
  EXPECT_EQ(hits("/cdn" + asset_path("ubuntu-x64.tar.gz")), 1);
}

TEST_F(ReleaseHostTest, ThreeNotFoundAnswersWithGrowingPausesOnTheInjectedClock) {
  rt::ManualClock clock;
  DrovikRecipeConfig config = install_config("ubuntu-x64.zip", "irrelevant");
  // Replaces the 1 ms unit of install_config: with a unit of one second the pauses are 2 s and
  // then 4 s, on a clock that moves only when told to.
  config.download = {.backoff_unit = std::chrono::seconds(1), .clock = &clock};
  not_found_left_ = 3;
  const std::string path = asset_path("ubuntu-x64.zip");
  std::optional<MsResult<DrovikToolchainOutcome>> result;
  // run_toolchain blocks in its pauses, so it needs its own thread while this one moves the clock.
  std::thread run([&] { result = run_toolchain(config); });
  // The clock is moved only once the download is asleep; an advance made earlier would not count
  // towards its pause.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(hits(path), 1);
  clock.advance(std::chrono::milliseconds(1999));
  // Real time, so that a request sent too early has a chance to arrive and be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(hits(path), 1);
  clock.advance(std::chrono::milliseconds(1));  // 2 s after the first attempt
  ASSERT_TRUE(wait_until([&] { return hits(path) == 2; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(4));
  // Returns without another advance, so there is no pause after the last attempt.
  run.join();
  EXPECT_EQ(hits(path), 3);
  ASSERT_TRUE(result && result->ok());
  const auto& o = **result;
  EXPECT_FALSE(o.binary_path);
  EXPECT_EQ(o.executable_name, "error");
  const std::string url = http_.origin() + path;
  EXPECT_EQ(o.error->message(), "download failed: Failed to download " + url + " after 3 attempts:\n"
                                "HTTP 404 Not Found (attempt 1/3)\nHTTP 404 Not Found (attempt 2/3)\n"
                                "HTTP 404 Not Found (attempt 3/3)");
  EXPECT_EQ(stored_state().fail_count, 1);
  EXPECT_EQ(stored_state().status, DrovikBuildInstallStatus::NotBuiltOrInstalled);
}

TEST_F(ReleaseHostTest, AWrongOrMissingDigestIsNeverUnpacked) {
  // The digest has the right length but is not the one of this archive, so the download succeeds
  // and the comparison fails.
  auto wrong = run_toolchain(install_config("ubuntu-x64.zip", server_archive(ArchiveFormat::Zip), std::string(64, '0')));
  ASSERT_TRUE(wrong.ok());
  ASSERT_TRUE(wrong->error);
  EXPECT_THAT(wrong->error->message(), HasSubstr("download failed: SHA-256 digest mismatch for " + http_.origin()));
  // Created just to learn the working folder, which must hold nothing from the rejected archive.
  // This call also publishes "x" at the same path; the next install_config puts the real archive
  // back.
  auto recipe = DrovikRecipe::create(install_config("ubuntu-x64.zip", "x"));
  EXPECT_TRUE(fs::is_empty(recipe->working_dir().path()));
  EXPECT_EQ(stored_state().fail_count, 1);

  DrovikRecipeConfig unlisted = install_config("ubuntu-x64.zip", server_archive(ArchiveFormat::Zip));
  // With no digest listed for its URL, an archive is refused whether or not it is intact.
  unlisted.archive_digests.clear();
  unlisted.fail_limit = 1;
  // The first run has already fetched this path, so the count is compared with its value here, not
  // with 0.
  const int fetched_before = hits(asset_path("ubuntu-x64.zip"));
  auto refused = run_toolchain(unlisted);
  ASSERT_TRUE(refused.ok());
  EXPECT_THAT(refused->error->message(), HasSubstr("no SHA-256 digest is configured"));
  EXPECT_EQ(hits(asset_path("ubuntu-x64.zip")), fetched_before);  // refused before any request
  EXPECT_EQ(stored_state().fail_count, 0);  // the limit of one purged the toolchain
}

TEST_F(ReleaseHostTest, DefaultToolchainTakesTheInstallDirThenTheBuiltServerThenTheRelease) {
  // The script only has to exist and be executable, since run_toolchain is called here and the
  // server is not launched.
  const fs::path built = write_script(dir_ / "prefix" / "bin" / "llama-server", "exit 0");
  const fs::path missing = dir_ / "nowhere" / "bin" / "llama-server";
  {
    // The release's asset is published, but the release pins no digest for it.
    const std::string bytes = server_archive(ArchiveFormat::Zip);
    std::lock_guard lk(m_);
    // Published for each backend, so that a refusal can come from the missing digest and not from
    // a 404.
    for (const auto& [backend, suffix] : platform_prebuilt_assets()) files_[asset_path(suffix)] = bytes;
  }
  ReleaseSettings release{repo(), kTag, {}, "turbo4"};
  // In the first road the built server exists as well, which shows that the install dir wins over
  // it.
  struct Road {
    const char* name;
    bool install_dir_set;
    fs::path server;
    bool runs_built_server;
  } roads[] = {
      {"install dir set", true, built, false},
      {"built server present", false, built, true},
      {"neither", false, missing, false},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    if (road.install_dir_set) {
      setenv("LLAMA_CPP_INSTALL_DIR", (dir_ / "install").c_str(), 1);
    } else {
      unsetenv("LLAMA_CPP_INSTALL_DIR");
    }
    auto config = default_toolchain(release, road.server);
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(config->mode, DrovikBuildInstallMode::InstallOnly);
    // Narrows the choice to one backend, so the toolchain folder checked below ends in _CPU.
    config->backend_preference = ComputeBackendPreference::CpuOnly;
    config->download.backoff_unit = std::chrono::milliseconds(1);
    auto outcome = run_toolchain(*config);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    if (road.runs_built_server) {
      // Upstream's server knows no cache type of its own.
      EXPECT_EQ(config->kv_cache_type, std::nullopt);
      EXPECT_EQ(outcome->binary_path, built);
      EXPECT_EQ(outcome->status, DrovikBuildInstallStatus::CustomBinPath);
    } else {
      EXPECT_EQ(config->kv_cache_type, "turbo4");
      EXPECT_EQ(config->custom_bin_path, std::nullopt);
      EXPECT_FALSE(outcome->binary_path);
      ASSERT_TRUE(outcome->error);
      EXPECT_THAT(outcome->error->message(), HasSubstr("no SHA-256 digest is configured"));
      EXPECT_THAT(outcome->error->message(), HasSubstr("run scripts/install-deps.sh to build llama-server at " +
                                                       built_server_path().string()));
      // Refused before the archive was fetched.
      for (const auto& [backend, suffix] : platform_prebuilt_assets()) EXPECT_EQ(hits(asset_path(suffix)), 0);
      // LLAMA_CPP_INSTALL_DIR takes the place of the project's llama_cpp data folder as the parent
      // of the toolchain folders.
      const fs::path root = road.install_dir_set ? dir_ / "install" : dir_ / "data" / kDefaultProject / "llama_cpp";
      EXPECT_TRUE(fs::is_directory(root / (std::string("llama_cpp_") + kTag + "_CPU")));
    }
  }
  unsetenv("LLAMA_CPP_INSTALL_DIR");
}

TEST_F(ReleaseHostTest, ATruncatedBodyFailsAtOnceAndTheNextCallDownloadsAgain) {
  const std::string bytes = server_archive(ArchiveFormat::Zip);
  DrovikRecipeConfig config = install_config("ubuntu-x64.zip", bytes);
  const std::string url = http_.origin() + asset_path("ubuntu-x64.zip");
  // Half the archive arrives. Unlike a 404, a broken body is not retried: one hit, and the partial
  // file stays on disk.
  cut_after_ = bytes.size() / 2;
  auto cut = download_zip(url, dir_ / "work", "llama_cpp_binary", config.archive_digests[url], config.download);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().get<ModelServerError::FileSystem>()->operation, "copy contents to destination file");
  EXPECT_EQ(hits(asset_path("ubuntu-x64.zip")), 1);
  EXPECT_TRUE(fs::exists(dir_ / "work" / "llama_cpp_binary.zip"));

  cut_after_.reset();
  // The partial file left by the first call must not be taken for a finished download, so a second
  // hit is expected.
  auto again = download_zip(url, dir_ / "work", "llama_cpp_binary", config.archive_digests[url], config.download);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(hits(asset_path("ubuntu-x64.zip")), 2);
  // The archive's top folder build/ is dropped when unpacking: build/bin/llama-server ends up as
  // bin/llama-server. The zip itself is deleted after success.
  EXPECT_TRUE(fs::exists(dir_ / "work" / "bin" / "llama-server"));
  EXPECT_FALSE(fs::exists(dir_ / "work" / "llama_cpp_binary.zip"));
  // The scheme has to be in lower case. No digest is given either, so the error also shows that
  // the URL is checked first.
  EXPECT_EQ(download_zip("HTTP://x", dir_ / "w2", "s", std::nullopt).error().message(),
            "download failed: download_zip expects an http/https URL");
}

TEST_F(ReleaseHostTest, SourceBuildWithTheMachinesCmake) {
  fs::path zip = dir_ / "src.zip";
  // A minimal CMake project under a single top folder, which really is configured and compiled, so
  // the machine needs CMake and a C compiler. The server is put in bin under the build folder.
  write_archive(zip, ArchiveFormat::Zip,
                {file_entry("llama.cpp-b9/CMakeLists.txt",
                            "cmake_minimum_required(VERSION 3.15)\nproject(tiny C)\n"
                            "add_executable(llama-server main.c)\n"
                            "set_target_properties(llama-server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)\n"),
                 file_entry("llama.cpp-b9/main.c", "int main(void) { return 0; }\n")});
  const std::string bytes = slurp(zip);
  const std::string path = std::string("/org/llama/archive/refs/tags/") + kTag + ".zip";
  files_[path] = bytes;
  DrovikRecipeConfigBuilder b;
  b.repo_url(repo()).repo_tag(kTag).mode(DrovikBuildInstallMode::BuildOnly)
      .backend_preference(ComputeBackendPreference::CpuOnly)
      .archive_digest(http_.origin() + path, sha256_of(bytes, dir_ / "scratch"));
  auto outcome = run_toolchain(*b.build());
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  ASSERT_TRUE(outcome->binary_path) << outcome->to_string();
  EXPECT_EQ(outcome->status, DrovikBuildInstallStatus::Built);
  // The arguments used are stored with the build; a later run compares its own with them to decide
  // whether the build can be reused.
  EXPECT_EQ(stored_state().actual_build_args, (ArgSet{"-DGGML_RPC=OFF", "-DLLAMA_CURL=OFF"}));
  auto reused = run_toolchain(*b.build());
  EXPECT_EQ(reused->binary_path, outcome->binary_path);
  // Still one hit: the second run took the existing build without fetching the source.
  EXPECT_EQ(hits(path), 1);

  // One more argument no longer matches the build: it is rebuilt.
  auto changed = run_toolchain(*b.build_args({"-DEXTRA=1"}).build());
  ASSERT_TRUE(changed->binary_path) << changed->to_string();
  EXPECT_EQ(hits(path), 2);
}

TEST_F(ReleaseHostTest, AFailedBuildFallsBackToThePrebuiltArchive) {
  fs::create_directories(dir_ / "bin");
  // Reports a version just below the required 3.15, so the build is refused before anything is
  // compiled.
  write_script(dir_ / "bin" / "cmake", "echo 'cmake version 3.14.7'");
  // Replaces the whole PATH, so the machine's own cmake cannot be found.
  setenv("PATH", (dir_ / "bin").c_str(), 1);
  DrovikRecipeConfig config = install_config("ubuntu-x64.zip", server_archive(ArchiveFormat::Zip));
  config.mode = DrovikBuildInstallMode::BuildOnly;
  auto build_only = run_toolchain(config);
  ASSERT_TRUE(build_only.ok());
  EXPECT_EQ(build_only->error->message(), "invalid CMake: requires ≥ 3.15");
  EXPECT_EQ(stored_state().fail_count, 1);

  // The failure stored by the first run must not keep this one from falling back.
  config.mode = DrovikBuildInstallMode::BuildOrInstall;
  auto fallback = run_toolchain(config);
  ASSERT_TRUE(fallback.ok());
  ASSERT_TRUE(fallback->binary_path) << fallback->to_string();
  EXPECT_EQ(stored_state().status, DrovikBuildInstallStatus::Installed);
  // Nothing was built, so no build arguments may be recorded; they would make the installation
  // look like a build.
  EXPECT_TRUE(stored_state().actual_build_args.empty());
}

TEST_F(ReleaseHostTest, AServerThatExitsBeforeReadyReportsItsOutput) {
  write_file(dir_ / "script.json", json({{"exit_at_start", 3}, {"output", {"loading model", "error: bad magic"}}}).dump());
  ServerLaunchRequest req;
  req.args = {"--port", std::to_string(free_port())};
  req.envs = {{"FAKE_LLAMA_SCRIPT", (dir_ / "script.json").string()}};
  // A custom binary path skips download and build, so the release host plays no part here.
  req.toolchain = *DrovikRecipeConfigBuilder().repo_tag(kTag).custom_bin_path(FAKE_LLAMA_SERVER_PATH).build();
  req.poll_interval = std::chrono::milliseconds(10);
  auto failed = start_server(req);
  ASSERT_FALSE(failed.ok());
  const std::string text = failed.error().message();
  // The server's last error line first, then the command and the output.
  EXPECT_THAT(text, HasSubstr("server launch failed: llama-server exited before /health became ready: error: bad magic. "
                              "Command: " +
                              std::string(FAKE_LLAMA_SERVER_PATH) + " --port "));
  EXPECT_THAT(text, HasSubstr(". Last health error: "));
  EXPECT_THAT(text, HasSubstr("Recent llama-server output:\nloading model\nerror: bad magic"));

  // The same exit without output: the message then has no error line to quote and must say that
  // nothing was captured.
  write_file(dir_ / "script.json", json({{"exit_at_start", 1}}).dump());
  const std::string silent = start_server(req).error().message();
  EXPECT_THAT(silent, HasSubstr("llama-server exited before /health became ready. Command: "));
  EXPECT_THAT(silent, HasSubstr(". No llama-server output was captured before exit."));
}

// Another program answers 200 on /health at the server's fixed port (held without SO_REUSEPORT): that
// answer is not the server's, so the start waits on; the server cannot bind the port and exits, and
// its exit is the start's error.
TEST_F(ReleaseHostTest, AnotherProgramAnsweringOnThePortIsNotTakenForTheServer) {
  qel::testing::AnsweringListener other;
  // Port 0 means that the listener could not be set up.
  ASSERT_NE(other.port(), 0);
  // An empty script sets no fault, so the occupied port is the one reason for the server to exit.
  write_file(dir_ / "script.json", json::object().dump());
  ServerLaunchRequest req;
  req.args = {"--host", "127.0.0.1", "--port", std::to_string(other.port())};
  req.envs = {{"FAKE_LLAMA_SCRIPT", (dir_ / "script.json").string()}};
  req.toolchain = *DrovikRecipeConfigBuilder().repo_tag(kTag).custom_bin_path(FAKE_LLAMA_SERVER_PATH).build();
  req.poll_interval = std::chrono::milliseconds(10);
  req.port = other.port();
  auto started = start_server(req);
  ASSERT_FALSE(started.ok());
  const std::string text = started.error().message();
  EXPECT_THAT(text, HasSubstr("llama-server exited before /health became ready")) << text;
  EXPECT_THAT(text, HasSubstr("couldn't bind")) << text;
}

// Hostile releases whose digests match: a chain of links that each look fine on their own, ending in
// llama-server pointing at /etc/passwd, and a link that climbs exactly to the top of the download
// folder, which moving the server's folder into `bin` would carry outside. Neither installs.
TEST_F(ReleaseHostTest, AHostileReleaseNeverInstallsAServerPointingOutside) {
  for (const auto format : {ArchiveFormat::TarGz, ArchiveFormat::Zip}) {
    const bool zip = format == ArchiveFormat::Zip;
    // The zip's entries sit under one top folder and the tar's do not, so both layouts are tried.
    const std::string top = zip ? "llama/" : "";
    // Read as text, d/b/.. is just d. But d/b leads back to the top, so l1 is really one folder
    // above it, and each further link climbs one more: l2 is two above, l12 twelve.
    std::vector<ArchiveEntry> chain = {dir_entry(top + "d/"), link_entry(top + "d/b", ".."), link_entry(top + "l1", "d/b/..")};
    for (int i = 2; i <= 12; ++i) {
      chain.push_back(link_entry(top + "l" + std::to_string(i), "l" + std::to_string(i - 1) + "/.."));
    }
    chain.push_back(link_entry(top + "llama-server", "l12/etc/passwd"));
    // The link lies twelve folders deep (a to k, then bin) and climbs twelve, so it reaches the
    // etc/passwd packed beside it. Moved to a shallower bin, the same twelve steps would lead out
    // of the folder.
    std::vector<ArchiveEntry> climb = {
        file_entry(top + "etc/passwd", "root:x:0:0"),
        link_entry(top + "a/b/c/d/e/f/g/h/i/j/k/bin/llama-server", "../../../../../../../../../../../../etc/passwd")};
    for (const std::vector<ArchiveEntry>* entries : {&chain, &climb}) {
      SCOPED_TRACE(std::string(zip ? "zip" : "tar.gz") + (entries == &chain ? " chain" : " climb"));
      write_archive(dir_ / "hostile", format, *entries);
      // The digest is computed from these very bytes, so the digest check passes and the refusal
      // has to come from the handling of the links.
      auto outcome = run_toolchain(install_config(zip ? "ubuntu-x64.zip" : "ubuntu-x64.tar.gz", slurp(dir_ / "hostile")));
      ASSERT_TRUE(outcome.ok()) << outcome.error().message();
      EXPECT_FALSE(outcome->binary_path) << outcome->to_string();
      EXPECT_TRUE(outcome->error);
    }
  }
}

}  // namespace
}  // namespace qel::model_server::testing
