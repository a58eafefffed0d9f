// Files that the program rewrites while other calls (or the next start) read them, through the
// real program: the text embedding model's refs/main, the toolchain state file and a developer
// extension's source marker. Calls sent back to back all succeed, a reader never meets a part of
// a file, a file that does not change is not written, and a kill -9 in the middle leaves the old
// file or the new one.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/temporary_files.h"
#include "qel-model-server/src/server/toolchain/state.h"
#include "src/tests/document_hub_fixture.h"
#include "src/tests/model_program_fixture.h"
#include "testing/fake_web_server.h"
#include "testing/tar_writer.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Sends every call at once, then waits for each answer; the answers in call order.
std::vector<Json> all_at_once(qel::testing::HeadlessProgram& program, const std::vector<std::pair<std::string, Json>>& calls) {
  std::vector<int> ids;
  for (const auto& [cmd, args] : calls) ids.push_back(program.send(cmd, args));
  std::vector<Json> answers;
  for (int id : ids) answers.push_back(program.answer(id, 120s));
  return answers;
}

class ReplacedFilesProgram : public testing::ModelProgramFixture {
 protected:
  void SetUp() override {
    ModelProgramFixture::SetUp();
    hub_ = testing::start_document_hub(root_);
    ASSERT_NE(hub_, nullptr);
  }
  void TearDown() override {
    program_.reset();
    hub_.reset();
    ModelProgramFixture::TearDown();
  }
  fs::path refs_main() const {
    return root_ / "data" / "cache" / "vector_db" / "models--nomic-ai--nomic-embed-text-v1.5" / "refs" / "main";
  }
  // The toolchain state file that prepare_stand_in_model wrote.
  fs::path state_file() const {
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "config")) {
      if (entry.path().extension() == ".toml") return entry.path();
    }
    return {};
  }
  // A developer extension's folder with id "dev" and a page naming `tag`.
  fs::path developer_source(const std::string& tag) {
    const fs::path dir = root_ / "sources" / tag;
    write(dir / "extension.json", R"({"id":"dev","name":"Dev","version":"1.0.0","entry":"index.html"})");
    write(dir / "index.html", "<p>" + tag + "</p>");
    return fs::canonical(dir);
  }
  fs::path marker() const { return root_ / "data" / "extensions" / "dev" / ".qel-dev-source"; }

  std::unique_ptr<qel::testing::FakeModelHub> hub_;
};

