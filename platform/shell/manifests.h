// The permission catalogue of the shell's modules and plugins.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::shell {

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::string> description;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::vector<std::uint8_t>> tags;
  std::optional<std::uint64_t> number;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // stored order; may name another manifest's set as "key:set"
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::optional<nlohmann::json> extra;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
};

using ManifestTable = std::map<std::string, Manifest>;

// The fourteen manifests: "core", the nine core modules and the four plugins.
ManifestTable build_manifests();

}  // namespace qel::shell
