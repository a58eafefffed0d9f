#include "src/startup/setup.h"

#include <pthread.h>

#include <thread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <system_error>

#include "common/footprint.h"
#include "common/log.h"
#include "common/temporary_files.h"
#include "platform/docdb/folder_lock.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/config.h"
#include "platform/runtime/wait.h"
#include "src/dashboard_commands/client_holder.h"
#include "src/db/main_database.h"
#include "src/extensions/commands/install.h"
#include "src/extensions/commands/invoke.h"
#include "src/extensions/extension_manager.h"
#include "src/model_engine/engine_state.h"
#include "src/model_engine/rig_tools/web_browsing.h"
#include "src/secrets_manager/secrets.h"
#include "src/startup/memory_guard.h"

namespace qel::app::startup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qel_tarvel::setup";
constexpr std::string_view kArtifactsFolder = "dashboard_artifacts";
// The waiting for and seeding of the local dashboard log under the application library's root.
constexpr std::string_view kSeedTarget = "ponterra_lib";

void create_ignoring_errors(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
}

// The stores of the application-data folder that the program opens.
fs::path main_database_folder(const fs::path& app_data) { return app_data / "backend" / "main_db"; }
fs::path vector_model_folder(const fs::path& app_data) { return app_data / "cache" / "vector_db"; }

// Removes the temporary files and folders (common/temporary_files) whose writer no longer runs:
// the installs' in `extensions` (never among an installed extension's own files), every other
// one anywhere in the application-data folder (model imports, download validators, approvals,
// the secrets key, database files, caches), except among the stored artifacts, whose names come
// from the users' uploads; and the browser profiles in the system's temporary folder.
void clear_killed_writes(const fs::path& app_data, const fs::path& extensions) {
  extensions::commands::management::clear_killed_developer_writes(extensions);
  const fs::path artifacts = app_data / kArtifactsFolder;
  (void)files::clear_killed_temporaries(
      app_data, {.descend = [&](const fs::path& folder) { return folder != extensions && folder != artifacts; }});
  // The models folder may be a link to another disk, which the walk does not follow; there, in a
  // folder of the user's, only the program's own files go (its import copies), never a folder.
  (void)files::clear_killed_temporaries(app_data / "model", {.max_depth = 0, .files_only = true});
  ::qel::model_engine::rig_tools::web_browsing::clear_killed_browser_profiles();
}

// The key of the secrets store: made on the first start (no main database yet). On a later start
// a missing key is left to the store, which sets aside the logins stored under the lost key (and
// says so) before it makes a new one.
void prepare_secrets_key(const fs::path& app_data, const fs::path& main_db) {
  fs::path key = app_data / secrets_manager::kKeyFileName;
  secrets_manager::configure_key_file(key);
  std::error_code ec;
  if (fs::exists(key, ec) || fs::exists(main_db, ec)) return;
  if (auto made = secrets_manager::create_key_file_if_missing(key); !made.ok()) {
    QEL_ERROR(kTarget, "{}", made.error().message);
  }
}

constexpr std::string_view kNoThread = "no thread could be made to run it";

// Whether a task just spawned was refused by the runtime, which drops it unrun when it can make no
// worker thread for it: its handle is settled at once and the task never began.
template <class T>
bool refused(rt::JoinHandle<T>& task, const std::atomic<bool>& began) {
  return task.is_finished() && !began.load();
}

// `started` carries the start's outcome: none once the server listens (the address is then
// recorded), else its error, which ends the wait at once. Between two looks at the address the
// wait sleeps until that outcome comes, at most one pause.
Status wait_and_seed_local_dashboard(Services& services, const SetupOptions& options,
                                     rt::OneshotReceiver<std::optional<Error>>& started) {
  QEL_DEBUG(kSeedTarget, "Waiting for local dashboard...");
  auto deadline = rt::Deadline::after(options.dashboard_address_timeout);
  std::optional<std::string> address;
  bool heard = false;
  while (!(address = services.local_dashboard_address())) {
    if (deadline.expired()) return Err("Local dashboard server did not become available within timeout");
    if (heard) {
      (void)rt::sleep_for(options.dashboard_address_poll);
      continue;
    }
    auto outcome = started.recv(options.dashboard_address_poll);
    if (outcome.ok()) {
      if (*outcome) return Err("the local dashboard server did not start: " + (*outcome)->message);
      heard = true;
    } else if (rt::is_closed(outcome.error())) {
      heard = true;  // the start ended without a word: only the looks are left
    }
  }
  QEL_DEBUG(kSeedTarget, "Local dashboard available, seeding (if needed)");
  return services.seed_local_dashboard(*address);
}

