/*
 * Turns URL text into a normalised Url with a state machine in the manner of the URL Standard, and
 * rebuilds text, path and origin from its parts. Url::parse repairs the input to valid UTF-8 and
 * gives it to a Parser, whose run() reads byte by byte, fills the Url's fields and ends with
 * serialise(), which stores the full text. Hosts take a path of their own: parse_host chooses
 * IPv6, opaque or domain handling, and a domain that ends in a number is read as IPv4. The parser
 * and the public percent functions share the escaping helpers.
 */
#include "common/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "common/unicode.h"

namespace qel::url {
namespace {

// The parser widens bytes to 0..255 before comparing them, so -1 cannot collide with one, not even
// with 0xFF.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Call only after is_hex has accepted `c`: whatever is neither a digit nor a-f is taken for A-F.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Apart from Fragment, the sets are nested: each builds on the one before, so a character added to
// `query` is also escaped in paths, user info and the widest set. Fragment stands alone and
// escapes '`' but not '#'. Controls, DEL and non-ASCII bytes are escaped in every set.
bool in_set(uint8_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  if (set == EncodeSet::C0Control) return false;
  if (set == EncodeSet::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || c == '\'';
  const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  const bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') ||
                        c == '|';
  if (set == EncodeSet::Userinfo) return userinfo;
  // The range from '$' to '&' takes in '%', which no other set escapes. The parser uses the other
  // sets and so leaves an existing %41 as it is, while this one turns it into %2541.
  return userinfo || (c >= '$' && c <= '&') || c == '+' || c == ',';
}

void append_escape(std::string& out, uint8_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

void append_encoded(std::string& out, uint8_t c, EncodeSet set) {
  if (in_set(c, set)) {
    append_escape(out, c);
  } else {
    out += static_cast<char>(c);
  }
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// A drive letter counts only when the text ends there or a delimiter follows: "C|" and "C:/x"
// qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only `s` is folded; `lower_text` must be lower-case already, or it cannot match.
bool equals_lower(std::string_view s, std::string_view lower_text) {
  if (s.size() != lower_text.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (lower(s[i]) != lower_text[i]) return false;
  return true;
}
// The parser keeps %2e undecoded in a segment, so the escaped spellings have to be recognised
// here. Otherwise "/a/%2E%2E/b" would keep its dots and not become "/b".
bool is_single_dot(std::string_view s) { return s == "." || equals_lower(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") || equals_lower(s, "%2e%2e");
}

// ---- hosts -------------------------------------------------------------------------------

struct Host {
  HostKind kind = HostKind::None;
  // IPv6 text carries its square brackets, so a port can be appended to it directly.
  std::string text;  // serialised
};

bool forbidden_host_code_point(uint8_t c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Applied to the ASCII form after percent-decoding, so a '%' that is still there is refused, while
// an opaque host may hold one.
bool forbidden_domain_code_point(uint8_t c) {
  return forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// Parses one IPv4 part; none on failure. Values above 2^32 are clamped (they fail later).
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The prefix picks the base: "0x10" is 16, "010" is 8 and "10" is 10. A lone "0" is too short
  // for a prefix and stays decimal.
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Reached for a bare "0x", which counts as zero.
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (radix == 16 && is_hex(c)) {
      d = static_cast<unsigned>(hex_value(c));
    } else if (radix != 16 && c >= '0' && c < static_cast<char>('0' + radix)) {
      d = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    v = v * radix + d;
    // Clamping after each digit keeps `v * radix + d` far inside 64 bits however long the text is.
    // The clamp value 2^33 is still above the largest limit parse_ipv4 allows, 2^32, so such a
    // number is refused there.
    if (v > (uint64_t{1} << 33)) v = uint64_t{1} << 33;
  }
  return v;
}

// Gives at least one part, so callers may use back() freely: "" gives one empty part, and "a."
// gives "a" and an empty one. The parts are views into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<Host> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Err(Error(std::string(kInvalidIpv4)));
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Err(Error(std::string(kInvalidIpv4)));
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Err(Error(std::string(kInvalidIpv4)));
  // The last number fills all the bytes the earlier ones leave, so with n numbers it must stay
  // below 256^(5-n). "127.1" has two, which makes the limit 2^24; 1 + (127 << 24) is then written
  // as 127.0.0.1.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return Err(Error(std::string(kInvalidIpv4)));
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  Host h{HostKind::Ipv4, {}};
  for (int i = 3; i >= 0; --i) {
    h.text += std::to_string((ipv4 >> (8 * i)) & 0xff);
    if (i > 0) h.text += '.';
  }
  return h;
}

// Takes the text without its brackets. Pieces are stored from left to right, `compress` remembers
// the index just after a "::", and the pieces read after it are moved to the end once the length
// is known.
Result<Host> parse_ipv6(std::string_view in) {
  const auto fail = [] { return Err(Error(std::string(kInvalidIpv6))); };
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  const auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<uint8_t>(in[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail();
    if (at(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      // Counting a piece for the gap makes "::" stand for at least one zero piece. A second gap is
      // refused above, since nothing would tell how to share the zeros between the two.
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail();
      // The digits just read as hex are really the first decimal number of an IPv4 tail, so they
      // are read again. The tail fills two pieces, hence at most six may come before it.
      p -= static_cast<size_t>(length);
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (!is_digit(at(p))) return fail();
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A further digit after a leading zero: "01" is refused here, unlike in a plain IPv4
            // host, where it would be octal.
            return fail();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        // Two numbers share a piece. For 192.168 the first pass stores 0xC0 and the second 0xC0 *
        // 0x100 + 0xA8 = 0xC0A8; `piece` moves on after the second and the fourth number.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon promises another piece, so "1:" fails. In "1::" the second colon is still
      // unread and is handled as a gap on the next round.
      if (at(p) == kEof) return fail();
    } else if (at(p) != kEof) {
      return fail();
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // "1::2" leaves `address` at {1, 0, 2}, `piece` at 3 and `compress` at 2. One swap then sends
    // the 2 to index 7, and the zeros fill the middle.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // `best_len` starts at 1, so a lone zero piece never wins, and the strict comparison keeps the
    // earlier of two equal runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  Host h{HostKind::Ipv6, "["};
  static constexpr char kHex[] = "0123456789abcdef";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After an earlier piece one colon is already written and a second completes the "::"; at
      // the very start both are needed.
      h.text += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nib = (v >> shift) & 15;
      // Skips leading zero digits but always writes the last one: 0x00a0 gives "a0" and 0 gives
      // "0".
      if (nib != 0 || started || shift == 0) {
        h.text += kHex[nib];
        started = true;
      }
    }
    if (i != 7) h.text += ':';
  }
  h.text += ']';
  return h;
}

// UTS #46 ToASCII with the URL Standard's options: CheckHyphens false, CheckBidi true,
// CheckJoiners true, UseSTD3ASCIIRules false, nontransitional, VerifyDnsLength false.
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool plain_ascii = true;
  for (char c : domain) plain_ascii = plain_ascii && static_cast<uint8_t>(c) < 0x80;
  // An ASCII domain without a Punycode label needs only lower-casing, which spares the call into
  // ICU. A label that starts with "xn--" in any case still goes through ICU, so that its encoded
  // form is checked.
  if (plain_ascii) {
    bool punycode = false;
    for (auto label : split_dots(domain)) punycode = punycode || (label.size() >= 4 && equals_lower(label.substr(0, 4), "xn--"));
    if (!punycode) {
      std::string out = domain;
      for (char& c : out) c = lower(c);
      return out;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  struct Closer {
    void operator()(UIDNA* p) const { uidna_close(p); }
  };
  // Opened once per thread, on first use, and closed when the thread ends. If opening fails the
  // pointer stays null, and later calls on that thread that reach this point fail too.
  static thread_local std::unique_ptr<UIDNA, Closer> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status));
  if (!idna) return Err(Error(std::string(kIdnaError)));
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions do nothing when handed a status that already holds a failure, so it is reset
    // for each attempt.
    status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU answers the length it needs, without the closing NUL. The second attempt
      // has that much room and one byte more.
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return Err(Error(std::string(kIdnaError)));
    // ICU raises these bits on its own, so the hyphen, empty label and length rules are switched
    // off by masking them out of the result.
    constexpr uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                                  UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    if ((info.errors & ~kIgnored) != 0) return Err(Error(std::string(kIdnaError)));
    out.resize(static_cast<size_t>(n));
    if (out.empty()) return Err(Error(std::string(kIdnaError)));
    return out;
  }
  return Err(Error(std::string(kIdnaError)));
}

// An opaque host keeps its case and its escapes; only controls and non-ASCII bytes are escaped.
// Any other unbracketed host is decoded, mapped to ASCII and checked before it is sorted into IPv4
// or domain: "EX%41MPLE.com" becomes "example.com".
Result<Host> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input[0] == '[') {
    // A lone "[" fails here because it does not end in "]", so the substr below has two brackets
    // to strip.
    if (input.back() != ']') return Err(Error(std::string(kInvalidIpv6)));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    Host h{HostKind::Opaque, {}};
    for (char c : input) {
      if (forbidden_host_code_point(static_cast<uint8_t>(c))) return Err(Error(std::string(kInvalidDomainCharacter)));
      append_encoded(h.text, static_cast<uint8_t>(c), EncodeSet::C0Control);
    }
    return h;
  }
  // Percent-decode, then read as UTF-8 (ill-formed bytes become U+FFFD, which IDNA refuses).
  const std::string domain = unicode::to_valid_utf8(percent_decode(input));
  QEL_TRY(std::string ascii, domain_to_ascii(domain));
  // Has to follow decoding and mapping, which can bring out delimiters: "a%2Fb" is "a/b" by now,
  // and its slash would end the host early in the serialised URL.
  for (char c : ascii)
    if (forbidden_domain_code_point(static_cast<uint8_t>(c))) return Err(Error(std::string(kInvalidDomainCharacter)));
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return Host{HostKind::Domain, std::move(ascii)};
}

}  // namespace

// ---- the parser --------------------------------------------------------------------------

class Parser {
 public:
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment
  };

  // Takes over the input but only points to `base`, which must outlive run(). Since run() moves
  // the result out, each Parser serves one call.
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  Result<Url> run();

 private:
  // Accepts positions outside the input on either side, so states can look ahead with at(p + 1)
  // without checking the length.
  int at(long i) const { return i >= 0 && static_cast<size_t>(i) < in_.size() ? static_cast<uint8_t>(in_[static_cast<size_t>(i)]) : kEof; }
  std::string_view rest(long from) const {
    return from >= 0 && static_cast<size_t>(from) < in_.size() ? std::string_view(in_).substr(static_cast<size_t>(from)) : "";
  }
  // Looks at the URL being built, so a state that inherits its scheme has to set it before asking.
  bool special() const { return special_scheme(url_.scheme_); }
  void shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  void set_host(Host h) {
    url_.host_kind_ = h.kind;
    url_.host_ = std::move(h.text);
  }

  std::string in_;
  const Url* base_;
  Url url_;
};

// Text whose end or meaning is not yet known gathers in `buffer`, and a state empties it before
// handing on, except where FileHost passes a drive letter to Path. The first error ends the parse,
// so no half-filled Url gets out.
Result<Url> Parser::run() {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  {
    size_t b = 0, e = in_.size();
    while (b < e && static_cast<uint8_t>(in_[b]) <= 0x20) ++b;
    while (e > b && static_cast<uint8_t>(in_[e - 1]) <= 0x20) --e;
    std::string cleaned;
    cleaned.reserve(e - b);
    for (size_t i = b; i < e; ++i)
      if (in_[i] != '\t' && in_[i] != '\n' && in_[i] != '\r') cleaned += in_[i];
    in_ = std::move(cleaned);
  }

  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // "?" opens an empty query, "#" an empty fragment, and parsing goes on in that state.
  const auto begin_query_or_fragment = [&](int c) {
    if (c == '?') {
      url_.query_.emplace();
      state = State::Query;
    } else {
      url_.fragment_.emplace();
      state = State::Fragment;
    }
  };
  // `p` runs one past the end so that every state sees the end of input once. Moving back one
  // step ("decrease pointer") is written as --p before the loop's own increment.
  long p = 0;
  // Switches state and hands the current character to the new state ("decrease pointer").
  const auto reconsume_in = [&](State next) {
    state = next;
    --p;
  };
  for (;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          reconsume_in(State::NoScheme);
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            // Passes over the slash just seen, so PathOrAuthority looks at the character after it:
            // a second slash there opens an authority.
            ++p;
          } else {
            url_.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          p = -1;  // start over from the first character
        }
        break;

      case State::NoScheme:
        if (!base_) return Err(Error(std::string(kRelativeWithoutBase)));
        // An opaque path has no segments to resolve against, so such a base accepts nothing but a
        // new fragment.
        if (base_->opaque_path_ && c != '#') return Err(Error(std::string(kRelativeWithOpaqueBase)));
        if (base_->opaque_path_ && c == '#') {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.opaque_ = base_->opaque_;
          url_.query_ = base_->query_;
          begin_query_or_fragment('#');
        } else if (base_->scheme_ != "file") {
          reconsume_in(State::Relative);
        } else {
          reconsume_in(State::File);
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          reconsume_in(State::Relative);
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          reconsume_in(State::Path);
        }
        break;

      case State::Relative:
        // Must come first, because special() in the next line decides by this scheme whether a
        // backslash counts as a slash.
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.segments_ = base_->segments_;
          // The base's query lasts only if the reference is empty or starts with '#'. A '?'
          // replaces it, and a path drops it along with the base's last segment: against "/a/b?q",
          // "c" gives "/a/c".
          url_.query_ = base_->query_;
          if (c == '?' || c == '#') {
            begin_query_or_fragment(c);
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            reconsume_in(State::Path);
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority_from_base();
          reconsume_in(State::Path);
        }
        break;

      case State::SpecialAuthoritySlashes:
        // Two slashes are expected; whatever stands there instead is read by the next state.
        state = State::SpecialAuthorityIgnoreSlashes;
        // Either passes both slashes, one step here and one by the loop, or steps back so that the
        // next state sees this character again.
        p += (c == '/' && at(p + 1) == '/') ? 1 : -1;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          reconsume_in(State::Authority);
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier '@' turns out to be part of the user info when another follows. In "a@b@h"
          // the first adds "a" to the user name; the second turns the buffer into "%40b", and the
          // name becomes "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first colon separates name and password. Later ones are escaped: "u:p:q@"
            // gives the password "p%3Aq".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_, static_cast<uint8_t>(b),
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return Err(Error(std::string(kEmptyHost)));
          p -= static_cast<long>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // Colons within brackets belong to an IPv6 address; in "[::1]:8080" only the last one
        // starts the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return Err(Error(std::string(kEmptyHost)));
          QEL_TRY(Host h, parse_host(buffer, !special()));
          set_host(std::move(h));
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // Steps back so that PathStart sees the delimiter, or the end of input, itself.
          --p;
          if (special() && buffer.empty()) return Err(Error(std::string(kEmptyHost)));
          QEL_TRY(Host h, parse_host(buffer, !special()));
          set_host(std::move(h));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Checked after each digit, so the value never passes 655359 and cannot overflow,
              // however many digits there are. Leading zeros do no harm: "00080" is 80.
              if (port > 65535) return Err(Error(std::string(kInvalidPort)));
            }
            const auto def = default_port(url_.scheme_);
            if (def && *def == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          reconsume_in(State::PathStart);
        } else {
          return Err(Error(std::string(kInvalidPort)));
        }
        break;

      case State::File:
        // Set here as well because a reference without a scheme also arrives in this state when
        // its base is a file URL.
        url_.scheme_ = "file";
        url_.host_kind_ = HostKind::Empty;
        url_.host_.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_kind_ = base_->host_kind_;
          url_.host_ = base_->host_;
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          if (c == '?' || c == '#') {
            begin_query_or_fragment(c);
          } else if (c != kEof) {
            url_.query_.reset();
            // A reference that names its own drive replaces the whole base path; any other loses
            // only the base's last segment.
            if (!starts_with_windows_drive_letter(rest(p))) {
              shorten_path();
            } else {
              url_.segments_.clear();
            }
            reconsume_in(State::Path);
          }
        } else {
          reconsume_in(State::Path);
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_kind_ = base_->host_kind_;
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(rest(p)) && !base_->segments_.empty() &&
                is_normalized_windows_drive_letter(base_->segments_[0]))
              url_.segments_.push_back(base_->segments_[0]);
          }
          reconsume_in(State::Path);
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;  // the buffer carries on as the first path segment
          } else if (buffer.empty()) {
            url_.host_kind_ = HostKind::Empty;
            url_.host_.clear();
            state = State::PathStart;
          } else {
            QEL_TRY(Host h, parse_host(buffer, !special()));
            // For file URLs "localhost" means the same as no host, so both end up with the same
            // text.
            if (h.kind == HostKind::Domain && h.text == "localhost") h = Host{HostKind::Empty, {}};
            set_host(std::move(h));
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?' || c == '#') {
          begin_query_or_fragment(c);
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          // Dots that end the path leave an empty segment to keep the closing slash: in "/a/b/.."
          // the "b" is removed and "" added, which gives "/a/". In "/a/../b" a slash follows the
          // dots, so nothing is added.
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.segments_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.segments_.emplace_back();
          } else {
            // Stores the drive in its one normalised form, the form shorten_path looks for: "C|"
            // becomes "C:".
            if (url_.scheme_ == "file" && url_.segments_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url_.segments_.push_back(std::move(buffer));
          }
          // A moved-from string has no specified content, so it is cleared before the next segment
          // is gathered.
          buffer.clear();
          if (c == '?' || c == '#') {
            begin_query_or_fragment(c);
          }
        } else {
          append_encoded(buffer, static_cast<uint8_t>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?' || c == '#') {
          begin_query_or_fragment(c);
        } else if (c != kEof) {
          append_encoded(url_.opaque_, static_cast<uint8_t>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          begin_query_or_fragment('#');
        } else if (c != kEof) {
          // Only special schemes escape the single quote: "?a'b" becomes "?a%27b" under https and
          // stays as it is elsewhere.
          append_encoded(*url_.query_, static_cast<uint8_t>(c), special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url_.fragment_, static_cast<uint8_t>(c), EncodeSet::Fragment);
        break;
    }
    // Both tests are needed: a state that saw the end but stepped back leaves `p` below the size,
    // and the next state must still see the end to finish its part.
    if (c == kEof && p >= static_cast<long>(in_.size())) break;
  }
  url_.serialise();
  return std::move(url_);
}

