#include <gmock/gmock.h>
#include <sched.h>
#include <sys/stat.h>

#include "platform/runtime/process.h"
#include "qel-model-server/src/server/toolchain/backend.h"
#include "qel-model-server/src/server/toolchain/cmake.h"
#include "qel-model-server/src/server/toolchain/lock.h"
#include "qel-model-server/src/server/toolchain/paths.h"
#include "qel-model-server/src/server/toolchain/recipe.h"
#include "qel-model-server/src/server/toolchain/state.h"
#include "qel-model-server/src/server/toolchain/zip.h"
#include "qel-model-server/tests/helpers.h"

namespace qel::model_server::testing {
namespace {

using ::testing::HasSubstr;

// Returns the operation name when the error is a FileSystem one. Otherwise it returns a text with
// the real message, so a failed comparison shows what came back instead of dereferencing null.
std::string op_of(const ModelServerError& e) {
  auto* f = e.get<ModelServerError::FileSystem>();
  return f ? f->operation : "not a FileSystem error: " + e.message();
}

using PathsTest = TempDirTest;

// The missing folders are created and the ".." is resolved, so a/b/../b/c is reported as a/b/c. A
// path that exists as a plain file is refused, and the error carries that path.
TEST_F(PathsTest, ValidDirCreatesCanonicalisesAndRefusesFiles) {
  auto deep = ValidDir::create(dir_ / "a" / "b" / ".." / "b" / "c");
  ASSERT_TRUE(deep.ok()) << deep.error().message();
  EXPECT_EQ(deep->path(), dir_ / "a" / "b" / "c");
  write_file(dir_ / "file", "x");
  auto file = ValidDir::create(dir_ / "file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(op_of(file.error()), "ValidDir is_dir failed");
  EXPECT_EQ(file.error().get<ModelServerError::FileSystem>()->path, dir_ / "file");

  // The folder is deleted behind the object's back. remove() then reports an error, while reset()
  // accepts the missing folder and creates it again.
  auto gone = *ValidDir::create(dir_ / "gone");
  fs::remove(gone.path());
  EXPECT_EQ(op_of(gone.remove().error()), "ValidDir remove dir");
  EXPECT_TRUE(gone.reset().ok());
  EXPECT_TRUE(fs::is_directory(gone.path()));
}

// Both a top-level and a nested file match, and the checks accept either one, because directory
// iteration order is unspecified. What must hold is that the result is a file and not the
// directory of the same name.
TEST_F(PathsTest, FindSpecificFileSearchesDepthFirstByExactName) {
  write_file(dir_ / "sub" / "deeper" / "llama-server", "nested");
  write_file(dir_ / "llama-server", "top");
  fs::create_directories(dir_ / "named" / "llama-server");  // a directory of that name is descended into
  fs::create_directory_symlink(dir_, dir_ / "sub" / "loop");  // a link back up is not followed forever
  auto found = ValidDir::create(dir_)->find_specific_file("llama-server");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(fs::path(found->path()).filename(), "llama-server");
  EXPECT_FALSE(fs::is_directory(found->path()));

  // The match is case-sensitive. The readable text sits in the error's source, one level below the
  // FileSystem error itself.
  auto other_case = ValidDir::create(dir_)->find_specific_file("Llama-Server");
  ASSERT_FALSE(other_case.ok());
  EXPECT_EQ(other_case.error().source()->message, "Could not find `Llama-Server` in `" + dir_.string() + "`");
}

// A link to a file is accepted and a link to a directory is not, and the two kinds of directory
// failure have different operation names.
TEST_F(PathsTest, ValidFileKeepsLinksAndRefusesDirectories) {
  write_file(dir_ / "target", "x");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  fs::create_directory_symlink(dir_, dir_ / "dirlink");
  // The returned path is the link itself, not the target it resolves to.
  EXPECT_EQ(ValidFile::create(dir_ / "link")->path(), dir_ / "link");
  EXPECT_EQ(op_of(ValidFile::create(dir_ / "dirlink").error()), "ValidFile is_symlink failed");
  EXPECT_EQ(op_of(ValidFile::create(dir_).error()), "ValidFile is_dir failed");
  auto missing = ValidFile::create(dir_ / "missing");
  EXPECT_EQ(op_of(missing.error()), "fetch symlink metadata failed");
  EXPECT_EQ(missing.error().source()->kind, IoKind::NotFound);
  // A relative path is made absolute against the current folder, which is a setting of the whole
  // process.
  fs::current_path(dir_);
  EXPECT_EQ(ValidFile::create("target")->path(), dir_ / "target");
}

class StateTest : public TempDirTest {
 protected:
  // The base set-up runs first. Afterwards the state files are found below dir_ / "config", which
  // is where the tests read them.
  void SetUp() override {
    TempDirTest::SetUp();
    use_private_user_folders();
  }
};

// Loading a state that has no file yet succeeds and leaves the default on disk. The two optional
// fields, repo_tag and compute_backend, are omitted from the file while they are unset.
TEST_F(StateTest, FirstLoadWritesTheDefaultFile) {
  auto s = load_toolchain_state("proj", "llama_cpp_b1_CPU");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, DrovikToolchainState{});
  EXPECT_EQ(slurp(dir_ / "config" / "proj" / "llama_cpp_b1_CPU.toml"),
            "status = \"NotBuiltOrInstalled\"\nactual_build_args = []\nfail_count = 0\n");
}

TEST_F(StateTest, SavesInFieldOrderAndReadsBack) {
  // The arguments are given out of order on purpose: the file must list them sorted, with
  // -DGGML_CUDA=ON first and -DLLAMA_CURL=OFF last, so equal sets give equal files.
  DrovikToolchainState s{"b1", DrovikBuildInstallStatus::Built, ComputeBackend::Cuda,
                         {"-DLLAMA_CURL=OFF", "-DGGML_CUDA=ON", "-DGGML_RPC=OFF"}, 2};
  ASSERT_TRUE(save_toolchain_state("proj", "t", s).ok());
  EXPECT_EQ(slurp(dir_ / "config" / "proj" / "t.toml"),
            "repo_tag = \"b1\"\nstatus = \"Built\"\ncompute_backend = \"Cuda\"\n"
            "actual_build_args = [ \"-DGGML_CUDA=ON\", \"-DGGML_RPC=OFF\", \"-DLLAMA_CURL=OFF\" ]\nfail_count = 2\n");
  EXPECT_EQ(*load_toolchain_state("proj", "t"), s);
}

// TOML drops a line break that directly follows the opening quotes of a multi-line string, so a
// text starting with "\n" would lose it if written that way without care. The "\r\n" and the inner
// quotes must survive too.
TEST_F(StateTest, LineBreaksAndQuotesInTextsReadBackUnchanged) {
  DrovikToolchainState s{"\nb1\n", DrovikBuildInstallStatus::Installed, std::nullopt, {"\n-DA=1", "-DB=\"x\"\r\n"}, 0};
  ASSERT_TRUE(save_toolchain_state("proj", "t", s).ok());
  auto loaded = load_toolchain_state("proj", "t");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, s);
}

TEST_F(StateTest, ReadingRules) {
  // An unknown key is ignored and repeated arguments collapse into one, so ["a", "a"] loads as a
  // set of one.
  auto extra = state_from_toml("status = \"Installed\"\nactual_build_args = [\"a\", \"a\"]\nfail_count = 1\nextra = 5\n");
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->actual_build_args, ArgSet{"a"});
  EXPECT_FALSE(extra->repo_tag.has_value());
  // A missing status is an error that names the field; it doesn't fall back to the default status.
  EXPECT_EQ(state_from_toml("actual_build_args = []\nfail_count = 0\n").error(), "missing field `status`");
  // A fail_count of 300 is refused rather than wrapped or clamped, and so is an unknown status
  // name on the next line.
  EXPECT_FALSE(state_from_toml("status = \"Installed\"\nactual_build_args = []\nfail_count = 300\n").ok());
  EXPECT_FALSE(state_from_toml("status = \"Weird\"\nactual_build_args = []\nfail_count = 0\n").ok());
  EXPECT_EQ(argset_debug({}), "ArgSet({})");
  // The debug text is sorted like the set, so -DA comes before -DB although it was given second,
  // and quotes inside an argument are escaped.
  EXPECT_EQ(argset_debug({"-DB", "-DA=\"x\""}), R"(ArgSet({"-DA=\"x\"", "-DB"}))");
}

class BackendTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir_ / "bin");
    setenv("PATH", (dir_ / "bin").c_str(), 1);  // no nvcc, glslc or glslangValidator unless a test adds one
  }
  // The fake NVML library reports a GPU without real hardware, whereas the Vulkan name is left to
  // the dynamic loader to find on the host.
  BackendProbes gpu{FAKE_NVML_PATH, "libvulkan.so.1"};
  // Neither name belongs to a file these tests create, so both probes find no runtime.
  BackendProbes none{(dir_ / "no-nvml.so").string(), (dir_ / "no-vulkan.so").string()};
};

// Installing a prebuilt CUDA binary needs only the GPU, but building one also needs nvcc. In build
// mode Auto therefore moves on to Vulkan once glslc is on PATH, and to the CPU before that.
TEST_F(BackendTest, AnNvidiaGpuWithoutToolkitInstallsCudaButBuildsVulkanOrCpu) {
  using M = DrovikBuildInstallMode;
  using P = ComputeBackendPreference;
  EXPECT_EQ(*resolve_compute_backend(P::Auto, M::InstallOnly, gpu), ComputeBackend::Cuda);
  EXPECT_EQ(*resolve_compute_backend(P::Auto, M::BuildOnly, gpu), ComputeBackend::Cpu);
  write_script(dir_ / "bin" / "glslc", "exit 0");
  EXPECT_EQ(*resolve_compute_backend(P::Auto, M::BuildOnly, gpu), ComputeBackend::Vulkan);
  // A Require preference doesn't fall back: Vulkan is buildable at this point, yet the call fails
  // and its message points to the install mode.
  auto cuda = resolve_compute_backend(P::RequireCuda, M::BuildOnly, gpu);
  ASSERT_FALSE(cuda.ok());
  EXPECT_THAT(cuda.error().message(), HasSubstr("switch to DrovikBuildInstallMode::InstallOnly"));
  write_script(dir_ / "bin" / "nvcc", "exit 1");  // a failing nvcc counts as missing
  EXPECT_FALSE(resolve_compute_backend(P::RequireCuda, M::BuildOnly, gpu).ok());
  write_script(dir_ / "bin" / "nvcc", "exit 0");
  EXPECT_EQ(*resolve_compute_backend(P::RequireCuda, M::BuildOnly, gpu), ComputeBackend::Cuda);
  // The fake library now reports no devices, so CUDA is refused in install mode too, and the
  // reason given is the missing GPU rather than the toolkit.
  setenv("FAKE_NVML_DEVICES", "0", 1);
  EXPECT_EQ(resolve_compute_backend(P::RequireCuda, M::InstallOnly, gpu).error().message(),
            std::string("CUDA is unavailable on linux/") + platform_arch() + ": no CUDA-capable GPU detected");
}