Status setup_application(shell::Shell& app, const AppStates& states, const std::shared_ptr<Services>& shared_services,
                         const SetupOptions& options) {
  Services& services = *shared_services;
  const std::string& identifier = app.context().config.identifier;
  auto app_data = shell::app_data_dir(identifier);
  if (!app_data.ok()) return Err("app_data_dir not available: " + app_data.error().message);

  // One program at a time on a data folder: a second one stops here, before it touches anything
  // the first one uses (its extension folders, its stores); the lock lives as long as the shell.
  create_ignoring_errors(*app_data);
  auto held = docdb::FolderLock::acquire(*app_data);
  if (!held.ok()) {
    if (held.error().kind == "in_use") {
      return Err("the application-data folder " + app_data->string() + " is already in use by another process");
    }
    return Err(std::move(held).error());
  }
  app.manage(std::make_shared<DataFolder>(*app_data, std::move(held).value(), states, shared_services));

  fs::path extensions = *app_data / "extensions";
  create_ignoring_errors(extensions);
  // The calls' footprints name the files of the folder by their paths inside it, and an installed
  // extension's files as that extension.
  footprint::set_data_folder(*app_data);
  footprint::own_folder(extensions::commands::dispatch::kExtensionThing, extensions);
  footprint::own_folder(app::kEmbeddingModelThing, vector_model_folder(*app_data));
  // What a killed process left half-written is cleared before anything reads the folders.
  clear_killed_writes(*app_data, extensions);

  shell::WindowSpec main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Qel Tarvel";
  main.maximized = true;
  if (auto built = app.create_window(main); !built.ok()) {
    QEL_ERROR(kTarget, "{}", built.error().message);
    return Err("Window build must not crash!");
  }

  fs::path backend = *app_data / "backend";
  fs::path vector_model_dir = vector_model_folder(*app_data);
  create_ignoring_errors(backend);
  // Every store lives in `backend`: a file standing in its place ends the start naming it, as one in
  // place of the folders inside it does (the database would otherwise answer each call that it
  // could not be opened while the local dashboard's failure ends the program).
  if (std::error_code ec; fs::exists(fs::symlink_status(backend, ec)) && !fs::is_directory(backend, ec)) {
    return Err("cannot create " + backend.string() + ": " + std::make_error_code(std::errc::not_a_directory).message());
  }

  fs::path main_db = main_database_folder(*app_data);
  QEL_TRY_VOID(remove_legacy_rocksdb_data(main_db));
  prepare_secrets_key(*app_data, main_db);

  QEL_TRY(std::optional<std::string> extension_server, services.start_extension_server(extensions));
  QEL_TRY(auto installed, services.scan_installed_extensions(extensions));
  {
    // Task A.
    auto manager = states.extension_manager->write();
    if (!manager.ok()) return Err(manager.error().message);
    (*manager)->root_dir = extensions;
    (*manager)->base_url = std::move(extension_server);
    (*manager)->installed = std::move(installed);
  }

  // Task B runs on in the background.
  (void)rt::spawn([main_db, vector_model_dir, database = states.database, vectors = states.vector_db,
                   end = states.database_task] {
    init_main_database(main_db, vector_model_dir, database, vectors);
    end->mark();
  });

  fs::path dashboard_db = backend / "main_db_local_dashboard";
  QEL_TRY_VOID(remove_legacy_rocksdb_data(dashboard_db));

  fs::path artifacts = *app_data / kArtifactsFolder;
  create_ignoring_errors(artifacts);
  QEL_TRY(std::optional<std::string> artifact_server, services.start_artifact_storage(artifacts));
  (void)artifact_server;

  // Task C serves for the rest of the process, on a thread of its own (a worker of the runtime's
  // pool would be held for good, and with no thread left to make, the task would wait in the
  // queue behind the wait below for ever); it tells the wait when the server listens, or hands it
  // the error of a failed start.
  auto [started_tx, started_rx] = rt::oneshot<std::optional<Error>>();
  auto serve = [services = shared_services, dashboard_db, app_data = *app_data,
                started = std::make_shared<rt::OneshotSender<std::optional<Error>>>(std::move(started_tx))] {
    pthread_setname_np(pthread_self(), "qel-dashboard");
    auto listening = [started] { (void)started->send(std::nullopt); };
    Status run = Ok();
    // A thread the server cannot make (std::thread throws) is its start's error, told at once.
    try {
      run = services->start_local_dashboard_server(dashboard_db, app_data, listening);
    } catch (const std::system_error& e) {
      run = Err(e.code() == std::errc::resource_unavailable_try_again
                    ? std::string("no thread could be made: ") + e.what()
                    : std::string(e.what()));
    } catch (const std::exception& e) {
      run = Err(std::string(e.what()));
    }
    if (!run.ok()) {
      QEL_ERROR(kTarget, "the local dashboard server did not start: {}", run.error().message);
      (void)started->send(run.error());
    }
  };
  try {
    std::thread(std::move(serve)).detach();
  } catch (const std::system_error& e) {
    return Err("the local dashboard server did not start: no thread could be made: " + std::string(e.what()));
  }
  // Task D: the wait for the local dashboard and its seeding, which hold the calls that could see
  // what they make until they end (the hash of the local account's sign-in is most of the start's
  // time); its failure ends the program as a failure of this hook does.
  app.hold_calls(answered_during_seeding);
  auto seeding_ran = std::make_shared<std::atomic<bool>>(false);
  auto task_d = rt::spawn([app = app.handle(), services = shared_services, options, database = states.database,
                           end = states.seeding_task, seeding_ran,
                           started = std::make_shared<decltype(started_rx)>(std::move(started_rx))] {
    seeding_ran->store(true);
    // What throws here ends the start-up as a throwing hook does, and the held calls are let go.
    Status outcome = [&]() -> Status {
      try {
        QEL_TRY_VOID(wait_and_seed_local_dashboard(*services, options, *started));
        // The stored login only spares the interface a sign-in: without a usable secrets store (its
        // key file missing, the main database held by another process) the start goes on.
        if (auto remembered = services->remember_local_dashboard_login(*database); !remembered.ok()) {
          QEL_WARN(kTarget, "the local dashboard login was not stored: {}", remembered.error().message);
        }
        return Ok();
      } catch (const std::exception& e) {
        return Err(std::string("setup panicked: ") + e.what());
      } catch (...) {
        return Err(std::string("setup panicked"));
      }
    }();
    end->mark(outcome);
    app->setup_finished(std::move(outcome));
  });
  if (refused(task_d, *seeding_ran)) return Err("the local dashboard was not awaited: " + std::string(kNoThread));
  return Ok();
}

