/*
 * Registers the shell's own commands and implements the helpers behind them. Most go through
 * sync_command, which runs a function and settles the reply with its result before returning; the
 * dialog commands keep the reply instead and resolve it once the dialog is answered. Opening a url
 * passes through the scopes of the call's grants and the opener's global scope before it reaches
 * the system.
 */
#include "platform/shell/plugins.h"

#include <unistd.h>

#include <filesystem>

#include "common/log.h"
#include "platform/shell/args.h"

namespace qel::shell {

namespace {

// Registers a command that settles at once with the function's result.
void sync_command(Shell& shell, std::string name, std::function<Result<Json>(Invocation&)> body) {
  // The body runs on the thread that runs the call, so a slow one holds that thread up. An
  // exception it throws is caught in Shell::run_call, which rejects the call.
  shell.add_plugin_command(std::move(name), [body = std::move(body)](Invocation&& inv) {
    inv.reply.settle(body(inv));
  });
}

}  // namespace

std::string not_allowed_url_text(std::string_view url) { return "Not allowed to open url " + std::string(url); }

Status open_url_in_scope(Shell& shell, const std::vector<ResolvedGrant>& grants, const std::string& url) {
  const RuntimeAuthority& authority = *shell.context().authority;
  std::vector<const ScopeLists*> scopes;
  for (const auto& g : grants) {
    // A grant without a scope id, or with an id missing from the table, adds no scope; the call
    // goes on with the others.
    if (!g.scope_id) continue;
    auto it = authority.table().command_scopes.find(*g.scope_id);
    if (it != authority.table().command_scopes.end()) scopes.push_back(&it->second);
  }
  scopes.push_back(&authority.global_scope("opener"));
  if (!url_in_scope(scopes, url)) return Err(not_allowed_url_text(url));
  return shell.open_with_system(url);
}

std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // The bytes must be unsigned: 0xC3 then gives the digit indexes 12 and 3, "%C3", where a
  // negative char would index outside the table.
  for (unsigned char c : path) {
    bool plain = std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void install_core_plugins(Shell& shell) {
  const ApplicationContext& ctx = shell.context();
  // The commands hold a reference to the context of the same shell that stores them, so they read
  // its values when called.
  sync_command(shell, "plugin:app|name", [&ctx](Invocation&) -> Result<Json> { return Json(ctx.package.name); });
  sync_command(shell, "plugin:app|version", [&ctx](Invocation&) -> Result<Json> { return Json(ctx.config.version); });
  sync_command(shell, "plugin:app|identifier",
               [&ctx](Invocation&) -> Result<Json> { return Json(ctx.config.identifier); });
  sync_command(shell, "plugin:app|tarvel_version",
               [](Invocation&) -> Result<Json> { return Json(std::string(kShellVersion)); });
  sync_command(shell, "plugin:app|bundle_type", [](Invocation&) -> Result<Json> { return Json(nullptr); });
  sync_command(shell, "plugin:app|supports_multiple_windows", [](Invocation&) -> Result<Json> { return Json(true); });

  // Page-side listeners live in the page; these only acknowledge them.
  sync_command(shell, "plugin:event|listen", [](Invocation& inv) -> Result<Json> {
    QEL_TRY(auto event, arg<std::string>(inv, "event"));
    // Checked here because listen never reaches Shell::queue_event, which checks the name for emit
    // and emit_to.
    if (!valid_event_name(event)) return Err(std::string(kInvalidEventName));
    return Json(nullptr);
  });
  sync_command(shell, "plugin:event|unlisten", [](Invocation&) -> Result<Json> { return Json(nullptr); });
  sync_command(shell, "plugin:event|emit", [](Invocation& inv) -> Result<Json> {
    QEL_TRY(auto event, arg<std::string>(inv, "event"));
    QEL_TRY(auto payload, optional_arg<Json>(inv, "payload"));
    QEL_TRY_VOID(inv.app->emit(event, payload.value_or(Json(nullptr))));
    return Json(nullptr);
  });
  sync_command(shell, "plugin:event|emit_to", [](Invocation& inv) -> Result<Json> {
    QEL_TRY(auto target, arg<std::string>(inv, "target"));
    QEL_TRY(auto event, arg<std::string>(inv, "event"));
    QEL_TRY(auto payload, optional_arg<Json>(inv, "payload"));
    QEL_TRY_VOID(inv.app->emit_to(target, event, payload.value_or(Json(nullptr))));
    return Json(nullptr);
  });

  sync_command(shell, "plugin:window|show", [](Invocation& inv) -> Result<Json> {
    // Acts on the window the call came from; no label is read from the arguments.
    QEL_TRY_VOID(inv.app->show_window(inv.window));
    return Json(nullptr);
  });
  sync_command(shell, "plugin:window|get_all_windows",
               [](Invocation& inv) -> Result<Json> { return Json(inv.app->window_labels()); });
}

void install_opener_plugin(Shell& shell) {
  sync_command(shell, "plugin:opener|open_url", [](Invocation& inv) -> Result<Json> {
    QEL_TRY(auto url, arg<std::string>(inv, "url"));
    QEL_TRY_VOID(open_url_in_scope(*inv.app, inv.grants, url));
    return Json(nullptr);
  });
  sync_command(shell, "plugin:opener|reveal_item_in_dir", [](Invocation& inv) -> Result<Json> {
    QEL_TRY(auto path, arg<std::string>(inv, "path"));
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec || !std::filesystem::exists(p, ec)) return Err("path does not exist: " + path);
    QEL_TRY_VOID(inv.app->open_with_system(file_uri(p.parent_path().string())));
    return Json(nullptr);
  });
}

namespace {

// A message dialog takes its text and title directly from the arguments, while open and save read
// an "options" object, and a missing one counts as {}.
Result<DialogRequest> dialog_options(Invocation& inv, DialogRequest::Kind kind) {
  DialogRequest r;
  r.kind = kind;
  if (kind == DialogRequest::Kind::Message) {
    QEL_TRY(r.message, arg<std::string>(inv, "message"));
    QEL_TRY(auto title, optional_arg<std::string>(inv, "title"));
    r.title = title.value_or("");
    return r;
  }
  QEL_TRY(auto options, optional_arg<Json>(inv, "options"));
  Json o = options.value_or(Json::object());
  try {
    // value() uses its default only when the key is absent; a wrong type, or options that are no
    // object, throws and becomes the error below. A "defaultPath" that is not a string is just
    // ignored.
    r.title = o.value("title", "");
    r.directory = o.value("directory", false);
    r.multiple = o.value("multiple", false);
    if (o.contains("defaultPath") && o["defaultPath"].is_string()) r.default_path = o["defaultPath"].get<std::string>();
    if (o.contains("filters")) {
      for (const auto& f : o.at("filters")) {
        r.filters.emplace_back(f.at("name").get<std::string>(), f.at("extensions").get<std::vector<std::string>>());
      }
    }
  } catch (const std::exception& e) {
    return Err(invalid_args(inv.command, "options", json_reason(e)));
  }
  return r;
}

void dialog_command(Shell& shell, std::string name, DialogRequest::Kind kind) {
  shell.add_plugin_command(std::move(name), [kind](Invocation&& inv) {
    auto request = dialog_options(inv, kind);
    if (!request.ok()) {
      inv.reply.reject(Json(request.error().message));
      return;
    }
    // The answer comes after this command has returned, so the reply moves into shared ownership
    // held by the callback, which keeps the call pending until then.
    auto reply = std::make_shared<CallContext>(std::move(inv.reply));
    inv.app->show_dialog(inv.window, std::move(request).value(), [reply](Json answer) { reply->resolve(answer); });
  });
}

}  // namespace

void install_dialog_plugin(Shell& shell) {
  dialog_command(shell, "plugin:dialog|open", DialogRequest::Kind::Open);
  dialog_command(shell, "plugin:dialog|save", DialogRequest::Kind::Save);
  dialog_command(shell, "plugin:dialog|message", DialogRequest::Kind::Message);
}

void install_process_plugin(Shell& shell) {
  sync_command(shell, "plugin:process|exit", [](Invocation& inv) -> Result<Json> {
    QEL_TRY(auto code, optional_arg<int>(inv, "code"));
    // The calls sent before it are answered first (a save right before quitting is kept).
    inv.app->exit_after_answers(code.value_or(0), kEndingAnswersBound, inv.arrival);
    // The exit waits on another thread for the calls up to this one's arrival number, itself
    // included, so answering here is part of what lets it finish. If this is call 7, calls 1 to 7
    // are waited for and call 8 is refused.
    return Json(nullptr);
  });
  sync_command(shell, "plugin:process|restart", [](Invocation& inv) -> Result<Json> {
    inv.app->request_restart();
    return Json(nullptr);
  });
}

void relaunch_self(char** argv) {
  // /proc/self/exe names the running program whatever argv[0] or the working directory says. execv
  // returns only on failure, so the error line is reached just then, and control goes back to the
  // caller.
  execv("/proc/self/exe", argv);
  QEL_ERROR("shell::process", "restart failed");
}

}  // namespace qel::shell
