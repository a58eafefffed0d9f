// HTML text to Markdown (GitHub-flavoured: ATX headings, "-" and "1." lists, fenced code, pipe
// tables, "**strong**", "*emphasis*", "~~deleted~~", inline links and images). Scripts, styles,
// the document head and embedded objects produce nothing. The conversion walks the tree with an
// explicit stack, so no nesting depth exhausts the call stack, and its time is linear in the
// page's length: elements nested more than 256 levels deep are flattened into the deepest one
// kept (html_bounds.h).
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/runtime/wait.h"

namespace qel::model_engine::rig_tools {

// The Markdown of the page; the HTML unchanged when it cannot be parsed. Never fails, no length
// limit.
std::string html_to_markdown(std::string_view html);
// The same within a time limit: "the time limit ran out" when `deadline` passes during the parse
// or the conversion.
Result<std::string> html_to_markdown(std::string_view html, rt::Deadline deadline);

}  // namespace qel::model_engine::rig_tools
