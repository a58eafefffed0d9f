/*
 * Turns the fixed grant list into a table of allowed and denied commands, then decides calls from
 * that table. resolve_access_table passes each entry to Resolver::grant, which follows permission
 * sets down to single permissions, and Resolver::apply files these under names of the form
 * "plugin:module|command". RuntimeAuthority looks a call up by that same full name and filters its
 * grants by origin and label. Labels, remote addresses and scope values all go through glob_match.
 */
#include "platform/shell/access.h"

namespace qel::shell {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with single-star backtracking.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // The star is tested before the literal comparison, so a '*' in the text cannot use up the
    // pattern's star as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes right after
      // it. For "a*bc" against "abbc", the first "b" matches, "c" fails on the second "b", mark
      // moves from 1 to 2, and "bc" then fits the end.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars may match nothing, but any other leftover pattern character means the text was
  // too short.
  return p == pattern.size();
}

Result<LabelPattern> LabelPattern::compile(std::string_view text) {
  if (text.empty()) return Err("empty label pattern");
  LabelPattern p;
  p.text_ = std::string(text);
  return p;
}

bool LabelPattern::matches(std::string_view label) const { return glob_match(text_, label); }

const std::vector<GrantEntry>& main_window_grants() {
  static const std::vector<GrantEntry> grants = {
      {"core", "default"},
      {"core:window", "default"},
      {"core:window", "allow-show"},
      {"core:window", "allow-start-dragging"},
      {"dialog", "default"},
      {"opener", "default"},
      {"opener", "allow-reveal-item-in-dir"},
      {"opener", "allow-default-urls"},
      {"process", "default"},
      {"process", "allow-restart"},
      {"updater", "default"},
  };
  return grants;
}

namespace {

// Holds the table while it is being filled. The manifests are held by reference and must outlive
// the resolver.
struct Resolver {
  const ManifestTable& manifests;
  ResolvedAccessTable table;

  // Each command gets its own grant, limited to the window label "main" and, through the default
  // context, to local calls.
  Result<ResolvedGrant> fresh_grant() {
    ResolvedGrant g;
    QEL_TRY(auto main, LabelPattern::compile("main"));
    g.windows.push_back(std::move(main));
    return g;
  }

  // Strips the "core:" prefix for command names: "core:window" gives "window", while plain "core"
  // lacks the colon and stays as it is.
  static std::string module_of(std::string_view key) {
    constexpr std::string_view core = "core:";
    if (key.substr(0, core.size()) == core) key.remove_prefix(core.size());
    return std::string(key);
  }

  Status apply(const std::string& key, const Permission& p) {
    for (const auto& command : p.commands_allow) {
      QEL_TRY(auto grant, fresh_grant());
      table.allowed["plugin:" + module_of(key) + "|" + command].push_back(std::move(grant));
    }
    for (const auto& command : p.commands_deny) {
      QEL_TRY(auto grant, fresh_grant());
      table.denied["plugin:" + module_of(key) + "|" + command].push_back(std::move(grant));
    }
    // Only a permission that names no commands adds to the global scope, which is stored under the
    // full manifest key, not the shortened module name. Several such permissions of one key
    // accumulate.
    if (p.commands_allow.empty() && p.commands_deny.empty() && (p.scope_allow || p.scope_deny)) {
      ScopeLists& scope = table.global_scopes[key];
      if (p.scope_allow) scope.allow.insert(scope.allow.end(), p.scope_allow->begin(), p.scope_allow->end());
      if (p.scope_deny) scope.deny.insert(scope.deny.end(), p.scope_deny->begin(), p.scope_deny->end());
    }
    return Ok();
  }

