#include "platform/shell/config.h"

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

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

Result<SimpleUrl> SimpleUrl::parse(std::string_view text) {
  SimpleUrl url;
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return Err("relative URL without a base");
  url.scheme = lower(text.substr(0, sep));
  for (char c : url.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return Err("invalid scheme");
  }
  std::string_view rest = text.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!url.path.empty() && url.path[0] != '/') url.path.insert(0, "/");
  if (auto hash = url.path.find('#'); hash != std::string::npos) url.path.resize(hash);
  if (authority.find('@') != std::string_view::npos) return Err("credentials are not accepted in this URL");
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Err("invalid IPv6 address");
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return Err("invalid port number");
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Err("empty host");
  for (char c : host) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '%' || c == '\\') return Err("invalid domain character");
  }
  url.host = lower(host);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return Err("invalid port number");
    url.port = static_cast<std::uint16_t>(value);
  } else if (url.scheme == "http") {
    url.port = 80;
  } else if (url.scheme == "https") {
    url.port = 443;
  }
  return url;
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
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return Err("updater endpoints must be texts");
    out.endpoints.push_back(e.get<std::string>());
  }
  out.pubkey = pubkey->get<std::string>();
  return out;
}

Result<std::filesystem::path> app_data_dir(const std::string& identifier) {
  namespace fs = std::filesystem;
  if (const char* v = std::getenv("QEL_APP_DATA_DIR"); v && *v) return fs::path(v);
  if (const char* v = std::getenv("XDG_DATA_HOME"); v && *v && fs::path(v).is_absolute()) {
    return fs::path(v) / identifier;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Err("unknown path");
  return fs::path(home) / ".local" / "share" / identifier;
}

}  // namespace qel::shell