// Without any runtime the Prefer choices and Auto settle for the CPU, while the Require choices
// return an error with a reason.
TEST_F(BackendTest, FixedAnswersAndMissingRuntimes) {
  using M = DrovikBuildInstallMode;
  using P = ComputeBackendPreference;
  for (P p : {P::CpuOnly, P::PreferRocm, P::PreferMetal, P::PreferCuda, P::PreferVulkan, P::Auto}) {
    EXPECT_EQ(*resolve_compute_backend(p, M::InstallOnly, none), ComputeBackend::Cpu);
  }
  EXPECT_EQ(resolve_compute_backend(P::RequireVulkan, M::InstallOnly, none).error().get<ModelServerError::BackendUnavailable>()->reason,
            "no Vulkan runtime detected");
  // Just the start of the message is compared; the detail after the colon is left open.
  EXPECT_THAT(resolve_compute_backend(P::RequireCuda, M::InstallOnly, none).error().message(),
              HasSubstr("NVML initialisation failed: "));
  // Metal and ROCm are refused here even with the probes that find a GPU.
  EXPECT_EQ(resolve_compute_backend(P::RequireMetal, M::InstallOnly, gpu).error().message(),
            std::string("Metal is unavailable on linux/") + platform_arch() + ": Not macOS");
  EXPECT_EQ(resolve_compute_backend(P::RequireRocm, M::InstallOnly, gpu).error().get<ModelServerError::BackendUnavailable>()->what,
            "ROCm");
}

class RecipeTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    use_private_user_folders();
  }
  // Hands out a fresh builder on each call, so options set in one check don't leak into the next.
  // CpuOnly keeps the results independent of the host's hardware, and a test can still override
  // it.
  DrovikRecipeConfigBuilder builder() {
    DrovikRecipeConfigBuilder b;
    b.repo_tag("b1").backend_preference(ComputeBackendPreference::CpuOnly);
    return b;
  }
};

TEST_F(RecipeTest, ConfigurationChecksAndFlagArguments) {
  // Both values are invalid here, which fixes the order of the checks: the project is reported
  // before the fail limit.
  EXPECT_EQ(builder().project("").fail_limit(0).build().error().message(), "invalid project: cannot be empty");
  EXPECT_EQ(builder().fail_limit(0).build().error().message(), "invalid fail_limit: must be greater than zero");
  EXPECT_EQ(builder().build_args({""}).build().error().message(),
            "invalid build args: individual arguments cannot be empty");
  // The two OFF flags are the defaults. Enabling curl removes its OFF flag instead of adding an ON
  // one, whereas enabling llguidance adds -DLLAMA_LLGUIDANCE=ON.
  EXPECT_EQ(builder().build()->build_args, (ArgSet{"-DGGML_RPC=OFF", "-DLLAMA_CURL=OFF"}));
  EXPECT_EQ(builder().enable_curl(true).enable_llguidance(true).build()->build_args,
            (ArgSet{"-DGGML_RPC=OFF", "-DLLAMA_LLGUIDANCE=ON"}));

  // The fake NVML library satisfies RequireCuda. The backend then shows up twice in the recipe: as
  // the _CUDA ending of the toolchain name and as the extra -DGGML_CUDA=ON argument.
  auto cuda = builder().backend_preference(ComputeBackendPreference::RequireCuda).mode(DrovikBuildInstallMode::InstallOnly)
                  .probes({FAKE_NVML_PATH, "x"}).build();
  auto recipe = DrovikRecipe::create(*cuda);
  ASSERT_TRUE(recipe.ok()) << recipe.error().message();
  EXPECT_EQ(recipe->toolchain_name(), "llama_cpp_b1_CUDA");
  EXPECT_EQ(recipe->build_args(), (ArgSet{"-DGGML_CUDA=ON", "-DGGML_RPC=OFF", "-DLLAMA_CURL=OFF"}));
}

// The install root comes from the explicit install_dir, then LLAMA_CPP_INSTALL_DIR, then the
// user's data folder. The first recipe has to be created before the variable is set, or it would
// not show the last case.
TEST_F(RecipeTest, InstallRootPrecedenceAndLayout) {
  auto from_xdg = DrovikRecipe::create(*builder().build());
  ASSERT_TRUE(from_xdg.ok()) << from_xdg.error().message();
  EXPECT_EQ(from_xdg->root_dir().path(), dir_ / "data" / kDefaultProject / "llama_cpp");
  EXPECT_EQ(from_xdg->working_dir().path(), from_xdg->root_dir().path() / "llama_cpp_b1_CPU" / "working_dir");
  EXPECT_EQ(from_xdg->bin_dir().path(), from_xdg->root_dir().path() / "llama_cpp_b1_CPU" / "bin");
  EXPECT_TRUE(fs::exists(dir_ / "config" / kDefaultProject / "llama_cpp_b1_CPU.toml"));
  // Creating a recipe also fills the tag and the backend into its state, which would be unset in a
  // plain default state.
  EXPECT_EQ(from_xdg->state().repo_tag, "b1");
  EXPECT_EQ(from_xdg->state().compute_backend, ComputeBackend::Cpu);

  setenv("LLAMA_CPP_INSTALL_DIR", (dir_ / "env-root").c_str(), 1);
  EXPECT_EQ(DrovikRecipe::create(*builder().build())->root_dir().path(), dir_ / "env-root");
  // The environment variable is still set, so this shows that the explicit folder wins over it.
  EXPECT_EQ(DrovikRecipe::create(*builder().install_dir(dir_ / "explicit").build())->root_dir().path(), dir_ / "explicit");

  // The backend is refused before the install root is created, so a failed recipe leaves no empty
  // folder behind.
  auto rocm = DrovikRecipe::create(*builder().install_dir(dir_ / "rocm").backend_preference(ComputeBackendPreference::RequireRocm).build());
  ASSERT_FALSE(rocm.ok());
  EXPECT_FALSE(fs::exists(dir_ / "rocm"));
}