  // Grants one permission or set of a manifest; set members may name "key:set" of another manifest.
  Status grant(const std::string& key, std::string_view name, int depth) {
    // Sets may refer to each other in a circle; the limit turns that into an error instead of
    // endless recursion. Depths 0 to 8 are accepted.
    if (depth > 8) return Err("permission sets nest too deeply at " + key);
    auto m = manifests.find(key);
    if (m == manifests.end()) return Err("unknown manifest " + key);
    const Manifest& manifest = m->second;
    // A single permission takes precedence over a set of the same name.
    if (auto p = manifest.permissions.find(std::string(name)); p != manifest.permissions.end()) {
      return apply(key, p->second);
    }
    const PermissionSet* set = nullptr;
    if (name == "default" && manifest.default_set) {
      set = &*manifest.default_set;
    } else if (auto s = manifest.permission_sets.find(std::string(name)); s != manifest.permission_sets.end()) {
      set = &s->second;
    }
    if (!set) return Err("unknown permission " + key + ":" + std::string(name));
    for (const std::string& member : set->permissions) {
      if (manifest.permissions.count(member)) {
        QEL_TRY_VOID(apply(key, manifest.permissions.at(member)));
        continue;
      }
      // Splits at the last colon because keys may contain one themselves: "core:window:default"
      // gives key "core:window" and name "default".
      auto colon = member.rfind(':');
      if (colon == std::string::npos) return Err("unknown permission " + key + ":" + member);
      QEL_TRY_VOID(grant(member.substr(0, colon), std::string_view(member).substr(colon + 1), depth + 1));
    }
    return Ok();
  }
};

}  // namespace

Result<ResolvedAccessTable> resolve_access_table(const ManifestTable& manifests) {
  Resolver r{manifests, {}};
  for (const GrantEntry& g : main_window_grants()) {
    // The first grant that fails ends the resolution with its error, so a partly filled table is
    // never returned.
    QEL_TRY_VOID(r.grant(std::string(g.key), g.permission, 0));
  }
  r.table.app_commands_governed = false;
  return std::move(r.table);
}

ResolvedAccessTable build_resolved_access_table() {
  auto table = resolve_access_table(build_manifests());
  // The built-in grant list always resolves against the built-in manifests (checked by tests).
  return table.ok() ? std::move(table).value() : ResolvedAccessTable{};
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

RuntimeAuthority::RuntimeAuthority(ManifestTable manifests, ResolvedAccessTable table)
    : manifests_(std::move(manifests)), table_(std::move(table)) {}

Result<std::vector<ResolvedGrant>> RuntimeAuthority::resolve_access(std::string_view command, std::string_view window,
                                                                    std::string_view webview,
                                                                    const CallOrigin& origin) const {
  std::string name(command);
  // A denied entry refuses by command name alone, before origin or labels are looked at, and so
  // overrides any allowed entry.
  if (table_.denied.count(name)) return Err(not_allowed_text(command));
  auto it = table_.allowed.find(name);
  if (it == table_.allowed.end()) return Err(not_allowed_text(command));
  std::vector<ResolvedGrant> kept;
  for (const ResolvedGrant& g : it->second) {
    // A local grant fits only local calls and a remote grant only remote ones whose address
    // matches its pattern.
    bool context_ok = g.context.local ? origin.local
                                      : (!origin.local && glob_match(g.context.remote_url_pattern, origin.url));
    if (!context_ok) continue;
    // One matching label is enough, from either the webview or the window list; a grant with both
    // lists empty matches nothing.
    bool label_ok = false;
    for (const auto& p : g.webviews) label_ok = label_ok || p.matches(webview);
    for (const auto& p : g.windows) label_ok = label_ok || p.matches(window);
    if (label_ok) kept.push_back(g);
  }
  if (kept.empty()) return Err(not_allowed_text(command));
  return kept;
}

const ScopeLists& RuntimeAuthority::global_scope(std::string_view key) const {
  // Static, so that the reference returned for an unknown key stays valid.
  static const ScopeLists empty;
  auto it = table_.global_scopes.find(std::string(key));
  return it == table_.global_scopes.end() ? empty : it->second;
}

bool url_in_scope(const std::vector<const ScopeLists*>& scopes, std::string_view url) {
  // A value that is not an object with a string "url" matches nothing, whether it stands in an
  // allow or a deny list.
  auto matches = [&](const nlohmann::json& v) {
    if (!v.is_object()) return false;
    auto u = v.find("url");
    return u != v.end() && u->is_string() && glob_match(u->get<std::string>(), url);
  };
  bool allowed = false;
  // An allow match does not end the search, since a deny value in a later list must still be able
  // to refuse the address. With no lists the answer is false.
  for (const ScopeLists* s : scopes) {
    for (const auto& v : s->deny) {
      if (matches(v)) return false;
    }
    for (const auto& v : s->allow) allowed = allowed || matches(v);
  }
  return allowed;
}

}  // namespace qel::shell
