// URL parsing and serialisation by the WHATWG URL Standard.
//
// A Url is immutable and always holds its normalised serialisation: special schemes (http, https,
// ws, wss, ftp, file) get their host lower-cased and converted to ASCII (IDNA, UTS #46), their
// default port dropped, "\" read as "/", dot segments resolved and an empty path written as "/".
// Other schemes keep their text apart from the scheme's case. Failures carry the short reason
// texts callers show: "empty host", "invalid port number", "relative URL without a base", ...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qel::url {

// Failure reasons, exactly as shown to users.
inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kIdnaError = "invalid international domain name";
inline constexpr std::string_view kInvalidPort = "invalid port number";
inline constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
inline constexpr std::string_view kRelativeWithOpaqueBase = "relative URL with a cannot-be-a-base base";
inline constexpr std::string_view kTooLong = "URLs more than 4 GB are not supported";

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

class Url {
 public:
  // Parses an absolute URL.
  static Result<Url> parse(std::string_view input);
  // Parses `input` relative to `base` (an absolute URL wins over the base).
  static Result<Url> parse(std::string_view input, const Url& base);
  // Resolves a reference against this URL.
  Result<Url> join(std::string_view reference) const { return parse(reference, *this); }

  // The serialisation ("href").
  const std::string& as_str() const { return href_; }
  const std::string& href() const { return href_; }

  // Scheme without ":", lower case.
  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::None; }
  // The serialised host (IPv6 in brackets); none when the URL has no host. May be empty
  // ("file:///x" has an empty host).
  std::optional<std::string> host() const;
  // The port when it is given and not the scheme's default.
  std::optional<uint16_t> port() const { return port_; }
  // port(), else the scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21).
  std::optional<uint16_t> port_or_known_default() const;
  // The serialised path ("/a/b", or the opaque text of "mailto:x").
  std::string path() const;
  // Path segments; empty for an opaque path.
  const std::vector<std::string>& path_segments() const { return segments_; }
  // True for URLs such as "mailto:x" or "data:..." whose path is opaque text.
  bool has_opaque_path() const { return opaque_path_; }
  // Query and fragment without their leading "?" / "#"; none when absent.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // The ASCII serialisation of the origin: "https://example.com:8443", or "null" for opaque origins.
  std::string origin() const;

  bool operator==(const Url& o) const { return href_ == o.href_; }
  bool operator<(const Url& o) const { return href_ < o.href_; }

 private:
  friend class Parser;
  void serialise();

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;  // serialised form
  std::optional<uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;  // the path text when opaque_path_
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// The default port of a special scheme; none for file and other schemes.
std::optional<uint16_t> default_port(std::string_view scheme);

// Percent-encode sets of the URL Standard.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component };
// Writes every byte of `text` that belongs to `set` (and every non-ASCII byte) as "%XX".
std::string percent_encode(std::string_view text, EncodeSet set);
// Keeps ASCII letters, digits and the bytes listed in `keep`; writes every other byte as "%XX"
// (upper-case hex). percent_encode_except(path, "-._~") gives RFC 3986 unreserved-only text.
std::string percent_encode_except(std::string_view text, std::string_view keep);
// Turns each "%" followed by two hex digits into that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace qel::url

template <>
struct std::hash<qel::url::Url> {
  size_t operator()(const qel::url::Url& u) const noexcept { return std::hash<std::string>{}(u.as_str()); }
};