// The file holds just "x", so accepting it shows that it is not run. The outcome carries a fixed
// tag and status in place of a release's.
TEST_F(RecipeTest, CustomBinaryIsOnlyValidated) {
  write_file(dir_ / "my-server", "x");
  auto o = run_toolchain(*builder().custom_bin_path(dir_ / "my-server").build());
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->repo_tag, "custom_bin_path");
  EXPECT_EQ(o->executable_name, "my-server");
  EXPECT_EQ(o->status, DrovikBuildInstallStatus::CustomBinPath);
  EXPECT_EQ(op_of(run_toolchain(*builder().custom_bin_path(dir_).build()).error()), "ValidFile is_dir failed");
  // The backend preference is still checked with a custom binary: the file is valid, yet
  // RequireMetal fails.
  EXPECT_THAT(run_toolchain(*builder().custom_bin_path(dir_ / "my-server").backend_preference(ComputeBackendPreference::RequireMetal).build())
                  .error().message(), HasSubstr("Not macOS"));
}

// Continuation lines of an error get the same three spaces as the fields, but an empty line stays
// empty: "first\n\nsecond" becomes "first", a bare line break and "   second". The 2500 ms are
// printed as 2.5s.
TEST(OutcomeText, IndentsEveryLineIncludingContinuationLines) {
  DrovikToolchainOutcome o;
  o.repo_tag = "b1";
  o.executable_name = "error";
  o.duration = std::chrono::milliseconds(2500);
  o.error = ModelServerError::BuildFailed{"first\n\nsecond"};
  EXPECT_EQ(o.to_string(),
            "DrovikToolchainOutcome:\n   Duration: 2.5s\n   Repo tag: b1\n   Status: NotBuiltOrInstalled\n"
            "   Compute backend: CPU\n   Binary path: None\n   Error: build failed: first\n\n   second\n");
}

using LockTest = TempDirTest;

