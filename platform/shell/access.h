// The resolved access table of the shell's own commands and the runtime authority that decides
// every call from it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/shell/manifests.h"

namespace qel::shell {

// A window or webview label pattern; "*" matches any run of characters.
class LabelPattern {
 public:
  static Result<LabelPattern> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }
  bool operator==(const LabelPattern&) const = default;

 private:
  std::string text_;
};

// Where a call comes from: the application's own pages, or a page at a remote address.
struct CallOrigin {
  bool local = true;
  std::string url;  // the calling page's address when remote
  static CallOrigin own() { return {}; }
  static CallOrigin remote(std::string url) { return {false, std::move(url)}; }
};

struct GrantContext {
  bool local = true;
  std::string remote_url_pattern;  // only for remote grants
  bool operator==(const GrantContext&) const = default;
};

struct ResolvedGrant {
  GrantContext context;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope_id;
  bool operator==(const ResolvedGrant&) const = default;
};

struct ScopeLists {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct ResolvedAccessTable {
  std::map<std::string, std::vector<ResolvedGrant>> allowed;
  std::map<std::string, std::vector<ResolvedGrant>> denied;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists> global_scopes;
  bool app_commands_governed = false;
};

// One permission granted to the main window: manifest key, permission (or set) name.
struct GrantEntry {
  std::string_view key;
  std::string_view permission;
};
// The application's grant list, in grant order.
const std::vector<GrantEntry>& main_window_grants();

// Resolves the application's grant list against the manifests.
Result<ResolvedAccessTable> resolve_access_table(const ManifestTable& manifests);
// The table of this build, from the built-in manifests.
ResolvedAccessTable build_resolved_access_table();

// "Command {name} not allowed by ACL"
std::string not_allowed_text(std::string_view command);

// Keeps the manifests unchanged and decides each call from the resolved table.
class RuntimeAuthority {
 public:
  RuntimeAuthority(ManifestTable manifests, ResolvedAccessTable table);

  // The grants that let the call run, in table order, or an error with the refusal text.
  Result<std::vector<ResolvedGrant>> resolve_access(std::string_view command, std::string_view window,
                                                    std::string_view webview, const CallOrigin& origin) const;
  const ManifestTable& manifests() const { return manifests_; }
  const ResolvedAccessTable& table() const { return table_; }
  // The global scope of a module's manifest key ("opener"), or empty lists.
  const ScopeLists& global_scope(std::string_view key) const;

 private:
  ManifestTable manifests_;
  ResolvedAccessTable table_;
};

// Glob match where "*" matches any run of characters (also "/").
bool glob_match(std::string_view pattern, std::string_view text);

// Whether the opener may open an address under the given scopes: no deny value matches and an allow
// value matches; each value is an object {"url": glob}.
bool url_in_scope(const std::vector<const ScopeLists*>& scopes, std::string_view url);

}  // namespace qel::shell