// Whether the main database's store in `folder` is closed (no handle on it left in this process),
// asking again until `bound` has passed.
bool store_closed(const fs::path& folder, std::chrono::milliseconds bound) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return true;
  auto deadline = rt::Deadline::after(bound);
  for (;;) {
    auto probe = docdb::FolderLock::acquire(folder);
    if (probe.ok()) return true;
    if (deadline.expired()) return false;
    (void)rt::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

DataFolder::DataFolder(fs::path folder, docdb::FolderLock lock, AppStates states, std::shared_ptr<Services> services)
    : folder_(std::move(folder)), lock_(std::move(lock)), states_(std::move(states)), services_(std::move(services)) {}

Status DataFolder::remove_all_data() {
  const fs::path main_db = main_database_folder(folder_);
  const fs::path extensions = folder_ / "extensions";
  // A local dashboard that serves keeps its store open: the store is emptied in place afterwards
  // (reset_local_dashboard), and the key its accounts and links are signed with stays with it.
  const std::vector<fs::path> dashboard_entries =
      services_->local_dashboard_address() ? services_->local_dashboard_entries(folder_) : std::vector<fs::path>{};
  const bool dashboard_serves = !dashboard_entries.empty();
  const auto kept = [&](const fs::path& entry) {
    return entry == folder_ / docdb::kLockFileName ||
           std::find(dashboard_entries.begin(), dashboard_entries.end(), entry) != dashboard_entries.end();
  };
  // A folder that holds a kept entry is emptied around it.
  const auto holds_kept = [&](const fs::path& folder) {
    return std::any_of(dashboard_entries.begin(), dashboard_entries.end(),
                       [&](const fs::path& e) { return e.parent_path() == folder; });
  };
  // The start-up's opening of the main database ends first: it would publish a store whose files
  // are gone.
  (void)states_.database_task->wait(std::chrono::seconds(10));
  Status removed = [&]() -> Status {
    auto database = states_.database->write();
    if (!database.ok()) return Err(database.error().message);
    std::optional<docdb::Database>& slot = **database;
    const bool was_open = slot.has_value();
    slot.reset();
    // The store closes with its last handle; a command that copied one finishes with it first.
    if (!store_closed(main_db, std::chrono::seconds(5))) {
      if (was_open) {
        if (auto reopened = open_main_database(main_db); reopened.ok()) slot = std::move(reopened).value();
      }
      return Err("the main database is still in use; nothing was removed");
    }
    // Everything but the lock, which stays held on its file (no second program starts meanwhile),
    // and what the local dashboard keeps open.
    Status outcome = Ok();
    const std::function<void(const fs::path&)> remove_within = [&](const fs::path& folder) {
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && outcome.ok() && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        if (kept(entry)) continue;
        std::error_code gone;
        if (holds_kept(entry) && fs::is_directory(fs::symlink_status(entry, gone))) {
          remove_within(entry);
          continue;
        }
        fs::remove_all(entry, gone);
        if (gone) outcome = Err(gone.message());
      }
      if (ec && outcome.ok()) outcome = Err(ec.message());
    };
    remove_within(folder_);
    // The folder afresh, as a first start makes it, before any later call runs.
    for (const fs::path& made : {extensions, folder_ / "backend", vector_model_folder(folder_), folder_ / kArtifactsFolder}) {
      create_ignoring_errors(made);
    }
    prepare_secrets_key(folder_, main_db);
    if (auto reopened = open_main_database(main_db); reopened.ok()) {
      slot = std::move(reopened).value();
    } else {
      QEL_ERROR(kTarget, "the main database could not be made afresh: {}", reopened.error().message);
      if (outcome.ok()) outcome = Err(reopened.error().message);
    }
    return outcome;
  }();
  states_.database->settled.send_modify([](uint64_t& n) { ++n; });
  // Only a whole removal: one that stopped part-way left the main database and its login as they were.
  if (dashboard_serves && removed.ok()) {
    if (auto reset = services_->reset_local_dashboard(*states_.database); !reset.ok()) {
      QEL_ERROR(kTarget, "the local dashboard was not set up afresh: {}", reset.error().message);
      if (removed.ok()) removed = Err("the local dashboard was not set up afresh: " + reset.error().message);
    }
  }
  if (auto installed = services_->scan_installed_extensions(extensions); installed.ok()) {
    if (auto manager = states_.extension_manager->write(); manager.ok()) (*manager)->installed = std::move(*installed);
  }
  return removed;
}