// The first ingestions of a start, at once, with the model's files present: each makes sure of
// refs/main while the others read it. All succeed; once it names the snapshot it is never written
// again (the same file, untouched).
TEST_F(ReplacedFilesProgram, IngestionsAtOnceAllSucceedAndLeaveRefsMainAlone) {
  start({{"QEL_MODEL_HUB_URL", hub_->base_url()}});
  ASSERT_TRUE(call("get_thread_list").is_array()) << log();
  std::vector<std::pair<std::string, Json>> ingestions;
  for (int i = 0; i < 16; ++i) {
    const fs::path doc = root_ / "docs" / ("t" + std::to_string(i) + ".csv");
    write(doc, "city,river\nVienna,Danube\nParis,Seine\nrow," + std::to_string(i) + "\n");
    ingestions.push_back({"ingest_document", {{"docPath", doc.string()}, {"maxChunkSize", 60}, {"mode", "text_only"}}});
  }
  ASSERT_EQ(call(ingestions[0].first, ingestions[0].second), Json()) << log();  // fetches the model
  struct stat before {};
  ASSERT_EQ(::stat(refs_main().c_str(), &before), 0);
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(program_->finish(), std::optional<int>(0));
    start({{"QEL_MODEL_HUB_URL", hub_->base_url()}});
    ASSERT_TRUE(call("get_thread_list").is_array()) << log();
    if (round % 2) {
      // A kill -9 among them: the next start finds refs/main whole.
      std::vector<int> ids;
      for (const auto& [cmd, args] : ingestions) ids.push_back(program_->send(cmd, args));
      EXPECT_EQ(program_->answer(ids[round], 120s).value("ok", false), true);
      program_->kill(SIGKILL);
      EXPECT_EQ(slurp(refs_main()), "manual-http-download");
      start({{"QEL_MODEL_HUB_URL", hub_->base_url()}});
      continue;
    }
    for (const Json& answer : all_at_once(*program_, ingestions)) {
      EXPECT_EQ(answer.value("ok", false), true) << answer << log();
      EXPECT_TRUE(answer.value("value", Json("missing")).is_null()) << answer;
    }
  }
  struct stat after {};
  ASSERT_EQ(::stat(refs_main().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(slurp(refs_main()), "manual-http-download");
  Json names = call("get_document_names");
  EXPECT_EQ(names.size(), ingestions.size()) << names;
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// Model loads at once read the toolchain state while it is replaced (by the store's own save,
// from this process); a state file that cannot be read is named with the reason.
TEST_F(ReplacedFilesProgram, ModelLoadsReadAWholeToolchainStateAndNameItWhenItCannotBeRead) {
  prepare_stand_in_model();
  std::ofstream(root_ / "script.json") << R"({"replies":[{"content":"hi"}]})";
  start({{"FAKE_LLAMA_SCRIPT", (root_ / "script.json").string()}});
  const fs::path state = state_file();
  ASSERT_FALSE(state.empty());
  const std::string project = state.parent_path().filename().string();
  const std::string toolchain = state.stem().string();
  auto stored = model_server::state_from_toml(slurp(state));
  ASSERT_TRUE(stored.ok()) << stored.error();

  std::atomic<bool> stop{false};
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  std::thread writer([&] {
    while (!stop) (void)model_server::save_toolchain_state(project, toolchain, *stored);
  });
  std::vector<std::pair<std::string, Json>> loads;
  for (int i = 0; i < 8; ++i) {
    loads.push_back({"set_model_command",
                     {{"modelId", "m" + std::to_string(i)},
                      {"modelRef", {{"localFile", {{"path", (root_ / "tiny.gguf").string()}}}}},
                      {"extraSettings", {{"tokenWindow", 4096}}}}});
  }
  const std::vector<Json> answers = all_at_once(*program_, loads);
  stop = true;
  writer.join();
  for (const Json& answer : answers) EXPECT_EQ(value_of(answer), kDone) << answer << log();
  EXPECT_TRUE(model_server::state_from_toml(slurp(state)).ok());
  for (const auto& entry : fs::directory_iterator(state.parent_path())) {
    EXPECT_EQ(entry.path(), state) << "a temporary file was left";
  }

  // A folder where the state file should be: the failure names the file and the reason.
  fs::remove(state);
  fs::create_directories(state);
  Json failed = call("set_model_command", {{"modelId", "late"},
                                           {"modelRef", {{"localFile", {{"path", (root_ / "tiny.gguf").string()}}}}}});
  const std::string text = failed.dump();
  EXPECT_NE(text.find("'" + state.string() + "': Is a directory"), std::string::npos) << text;
}

// Reinstalls of a developer extension at once with refreshes and page loads in between: every
// refresh succeeds (the marker is read whole); a kill -9 among them leaves one of the two
// sources in the marker, and the next start lists the extension.
TEST_F(ReplacedFilesProgram, ADeveloperReinstallIsReadWholeAndSurvivesAKill) {
  const fs::path a = developer_source("a"), b = developer_source("b");
  start();
  ASSERT_TRUE(call("install_developer_extension_from_path", {{"sourcePath", a.string()}}).contains("id")) << log();
  std::vector<std::pair<std::string, Json>> calls;
  for (int i = 0; i < 30; ++i) {
    calls.push_back({"install_developer_extension_from_path", {{"sourcePath", (i % 2 ? b : a).string()}}});
    calls.push_back({"refresh_extensions", Json::object()});
    calls.push_back({"get_extension_info", {{"extensionId", "dev"}}});
  }
  for (const Json& answer : all_at_once(*program_, calls)) EXPECT_EQ(answer["ok"], true) << answer << log();
  const std::set<std::string> whole = {a.string(), b.string()};
  EXPECT_EQ(whole.count(slurp(marker())), 1u) << slurp(marker());

  for (int kill_after : {3, 11, 23}) {
    SCOPED_TRACE(kill_after);
    std::vector<int> ids;
    for (const auto& [cmd, args] : calls) ids.push_back(program_->send(cmd, args));
    (void)program_->answer(ids[kill_after], 120s);
    program_->kill(SIGKILL);
    EXPECT_EQ(whole.count(slurp(marker())), 1u) << slurp(marker());
    start();
    Json listed = call("list_extensions");
    ASSERT_TRUE(listed.is_array()) << listed;
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["id"], "dev");
  }
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A first developer install killed before its marker is in place leaves only the marker's
// temporary file in a new entry, which no listing shows and no uninstall finds: the next start
// removes what a killed write left (a temporary marker of a process that no longer runs), and the
// entry with it when nothing else was there. Each round installs and uninstalls back to back and
// is killed -9 among them; after every start each entry is listed, and none holds a stray.
TEST_F(ReplacedFilesProgram, ADeveloperInstallKilledMidWayLeavesNoEntryThatCannotBeRemoved) {
  const fs::path a = developer_source("a");
  const fs::path extensions = root_ / "data" / "extensions";
  auto strays = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(extensions)) {
      if (entry.path().filename().string().rfind("..qel-dev-source.tmp-", 0) == 0) found.push_back(entry.path());
    }
    return found;
  };
  start();
  const std::vector<std::pair<std::string, Json>> calls = {
      {"install_developer_extension_from_path", {{"sourcePath", a.string()}}},
      {"uninstall_extension", {{"extensionId", "dev"}}}};
  pid_t killed = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::vector<int> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(program_->send(calls[i % 2].first, calls[i % 2].second));
    (void)program_->answer(ids[round * 3], 120s);
    killed = program_->pid();
    program_->kill(SIGKILL);
    start();
    Json listed = call("list_extensions");
    ASSERT_TRUE(listed.is_array()) << listed;
    EXPECT_EQ(fs::exists(extensions / "dev"), listed.size() == 1u) << listed;
    EXPECT_EQ(strays(), std::vector<std::string>{});
  }
  // What a write of the killed program leaves, made exactly: a new entry holding only its
  // temporary marker, and one beside the marker of an installed mount.
  ASSERT_TRUE(call("install_developer_extension_from_path", {{"sourcePath", a.string()}}).contains("id")) << log();
  ASSERT_EQ(program_->finish(), std::optional<int>(0));
  const std::string stray = "..qel-dev-source.tmp-" + std::to_string(killed) + "-0";
  write(extensions / "half" / stray, a.string().substr(0, 4));
  write(extensions / "dev" / stray, a.string());
  start();
  Json listed = call("list_extensions");
  EXPECT_FALSE(fs::exists(extensions / "half"));
  EXPECT_EQ(strays(), std::vector<std::string>{});
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["id"], "dev");
  EXPECT_TRUE(call("uninstall_extension", {{"extensionId", "dev"}}).is_null());
  EXPECT_FALSE(fs::exists(extensions / "dev"));
}

