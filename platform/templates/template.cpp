// The public entry points: Template::parse and Template::render, which turn the engine's
// internal failures into error values of kind kSyntaxError and kRenderError.
#include "platform/templates/template.h"

#include "platform/templates/template_stages.h"

namespace qel::templates {

using detail::Failure;

struct Template::Program {
  std::vector<detail::Node> nodes;
};

Result<Template> Template::parse(std::string_view source) {
  try {
    auto program = std::make_shared<Program>();
    program->nodes = detail::parse_segments(detail::lex(source));
    return Template(std::move(program));
  } catch (const Failure& f) {
    return Err("syntax error: " + f.message, kSyntaxError);
  } catch (const std::exception& e) {
    return Err(std::string("syntax error: ") + e.what(), kSyntaxError);
  }
}

Result<std::string> Template::render(const nlohmann::json& context) const {
  try {
    return detail::render_nodes(program_->nodes, context);
  } catch (const Failure& f) {
    return Err(f.message, kRenderError);
  } catch (const std::exception& e) {
    return Err(e.what(), kRenderError);
  }
}

Result<std::string> render(std::string_view source, const nlohmann::json& context) {
  QEL_TRY(Template t, Template::parse(source));
  return t.render(context);
}

}  // namespace qel::templates
