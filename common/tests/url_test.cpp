#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "common/loopback.h"
#include "common/url.h"

using qel::url::HostKind;
using qel::url::Url;

namespace {

// Expected values recorded from Node's URL class (WHATWG) on the development machine:
// href, hostname, port, pathname, search, hash, origin.
struct AbsoluteCase {
  const char* input;
  const char* href;
  const char* hostname;
  const char* port;
  const char* pathname;
  const char* search;
  const char* hash;
  const char* origin;
};

const AbsoluteCase kAbsolute[] = {
    {"HTTP://EXAMPLE.COM", "http://example.com/", "example.com", "", "/", "", "", "http://example.com"},
    {"https://Example.com:443/a/./b/../c?x=1#y", "https://example.com/a/c?x=1#y", "example.com", "", "/a/c", "?x=1", "#y", "https://example.com"},
    {"http://example.com:80/", "http://example.com/", "example.com", "", "/", "", "", "http://example.com"},
    {"http://example.com:8080", "http://example.com:8080/", "example.com", "8080", "/", "", "", "http://example.com:8080"},
    {"ws://h:80/x", "ws://h/x", "h", "", "/x", "", "", "ws://h"},
    {"wss://h:443", "wss://h/", "h", "", "/", "", "", "wss://h"},
    {"wss://h:444/", "wss://h:444/", "h", "444", "/", "", "", "wss://h:444"},
    {"ftp://h:21/p", "ftp://h/p", "h", "", "/p", "", "", "ftp://h"},
    {"HTTPS://USER:Pa%20ss@Host.COM/", "https://USER:Pa%20ss@host.com/", "host.com", "", "/", "", "", "https://host.com"},
    {"http://a\\b\\c", "http://a/b/c", "a", "", "/b/c", "", "", "http://a"},
    {"http:\\\\h\\p", "http://h/p", "h", "", "/p", "", "", "http://h"},
    {"http://h/a/b/../../../c", "http://h/c", "h", "", "/c", "", "", "http://h"},
    {"http://h/%2e/x/%2E%2e/y", "http://h/y", "h", "", "/y", "", "", "http://h"},
    {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f", "h", "", "/a%20b", "?c%20d", "#e%20f", "http://h"},
    {"http://h/\"<>`{}^|?'\"<>#\"<>`", "http://h/%22%3C%3E%60%7B%7D^|?%27%22%3C%3E#%22%3C%3E%60", "h", "", "/%22%3C%3E%60%7B%7D^|", "?%27%22%3C%3E", "#%22%3C%3E%60", "http://h"},
    {"ws://h/?'", "ws://h/?%27", "h", "", "/", "?%27", "", "ws://h"},
    {"local-dashboard://default", "local-dashboard://default", "default", "", "", "", "", "null"},
    {"Local-Dashboard://Default/X", "local-dashboard://Default/X", "Default", "", "/X", "", "", "null"},
    {"local-dashboard://default:1234", "local-dashboard://default:1234", "default", "1234", "", "", "", "null"},
    {"foo://h/a/../b", "foo://h/b", "h", "", "/b", "", "", "null"},
    {"foo:/a/./b", "foo:/a/b", "", "", "/a/b", "", "", "null"},
    {"foo:a/../b", "foo:a/../b", "", "", "a/../b", "", "", "null"},
    {"mailto:Someone@Example.com", "mailto:Someone@Example.com", "", "", "Someone@Example.com", "", "", "null"},
    {"data:text/plain,hello world", "data:text/plain,hello world", "", "", "text/plain,hello world", "", "", "null"},
    {"data:a b  ?x", "data:a b  ?x", "", "", "a b  ", "?x", "", "null"},
    {"javascript:alert(1)", "javascript:alert(1)", "", "", "alert(1)", "", "", "null"},
    {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", "", "/", "", "", "http://127.0.0.1"},
    {"http://127.1/", "http://127.0.0.1/", "127.0.0.1", "", "/", "", "", "http://127.0.0.1"},
    {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1", "", "/", "", "", "http://127.0.0.1"},
    {"http://4294967295/", "http://255.255.255.255/", "255.255.255.255", "", "/", "", "", "http://255.255.255.255"},
    {"http://192.168.0.1./", "http://192.168.0.1/", "192.168.0.1", "", "/", "", "", "http://192.168.0.1"},
    {"http://[::1]:8080/", "http://[::1]:8080/", "[::1]", "8080", "/", "", "", "http://[::1]:8080"},
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "[::1]", "", "/", "", "", "http://[::1]"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "[1:0:0:2::3]", "", "/", "", "", "http://[1:0:0:2::3]"},
    {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]", "", "/", "", "", "http://[::ffff:c0a8:1]"},
    {"http://[2001:DB8::1]/", "http://[2001:db8::1]/", "[2001:db8::1]", "", "/", "", "", "http://[2001:db8::1]"},
    {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/", "[1:2:3:4:5:6:7:8]", "", "/", "", "", "http://[1:2:3:4:5:6:7:8]"},
    {"http://xn--nxasmq6b.com/", "http://xn--nxasmq6b.com/", "xn--nxasmq6b.com", "", "/", "", "", "http://xn--nxasmq6b.com"},
    {"http://BÜCHER.de/", "http://xn--bcher-kva.de/", "xn--bcher-kva.de", "", "/", "", "", "http://xn--bcher-kva.de"},
    {"http://faß.de/", "http://xn--fa-hia.de/", "xn--fa-hia.de", "", "/", "", "", "http://xn--fa-hia.de"},
    {"http://ex%41mple.com/", "http://example.com/", "example.com", "", "/", "", "", "http://example.com"},
    {"http://例え.テスト/", "http://xn--r8jz45g.xn--zckzah/", "xn--r8jz45g.xn--zckzah", "", "/", "", "", "http://xn--r8jz45g.xn--zckzah"},
    {"http://a..b/", "http://a..b/", "a..b", "", "/", "", "", "http://a..b"},
    {"http://-x.com/", "http://-x.com/", "-x.com", "", "/", "", "", "http://-x.com"},
    {"http://ex_ample.com/", "http://ex_ample.com/", "ex_ample.com", "", "/", "", "", "http://ex_ample.com"},
    {"http://user@h/", "http://user@h/", "h", "", "/", "", "", "http://h"},
    {"http://u:@h/", "http://u@h/", "h", "", "/", "", "", "http://h"},
    {"http://:p@h/", "http://:p@h/", "h", "", "/", "", "", "http://h"},
    {"http://a@b@c/", "http://a%40b@c/", "c", "", "/", "", "", "http://c"},
    {"http://h:/", "http://h/", "h", "", "/", "", "", "http://h"},
    {"http://h:0080/", "http://h/", "h", "", "/", "", "", "http://h"},
    {"http://h/?q=a+b&c=%zz", "http://h/?q=a+b&c=%zz", "h", "", "/", "?q=a+b&c=%zz", "", "http://h"},
    {"http://h#frag ment", "http://h/#frag%20ment", "h", "", "/", "", "#frag%20ment", "http://h"},
    {"  http://h/x  ", "http://h/x", "h", "", "/x", "", "", "http://h"},
    {"ht\ttp://h/", "http://h/", "h", "", "/", "", "", "http://h"},
    {"http://h/\\x", "http://h//x", "h", "", "//x", "", "", "http://h"},
    {"file:///etc/passwd", "file:///etc/passwd", "", "", "/etc/passwd", "", "", "null"},
    {"FILE://localhost/etc", "file:///etc", "", "", "/etc", "", "", "null"},
    {"file://host/share/x", "file://host/share/x", "host", "", "/share/x", "", "", "null"},
    {"file:///C|/dir/../x", "file:///C:/x", "", "", "/C:/x", "", "", "null"},
    {"file:C:/x", "file:///C:/x", "", "", "/C:/x", "", "", "null"},
    {"file:/x/../../y", "file:///y", "", "", "/y", "", "", "null"},
    {"file://h/..", "file://h/", "h", "", "/", "", "", "null"},
    {"file:", "file:///", "", "", "/", "", "", "null"},
    {"http://example.com/%", "http://example.com/%", "example.com", "", "/%", "", "", "http://example.com"},
    {"nonspecial:/.//p", "nonspecial:/.//p", "", "", "//p", "", "", "null"},
    {"nonspecial://h:80", "nonspecial://h:80", "h", "80", "", "", "", "null"},
    {"sc://ñ/x", "sc://%C3%B1/x", "%C3%B1", "", "/x", "", "", "null"},
    {"sc://h?q#f", "sc://h?q#f", "h", "", "", "?q", "#f", "null"},
    {"sc:\\x", "sc:\\x", "", "", "\\x", "", "", "null"},
    {"blob:https://example.com:443/uuid", "blob:https://example.com:443/uuid", "", "", "https://example.com:443/uuid", "", "", "https://example.com"},
    {"http://h/?#", "http://h/?#", "h", "", "/", "", "", "http://h"},
    {"HTTP://H:80?", "http://h/?", "h", "", "/", "", "", "http://h"},
    {"http://h/ä?ä#ä", "http://h/%C3%A4?%C3%A4#%C3%A4", "h", "", "/%C3%A4", "?%C3%A4", "#%C3%A4", "http://h"},
    {"http://[::]/", "http://[::]/", "[::]", "", "/", "", "", "http://[::]"},
    {"http://[1::]/", "http://[1::]/", "[1::]", "", "/", "", "", "http://[1::]"},
    {"http://[0:0:1:0:0:1:0:0]/", "http://[::1:0:0:1:0:0]/", "[::1:0:0:1:0:0]", "", "/", "", "", "http://[::1:0:0:1:0:0]"},
    {"http://0x/", "http://0.0.0.0/", "0.0.0.0", "", "/", "", "", "http://0.0.0.0"},
    {"http://1.0x10/", "http://1.0.0.16/", "1.0.0.16", "", "/", "", "", "http://1.0.0.16"},
};

std::string search_of(const Url& u) { return u.query() && !u.query()->empty() ? "?" + *u.query() : ""; }
std::string hash_of(const Url& u) { return u.fragment() && !u.fragment()->empty() ? "#" + *u.fragment() : ""; }

TEST(Url, ParsesAndSerialisesLikeTheStandard) {
  for (const auto& c : kAbsolute) {
    SCOPED_TRACE(c.input);
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u.ok()) << u.error().message;
    EXPECT_EQ(u->href(), c.href);
    EXPECT_EQ(u->host().value_or(""), c.hostname);
    EXPECT_EQ(u->port() ? std::to_string(*u->port()) : "", c.port);
    EXPECT_EQ(u->path(), c.pathname);
    EXPECT_EQ(search_of(*u), c.search);
    EXPECT_EQ(hash_of(*u), c.hash);
    EXPECT_EQ(u->origin(), c.origin);
    // The serialisation is a fixed point.
    auto again = Url::parse(u->href());
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again->href(), u->href());
  }
}

// Node 20's URL (Ada 2.9.2) departs from the URL Standard's path algorithm in these cases: it
// drops the path that ".." leaves behind at the end, and it keeps "e:l" as if it were a drive
// letter. The standard's answers are recorded here.
TEST(Url, DotSegmentsFollowTheStandardWhereNodeDiffers) {
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {"nonspecial:/a/../..", "nonspecial:/"},
      {"e:/..", "e:/"},
      {"l://jr/../..", "l://jr/"},
      {"file:///e:l/..", "file:///"},
      {"file:///e:l/../x", "file:///x"},
      {"file:///e:/..", "file:///e:/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u.ok()) << u.error().message;
    EXPECT_EQ(u->href(), c.href);
  }
}

TEST(Url, FailuresCarryTheParserReason) {
  struct Case {
    const char* input;
    std::string_view reason;
  };
  using namespace qel::url;
  // Node's URL class refuses each of these too, except where noted.
  const Case cases[] = {
      {"example.com/path", kRelativeWithoutBase},
      {"", kRelativeWithoutBase},
      {"http://", kEmptyHost},
      {"https://", kEmptyHost},
      {"http://user@/", kEmptyHost},
      {"http://exa mple.com/", kInvalidDomainCharacter},
      {"http://a<b/", kInvalidDomainCharacter},
      {"http://a%00b/", kInvalidDomainCharacter},
      {"sc://a b/", kInvalidDomainCharacter},
      {"http://h:65536/", kInvalidPort},
      {"http://h:8a/", kInvalidPort},
      {"http://[::1/", kInvalidIpv6},
      {"http://[::1::2]/", kInvalidIpv6},
      {"http://[1:2:3:4:5:6:7:8:9]/", kInvalidIpv6},
      {"http://[::127.0.0.256]/", kInvalidIpv6},
      {"sc://[x]/", kInvalidIpv6},
      {"http://1.2.3.4.5/", kInvalidIpv4},
      {"http://256.256.256.256/", kInvalidIpv4},
      {"http://0x100000000/", kInvalidIpv4},
      {"http://1.2.3.09/", kInvalidIpv4},
      {"http://xn--/", kIdnaError},
      // UTS #46 as the URL Standard runs it (CheckBidi on; a Punycode label must decode to
      // something beyond ASCII). Node 20's URL lets these through; ICU refuses them.
      {"http://٣/", kIdnaError},
      {"http://Zא/", kIdnaError},
      {"http://xn--abc-/", kIdnaError},
      {"http://\u00ad/", kIdnaError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = Url::parse(c.input);
    ASSERT_FALSE(u.ok()) << u->href();
    EXPECT_EQ(u.error().message, c.reason);
  }
}

TEST(Url, ResolvesReferencesAgainstABase) {
  struct Case {
    const char* base;
    const char* reference;
    const char* href;
  };
  // Recorded from Node: new URL(reference, base).href
  const Case cases[] = {
      {"http://example.com/a/b/c?q#f", "d", "http://example.com/a/b/d"},
      {"http://example.com/a/b/c?q#f", "../d", "http://example.com/a/d"},
      {"http://example.com/a/b/c?q#f", "../../../d", "http://example.com/d"},
      {"http://example.com/a/b/c?q#f", "/d", "http://example.com/d"},
      {"http://example.com/a/b/c?q#f", "//other/x", "http://other/x"},
      {"http://example.com/a/b/c?q#f", "?y", "http://example.com/a/b/c?y"},
      {"http://example.com/a/b/c?q#f", "#g", "http://example.com/a/b/c?q#g"},
      {"http://example.com/a/b/c?q#f", "", "http://example.com/a/b/c?q"},
      {"http://example.com/a/b/c?q#f", "https:x", "https://x/"},
      {"http://example.com/a/b/c?q#f", "http:d", "http://example.com/a/b/d"},
      {"http://example.com/a/b/c?q#f", "\\d", "http://example.com/d"},
      {"http://example.com/a/b/c?q#f", "..", "http://example.com/a/"},
      {"http://example.com/a/b/c?q#f", "./", "http://example.com/a/b/"},
      {"http://example.com/a/b/c?q#f", "g;x?y#s", "http://example.com/a/b/g;x?y#s"},
      {"http://example.com/a/b/c?q#f", "mailto:z", "mailto:z"},
      {"https://site.example/", "activate", "https://site.example/activate"},
      {"https://site.example/activate", "?token=abc", "https://site.example/activate?token=abc"},
      {"https://site.example/base/", "reset_password", "https://site.example/base/reset_password"},
      {"https://site.example/base/reset_password", "#reset_code=xyz",
       "https://site.example/base/reset_password#reset_code=xyz"},
      {"file:///C:/dir/f", "/x", "file:///C:/x"},
      {"file:///C:/dir/f", "..", "file:///C:/"},
      {"file:///C:/dir/f", "D|/y", "file:///D:/y"},
      {"file:///C:/dir/f", "x", "file:///C:/dir/x"},
      {"file:///C:/dir/f", "//h/p", "file://h/p"},
      {"mailto:x", "#f", "mailto:x#f"},
      {"foo://h/a/b", "../c", "foo://h/c"},
      {"foo://h/a/b", "?q", "foo://h/a/b?q"},
      {"foo://h/a/b", "//g", "foo://g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    auto base = Url::parse(c.base);
    ASSERT_TRUE(base.ok());
    auto u = base->join(c.reference);
    ASSERT_TRUE(u.ok()) << u.error().message;
    EXPECT_EQ(u->href(), c.href);
  }
  auto opaque = Url::parse("mailto:x");
  auto bad = opaque->join("y");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, qel::url::kRelativeWithOpaqueBase);
}

TEST(Url, AccessorsTellAbsentFromEmpty) {
  auto file = Url::parse("file:///etc/passwd");
  EXPECT_EQ(file->host_kind(), HostKind::Empty);
  EXPECT_EQ(file->host(), std::optional<std::string>(""));
  auto mail = Url::parse("mailto:a@b");
  EXPECT_EQ(mail->host_kind(), HostKind::None);
  EXPECT_FALSE(mail->host().has_value());
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_TRUE(mail->path_segments().empty());

  auto q = Url::parse("http://h/?#");
  EXPECT_EQ(q->query(), std::optional<std::string>(""));
  EXPECT_EQ(q->fragment(), std::optional<std::string>(""));
  auto none = Url::parse("http://h/");
  EXPECT_FALSE(none->query().has_value());
  EXPECT_FALSE(none->fragment().has_value());

  auto wss = Url::parse("wss://h:443/");
  EXPECT_FALSE(wss->port().has_value());
  EXPECT_EQ(wss->port_or_known_default(), 443);
  EXPECT_FALSE(Url::parse("local-dashboard://default")->port_or_known_default().has_value());
  EXPECT_EQ(Url::parse("http://[::1]:8080/")->host_kind(), HostKind::Ipv6);
  EXPECT_EQ(Url::parse("http://127.1/")->host_kind(), HostKind::Ipv4);
  EXPECT_EQ(Url::parse("sc://h/")->host_kind(), HostKind::Opaque);
  EXPECT_EQ(Url::parse("HTTPS://User:Pw@h/")->username(), "User");
  EXPECT_EQ(Url::parse("HTTPS://User:Pw@h/")->password(), "Pw");
  EXPECT_EQ(Url::parse("http://h/a/b/")->path_segments(), (std::vector<std::string>{"a", "b", ""}));
}

TEST(Url, EqualAndHashedBySerialisation) {
  std::unordered_set<Url> set;
  set.insert(*Url::parse("HTTP://Example.COM:80"));
  set.insert(*Url::parse("http://example.com/"));
  set.insert(*Url::parse("local-dashboard://default"));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(Url::parse("local-dashboard://default")->as_str().size(), 25u);
}

TEST(Url, IllFormedUtf8BecomesReplacementCharacters) {
  auto u = Url::parse(std::string("http://h/\xff?\xc3"));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->href(), "http://h/%EF%BF%BD?%EF%BF%BD");
  auto host = Url::parse(std::string("http://a\xff" "b/"));
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(host.error().message, qel::url::kIdnaError);
}

TEST(PercentEncoding, EncodesByteSetsAndDecodesOnlyValidEscapes) {
  using qel::url::EncodeSet;
  EXPECT_EQ(qel::url::percent_encode("a b/c?d#é", EncodeSet::Path), "a%20b/c%3Fd%23%C3%A9");
  EXPECT_EQ(qel::url::percent_encode("a b/c:d@e", EncodeSet::Userinfo), "a%20b%2Fc%3Ad%40e");
  EXPECT_EQ(qel::url::percent_encode("a+b,c&d", EncodeSet::Component), "a%2Bb%2Cc%26d");
  EXPECT_EQ(qel::url::percent_encode_except("a/b c~é-._", "-._~"), "a%2Fb%20c~%C3%A9-._");
  EXPECT_EQ(qel::url::percent_encode_except("dir/f~1.txt", "-./_"), "dir/f%7E1.txt");
  EXPECT_EQ(qel::url::percent_decode("%41%4a%zz%4+%"), "AJ%zz%4+%");
  EXPECT_EQ(qel::url::percent_decode("%C3%A9"), "é");
}

TEST(Url, LoopbackHostsInEveryForm) {
  const std::pair<std::string, bool> hosts[] = {
      {"localhost", true},       {"LocalHost.", true},      {"app.localhost", true},  {"127.0.0.1", true},
      {"127.8.9.10", true},      {"127.1", true},           {"0x7f.0.0.1", true},     {"2130706433", true},
      {"::1", true},             {"[::1]", true},           {"[0:0:0:0:0:0:0:1]", true}, {"::ffff:127.0.0.1", true},
      {"localhost.example", false}, {"notlocalhost", false}, {"128.0.0.1", false},    {"10.0.0.1", false},
      {"127.example", false},    {"::2", false},            {"[::ffff:10.0.0.1]", false}, {"", false},
      {std::string("127.0.0.1\0x", 11), false},
  };
  for (const auto& [host, loopback] : hosts) EXPECT_EQ(qel::url::is_loopback_host(host), loopback) << host;
}

}  // namespace