// An install of a dashboard's extension killed -9 while it stages (the payload written, unpacked,
// the folder prepared) leaves its staging folder in `extensions`: the next start removes it whole,
// nothing else is left, and the install then goes through. Each round kills at another moment of
// the staging.
TEST_F(ReplacedFilesProgram, ADashboardInstallKilledWhileItStagesLeavesNothingAfterTheNextStart) {
  auto site = qel::testing::FakeWebServer::start();
  ASSERT_TRUE(site.ok()) << site.error().message;
  const fs::path archive = root_ / "payload.tar.xz";
  {
    auto tar = qel::testing::TarWriter::create(archive);
    ASSERT_NE(tar, nullptr);
    tar->file("ext/extension.json", R"({"id":"offered","name":"Offered","version":"1.0.0","entry":"index.html"})");
    tar->file("ext/index.html", "<p>offered</p>");
    for (int i = 0; i < 4000; ++i) tar->file("ext/files/" + std::to_string(i) + ".txt", std::string(200, 'x'));
    ASSERT_TRUE(tar->finish());
  }
  const std::string payload = slurp(archive);
  (*site)->set_page("/offered.tar.xz", {.body = payload, .content_type = "application/x-xz"});
  const Json offer = {{"dashboardExtensionId", "d-1"},
                      {"extensionId", "offered"},
                      {"name", "Offered"},
                      {"version", "1.0.0"},
                      {"payloadUrl", (*site)->url("/offered.tar.xz")},
                      {"payloadSha256", sha256_hex(payload)}};
  const fs::path extensions = root_ / "data" / "extensions";
  auto temporaries = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(extensions)) {
      if (files::temporary_purpose(entry.path().filename().string())) found.push_back(entry.path());
    }
    return found;
  };

  int cut = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    start();
    ASSERT_TRUE(call("list_extensions").is_array()) << log();  // the start has cleared and scanned
    const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotify, 0);
    ASSERT_GE(::inotify_add_watch(inotify, extensions.c_str(), IN_CREATE), 0);
    const int install = program_->send("install_dashboard_extension", {{"extension", offer}});
    pollfd pfd{inotify, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 60000), 1) << "the install staged nothing: " << program_->answer(install, 0ms) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(15 * round));  // later into the staging each round
    program_->kill(SIGKILL);
    ::close(inotify);
    if (!temporaries().empty()) ++cut;
    start();
    Json listed = call("list_extensions");
    ASSERT_TRUE(listed.is_array()) << listed;
    EXPECT_EQ(temporaries(), std::vector<std::string>{}) << log();
    for (const auto& entry : fs::directory_iterator(extensions)) {
      EXPECT_EQ(entry.path().filename(), "offered") << "only the install itself may be there";
    }
    EXPECT_EQ(program_->finish(), std::optional<int>(0));
  }
  EXPECT_GT(cut, 0) << "no kill landed while the install staged";

  start();
  Json installed = call("install_dashboard_extension", {{"extension", offer}});
  EXPECT_EQ(installed.value("id", ""), "offered") << installed << log();
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// What killed writers leave, made exactly (a writer that ran and is gone) in every folder of the
// application-data folder where the program writes temporaries, beside what must stay: the next
// start removes the first and keeps the second (a resumable download, a running writer's file,
// the names of stored artifacts and of an installed extension's own files, which the program does
// not choose).
TEST_F(ReplacedFilesProgram, TheStartRemovesWhatKilledWritersLeftInEveryFolderAndKeepsTheRest) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string gone = std::to_string(child), running = std::to_string(::getpid());
  const fs::path data = root_ / "data";
  const std::vector<fs::path> removed = {
      data / (".secrets.key.tmp-" + gone + "-0"),
      data / "model" / (".big.gguf.tmp-" + gone + "-1"),
      data / "model" / "owner--repo" / (".m.gguf.QelTarvelDownload.validator.tmp-" + gone + "-2"),
      data / "downloads" / (".f.bin.QelTarvelDownload.validator.tmp-" + gone + "-3"),
      data / "extension_approvals" / (".dev.json.tmp-" + gone + "-4"),
      data / "backend" / "main_db" / (".hnsw-1-2.bin.tmp-" + gone + "-5"),
      data / "cache" / "vector_db" / "refs" / (".main.tmp-" + gone + "-6"),
      data / "extensions" / (".extension-install.tmp-" + gone + "-7") / "extracted" / "ext" / "index.html",
  };
  const std::vector<fs::path> kept = {
      data / "model" / "big.gguf.QelTarvelDownload",
      data / "model" / "big.gguf.QelTarvelDownload.validator",
      data / "model" / (".other.gguf.tmp-" + running + "-8"),
      data / "dashboard_artifacts" / "w" / (".notes.tmp-" + gone + "-9"),
      data / "extensions" / "offered" / "files" / (".asset.tmp-" + gone + "-10"),
      data / "extensions" / "offered" / "extension.json",
  };
  for (const auto& p : removed) write(p, "x");
  for (const auto& p : kept) write(p, "x");
  start();
  ASSERT_TRUE(call("list_extensions").is_array()) << log();
  for (const auto& p : removed) {
    fs::path made = p;
    while (!files::temporary_writer(made.filename().string())) made = made.parent_path();
    EXPECT_FALSE(fs::exists(made)) << made;
  }
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// The models folder as a link to a folder of the user's: the start removes the import copy a killed
// writer left there, and none of the user's folders, whatever their names.
TEST_F(ReplacedFilesProgram, InAModelsFolderThatLinksElsewhereOnlyTheProgramsOwnFilesGo) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string gone = std::to_string(child);
  const fs::path data = root_ / "data", elsewhere = root_ / "user-models";
  fs::create_directories(data);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, data / "model");
  const fs::path copy = elsewhere / (".big.gguf.tmp-" + gone + "-1");
  const fs::path notes = elsewhere / (".notes.tmp-" + gone + "-1") / "mine.txt";
  write(copy, "x");
  write(notes, "the user's own words");
  start();
  ASSERT_TRUE(call("list_extensions").is_array()) << log();
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(notes));
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A model imported from another file system (the source on /dev/shm, a tmpfs) is copied: the
// models folder never lists a part of it. A kill -9 in the middle of the copy leaves no model
// under a model's name (the cut copy keeps a hidden temporary name that no listing takes, and the
// source stays where it was), and the next start removes the cut copy; an import that is left to
// finish moves the whole file.
class ImportedModelProgram : public testing::ModelProgramFixture {
 protected:
  void SetUp() override {
    ModelProgramFixture::SetUp();
    shm_ = fs::path("/dev/shm") / ("qel-import-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(shm_);
    fs::create_directories(shm_);
  }
  void TearDown() override {
    ModelProgramFixture::TearDown();
    fs::remove_all(shm_);
  }
  // A model file of `size` bytes (GGUF magic, then a hole) on the tmpfs.
  fs::path source(uint64_t size) {
    const fs::path p = shm_ / "big.gguf";
    std::ofstream(p, std::ios::binary) << "GGUF";
    fs::resize_file(p, size);
    return p;
  }
  // The data folder's models folder, made; the test is skipped when /dev/shm is no other file
  // system than it, and fails when either cannot be read.
  void make_models_folder(fs::path& models) {
    struct stat shm_st {}, data_st {};
    models = root_ / "data" / "model";
    fs::create_directories(models);
    if (::stat("/dev/shm", &shm_st) != 0 || ::stat(models.c_str(), &data_st) != 0) {
      ADD_FAILURE() << "cannot read the file systems of /dev/shm and " << models;
    } else if (shm_st.st_dev == data_st.st_dev) {
      GTEST_SKIP() << "/dev/shm is on the file system of the temporary folder";
    }
  }
  fs::path shm_;
};

TEST_F(ImportedModelProgram, AModelCopiedFromAnotherFileSystemIsListedOnlyWhole) {
  fs::path models;
  make_models_folder(models);
  if (HasFailure() || IsSkipped()) return;
  const uint64_t size = uint64_t{128} << 20;
  auto listed = [&] {
    Json answer = call("list_local_models", {{"persistFolder", "model"}});
    EXPECT_TRUE(answer.contains("models")) << answer;
    return answer.value("models", Json::array());
  };

  int cut = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const fs::path model = source(size);
    start();
    const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotify, 0);
    ASSERT_GE(::inotify_add_watch(inotify, models.c_str(), IN_CREATE), 0);
    (void)program_->send("prepare_local_gguf_model", {{"filePath", model.string()}, {"moveToModelsFolder", true}});
    pollfd pfd{inotify, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 60000), 1) << log();
    program_->kill(SIGKILL);  // as soon as the copy's first file appears
    ::close(inotify);
    // Under a model's name there is nothing, or the whole model; a cut copy keeps its hidden name.
    for (const auto& entry : fs::directory_iterator(models)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".gguf")) {
        EXPECT_EQ(fs::file_size(entry.path()), size) << name;
      } else {
        EXPECT_EQ(files::temporary_purpose(name), "big.gguf") << name;
        ++cut;
        EXPECT_TRUE(fs::exists(model)) << "the source went before its copy was whole";
      }
    }
    start();
    for (const Json& path : listed()) EXPECT_EQ(fs::file_size(path.get<std::string>()), size) << path;
    // The start removed the cut copy: only whole models are left.
    for (const auto& entry : fs::directory_iterator(models)) {
      EXPECT_TRUE(entry.path().filename().string().ends_with(".gguf")) << entry.path() << log();
    }
    EXPECT_EQ(program_->finish(), std::optional<int>(0));
    fs::remove(model);
  }
  EXPECT_GT(cut, 0) << "no kill landed in the middle of a copy";

  // Left to finish, the import answers the whole model under its own name and the source is gone;
  // the cut copies of before are not listed.
  const fs::path model = source(size);
  for (const auto& entry : fs::directory_iterator(models)) {
    if (entry.path().filename().string().ends_with(".gguf")) fs::remove(entry.path());
  }
  start();
  const Json answer = call("prepare_local_gguf_model", {{"filePath", model.string()}, {"moveToModelsFolder", true}});
  EXPECT_EQ(answer, (Json{{"status", "ok"},
                          {"path", (models / "big.gguf").string()},
                          {"filename", "big.gguf"},
                          {"size", size}}))
      << log();
  EXPECT_FALSE(fs::exists(model));
  EXPECT_EQ(listed(), Json::array({(models / "big.gguf").string()}));
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A copy from another file system tells its progress as a download does, before the answer: one
// id, rising percentages, then completed; nothing can pause or cancel it and it is not listed as
// an active download. A move within one file system is one rename and tells nothing.
TEST_F(ImportedModelProgram, ACopyFromAnotherFileSystemTellsItsProgressBeforeTheAnswer) {
  fs::path models;
  make_models_folder(models);
  if (HasFailure() || IsSkipped()) return;
  const uint64_t size = uint64_t{64} << 20;
  start();
  const Json answer = call("prepare_local_gguf_model", {{"filePath", source(size).string()}, {"moveToModelsFolder", true}});
  ASSERT_EQ(answer.value("size", Json()), size) << answer << log();
  const auto events = program_->events("download_state_changed");
  ASSERT_GE(events.size(), 3u) << log();
  int last = -1;
  for (size_t i = 0; i < events.size(); ++i) {
    const Json& e = events[i];
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e["downloadId"], events[0]["downloadId"]);
    EXPECT_EQ(e["kind"], "model");
    EXPECT_EQ(e["displayName"], "big.gguf");
    EXPECT_EQ(e["filename"], "big.gguf");
    const bool end = i + 1 == events.size();
    EXPECT_EQ(e["status"], end ? "completed" : "running");
    if (end) {
      EXPECT_EQ(e["progressPct"], 100);
    } else {
      EXPECT_GT(e["progressPct"].get<int>(), last);
      last = e["progressPct"].get<int>();
    }
    EXPECT_EQ(e["canPause"], false);
    EXPECT_EQ(e["canResume"], false);
    EXPECT_EQ(e["canCancel"], false);
    EXPECT_TRUE(e["errorMessage"].is_null());
  }
  EXPECT_EQ(events.front()["progressPct"], 0);
  EXPECT_EQ(last, 100);
  EXPECT_EQ(call("list_active_downloads"), Json::array());
  // Its flags are false because the download commands know no such id.
  for (const char* control : {"pause_download", "cancel_download"}) {
    EXPECT_EQ(call(control, {{"downloadId", events[0]["downloadId"]}}), Json({{"status", "error"}, {"message", "Download not found"}}))
        << control;
  }

  // Within one file system: a rename, no progress.
  const fs::path near = root_ / "near.gguf";
  std::ofstream(near, std::ios::binary) << "GGUF";
  ASSERT_EQ(call("prepare_local_gguf_model", {{"filePath", near.string()}, {"moveToModelsFolder", true}})["filename"],
            "near.gguf");
  EXPECT_EQ(program_->events("download_state_changed").size(), events.size());
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

}  // namespace
}  // namespace qel::app
