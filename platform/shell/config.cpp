/*
 * Builds the application's settings in code and works out two things for its callers: the
 * updater's endpoints and key, and the path of the application-data folder. The updater's values
 * are compiled in, placed in the plugins map as JSON, and checked for shape when updater_config
 * takes them out again. Failures come back as a Result, and the folder is only named here, not
 * created.
 */
#include "platform/shell/config.h"

#include "common/environment.h"
#include "common/url.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#ifndef QEL_UPDATER_ENDPOINT
#error "QEL_UPDATER_ENDPOINT must be set by the build"
#endif
#ifndef QEL_UPDATER_PUBKEY
#error "QEL_UPDATER_PUBKEY must be set by the build"
#endif

namespace qel::shell {


Result<SimpleUrl> SimpleUrl::parse(std::string_view text) {
  QEL_TRY(url::Url parsed, url::Url::parse(text));
  if (!parsed.username().empty() || !parsed.password().empty()) {
    return Err("credentials are not accepted in this URL");
  }
  auto host = parsed.host();
  if (!host || host->empty() || parsed.has_opaque_path()) return Err("empty host");
  SimpleUrl out;
  out.scheme = parsed.scheme();
  out.host = *host;
  out.port = parsed.port_or_known_default().value_or(0);
  out.path = parsed.path();
  if (parsed.query()) out.path += "?" + *parsed.query();
  return out;
}

std::string SimpleUrl::to_string() const {
  bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443) || port == 0;
  return scheme + "://" + host + (default_port ? "" : ":" + std::to_string(port)) + path;
}

bool SimpleUrl::is_loopback() const {
  return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

Result<ApplicationConfig> build_application_config() {
  ApplicationConfig c;
  c.product_name = "Qel Tarvel";
  // build_application_context parses its own copy of this version text, so the two literals must
  // change together.
  c.version = "0.7.33";
  c.identifier = "com.qeltarvel.chat";
  QEL_TRY(c.dev_url, SimpleUrl::parse("http://127.0.0.1:5173/"));
  c.frontend_dist = "../build";
  c.bundle_active = true;
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] = nlohmann::ordered_json::array({QEL_UPDATER_ENDPOINT});
  updater["pubkey"] = QEL_UPDATER_PUBKEY;
  c.plugins = nlohmann::ordered_json::object();
  c.plugins["updater"] = std::move(updater);
  return c;
}

Result<UpdaterConfig> updater_config(const ApplicationConfig& config) {
  auto it = config.plugins.find("updater");
  if (it == config.plugins.end() || !it->is_object()) return Err("updater settings are missing");
  UpdaterConfig out;
  auto endpoints = it->find("endpoints");
  auto pubkey = it->find("pubkey");
  if (endpoints == it->end() || !endpoints->is_array() || pubkey == it->end() || !pubkey->is_string()) {
    return Err("updater settings need \"endpoints\" and \"pubkey\"");
  }
  // One entry that is not a text fails the whole call; an empty array passes and yields no
  // endpoints.
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return Err("updater endpoints must be texts");
    out.endpoints.push_back(e.get<std::string>());
  }
  out.pubkey = pubkey->get<std::string>();
  return out;
}

// The first source that gives a value wins. QEL_APP_DATA_DIR is returned as it stands, without the
// identifier; the other two get it appended, so HOME=/home/u alone gives
// /home/u/.local/share/com.qeltarvel.chat.
Result<std::filesystem::path> app_data_dir(const std::string& identifier) {
  namespace fs = std::filesystem;
  if (auto v = env::text_from_env("QEL_APP_DATA_DIR")) return fs::path(*v);
  // A relative XDG_DATA_HOME is not one (the XDG rule): it is named, and the folder below the home
  // folder is used.
  if (auto v = env::value_from_env<fs::path>("XDG_DATA_HOME", "must be an absolute path",
                                             "~/.local/share is used",
                                             [](std::string_view text) -> std::optional<fs::path> {
                                               fs::path p(text);
                                               if (!p.is_absolute()) return std::nullopt;
                                               return p;
                                             })) {
    return *v / identifier;
  }
  const auto home = env::text_from_env("HOME");
  if (!home) return Err("unknown path");
  return fs::path(*home) / ".local" / "share" / identifier;
}

}  // namespace qel::shell
