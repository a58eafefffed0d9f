// Unpacking a 100 MiB payload against `xz -dc | tar -x` (counter "vs_xz_tar": our time over
// theirs), and the cost of one native call with an echo helper.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "testing/bench_help.h"
#include "src/extensions/commands/archive.h"
#include "src/extensions/commands/native.h"
#include "testing/file_bytes.h"
#include "testing/tar_writer.h"

namespace {

namespace fs = std::filesystem;
namespace package = qel::extensions::commands::package;
namespace native = qel::extensions::commands::native;

fs::path bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("qel-ext-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// 200 files of 512 KiB that do not compress away, in 10 folders.
const fs::path& payload() {
  static const fs::path file = [] {
    fs::path f = bench_dir() / "payload.tar.xz";
    auto tar = qel::testing::TarWriter::create(f);
    for (int i = 0; i < 200; ++i) {
      tar->file("ext/d" + std::to_string(i % 10) + "/f" + std::to_string(i), qel::testing::pattern(512 << 10, i));
    }
    tar->finish();
    return f;
  }();
  return file;
}

double seconds_of(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ExtractPayload100MiB(benchmark::State& state) {
  const fs::path out = bench_dir() / "out";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    double t = seconds_of([&] {
      if (!package::extract_payload_archive(payload(), out).ok()) state.SkipWithError("extraction failed");
    });
    ours += t;
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    const std::string command = "xz -dc '" + payload().string() + "' | tar -x -C '" + out.string() + "'";
    theirs += seconds_of([&] {
      if (std::system(command.c_str()) != 0) state.SkipWithError("xz | tar failed");
    });
    state.ResumeTiming();
  }
  state.counters["vs_xz_tar"] = ours / theirs;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200 * (512 << 10));
  fs::remove_all(out);
}
BENCHMARK(BM_ExtractPayload100MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_NativeEchoCall(benchmark::State& state) {
  const fs::path root = bench_dir() / "native";
  fs::create_directories(root);
  fs::copy_file(QEL_NATIVE_HELPER_PATH, root / "helper", fs::copy_options::overwrite_existing);
  const qel::extensions::ExtensionNativeBinary binary{.id = "helper", .path = "helper", .args = {"--echo"}};
  const qel::json::Value args = {{"n", 1}};
  for (auto _ : state) {
    auto r = native::invoke_native_binary("bench", root, binary, "echo", args);
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
  }
}
BENCHMARK(BM_NativeEchoCall)->Unit(benchmark::kMillisecond);

}  // namespace

constexpr const char* kHelp =
    "qel_extension_install_bench: unpacking a 100 MiB extension payload against `xz -dc | tar -x`\n"
    "(counter vs_xz_tar: our time over theirs), and the cost of one native call with an echo helper.\n";

int main(int argc, char** argv) {
  qel::bench::answer_help_listing_cases(argc, argv, kHelp);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(bench_dir());
  return 0;
}
