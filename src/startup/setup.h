// The start-up of the application on a shell: the six shared states and the setup hook that makes
// the folders, the main window, and starts the services and the main database.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/docdb/folder_lock.h"
#include "platform/shell/shell.h"
#include "src/startup/services.h"
#include "src/startup/shared_states.h"

namespace qel::app::startup {

// Whether the start-up task that opens the main database has ended (published or failed).
class DatabaseTaskEnd {
 public:
  void mark();
  // False when the bound passed first.
  bool wait(std::chrono::milliseconds bound);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// The outcome of the local dashboard's start-up task (its wait and seeding), which runs on after
// the setup hook has returned.
class SeedingTaskEnd {
 public:
  void mark(Status outcome);
  // The outcome; an error when the bound passed first.
  Status wait(std::chrono::milliseconds bound);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> outcome_;
};

// The calls that the shell passes on while the local dashboard is still being seeded (and no call
// that came before them is held): what they answer reads nothing that the local dashboard's
// start-up makes (its address, its accounts, workspaces and endpoints, the stored local login).
bool answered_during_seeding(std::string_view command);

struct AppStates {
  std::shared_ptr<DatabaseState> database;
  std::shared_ptr<ModelEngineState> model_engine;
  std::shared_ptr<VectorDbState> vector_db;
  std::shared_ptr<DashboardClientHolderState> client_holder;
  std::shared_ptr<MemoryGuardState> memory_guard;
  std::shared_ptr<ExtensionManagerState> extension_manager;
  std::shared_ptr<DatabaseTaskEnd> database_task = std::make_shared<DatabaseTaskEnd>();
  std::shared_ptr<SeedingTaskEnd> seeding_task = std::make_shared<SeedingTaskEnd>();
};

// Creates the six states, in the order database, model engine, vector store, dashboard client
// holder, memory guard, extension manager.
AppStates create_states();
// Registers them with the shell (looked up by type).
void manage_states(shell::Shell& app, const AppStates& states);

struct SetupOptions {
  // Bound of the wait for the local dashboard's address (its server may fail to start), and the
  // pause between two looks.
  std::chrono::milliseconds dashboard_address_timeout{std::chrono::minutes(2)};
  std::chrono::milliseconds dashboard_address_poll{100};
};

// The application-data folder as the running program holds it: its lock, which stops a second
// program at start-up for as long as this one runs, and the removal of all data.
class DataFolder {
 public:
  DataFolder(std::filesystem::path folder, docdb::FolderLock lock, AppStates states, std::shared_ptr<Services> services);

  const std::filesystem::path& path() const { return folder_; }
  // Removes everything the folder holds but its lock, and sets it up afresh before it answers: its
  // folders, the secrets key and an empty main database in place of the one that was open, and no
  // installed extension; a call after it finds the data deleted, and what it writes is kept. The
  // main database is closed first: while another holder keeps it open, nothing is removed and the
  // answer is that error. The first entry that cannot be removed ends the removal (what was removed
  // stays removed) and is the answer; the folder is set up afresh either way.
  Status remove_all_data();

 private:
  std::filesystem::path folder_;
  docdb::FolderLock lock_;
  AppStates states_;
  std::shared_ptr<Services> services_;
};

// The setup hook: the folder's lock (a DataFolder managed by the shell); folders `extensions`,
// `backend` and `dashboard_artifacts`; the main window;
// removal of an earlier storage engine's data; the secrets key on first start; the extension
// server and scan (filling the extension manager); the main database opened in the background;
// the local artifact storage and the local dashboard. An error it returns ends the program. The
// local dashboard's wait and seeding go on after it returns: until they end, the shell holds every
// call but those answered_during_seeding takes (Shell::hold_calls), and their failure ends the
// program as the hook's own would; states.seeding_task tells their outcome.
// `services` is the start-up slot of the application's services (src/services/registry.h), handed
// in by the assembly, or a test's own.
shell::SetupHook make_setup_hook(AppStates states, std::shared_ptr<Services> services, SetupOptions options = {});
shell::SetupHook make_setup_hook(AppStates states, std::nullptr_t, SetupOptions options = {}) = delete;

// The single-instance callback: gives the main window the focus.
void focus_main_window(shell::Shell& app);

}  // namespace qel::app::startup
