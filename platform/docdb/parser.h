// Parser of the statement language: text -> syntax tree. Errors name the line and column where
// parsing stopped and what was expected there.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/docdb/ast.h"

namespace qel::docdb {

Result<std::vector<ast::Statement>> parse(std::string_view text);

// One expression alone (the whole text), with the text its tree points into.
struct ParsedExpression {
  ast::ExprP expr;
  std::shared_ptr<const std::string> source;
};
Result<ParsedExpression> parse_expression(std::string_view text);

}  // namespace qel::docdb
