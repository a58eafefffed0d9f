/*
 * Decides by the text of a host alone, without a name lookup, whether it means loopback: first by
 * name, then as IPv4, then as IPv6.
 */
#include "common/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <string>

namespace qel::url {

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // The length 5 keeps the NUL in the set; a NUL inside would cut the text that c_str() gives the
  // parsers.
  if (host.empty() || host.find_first_of(std::string_view("\0 \t\r\n", 5)) != std::string_view::npos) return false;
  std::string name(host);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view kLocal = "localhost";
  if (name == kLocal) return true;
  if (name.size() > kLocal.size() + 1 && name.compare(name.size() - kLocal.size() - 1, std::string::npos, ".localhost") == 0)
    return true;
  in_addr v4{};
  // 127.1 parses to 0x7f000001, whose top byte is 127.
  if (inet_aton(name.c_str(), &v4) != 0) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace qel::url
