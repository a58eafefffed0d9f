// The windowed program: the application on the GTK shell, one instance per user.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "platform/runtime/process.h"
#include "platform/shell/config.h"
#include "platform/shell/gtk_shell.h"
#include "platform/shell/plugins.h"
#include "platform/shell/single_instance.h"
#include "src/app.h"
#include "src/startup/setup.h"

namespace {

// Installs logging, builds the application context on its own thread, assembles the application
// on the GTK shell and runs its event loop. Returns the exit code; argv is only used to start the
// program again when a restart is asked for.
int run(char** argv) {
  qel::rt::raise_open_file_limit();
  if (!qel::app::install_logging()) return 101;
  qel::shell::ApplicationContext context = qel::app::generate_context();
  std::string identifier = context.config.identifier;

  // A second start hands its arguments to the running instance and ends here.
  struct Running {
    std::mutex mu;
    std::weak_ptr<qel::shell::Shell> app;
  };
  auto running = std::make_shared<Running>();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  auto instance = qel::shell::SingleInstance::acquire(
      qel::shell::SingleInstance::default_socket(identifier), {}, cwd.string(),
      [running](std::vector<std::string>, std::string) {
        std::lock_guard lock(running->mu);
        auto app = running->app.lock();
        if (!app) return;
        std::weak_ptr<qel::shell::Shell> weak = app;
        app->post([weak] {
          if (auto a = weak.lock()) qel::app::startup::focus_main_window(*a);
        });
      });
  std::unique_ptr<qel::shell::SingleInstance> guard;
  if (!instance.ok()) {
    QEL_WARN("qel_tarvel", "single-instance start unavailable: {}", instance.error().message);
  } else if (!*instance) {
    QEL_INFO("qel_tarvel", "passed the start to the running instance");
    return 0;
  } else {
    guard = std::move(*instance);
  }

  qel::shell::GtkShell::Options options;
  if (auto dir = qel::shell::app_data_dir(identifier); dir.ok()) options.web_data_dir = *dir / "webview";
  auto created = qel::shell::GtkShell::create(std::move(context), options);
  if (!created.ok()) {
    std::fprintf(stderr, "the application failed to run: %s\n", created.error().message.c_str());
    return 101;
  }
  std::shared_ptr<qel::shell::GtkShell> app = *created;
  // What the start moves aside (a database folder it could not take as it is) is said on screen
  // once, as well as in the log.
  qel::files::observe_folders_set_aside(
      [weak = std::weak_ptr<qel::shell::Shell>(app)](const std::filesystem::path& folder,
                                                    const std::filesystem::path& aside, std::string_view why) {
        if (auto a = weak.lock()) {
          a->show_notice("A folder was moved aside",
                         "Moved " + folder.string() + " aside to " + aside.string() + ": " + std::string(why) +
                             ". Nothing in it was changed or deleted.");
        }
      });
  qel::app::assemble(*app);
  {
    std::lock_guard lock(running->mu);
    running->app = app;
  }

  int code = app->run();
  bool restart = app->restart_requested();
  guard.reset();
  app.reset();
  if (restart) qel::shell::relaunch_self(argv);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (int exported = qel::app::export_bindings_option(argc, argv); exported >= 0) return exported;
  return run(argv);
}
