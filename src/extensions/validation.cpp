#include "src/extensions/validation.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/unicode.h"
#include "src/extensions/server/routes.h"

namespace qel::extensions {

namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_id_char(char c) { return is_lower_alnum(c) || c == '-' || c == '_'; }
bool is_function_char(char c) { return is_lower_alnum(c) || c == '_' || c == '.'; }

template <class Allowed>
bool only(std::string_view text, Allowed allowed) {
  return std::all_of(text.begin(), text.end(), allowed);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view system_part(std::string_view target) { return target.substr(0, target.find('-')); }

bool binaries_overlap(const ExtensionNativeBinary& earlier, const ExtensionNativeBinary& current) {
  if (earlier.targets.empty() || current.targets.empty()) return true;
  for (const auto& a : earlier.targets) {
    for (const auto& b : current.targets) {
      if (targets_overlap(a, b)) return true;
    }
  }
  return false;
}

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

std::string runtime_target() { return std::string(kRuntimeOs) + "-" + std::string(kRuntimeArch); }

bool applies_to_runtime(const ExtensionNativeBinary& binary) {
  if (binary.targets.empty()) return true;
  const std::string target = runtime_target();
  return std::any_of(binary.targets.begin(), binary.targets.end(),
                     [&](const std::string& t) { return t == target || t == kRuntimeOs; });
}

bool targets_overlap(std::string_view a, std::string_view b) {
  if (a == b) return true;
  bool a_bare = !contains(a, "-");
  bool b_bare = !contains(b, "-");
  return system_part(a) == system_part(b) && (a_bare || b_bare);
}

std::optional<std::string> validate_manifest(const ExtensionManifest& m) {
  if (m.id.empty()) return "extension id must not be empty";
  if (!only(m.id, is_id_char)) return "extension id may only contain lowercase ascii letters, numbers, '-' and '_'";
  if (m.id.size() > kMaxExtensionIdLength) {
    return "extension id may be at most " + std::to_string(kMaxExtensionIdLength) +
           " characters long (it is the host name label of the extension's origin, <id>.localhost)";
  }
  if (server::is_server_route_name(m.id)) {
    return "extension id '" + m.id + "' is reserved: the extension server answers '/" + m.id + "/' itself";
  }
  if (unicode::trim(m.name).empty()) return "extension name must not be empty";
  if (unicode::trim(m.entry).empty()) return "extension entry must not be empty";
  if (contains(m.entry, "..")) return "extension entry may not contain '..'";
  if (m.has_permission(kNativeCodePermission)) {
    if (!m.native) {
      return "extension manifest includes " + in_quotes(kNativeCodePermission) +
             " permission but no native configuration";
    }
    return validate_native_binaries(*m.native);
  }
  if (m.native) {
    return "extension manifest includes native binaries but is missing " + in_quotes(kNativeCodePermission) +
           " permission";
  }
  return std::nullopt;
}

std::optional<std::string> validate_native_binaries(const ExtensionNativeConfig& native) {
  if (native.binaries.empty()) return "native.binaries must not be empty";
  std::vector<std::string_view> ids_seen;
  std::vector<std::pair<std::string_view, const ExtensionNativeBinary*>> functions_seen;
  for (const auto& b : native.binaries) {
    const std::string id = in_quotes(b.id);
    if (unicode::trim(b.id).empty()) return "native binary id must not be empty";
    if (!only(b.id, is_id_char)) {
      return "native binary id may only contain lowercase ascii letters, numbers, '-' and '_'";
    }
    if (unicode::trim(b.path).empty()) return "native binary path must not be empty";
    if (contains(b.path, "..")) return "native binary path may not contain '..'";
    if (b.path.front() == '/' || b.path.front() == '\\') {
      return "native binary path must be relative to the extension root";
    }
    if (b.functions.empty()) return "native binary " + id + " must expose at least one function";
    for (const auto& f : b.functions) {
      if (unicode::trim(f).empty()) return "native binary " + id + " contains an empty function name";
      if (!only(f, is_function_char)) return "native function " + in_quotes(f) + " contains unsupported characters";
    }
    if (b.protocol != kDefaultNativeProtocol) {
      return "native binary " + id + " uses unsupported protocol " + in_quotes(b.protocol);
    }
    if (std::find(ids_seen.begin(), ids_seen.end(), b.id) != ids_seen.end()) {
      return "duplicate native binary id " + id;
    }
    ids_seen.push_back(b.id);
    for (const auto& f : b.functions) {
      for (const auto& [name, earlier] : functions_seen) {
        if (name == f && binaries_overlap(*earlier, b)) {
          return "native function " + in_quotes(f) + " is declared for overlapping targets in " +
                 in_quotes(earlier->id) + " and " + id;
        }
      }
      functions_seen.emplace_back(f, &b);
    }
  }
  return std::nullopt;
}

}  // namespace qel::extensions
