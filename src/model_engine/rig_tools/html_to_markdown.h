// HTML text to Markdown (GitHub-flavoured: ATX headings, "-" and "1." lists, fenced code, pipe
// tables, "**strong**", "*emphasis*", "~~deleted~~", inline links and images). Scripts, styles,
// the document head and embedded objects produce nothing. The conversion walks the tree with an
// explicit stack, so no nesting depth exhausts the call stack.
#pragma once

#include <string>
#include <string_view>

namespace qel::model_engine::rig_tools {

// The Markdown of the page; the HTML unchanged when it cannot be parsed. Never fails, no length
// limit.
std::string html_to_markdown(std::string_view html);

}  // namespace qel::model_engine::rig_tools
