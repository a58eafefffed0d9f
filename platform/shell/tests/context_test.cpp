// The configuration, the context assembly on its own thread, and the embedded interface files.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>

#include "platform/shell/context.h"
#include "platform/shell/ui_assets.h"
#include "platform/shell/updater.h"

namespace qel::shell {
namespace {

// The literals pin the exact build: a change of name, version or identifier must be made here and
// in ContextAssembly, which repeats name and version.
TEST(Config, ValuesOfThisBuild) {
  auto c = build_application_config();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->product_name, "Qel Tarvel");
  EXPECT_EQ(c->version, "0.7.33");
  EXPECT_EQ(c->identifier, "com.qeltarvel.chat");
  EXPECT_TRUE(c->windows.empty());
  EXPECT_FALSE(c->csp.has_value());
  // The three flags are joined, so the check fails when any one of them is on, without saying
  // which.
  EXPECT_FALSE(c->freeze_prototype || c->asset_protocol_enabled || c->with_global_api);
  EXPECT_EQ(c->dev_url.to_string(), "http://127.0.0.1:5173/");
  EXPECT_TRUE(c->dev_url.is_loopback());
  EXPECT_EQ(c->frontend_dist, "../build");
  EXPECT_EQ(c->bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                       "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
  // One plugin entry whose keys keep their order; one https endpoint ending in /latest.json.
  ASSERT_EQ(c->plugins.size(), 1u);
  const auto& updater = c->plugins["updater"];
  ASSERT_EQ(updater.size(), 2u);
  EXPECT_EQ(updater.begin().key(), "endpoints");
  auto settings = updater_config(*c);
  ASSERT_TRUE(settings.ok());
  ASSERT_EQ(settings->endpoints.size(), 1u);
  // Only the scheme and path of the parsed address are pinned, so the host may change without
  // touching this test.
  auto endpoint = SimpleUrl::parse(settings->endpoints[0]);
  ASSERT_TRUE(endpoint.ok());
  EXPECT_EQ(endpoint->scheme, "https");
  EXPECT_EQ(endpoint->path, "/latest.json");
  EXPECT_EQ(settings->pubkey.size(), 152u);
  EXPECT_TRUE(MinisignPublicKey::from_setting(settings->pubkey).ok());
}

TEST(SemVerTest, ParsesAndOrdersNumerically) {
  auto v = SemVer::parse("0.7.33");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 7u);
  EXPECT_EQ(v->patch, 33u);
  EXPECT_TRUE(v->pre.empty() && v->build.empty());
  // Compared as text, "0.7.33" would sort before "0.7.4"; compared as numbers, patch 33 is above
  // 4.
  EXPECT_GT(*v, *SemVer::parse("0.7.4"));
  // A pre-release ranks below its release. Within pre-releases, numeric parts compare as numbers
  // (2 before 10) and rank below parts with letters (2 before alpha).
  EXPECT_LT(*SemVer::parse("1.0.0-alpha"), *SemVer::parse("1.0.0"));
  EXPECT_LT(*SemVer::parse("1.0.0-alpha.2"), *SemVer::parse("1.0.0-alpha.10"));
  EXPECT_LT(*SemVer::parse("1.0.0-2"), *SemVer::parse("1.0.0-alpha"));
  // Build metadata takes no part in the comparison, so two equal versions may still differ in
  // their text.
  EXPECT_EQ(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b"));
  // Refused in turn: empty text, too few parts (twice), too many, a leading zero, a letter for a
  // number, an empty pre-release and a "v" prefix.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "v1.2.3"}) {
    EXPECT_FALSE(SemVer::parse(bad).ok()) << bad;
  }
}

TEST(ContextAssembly, BuildsEveryField) {
  auto ctx = build_application_context(ui::interface_assets());
  ASSERT_TRUE(ctx.ok()) << ctx.error().message;
  EXPECT_EQ(ctx->package.name, "Qel Tarvel");
  EXPECT_EQ(ctx->package.version.to_string(), "0.7.33");
  EXPECT_EQ(ctx->package.authors.size(), 37u);
  EXPECT_EQ(ctx->package.description, "Qel Tarvel Chat App");
  EXPECT_EQ(ctx->package.package_name, "qel-tarvel");
  EXPECT_FALSE(ctx->app_icon.has_value());
  EXPECT_EQ(ctx->window_icon.width, 32u);
  EXPECT_EQ(ctx->window_icon.height, 32u);
  EXPECT_EQ(ctx->window_icon.rgba, default_window_icon().rgba);  // referenced, not copied
  ASSERT_TRUE(ctx->authority);
  // Both counts are exact, so adding or dropping a manifest or an allowed entry fails here until
  // the number is updated on purpose.
  EXPECT_EQ(ctx->authority->manifests().size(), 14u);
  EXPECT_EQ(ctx->authority->table().allowed.size(), 105u);
}

TEST(EmbeddedAssets, ServesTheInterfaceDecompressed) {
  EmbeddedAssetProvider provider(ui::interface_assets());
  auto index = provider.get("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->find("<title>Qel Tarvel</title>"), std::string::npos);
  EXPECT_NE(index->find("plugin:app|name"), std::string::npos);
  EXPECT_FALSE(provider.get("/missing.html").has_value());
  // Lookup is by the exact key with its leading slash; the provider does not add a missing one.
  EXPECT_FALSE(provider.get("index.html").has_value());
  EXPECT_EQ(provider.list(), (std::vector<std::string>{"/extension-host.js", "/index.html"}));
  // One inline script in the page: its hash is carried and applied to no page in particular.
  auto hashes = provider.csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  // 53 characters are the 8 of the opening quote and "sha256-", 44 of base64 for a 32-byte digest,
  // and the closing quote.
  EXPECT_EQ(hashes[0].size(), 53u);
  EXPECT_EQ(hashes[0].substr(0, 8), "'sha256-");
}

TEST(EmbeddedAssets, CorruptStreamsGiveNothing) {
  const unsigned char junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(brotli_decompress(junk, sizeof junk).has_value());
}

TEST(ContextThread, RunsOnAnEightMebibyteStack) {
  // Both locals are written on the context thread through the reference capture and read here
  // afterwards, which relies on the helper returning only once the callback is done.
  std::size_t stack = 0;
  std::string name;
  auto ctx = build_context_on_thread([&]() -> Result<ApplicationContext> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    return build_application_context(ui::interface_assets());
  });
  ASSERT_TRUE(ctx.ok());
  // At least, not exactly, the constant: the system may give a thread more stack than was asked
  // for.
  EXPECT_GE(stack, kContextThreadStack);
  EXPECT_EQ(name, "gen-context");
}

TEST(ContextThread, FailuresAreReported) {
  // An exception leaving a thread's function would end the process, so it has to be caught on that
  // thread and come back as an error, worded like a returned one.
  auto thrown = build_context_on_thread([]() -> Result<ApplicationContext> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message, "generated context panicked during creation: boom");
  auto failed = build_context_on_thread([]() -> Result<ApplicationContext> { return Err("bad version"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "generated context panicked during creation: bad version");
}

TEST(ContextThreadDeathTest, FailureExitsWith101AndOneLine) {
  // In this style the child process re-executes the test binary instead of carrying on from a
  // plain fork, which matters where threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so any further output on stderr fails the test as well.
  EXPECT_EXIT(context_or_exit([]() -> Result<ApplicationContext> { throw std::runtime_error("boom"); }),
              ::testing::ExitedWithCode(101), "^generated context panicked during creation: boom\n$");
}

TEST(AppDataDir, EnvironmentDecides) {
  struct Case {
    const char* override_dir;
    const char* xdg;
    const char* home;
    std::string expected;
  };
  // The override is used as it stands, while XDG_DATA_HOME gets the identifier appended. In the
  // third case the empty override counts as unset and the relative XDG path is ignored, so HOME
  // decides.
  std::vector<Case> cases = {
      {"/portable/data", "/xdg", "/home/u", "/portable/data"},
      {nullptr, "/xdg", "/home/u", "/xdg/com.qeltarvel.chat"},
      {"", "relative", "/home/u", "/home/u/.local/share/com.qeltarvel.chat"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share/com.qeltarvel.chat"},
  };
  // A null pointer removes the variable, which differs from setting it to an empty string; setenv
  // must not be given null.
  auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
  for (const auto& c : cases) {
    set("QEL_APP_DATA_DIR", c.override_dir);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    auto dir = app_data_dir("com.qeltarvel.chat");
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir->string(), c.expected);
  }
  set("QEL_APP_DATA_DIR", nullptr);
  set("XDG_DATA_HOME", nullptr);
  set("HOME", nullptr);
  // With none of the three variables there is no fallback folder, and the result is an error.
  EXPECT_FALSE(app_data_dir("com.qeltarvel.chat").ok());
}

TEST(SimpleUrlTest, ParsesAndRefuses) {
  // Scheme and host come out in lower case, the query stays part of the path, and the fragment is
  // dropped.
  auto u = SimpleUrl::parse("HTTP://LocalHost:8080/a/b?c=d#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "localhost");
  EXPECT_EQ(u->port, 8080);
  EXPECT_EQ(u->path, "/a/b?c=d");
  EXPECT_TRUE(u->is_loopback());
  EXPECT_FALSE(SimpleUrl::parse("https://example.org").value().is_loopback());
  // Refused in turn: no scheme, an empty scheme, an empty host, a port above 65535, user
  // information before the host, and a port with a letter in it.
  for (const char* bad : {"example.org", "://x", "http://", "http://h:99999/", "http://u:p@h/", "http://h:1x/"}) {
    EXPECT_FALSE(SimpleUrl::parse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace qel::shell
