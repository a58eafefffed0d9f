// The application's fixed configuration record and the application-data folder.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace qel::shell {

// A URL of the form scheme://host[:port]/path, enough for the loopback development address and
// the update endpoint.
struct SimpleUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; brackets kept for IPv6
  std::uint16_t port = 0;
  std::string path;    // begins with "/"; the query, if any, stays in it

  static Result<SimpleUrl> parse(std::string_view text);
  std::string to_string() const;
  bool is_loopback() const;
};

enum class Pattern { Direct };

struct ApplicationConfig {
  // identity
  std::string product_name;
  std::string version;
  std::string identifier;
  // application
  std::vector<std::string> windows;            // windows opened by the shell itself: none
  std::optional<std::string> csp;              // content-security policy: none
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  Pattern pattern = Pattern::Direct;
  std::vector<std::string> capabilities;
  bool with_global_api = false;
  // build
  SimpleUrl dev_url;
  std::string frontend_dist;
  // bundle
  bool bundle_active = true;
  std::vector<std::string> bundle_icons;
  // plugins: name -> settings, in insertion order
  nlohmann::ordered_json plugins;
};

// The configuration of this build. The updater endpoint and public key are build settings.
Result<ApplicationConfig> build_application_config();

// The updater's two settings, taken from the plugins map.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
};
Result<UpdaterConfig> updater_config(const ApplicationConfig& config);

// The application-data folder: QEL_APP_DATA_DIR when set and non-empty, else
// $XDG_DATA_HOME/<identifier> (an absolute XDG_DATA_HOME only), else ~/.local/share/<identifier>.
Result<std::filesystem::path> app_data_dir(const std::string& identifier);

}  // namespace qel::shell
