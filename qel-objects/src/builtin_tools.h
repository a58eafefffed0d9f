// The built-in tools the model can call, described once for the application and the dashboard
// server, and the clock reading shared by the records that carry Unix times.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qel_objects {

struct BuiltinToolDescriptor {
  std::string_view id;           // the name the model calls the tool by
  std::string_view title;        // the name shown to people
  std::string_view description;  // offered to models and extensions
  bool operator==(const BuiltinToolDescriptor&) const = default;
};

// The seven built-in tools in their fixed order: calculator, web_search, extract_webpage_text,
// browse_and_extract, search_documents, documents_in_conversation, read_document.
std::vector<BuiltinToolDescriptor> builtin_tool_descriptors();

// Whole seconds since 1970-01-01T00:00:00Z, fractions dropped; 0 for a clock set before the epoch.
uint64_t unix_time_now();

}  // namespace qel_objects
