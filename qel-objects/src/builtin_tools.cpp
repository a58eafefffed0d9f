/*
 * Keeps the tool descriptions in one compile-time table and hands out a fresh copy on request, so
 * a caller may reorder or filter its list without affecting others. The clock reading beside it
 * holds no state.
 */
#include "qel-objects/src/builtin_tools.h"

#include <array>

#include "common/utc_time.h"

namespace qel_objects {
namespace {

// The views point at string literals, so a copied descriptor stays valid for the whole run. The
// size is written out: an eighth row without raising it does not compile, while a removed row
// would leave an empty descriptor at the end.
constexpr std::array<BuiltinToolDescriptor, 7> kTools = {{
    {"calculator", "Calculator",
     "Perform advanced arithmetic and scientific operations. Supports: add, subtract, multiply, divide, power, "
     "mod, sqrt, sin, cos, tan, asin, acos, atan, atan2, sinh, cosh, tanh, ln, log, log2, logbase, exp, exp2, abs, "
     "round, floor, ceil, sign, cbrt, hypot, min, max, degrees, radians, factorial."},
    {"web_search", "Web Search", "Search the web using DuckDuckGo and return results"},
    {"extract_webpage_text", "Extract Webpage Text",
     "Extract text content from a webpage and convert it to markdown format"},
    {"browse_and_extract", "Browse and Extract", "Browse a webpage and extract its content using a headless browser"},
    {"search_documents", "Search Documents",
     "Search through document chunks in the current conversation. Returns relevant chunks from uploaded documents "
     "with their content and similarity scores."},
    {"documents_in_conversation", "Documents in Conversation",
     "List all document names that are part of the current conversation. Returns a list of document names that "
     "can be used with search_documents."},
    {"read_document", "Read Document",
     "Read specific chunks from a document by name. Use chunk_range in 'start-len' format (e.g., '0-9' to read "
     "chunks 0-8). If chunk_range is not provided, all chunks are returned."},
}};

}  // namespace

std::vector<BuiltinToolDescriptor> builtin_tool_descriptors() { return {kTools.begin(), kTools.end()}; }

// A clock reading that yields no value becomes 0, so callers get no separate failure signal.
uint64_t unix_time_now() { return qel::utc::unix_seconds_now().value_or(0); }

}  // namespace qel_objects
