#include "src/app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "common/log.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/config.h"
#include "platform/shell/gtk_shell.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/intake.h"
#include "platform/shell/plugins.h"
#include "platform/shell/single_instance.h"
#include "platform/shell/ui_assets.h"
#include "platform/shell/updater.h"
#include "src/bindings/descriptions.h"
#include "src/dispatcher.h"
#include "src/services/registry.h"
#include "src/startup/setup.h"

namespace qel::app {

namespace {

bool install_logging() {
  if (auto installed = log::install(log::config_from_env()); !installed.ok()) {
    std::fprintf(stderr, "%s\n", installed.error().message.c_str());
    return false;
  }
  return true;
}

shell::ApplicationContext generate_context() {
  return shell::context_or_exit([] { return shell::build_application_context(ui::interface_assets()); });
}

}  // namespace

startup::AppStates assemble(shell::Shell& app) {
  shell::install_core_plugins(app);
  shell::install_opener_plugin(app);
  shell::install_dialog_plugin(app);
  shell::install_process_plugin(app);
  startup::AppStates states = startup::create_states();
  startup::manage_states(app, states);
  auto services = std::make_shared<services::Registry>();
  app.manage(services);
  app.set_setup(startup::make_setup_hook(states, {.services = services->startup}));
  if (auto settings = shell::updater_settings_from(app.context()); settings.ok()) {
    shell::install_updater_plugin(app, std::move(settings).value());
  } else {
    QEL_ERROR("qel_tarvel", "updater settings: {}", settings.error().message);
  }
  // Asynchronous commands run as tasks of the process runtime, whose pool grows with them; the
  // shell bounds how many calls are under way at once.
  app.set_spawner([](std::function<void()> task) { (void)rt::spawn(std::move(task)); });
  if (auto limit = shell::max_calls_in_flight_from_env(); limit.ok()) {
    app.set_max_calls_in_flight(*limit);
  } else {
    QEL_ERROR("qel_tarvel", "{}; at most {} calls run at once", limit.error().message, app.max_calls_in_flight());
  }
  // The command list with its descriptions is read once here (a broken table stops the program).
  (void)type_bindings::make_builder();
  app.set_dispatcher(&dispatch);
  return states;
}

int export_bindings_option(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--export-bindings") continue;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "--export-bindings needs a file name\n");
      return 2;
    }
    if (auto written = type_bindings::export_bindings(argv[i + 1]); !written.ok()) {
      std::fprintf(stderr, "%s\n", written.error().message.c_str());
      return 1;
    }
    return 0;
  }
  return -1;
}

int run(int, char** argv) {
  if (!install_logging()) return 101;
  shell::ApplicationContext context = generate_context();
  std::string identifier = context.config.identifier;

  // A second start hands its arguments to the running instance and ends here.
  struct Running {
    std::mutex mu;
    std::weak_ptr<shell::Shell> app;
  };
  auto running = std::make_shared<Running>();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  auto instance = shell::SingleInstance::acquire(
      shell::SingleInstance::default_socket(identifier), {}, cwd.string(),
      [running](std::vector<std::string>, std::string) {
        std::lock_guard lock(running->mu);
        auto app = running->app.lock();
        if (!app) return;
        std::weak_ptr<shell::Shell> weak = app;
        app->post([weak] {
          if (auto a = weak.lock()) startup::focus_main_window(*a);
        });
      });
  std::unique_ptr<shell::SingleInstance> guard;
  if (!instance.ok()) {
    QEL_WARN("qel_tarvel", "single-instance start unavailable: {}", instance.error().message);
  } else if (!*instance) {
    QEL_INFO("qel_tarvel", "passed the start to the running instance");
    return 0;
  } else {
    guard = std::move(*instance);
  }

  shell::GtkShell::Options options;
  if (auto dir = shell::app_data_dir(identifier); dir.ok()) options.web_data_dir = *dir / "webview";
  auto created = shell::GtkShell::create(std::move(context), options);
  if (!created.ok()) {
    std::fprintf(stderr, "the application failed to run: %s\n", created.error().message.c_str());
    return 101;
  }
  std::shared_ptr<shell::GtkShell> app = *created;
  assemble(*app);
  {
    std::lock_guard lock(running->mu);
    running->app = app;
  }

  int code = app->run();
  bool restart = app->restart_requested();
  guard.reset();
  app.reset();
  if (restart) shell::relaunch_self(argv);
  return code;
}

int run_headless() {
  if (!install_logging()) return 101;
  shell::ApplicationContext context = generate_context();
  std::mutex out_mu;
  auto app = shell::HeadlessShell::create(std::move(context), [&out_mu](const std::string& line) {
    // One write per line, so that lines other code prints to standard output never split it.
    std::string whole = line + '\n';
    std::lock_guard lock(out_mu);
    std::cout << whole << std::flush;
  });
  // QEL_HEADLESS_DIALOG_ANSWERS: a JSON array of answers for the file dialogs the run will show.
  if (const char* answers = std::getenv("QEL_HEADLESS_DIALOG_ANSWERS"); answers && *answers) {
    auto parsed = nlohmann::json::parse(answers, nullptr, false);
    if (parsed.is_array()) {
      app->script_dialog_answers(parsed.get<std::vector<nlohmann::json>>());
    } else {
      QEL_WARN("qel_tarvel", "QEL_HEADLESS_DIALOG_ANSWERS is not a JSON array; every file dialog is cancelled");
    }
  }
  startup::AppStates states = assemble(*app);
  std::thread reader([app, database_task = states.database_task] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty()) app->call_line(line);
    }
    // Let the main database finish opening, so that a run never ends half-way through it.
    (void)database_task->wait(std::chrono::seconds(10));
    app->exit_when_idle();
  });
  int code = app->run();
  // Standard input may still be open when a command ended the program.
  if (reader.joinable()) reader.detach();
  std::cout << std::flush;
  std::_Exit(code);
}

}  // namespace qel::app
