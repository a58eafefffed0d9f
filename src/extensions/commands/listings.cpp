/*
 * Shapes stored data into what extensions are given: workspace paths rewritten to the extension's
 * own view, JSON entries for the built-in tools, filtered threads and cleaned address lists. The
 * functions keep no state and hold to the order of their input. Both filters by context go through
 * context_matches, which looks up each filter member in the thread's context and leaves the
 * comparison to json_values_equal, so its strict number rules decide which threads an extension
 * gets.
 */
#include "src/extensions/commands/listings.h"

#include "common/unicode.h"

namespace qel::extensions::commands {

std::string extension_view_path(std::string_view stored, std::string_view extension_id) {
  const std::string root = "/extensions/" + std::string(extension_id);
  if (stored == root) return "/extension";
  // The character after the root must be a slash, so that a longer id with the same beginning is
  // not taken for this one: for "notes", "/extensions/notes/a.txt" gives "/extension/a.txt", while
  // "/extensions/notes2/a.txt" stays as it is.
  if (stored.size() > root.size() && stored.substr(0, root.size()) == root && stored[root.size()] == '/')
    return "/extension/" + std::string(stored.substr(root.size() + 1));
  return std::string(stored);
}

std::vector<json::Value> builtin_tool_list_json(const std::vector<qel_objects::BuiltinToolDescriptor>& tools) {
  std::vector<json::Value> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    json::Value o = json::Value::object();
    o["id"] = t.id;
    o["serverId"] = kBuiltinToolServerId;
    o["name"] = t.title;
    o["description"] = t.description;
    o["capability"] = t.id;
    o["source"] = kBuiltinToolServerId;
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<db::chat::StoredThreadData> collect_visible_threads(std::vector<db::chat::StoredThreadData> threads) {
  std::vector<db::chat::StoredThreadData> out;
  for (auto& t : threads)
    if (!db::chat::is_hidden_from_thread_list(t)) out.push_back(std::move(t));
  return out;
}

bool json_values_equal(const json::Value& a, const json::Value& b) {
  using T = json::Value::value_t;
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float())
      return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
    // One whole number may be held as signed or as unsigned, so the signs are compared first and
    // then the values in a type that fits both: a signed 5 equals an unsigned 5, and -1 cannot
    // meet 18446744073709551615 through a cast.
    const bool a_neg = a.type() == T::number_integer && a.get<int64_t>() < 0;
    const bool b_neg = b.type() == T::number_integer && b.get<int64_t>() < 0;
    if (a_neg != b_neg) return false;
    return a_neg ? a.get<int64_t>() == b.get<int64_t>() : a.get<uint64_t>() == b.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!json_values_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal member counts, finding every key of one in the other is enough, as object keys
    // are unique.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_values_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool context_matches(const db::chat::StoredThreadData& thread, const json::Value& filter) {
  if (!thread.extension_context || !thread.extension_context->is_object() || !filter.is_object()) return false;
  const json::Value& context = *thread.extension_context;
  // An empty filter object matches every thread whose context is an object.
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    auto found = context.find(it.key());
    if (found == context.end() || !json_values_equal(*found, it.value())) return false;
  }
  return true;
}

std::vector<db::chat::StoredThreadData> collect_context_matching_threads(
    std::vector<db::chat::StoredThreadData> threads, const json::Value& filter) {
  std::vector<db::chat::StoredThreadData> out;
  for (auto& t : threads)
    if (context_matches(t, filter)) out.push_back(std::move(t));
  return out;
}

std::vector<std::string> context_matching_thread_ids(std::vector<db::chat::StoredThreadData> threads,
                                                     const json::Value& filter) {
  std::vector<std::string> out;
  for (auto& t : threads)
    if (t.id && context_matches(t, filter)) out.push_back(db::chat::link_key_text(std::move(*t.id), "thread"));
  return out;
}

std::vector<std::string> trimmed_email_addresses(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    std::string_view t = unicode::trim(a);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace qel::extensions::commands