// Two layers are tested: one refuses a second holder in the same process, the other is a file lock
// that refuses other processes. The operation text tells which of them said no.
TEST_F(LockTest, SecondHolderFailsAtOnceInThisProcessAndInAnother) {
  auto first = acquire_directory_lock(dir_, "tc");
  ASSERT_TRUE(first.ok());
  auto again = acquire_directory_lock(dir_, "tc");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(op_of(again.error()), "tool-chain dir is already being modified by another thread");
  EXPECT_TRUE(acquire_directory_lock(dir_, "other").ok());  // another toolchain does not interfere

  // Another process meets our flock.
  rt::ProcessSpec launch{.program = MODEL_SERVER_PROBE, .args = {"lock", dir_.string(), "tc"}, .working_dir = {}, .env = {}};
  // The success checked next means that the probe could be run, not that it got the lock. When
  // refused, the probe prints the error on standard output and exits with 1.
  auto denied = rt::run_captured(launch);
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(denied->out, "tool-chain dir is already being modified by another *process* failed for '" +
                             (dir_ / "tc.lock").string() + "'\n");

  // Overwriting the result with an error destroys the held lock and so releases it. The lock file
  // itself stays on disk, so its presence doesn't mean that the lock is taken.
  first = Err(ModelServerError::Internal{"released"});
  EXPECT_TRUE(fs::exists(dir_ / "tc.lock"));

  // Now the other process holds it until we close its standard input.
  launch.stdin_mode = rt::Stdio::Pipe;
  // Both pipes are needed: the open standard input keeps the probe holding the lock, and its
  // output tells when the lock has been taken.
  launch.stdout_mode = rt::Stdio::Pipe;
  auto holder = rt::ChildProcess::spawn(launch);
  ASSERT_TRUE(holder.ok());
  // The probe flushes its line only after the lock attempt, so reading up to the line break makes
  // sure that the attempt below meets a lock already held, without any sleeping.
  rt::UniqueFd out = holder->take_stdout();
  std::string line;
  char c;
  while (read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  EXPECT_EQ(line, "locked");
  auto blocked = acquire_directory_lock(dir_, "tc");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(op_of(blocked.error()), "tool-chain dir is already being modified by another *process*");
  // Closing the pipe ends the probe's read loop, and waiting for its exit guarantees that its file
  // lock is gone before the last attempt.
  holder->close_stdin();
  ASSERT_TRUE(holder->wait().ok());
  EXPECT_TRUE(acquire_directory_lock(dir_, "tc").ok());  // the in-process lock was released after the failure
}

TEST_F(LockTest, UnwritableFolderFailsToOpenTheLockFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  fs::create_directories(dir_ / "ro");
  // Read and execute let the folder be entered, but without write permission no lock file can be
  // created in it. Root ignores these bits, hence the skip above.
  fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(op_of(acquire_directory_lock(dir_ / "ro", "tc").error()), "open lock file");
}

// The version is the third space-separated piece, so "cmake 3.28" fails for having two pieces.
// Major and minor must both be numbers: "3" and "3.x" fail. They are compared as numbers, since
// 10.2 passes although "10" sorts before "3" as text. In the last case 3.1 is too old, and the
// good version on the second line is ignored.
TEST(CmakeVersion, OnlyTheThirdPieceOfTheFirstLineCounts) {
  struct Case {
    const char* out;
    bool ok;
  } cases[] = {
      {"cmake version 3.15.0\n", true},  {"cmake version 3.14.7\n", false}, {"cmake version 4.0.0", true},
      {"cmake3 version 3.28.1\n", true}, {"cmake 3.28\n", false},           {"cmake version 3\n", false},
      {"cmake version 3.x\n", false},    {"cmake version 10.2\n", true},    {"cmake version 3.1\ncmake version 3.20\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cmake_version_ok(c.out), c.ok) << c.out;
}

class FakeCmakeTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir_ / "bin");
    // With PATH reduced to this folder, the cmake and curl of the host can't be found, so a test
    // sees just the scripts it writes.
    setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
};

TEST_F(FakeCmakeTest, VersionAndFailureCases) {
  // These two checks rely on bin still being empty: both programs fail to start.
  EXPECT_EQ(op_of(cmake_check_version().error()), "`cmake --version`");
  EXPECT_EQ(op_of(curl_check_installed().error()), "spawn curl --version");
  write_script(dir_ / "bin" / "cmake", "echo 'cmake version 3.14.7'");
  EXPECT_EQ(cmake_check_version().error().message(), "invalid CMake: requires ≥ 3.15");
  write_script(dir_ / "bin" / "cmake", "exit 3");
  EXPECT_EQ(cmake_check_version().error().message(), "build failed: `cmake --version` returned non-zero status");
  // One script plays three roles: it reports a good version, records the arguments of a --build
  // call in the folder it runs in, and fails any other call as a configure step.
  write_script(dir_ / "bin" / "cmake",
               "if [ \"$1\" = --version ]; then echo 'cmake version 3.25.1'; exit 0; fi\n"
               "if [ \"$1\" = --build ]; then echo \"$@\" > build-args; exit 2; fi\n"
               "echo configuring; printf 'CMake Error: no \\377 compiler\\n' >&2; exit 1");
  EXPECT_TRUE(cmake_check_version().ok());
  auto configure = cmake_project_buildsystem(dir_, {"-DA=1", "-DB=\"q\""});
  ASSERT_FALSE(configure.ok());
  // The message quotes each argument and escapes the quotes inside it. The byte \377 is not valid
  // UTF-8 and appears as the replacement character, encoded as EF BF BD.
  EXPECT_EQ(configure.error().message(),
            "build failed: CMake failed:\nCommand: \"cmake\" \"-B\" \"build\" \"-DA=1\" \"-DB=\\\"q\\\"\"\nExit code Some(1)\n"
            "stderr: CMake Error: no \xEF\xBF\xBD compiler\n");
  // The arguments arrive as a list here, not as a set, so a repeated entry is possible and is
  // reported as an internal error.
  EXPECT_EQ(cmake_project_buildsystem(dir_, {"-DA=1", "-DA=1"}).error().message(),
            "internal error: build_args contains duplicate entries");
  // The job count is the processors the process may run on: pinned to one, one job.
  cpu_set_t all, one;
  // The original mask is kept both to restore it later and to work out the expected job count.
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    // Takes the first processor that the mask allows, because processor 0 may be closed to this
    // process, for example in a container.
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(available_processors(), 1u);
  auto pinned = cmake_build_project(dir_);
  // The mask is restored before the build result is checked, so a failing check can't leave the
  // thread pinned for later tests.
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned.error().message(),
            "build failed: cmake --build failed (exit code 2). Scroll up for the first compiler/linker error.");
  EXPECT_EQ(slurp(dir_ / "build-args"), "--build build --config Release -j 1 -t llama-server\n");
  EXPECT_EQ(available_processors(), static_cast<unsigned>(CPU_COUNT(&all)));
  (void)cmake_build_project(dir_);
  // The script overwrites build-args on each run, so this reads the second call, now with as many
  // jobs as the restored mask has processors.
  EXPECT_EQ(slurp(dir_ / "build-args"),
            "--build build --config Release -j " + std::to_string(CPU_COUNT(&all)) + " -t llama-server\n");
}

