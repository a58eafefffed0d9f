// The file names a call named for a session's coming run, held by the task that runs it.
#include "src/commands/sync_downloadable_models.h"

#include <gtest/gtest.h>

#include "platform/runtime/task.h"
#include "src/download_manager/download_manager.h"
#include "src/download_manager/download_registry.h"
#include "src/download_manager/download_session_runner.h"

namespace {

using qel::commands::sync_downloadable_models::SessionNames;

struct Names : ::testing::Test {
  qel::download_manager::DownloadManager manager;
  qel::download_events::DownloadRegistry registry;
  std::shared_ptr<qel::download_manager::DownloadServices> services = [this] {
    qel::download_session_runner::RunnerContext context;
    context.manager = &manager;
    context.registry = &registry;
    return qel::download_manager::make_download_services(std::move(context));
  }();
};

// A task the runtime refuses (it is shutting down) lets the names go: a stop of one of them then
// finds nothing, as for a run that never started.
TEST_F(Names, ATaskThatNeverRunsLetsThemGo) {
  services->name_session_files("d1", {"/m/a.gguf", "/m/b.gguf"});
  qel::rt::Runtime runtime;
  runtime.shutdown();
  auto handle = runtime.spawn([names = SessionNames(services, "d1")]() mutable { names.taken(); });
  EXPECT_FALSE(handle.join().ok());
  EXPECT_EQ(manager.download_key_for_file("a.gguf"), std::nullopt);
  EXPECT_EQ(manager.download_key_for_file("b.gguf"), std::nullopt);
}

// A task that runs keeps them for its run, which lets them go when it ends.
TEST_F(Names, ATaskThatRunsKeepsThemForItsRun) {
  services->name_session_files("d1", {"/m/a.gguf"});
  qel::rt::Runtime runtime;
  auto handle = runtime.spawn([names = SessionNames(services, "d1")]() mutable { names.taken(); });
  EXPECT_TRUE(handle.join().ok());
  EXPECT_EQ(manager.download_key_for_file("a.gguf"), "d1");
}

}  // namespace
