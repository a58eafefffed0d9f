/*
 * Sorts numeric addresses into non-public kinds and turns a connection to one of them into a
 * refusal text unless the host is on the allow list. The connection check classifies the address
 * first and consults the list only when a kind was found. Hosts, list entries and addresses all
 * pass through the same normalisation, so spelling differences such as case or brackets do not
 * affect a comparison. No state is kept, and the list is read from the environment again for each
 * lookup.
 */
#include "src/model_engine/rig_tools/private_network.h"

#include "common/environment.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qel::model_engine::rig_tools {
namespace {

// Trims blanks before looking for brackets, because a leading space would hide the "[". " [::1] "
// becomes "::1" and "LocalHost." becomes "localhost". Only ASCII letters are lowered, whatever the
// locale.
std::string lower_host(std::string_view host) {
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!out.empty() && out.back() == '.') out.pop_back();  // "localhost." names "localhost"
  return out;
}

// The views returned point at string literals, so they outlive the address bytes.
std::optional<std::string_view> ipv4_kind(const std::array<uint8_t, 4>& a) {
  if (a[0] == 0) return "unspecified";
  if (a[0] == 127) return "loopback";
  if (a[0] == 169 && a[1] == 254) return "link-local";
  if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
      (a[0] == 100 && (a[1] & 0xC0) == 64)) {
    return "private";
  }
  return std::nullopt;
}

}  // namespace

// Nothing is resolved here, so a host name parses as neither family and gives none.
std::optional<std::string_view> private_address_kind(std::string_view address) {
  const std::string text = lower_host(address);
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return ipv4_kind(v4);
  std::array<uint8_t, 16> v6{};
  // A zone index ("fe80::1%eth0") belongs to a link-local address.
  const std::string bare = text.substr(0, text.find('%'));
  if (inet_pton(AF_INET6, bare.c_str(), v6.data()) != 1) return std::nullopt;
  const std::array<uint8_t, 16> zero{};
  if (v6 == zero) return "unspecified";
  std::array<uint8_t, 16> loopback{};
  loopback[15] = 1;
  if (v6 == loopback) return "loopback";
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return "link-local";
  if ((v6[0] & 0xFE) == 0xFC || (v6[0] == 0xFE && (v6[1] & 0xC0) == 0xC0)) return "private";
  // IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d) and NAT64 (64:ff9b::a.b.c.d).
  const bool mapped = std::all_of(v6.begin(), v6.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                      ((v6[10] == 0xFF && v6[11] == 0xFF) || (v6[10] == 0 && v6[11] == 0));
  const uint8_t nat64_prefix[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  const bool nat64 = std::memcmp(v6.data(), nat64_prefix, 12) == 0;
  if (mapped || nat64) return ipv4_kind({v6[12], v6[13], v6[14], v6[15]});
  return std::nullopt;
}

bool host_allowed(std::string_view host) {
  const std::optional<std::string> list = env::text_from_env(kAllowedHostsVariable);
  if (!list) return false;
  const std::string wanted = lower_host(host);
  // An empty host must stop here, or it would equal the blank entry in a list such as "a,,b".
  if (wanted.empty()) return false;
  std::string_view rest = *list;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    // Without a further comma, substr takes the whole remainder, so the last entry is compared
    // before the loop ends.
    if (lower_host(rest.substr(0, comma)) == wanted) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::string> refuse_private_address(std::string_view host, std::string_view address) {
  auto kind = private_address_kind(address);
  if (!kind || host_allowed(host)) return std::nullopt;
  return "connection to " + std::string(*kind) + " address " + std::string(address) + " refused; add " +
         std::string(host) + " to " + kAllowedHostsVariable + " (comma-separated) to allow it";
}

}  // namespace qel::model_engine::rig_tools
