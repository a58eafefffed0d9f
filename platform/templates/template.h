// A Jinja-compatible template engine for the subset our prompt and e-mail templates use:
//   {{ expr }}, {% if %}/{% elif %}/{% else %}/{% endif %}, {% for x in xs [if cond] %} with the
//   `loop` variable and an optional {% else %}, {% set name = expr %}, {# comments #}, and the
//   "-" whitespace-control markers ({%- ... -%}).
// Expressions: names, attribute (a.b, a.0) and index (a[b]) access, integer, float, string, list
// and boolean/none literals, arithmetic (+ - * / // % ** ~), comparisons (== != < <= > >= in,
// not in), and/or/not, `a if c else b`, filters (x|name(args)) and tests (x is [not] name).
//
// Behaviour follows Jinja2 with its default settings, except that text is kept byte for byte:
// line breaks are not normalised (CRLF stays CRLF) and a trailing newline is kept. Nothing is
// HTML-escaped. An undefined variable prints as nothing, is false, iterates as empty and has
// length 0; reading an attribute of an undefined value is a render error. Values print the way
// Python prints them (True, None, 1.0, ['a', 1]). Mappings iterate in the order nlohmann::json
// stores their keys (sorted).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qel::templates {

// Error kinds.
inline constexpr const char* kSyntaxError = "syntax";
inline constexpr const char* kRenderError = "render";

class Template {
 public:
  // Parses the source. A malformed template, an unknown filter or an unknown test is an error of
  // kind kSyntaxError whose message names the problem and its line.
  static Result<Template> parse(std::string_view source);

  // Renders with the members of `context` (a JSON object; anything else gives no variables) as
  // variables. A failure (a type error, an attribute of an undefined value, division by zero...)
  // is an error of kind kRenderError.
  Result<std::string> render(const nlohmann::json& context) const;

  struct Program;

 private:
  explicit Template(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const Program> program_;
};

// parse + render in one step.
Result<std::string> render(std::string_view source, const nlohmann::json& context);

}  // namespace qel::templates
