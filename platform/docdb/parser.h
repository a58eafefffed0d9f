// Parser of the statement language: text -> syntax tree. Errors name the line and column where
// parsing stopped and what was expected there.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/docdb/ast.h"

namespace qel::docdb {

Result<std::vector<ast::Statement>> parse(std::string_view text);

}  // namespace qel::docdb
