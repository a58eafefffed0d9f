#include "src/commands/command.h"

#include "platform/shell/args.h"
#include "platform/shell/shell.h"

namespace qel::commands {

Status Window::emit(std::string_view event, const Json& payload) const { return app->emit_to(label, event, payload); }

Result<const Json*, Json> Call::argument(size_t i) const {
  const Parameter& p = command_->params[i];
  auto v = shell::arg_value(inv_, p.name, !p.nullable);
  if (!v.ok()) return Err(Json(v.error().message));
  return *v;
}

const json::RepeatedKeys* Call::repeated_keys(size_t i) const { return repeated_keys_of(command_->params[i].key); }

const json::RepeatedKeys* Call::repeated_keys_of(std::string_view key) const {
  return inv_.repeated_keys ? inv_.repeated_keys->member(key) : nullptr;
}

Result<std::shared_ptr<void>, Json> Call::state(size_t i) const {
  if (i < states_.size() && states_[i]) return states_[i];
  return Err(Json(shell::state_not_managed(name(), command_->params[i].key).message));
}

Status Call::has_app(size_t i) const {
  if (inv_.app) return Ok();
  return Err(shell::state_not_managed(name(), command_->params[i].key));
}

Json Call::invalid(size_t i, std::string_view reason) const {
  return Json(shell::invalid_args(name(), command_->params[i].key, reason).message);
}

const Json* OrderArgs::value(std::string_view declared) const {
  if (!args_ || !args_->is_object()) return nullptr;
  for (const Parameter& p : command_->params) {
    if (p.name != declared) continue;
    auto it = args_->find(p.key);
    return it == args_->end() || it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

const Json* OrderArgs::value(std::string_view declared, std::string_view member) const {
  const Json* v = value(declared);
  if (!v || member.empty()) return v;
  if (!v->is_object()) return nullptr;
  auto it = v->find(std::string(member));
  return it == v->end() ? nullptr : &*it;
}

const std::string* OrderArgs::text(std::string_view declared, std::string_view member) const {
  const Json* v = value(declared, member);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

namespace detail {

Status read_usize(json::Reader& r, uint64_t& out) { return codec::Usize::read(r, out); }

Result<url::Url> read_url(json::Reader& r) {
  QEL_TRY_VOID(codec::expect_kind(r, json::Kind::String, "a string representing an URL"));
  QEL_TRY(json::Scalar s, r.scalar());
  auto parsed = url::Url::parse(s.s);
  if (!parsed.ok()) return Err(r.error(codec::invalid_value_text(json::describe_string(s.s), parsed.error().message)));
  return std::move(parsed).value();
}

}  // namespace detail

}  // namespace qel::commands