// ---- Url ---------------------------------------------------------------------------------

Result<Url> Url::parse(std::string_view input) {
  // Refuses overlong input before any copy of it is made.
  if (input.size() > std::numeric_limits<uint32_t>::max()) return Err(Error(std::string(kTooLong)));
  return Parser(unicode::to_valid_utf8(input), nullptr).run();
}

Result<Url> Url::parse(std::string_view input, const Url& base) {
  if (input.size() > std::numeric_limits<uint32_t>::max()) return Err(Error(std::string(kTooLong)));
  return Parser(unicode::to_valid_utf8(input), &base).run();
}

// Builds the text from the normalised fields, so it has to run after the last change to them.
void Url::serialise() {
  href_ = scheme_;
  href_ += ':';
  if (host_kind_ != HostKind::None) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) {
        href_ += ':';
        href_ += password_;
      }
      href_ += '@';
    }
    href_ += host_;
    if (port_) {
      href_ += ':';
      href_ += std::to_string(*port_);
    }
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    href_ += "/.";
  }
  href_ += path();
  if (query_) {
    href_ += '?';
    href_ += *query_;
  }
  if (fragment_) {
    href_ += '#';
    href_ += *fragment_;
  }
}

bool Url::is_special() const { return special_scheme(scheme_); }

std::optional<std::string> Url::host() const {
  if (host_kind_ == HostKind::None) return std::nullopt;
  return host_;
}

std::optional<uint16_t> Url::port_or_known_default() const { return port_ ? port_ : default_port(scheme_); }

// Each segment brings its own leading slash, so no segments give "" and a single empty one gives
// "/".
std::string Url::path() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& s : segments_) {
    out += '/';
    out += s;
  }
  return out;
}

// A blob URL takes the origin of the URL in its path, if that is http or https, so the recursion
// goes one level deep. File URLs and schemes that are not special answer the text "null".
std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(path());
    if (inner.ok() && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (!special_scheme(scheme_) || scheme_ == "file") return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

// Schemes without an entry, "file" among them, have no default, so the parser keeps any port given
// with them.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_encoded(out, static_cast<uint8_t>(c), set);
  return out;
}

// Escapes all but ASCII letters, digits and the bytes in `keep`, so even '-' and '.' must be
// listed to stay: "a b-c" with `keep` "-" gives "a%20b-c".
std::string percent_encode_except(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_alpha(c) || is_digit(c) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      append_escape(out, static_cast<uint8_t>(c));
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands. Decoding is a single pass, so
    // "%2541" gives "%41" and not "A"; the result may hold NUL or bytes that are not UTF-8.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace qel::url