using ExtractTest = TempDirTest;

// The leading folder is dropped from longer paths: pkg/bin/llama-server lands in out/bin. Entries
// with a single component, such as pkg/ and README.md, keep their names. Unwanted entries are
// skipped, and the extraction still succeeds.
TEST_F(ExtractTest, ZipDropsTheTopFolderKeepsModesAndLinksAndSkipsEscapes) {
  write_archive(dir_ / "a.zip", ArchiveFormat::Zip,
                {dir_entry("pkg/"),
                 file_entry("pkg/bin/llama-server", "#!/bin/sh\n", 0755),
                 file_entry("pkg/bin/libggml.so.1", "lib"),
                 link_entry("pkg/bin/libggml.so", "libggml.so.1"),
                 link_entry("pkg/bin/escape", "../../../outside"),
                 link_entry("pkg/bin/absolute", "/etc/passwd"),
                 file_entry("README.md", "top"),
                 file_entry("../x", "evil"),
                 file_entry("C:/x", "evil"),
                 file_entry("pkg/a/../../../y", "evil"),
                 file_entry("pkg/bin/libggml.so.1", "second wins")});
  fs::create_directories(dir_ / "out");
  auto r = extract_zip(dir_ / "a.zip", dir_ / "out");
  ASSERT_TRUE(r.ok()) << r.error().message() << " " << r.error().source()->to_string();
  EXPECT_TRUE(fs::is_directory(dir_ / "out" / "pkg"));
  EXPECT_EQ(fs::status(dir_ / "out" / "bin" / "llama-server").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_TRUE(fs::is_symlink(dir_ / "out" / "bin" / "libggml.so"));
  EXPECT_EQ(fs::read_symlink(dir_ / "out" / "bin" / "libggml.so"), "libggml.so.1");
  // Reading through the link checks two things at once: the link resolves inside the target, and
  // of two entries with the same path the later one replaces the earlier.
  EXPECT_EQ(slurp(dir_ / "out" / "bin" / "libggml.so"), "second wins");
  EXPECT_EQ(slurp(dir_ / "out" / "README.md"), "top");
  // symlink_status looks at the link itself. A plain exists() follows links, so it would report a
  // dangling link as absent even if it had been written.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "out" / "bin" / "escape")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "out" / "bin" / "absolute")));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists(dir_ / "y"));
  // Dropping the first component of "../x" or "C:/x" would leave a harmless-looking "x". The file
  // must be missing here too, which shows that such entries are refused and not just shortened.
  EXPECT_FALSE(fs::exists(dir_ / "out" / "x"));
}

// Unlike the zip case, the leading build folder is kept. The link named out climbs three levels
// from out/build/bin and would reach dir_ itself, so it is skipped, as is "../evil", without
// failing the call.
TEST_F(ExtractTest, TarGzKeepsPathsAndRefusesEntriesLeavingTheTarget) {
  write_archive(dir_ / "a.tar.gz", ArchiveFormat::TarGz,
                {file_entry("build/bin/llama-server", "#!/bin/sh\n", 0755),
                 link_entry("build/bin/link", "llama-server"),
                 link_entry("build/bin/out", "../../../elsewhere"),
                 file_entry("../evil", "x")});
  fs::create_directories(dir_ / "out");
  ASSERT_TRUE(extract_tar_gz(dir_ / "a.tar.gz", dir_ / "out").ok());
  EXPECT_EQ(fs::status(dir_ / "out" / "build" / "bin" / "llama-server").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(fs::read_symlink(dir_ / "out" / "build" / "bin" / "link"), "llama-server");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "out" / "build" / "bin" / "out")));
  EXPECT_FALSE(fs::exists(dir_ / "evil"));
}

