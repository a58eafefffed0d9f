#include "src/dispatcher.h"

#include <array>
#include <cstdlib>

#include "common/log.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/args.h"
#include "src/dashboard_commands/client_holder.h"
#include "src/db/database_state.h"
#include "src/db/vector_db/vector_db_state.h"
#include "src/extensions/extension_manager.h"
#include "src/model_engine/engine_state.h"

namespace qel::app {

namespace {

using type_bindings::Json;

struct InjectedName {
  std::string_view name;
  InjectedKind kind;
};
constexpr InjectedName kInjected[] = {
    {"app_handle", InjectedKind::AppHandle},
    {"_app_handle", InjectedKind::AppHandle},
    {"app", InjectedKind::AppHandle},
    {"webview_window", InjectedKind::Window},
    {"database", InjectedKind::Database},
    {"model_engine", InjectedKind::ModelEngine},
    {"vector_db_state", InjectedKind::VectorDb},
    {"client_holder", InjectedKind::ClientHolder},
    {"_client_holder", InjectedKind::ClientHolder},
    {"dashboard_client_holder", InjectedKind::ClientHolder},
    {"extension_manager", InjectedKind::ExtensionManager},
};

constexpr size_t kMinName = 5;
constexpr size_t kMaxName = 40;

struct Table {
  std::vector<Command> commands;
  // Indices of the commands by the byte length of their names.
  std::array<std::vector<unsigned char>, kMaxName + 1> by_length;
};

[[noreturn]] void broken_table(std::string_view what) {
  QEL_ERROR("qel_tarvel::dispatcher", "the command table is broken: {}", what);
  std::abort();
}

type_bindings::TypeExpr parse_or_die(std::string_view command, std::string_view type) {
  auto parsed = type_bindings::parse_type(type);
  if (!parsed.ok()) broken_table(std::string(command) + ": " + parsed.error().message);
  return std::move(parsed).value();
}

Table build_table() {
  Table t;
  auto specs = type_bindings::command_table();
  t.commands.reserve(specs.size());
  for (const type_bindings::CommandSpec& entry : specs) {
    if (entry.name.size() < kMinName || entry.name.size() > kMaxName) broken_table(entry.name);
    Command c;
    c.entry = &entry;
    for (size_t i = 0; i < entry.param_count(); ++i) {
      const type_bindings::ParamSpec& p = entry.params[i];
      Parameter param;
      param.name = p.name;
      param.key = shell::camel_case(p.name);
      param.injected = injected_kind(p.name);
      if ((param.injected == InjectedKind::None) != !p.type.empty()) broken_table(std::string(entry.name) + "." + std::string(p.name));
      if (!p.type.empty()) {
        param.type = parse_or_die(entry.name, p.type);
        param.nullable = param.type.kind == type_bindings::TypeKind::Optional;
      }
      c.params.push_back(std::move(param));
    }
    c.result = parse_or_die(entry.name, entry.result);
    t.by_length[entry.name.size()].push_back(static_cast<unsigned char>(t.commands.size()));
    t.commands.push_back(std::move(c));
  }
  return t;
}

const Table& table() {
  static const Table t = build_table();
  return t;
}

template <class S>
std::shared_ptr<void> managed(const shell::Invocation& inv) {
  return inv.app ? std::static_pointer_cast<void>(inv.app->states().get<S>()) : nullptr;
}

std::shared_ptr<void> shared_state(const shell::Invocation& inv, InjectedKind kind) {
  switch (kind) {
    case InjectedKind::Database: return managed<DatabaseState>(inv);
    case InjectedKind::ModelEngine: return managed<ModelEngineState>(inv);
    case InjectedKind::VectorDb: return managed<VectorDbState>(inv);
    case InjectedKind::ClientHolder: return managed<DashboardClientHolderState>(inv);
    case InjectedKind::ExtensionManager: return managed<ExtensionManagerState>(inv);
    default: return nullptr;
  }
}

// Reads every parameter in declaration order; the first failure is the call's rejection text.
Status read_parameters(type_bindings::CommandCall& call) {
  const Command& c = *call.command;
  call.values.assign(c.params.size(), nullptr);
  call.states.assign(c.params.size(), nullptr);
  for (size_t i = 0; i < c.params.size(); ++i) {
    const Parameter& p = c.params[i];
    switch (p.injected) {
      case InjectedKind::None: {
        QEL_TRY(const Json* v, shell::arg_value(call.inv, p.name, !p.nullable));
        if (!v) break;
        json::ValueReader<false> reader(*v);
        if (auto read = type_bindings::read_value(reader, p.type); !read.ok()) {
          return Err(shell::invalid_args(c.name(), p.key, read.error().message));
        }
        call.values[i] = v;
        break;
      }
      case InjectedKind::AppHandle:
      case InjectedKind::Window:
        if (!call.inv.app) return Err(shell::state_not_managed(c.name(), p.key));
        break;
      default:
        call.states[i] = shared_state(call.inv, p.injected);
        if (!call.states[i]) return Err(shell::state_not_managed(c.name(), p.key));
    }
  }
  return Ok();
}

void run(type_bindings::CommandCall& call) {
  if (auto read = read_parameters(call); !read.ok()) {
    call.inv.reply.reject(Json(read.error().message));
    return;
  }
  type_bindings::CommandResult answer = call.command->entry->handler(call);
  if (answer.ok()) {
    call.inv.reply.resolve(std::move(answer).value());
  } else {
    call.inv.reply.reject(std::move(answer).error());
  }
}

}  // namespace

InjectedKind injected_kind(std::string_view declared_name) {
  for (const InjectedName& n : kInjected) {
    if (n.name == declared_name) return n.kind;
  }
  return InjectedKind::None;
}

const std::vector<Command>& commands() { return table().commands; }

const Command* find_command(std::string_view name) {
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  const Table& t = table();
  for (unsigned char index : t.by_length[name.size()]) {
    if (t.commands[index].name() == name) return &t.commands[index];
  }
  return nullptr;
}

bool dispatch(shell::Invocation& inv) {
  const Command* command = find_command(inv.command);
  if (!command) return false;
  if (command->entry->mode == type_bindings::Mode::Sync) {
    type_bindings::CommandCall call{command, std::move(inv), {}, {}};
    run(call);
    return true;
  }
  auto call = std::make_shared<type_bindings::CommandCall>(type_bindings::CommandCall{command, std::move(inv), {}, {}});
  shell::AppHandle app = call->inv.app;
  auto task = [call] { run(*call); };
  if (app) {
    app->spawn(std::move(task));
  } else {
    (void)rt::spawn(std::move(task));
  }
  return true;
}

}  // namespace qel::app

namespace qel::app::type_bindings {

CommandResult not_available_yet(CommandCall& call) {
  return Err(Json("command not available yet: " + std::string(call.command->name())));
}

const Json* CommandCall::value(std::string_view param) const {
  for (size_t i = 0; i < command->params.size(); ++i) {
    if (command->params[i].name == param) return values[i];
  }
  return nullptr;
}

std::shared_ptr<void> CommandCall::raw_state(std::string_view param) const {
  for (size_t i = 0; i < command->params.size(); ++i) {
    if (command->params[i].name == param) return states[i];
  }
  return nullptr;
}

}  // namespace qel::app::type_bindings
