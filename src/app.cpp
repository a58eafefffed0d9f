#include "src/app.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/environment.h"
#include "common/log.h"
#include "platform/runtime/process.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/config.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/intake.h"
#include "platform/shell/plugins.h"
#include "platform/shell/ui_assets.h"
#include "qel_dashboard/client.h"
#include "sizora-core/src/providers/model_hub.h"
#include "src/bindings/command_table.h"
#include "platform/shell/updater.h"
#include "src/bindings/descriptions.h"
#include "src/dashboard_commands/init_client.h"
#include "src/dispatcher.h"
#include "src/document_ocr/document_ocr.h"
#include "src/download_manager/download_services.h"
#include "src/local_dashboard_server/local_dashboard_server.h"
#include "src/services/registry.h"
#include "src/startup/setup.h"

namespace qel::app {

bool install_logging() {
  if (auto installed = log::install(log::config_from_env()); !installed.ok()) {
    std::fprintf(stderr, "%s\n", installed.error().message.c_str());
    return false;
  }
  return true;
}

// Every setting of the environment read once at start, so that a value one cannot take is named
// then (common/environment.h: the default holds instead). The readers keep what they read.
void read_environment_settings() {
  (void)local_dashboard_server::max_upload_bytes_from_env();
  (void)dashboard_commands::init_client::channel_limits();
  (void)download_manager::default_download_services();
  (void)document_ocr::dedicated_document_ocr();
  (void)sizora::providers::model_hub_base_url();
  (void)document_ocr::ocr_model_owner();
}

shell::ApplicationContext generate_context() {
  return shell::context_or_exit([] { return shell::build_application_context(ui::interface_assets()); });
}

startup::AppStates assemble(shell::Shell& app) {
  shell::install_core_plugins(app);
  shell::install_opener_plugin(app);
  shell::install_dialog_plugin(app);
  shell::install_process_plugin(app);
  startup::AppStates states = startup::create_states();
  startup::manage_states(app, states);
  auto services = std::make_shared<services::Registry>();
  app.manage(services);
  read_environment_settings();
  app.set_setup(startup::make_setup_hook(states, services->startup));
  if (auto settings = shell::updater_settings_from(app.context()); settings.ok()) {
    shell::install_updater_plugin(app, std::move(settings).value());
  } else {
    QEL_ERROR("qel_tarvel", "updater settings: {}", settings.error().message);
  }
  // Asynchronous commands run as tasks of the process runtime, whose pool grows with them; the
  // shell bounds how many calls are under way at once.
  app.set_spawner([](std::function<void()> task) { (void)rt::spawn(std::move(task)); });
  app.set_max_calls_in_flight(shell::max_calls_in_flight_from_env());
  // The command list with its descriptions is read once here (a broken table stops the program).
  (void)type_bindings::make_builder();
  app.set_dispatcher(&dispatch);
  app.set_never_held(&type_bindings::never_held);
  app.set_named_things(&turns_taken);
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

int run_headless() {
  // Answers are flushed in batches (whenever the loop runs out of work), not line by line.
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  rt::raise_open_file_limit();
  if (!install_logging()) return 101;
  shell::ApplicationContext context = generate_context();
  auto app = shell::HeadlessShell::create(
      std::move(context),
      [](const std::string& line) {
        // The stream's lock keeps lines that other code (the log) prints to standard output out of it.
        flockfile(stdout);
        fwrite_unlocked(line.data(), 1, line.size(), stdout);
        fputc_unlocked('\n', stdout);
        funlockfile(stdout);
      },
      [] { std::fflush(stdout); });
  // A large answer goes out in parts as it is made; the stream stays locked from its first part
  // to the end of its line, and what the thread making it logs meanwhile follows the line.
  app->set_part_output({.begin =
                            [] {
                              flockfile(stdout);
                              log::hold_this_threads_lines();
                            },
                        .put = [](std::string_view part) { fwrite_unlocked(part.data(), 1, part.size(), stdout); },
                        .end =
                            [] {
                              fputc_unlocked('\n', stdout);
                              funlockfile(stdout);
                              log::release_this_threads_lines();
                            }});
  // QEL_HEADLESS_DIALOG_ANSWERS: a JSON array of answers for the file dialogs the run will show.
  if (auto answers = env::value_from_env<std::vector<nlohmann::json>>(
          "QEL_HEADLESS_DIALOG_ANSWERS", "must be a JSON array of answers",
          "every file dialog is cancelled, as without it",
          [](std::string_view text) -> std::optional<std::vector<nlohmann::json>> {
            auto parsed = nlohmann::json::parse(text, nullptr, false);
            if (!parsed.is_array()) return std::nullopt;
            return parsed.get<std::vector<nlohmann::json>>();
          })) {
    app->script_dialog_answers(std::move(*answers));
  }
  startup::AppStates states = assemble(*app);
  // What the reader has made of its input: `busy` from a read until its lines are handed on,
  // `done` once the input has ended and every line is handed on.
  struct Reading {
    std::atomic<bool> busy{false};
    std::atomic<bool> done{false};
  };
  auto reading = std::make_shared<Reading>();
  app->set_input_settled([reading] {
    if (reading->done.load()) return true;
    // Input still waiting in the pipe (or its end) is not handed on; bytes a read took are, once
    // the reader is no longer busy with them. Asked in this order, a read between the two looks
    // is seen busy.
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 0) != 0) return false;
    return !reading->busy.load();
  });
  std::thread reader([app, reading, database_task = states.database_task] {
    // The lines as they arrive, handed on together: one hand-over per read (a group of at most
    // kGroup lines) rather than one per line. A line that is still arriving waits in the buffer.
    constexpr std::size_t kGroup = 64;
    std::string buffer(std::size_t{1} << 16, '\0');
    std::size_t begin = 0, end = 0;
    std::vector<std::string_view> lines;
    lines.reserve(kGroup);
    auto take_line = [&](std::size_t from, std::size_t to) {
      if (to > from) lines.emplace_back(buffer.data() + from, to - from);
      if (lines.size() == kGroup) {
        app->call_lines(lines);
        lines.clear();
      }
    };
    for (;;) {
      if (end == buffer.size()) {
        if (begin > 0) {
          buffer.erase(0, begin);
          end -= begin;
          begin = 0;
          buffer.resize(buffer.capacity());
        } else {
          buffer.resize(buffer.size() * 2);
        }
      }
      // Busy from before the read: the bytes leave the pipe only inside it.
      pollfd input{STDIN_FILENO, POLLIN, 0};
      if (::poll(&input, 1, -1) < 0 && errno == EINTR) continue;
      reading->busy.store(true);
      ssize_t got = ::read(STDIN_FILENO, buffer.data() + end, buffer.size() - end);
      if (got < 0 && errno == EINTR) {
        reading->busy.store(false);
        continue;
      }
      if (got <= 0) break;
      std::size_t scan = end;
      end += static_cast<std::size_t>(got);
      for (const char* nl; (nl = static_cast<const char*>(std::memchr(buffer.data() + scan, '\n', end - scan)));) {
        std::size_t at = static_cast<std::size_t>(nl - buffer.data());
        take_line(begin, at);
        begin = scan = at + 1;
      }
      if (!lines.empty()) app->call_lines(lines);
      lines.clear();
      if (begin == end) begin = end = 0;
      reading->busy.store(false);
    }
    // The last line may end without a line break.
    take_line(begin, end);
    if (!lines.empty()) app->call_lines(lines);
    reading->done.store(true);
    reading->busy.store(false);
    // Nobody waits for a dashboard's reply any more: calls in flight end now rather than when the
    // dashboard answers, if it ever does.
    qel_dashboard::end_dashboard_calls("the program's input ended");
    // Let the main database finish opening, so that a run never ends half-way through it.
    (void)database_task->wait(std::chrono::seconds(10));
    app->exit_when_idle();
  });
  // Once standard output is closed (a pipe whose reader went away) no answer reaches anyone: the
  // program ends then, as at the end of its input, rather than working on for nobody (a long reply
  // would keep the model busy). A file or a terminal never reports this and the watch just waits.
  std::thread([app] {
    pollfd output{STDOUT_FILENO, 0, 0};
    for (;;) {
      const int ready = ::poll(&output, 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return;
      if (output.revents & (POLLERR | POLLHUP)) break;
      if (output.revents & POLLNVAL) return;
    }
    QEL_WARN("shell::headless", "standard output was closed: nobody reads the answers, so the program ends");
    qel_dashboard::end_dashboard_calls("the program's output was closed");
    app->exit(0);
  }).detach();
  int code = app->run();
  // Standard input may still be open when a command ended the program.
  if (reader.joinable()) reader.detach();
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace qel::app