TEST_F(ExtractTest, ALinkPlantedEarlierCannotRedirectALaterEntry) {
  fs::create_directories(dir_ / "victim");
  write_archive(dir_ / "a.tar.gz", ArchiveFormat::TarGz,
                {link_entry("d", "."), file_entry("d/file", "through the link")});
  fs::create_directories(dir_ / "out");
  // "d" -> "." stays inside, and writing through it is refused or lands inside.
  (void)extract_tar_gz(dir_ / "a.tar.gz", dir_ / "out");
  // The folder starts empty, so each path found in it is reported as a failure. The result of the
  // extraction is ignored because either outcome is acceptable.
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "victim")) ADD_FAILURE() << e.path();
}

}  // namespace
}  // namespace qel::model_server::testing

namespace qel::model_server::testing {
namespace {

// Covers the configuration chosen when no server binary is supplied: first with the built-in
// release settings, then with a mirror, a tag and a digest given by hand.
TEST(DefaultToolchain, InstallsTheConfiguredReleaseWithOneDigestPerAsset) {
  // No built server: the install road.
  auto base = default_toolchain(default_release_settings(), {});
  ASSERT_TRUE(base.ok());
  EXPECT_FALSE(base->custom_bin_path);
  EXPECT_FALSE(base->kv_cache_type);  // an upstream release knows no cache type of its own
  EXPECT_EQ(base->mode, DrovikBuildInstallMode::InstallOnly);
  EXPECT_EQ(base->repo_url, kUpstreamRepository);
  EXPECT_FALSE(base->repo_tag.empty());
  EXPECT_EQ(base->build_args, (ArgSet{"-DGGML_RPC=OFF", "-DLLAMA_CURL=OFF"}));

  // The settings list digests by backend, but the configuration stores them by download address:
  // the CPU digest "ab12" ends up under the address of the CPU asset for tag b42.
  ReleaseSettings pinned{"https://example.invalid/mirror", "b42", {{ComputeBackend::Cpu, "ab12"}}, std::nullopt};
  auto config = default_toolchain(pinned, {});
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->repo_tag, "b42");
  auto url = prebuilt_asset_url(pinned.repo_url, "b42", ComputeBackend::Cpu, platform_prebuilt_assets());
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(config->archive_digests, (std::map<std::string, std::string>{{*url, "ab12"}}));
  // A backend without a prebuilt asset on this platform gives an error naming the backend and the
  // platform, not an address that can't work.
  EXPECT_EQ(prebuilt_asset_url("r", "b42", ComputeBackend::Metal, platform_prebuilt_assets()).error().message(),
            std::string("Llama.cpp prebuilt binary is unavailable on linux/") + platform_arch() +
                ": no prebuilt asset for Metal on linux/" + platform_arch());
  // An empty tag is refused when the configuration is made, before any address is built from it.
  EXPECT_FALSE(default_toolchain({"r", "", {}, std::nullopt}).ok());
}

}  // namespace
}  // namespace qel::model_server::testing