bool answered_during_seeding(std::string_view command) {
  static constexpr std::string_view kCommands[] = {"is_debug_mode", "get_model_unload_time", "get_settings",
                                                   "get_thread_list", "get_full_thread_object"};
  return std::find(std::begin(kCommands), std::end(kCommands), command) != std::end(kCommands);
}

void SeedingTaskEnd::mark(Status outcome) {
  {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
  }
  cv_.notify_all();
}

Status SeedingTaskEnd::wait(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, bound, [this] { return outcome_.has_value(); })) {
    return Err("the local dashboard's start-up did not end in time");
  }
  return *outcome_;
}

void DatabaseTaskEnd::mark() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool DatabaseTaskEnd::wait(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [this] { return ended_; });
}

AppStates create_states() {
  AppStates s;
  s.database = std::make_shared<DatabaseState>();
  s.model_engine = std::make_shared<ModelEngineState>();
  s.vector_db = std::make_shared<VectorDbState>();
  s.client_holder = std::make_shared<DashboardClientHolderState>();
  s.memory_guard = std::make_shared<MemoryGuardState>();
  s.extension_manager = std::make_shared<ExtensionManagerState>();
  return s;
}

void manage_states(shell::Shell& app, const AppStates& s) {
  app.manage(s.vector_db);
  app.manage(s.database);
  app.manage(s.client_holder);
  app.manage(s.model_engine);
  app.manage(s.memory_guard);
  app.manage(s.extension_manager);
}

shell::SetupHook make_setup_hook(AppStates states, std::shared_ptr<Services> services, SetupOptions options) {
  return [states = std::move(states), services = std::move(services), options = std::move(options)](shell::Shell& app) {
    return setup_application(app, states, services, options);
  };
}

void focus_main_window(shell::Shell& app) {
  auto labels = app.window_labels();
  if (std::find(labels.begin(), labels.end(), "main") == labels.end()) {
    QEL_ERROR(kTarget, "no main window");
    std::fprintf(stderr, "no main window\n");
    std::_Exit(101);
  }
  QEL_DEBUG(kTarget, "a second start asked for the main window's focus");
  (void)app.focus_window("main");
}

}  // namespace qel::app::startup
