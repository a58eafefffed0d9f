// The permission catalogue and the resolved access table, row group by row group.
#include <gtest/gtest.h>

#include <set>

#include "platform/shell/access.h"
#include "platform/shell/manifests.h"

namespace qel::shell {
namespace {

// Keeps the manifests and the table resolved from them in static members, so they are built once
// per suite and then only read. gtest treats AllowedRow, which derives from this class, as a suite
// of its own, so the setup runs for it as well.
class Tables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    manifests_ = new ManifestTable(build_manifests());
    auto table = resolve_access_table(*manifests_);
    // On a failed resolve this returns with table_ not set, so the error text printed here is the
    // one that explains the failures.
    ASSERT_TRUE(table.ok()) << table.error().message;
    table_ = new ResolvedAccessTable(std::move(table).value());
  }
  // Both lookups go through at(), so a misspelt key or id throws and fails the test instead of
  // yielding an empty permission.
  static const Permission& perm(const std::string& key, const std::string& id) {
    return manifests_->at(key).permissions.at(id);
  }
  static inline ManifestTable* manifests_ = nullptr;
  static inline ResolvedAccessTable* table_ = nullptr;
};

TEST_F(Tables, ManifestKeysAndCountsFollowTheCatalogue) {
  // Written in key order, because the loop fills actual in the table's own iteration order and the
  // vectors are compared position by position. "core" has no permissions, just a default set.
  std::vector<std::pair<std::string, std::size_t>> expected = {
      {"core", 0},           {"core:app", 30},  {"core:event", 8},   {"core:image", 10}, {"core:menu", 44},
      {"core:path", 16},     {"core:resources", 2}, {"core:tray", 24}, {"core:webview", 36}, {"core:window", 156},
      {"dialog", 10},        {"opener", 7},     {"process", 4},      {"updater", 8}};
  std::vector<std::pair<std::string, std::size_t>> actual;
  std::size_t total = 0;
  for (const auto& [key, m] : *manifests_) {
    actual.emplace_back(key, m.permissions.size());
    total += m.permissions.size();
    EXPECT_TRUE(m.permission_sets.empty()) << key;
    EXPECT_FALSE(m.extra.has_value()) << key;
    ASSERT_TRUE(m.default_set.has_value()) << key;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    for (const auto& [id, p] : m.permissions) {
      // The id is stored twice, as the map key and inside the permission, and the two must agree.
      EXPECT_EQ(id, p.identifier);
      // scope_allow is left out of this check because "allow-default-urls" of the opener does set
      // it.
      EXPECT_FALSE(p.description || p.scope_deny || p.tags || p.number) << key << " " << id;
    }
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(total, 355u);
}

// The totals fit together: 355 permissions less the 5 exceptions leave 350, which is 175 allow
// entries and 175 deny entries.
TEST_F(Tables, NamingRuleAndItsFiveExceptions) {
  std::size_t commands = 0, outside = 0;
  for (const auto& [key, m] : *manifests_) {
    for (const auto& [id, p] : m.permissions) {
      bool allow = id.rfind("allow-", 0) == 0;
      // An id that does not start with "allow-" is taken to start with "deny-", hence the 5. For
      // example "deny-emit-to" gives rest "emit-to" and command "emit_to".
      std::string rest = id.substr(allow ? 6 : 5);
      std::string command = rest;
      for (char& c : command) c = c == '-' ? '_' : c;
      // To follow the rule a permission names exactly one command on its own side and none on the
      // other, so an entry with two commands counts as an exception.
      bool follows = allow ? (p.commands_allow == std::vector<std::string>{command} && p.commands_deny.empty())
                           : (p.commands_deny == std::vector<std::string>{command} && p.commands_allow.empty());
      if (!follows) {
        ++outside;
        continue;
      }
      if (allow) {
        ++commands;
        // The twin is looked up with rest, not command, because ids keep their hyphens while
        // command names use underscores.
        EXPECT_TRUE(m.permissions.count("deny-" + rest)) << key << " " << id;
      }
    }
  }
  EXPECT_EQ(commands, 175u);
  EXPECT_EQ(outside, 5u);
  // The rule would expect a command "ask" here, but the permission names "message", which puts it
  // among the exceptions.
  EXPECT_EQ(perm("dialog", "allow-ask").commands_allow, std::vector<std::string>{"message"});
  EXPECT_TRUE(perm("dialog", "allow-ask").commands_deny.empty());
  EXPECT_EQ(perm("dialog", "deny-confirm").commands_deny, std::vector<std::string>{"message"});
  EXPECT_TRUE(perm("dialog", "deny-confirm").commands_allow.empty());
  // This one carries a scope and no command at all: the rule looks for "default_urls", finds an
  // empty list and counts it as outside. It has no deny twin either, as the last check shows.
  const Permission& urls = perm("opener", "allow-default-urls");
  EXPECT_TRUE(urls.commands_allow.empty() && urls.commands_deny.empty());
  ASSERT_TRUE(urls.scope_allow.has_value());
  EXPECT_EQ(nlohmann::json(*urls.scope_allow), nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},
      {"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_FALSE(manifests_->at("opener").permissions.count("deny-default-urls"));
}

TEST_F(Tables, PrefixKeysSortFirst) {
  // Turns map order into numbers by walking from begin(), since std::distance also works for
  // iterators that have no less-than of their own.
  auto before = [&](const std::string& key, const std::string& a, const std::string& b) {
    const auto& perms = manifests_->at(key).permissions;
    return std::distance(perms.begin(), perms.find(a)) < std::distance(perms.begin(), perms.find(b));
  };
  // When one id is a prefix of another, the shorter string compares less, so "allow-emit" comes
  // before "allow-emit-to".
  EXPECT_TRUE(before("core:event", "allow-emit", "allow-emit-to"));
  EXPECT_TRUE(before("core:window", "allow-set-size", "allow-set-size-constraints"));
  EXPECT_TRUE(before("updater", "allow-download", "allow-download-and-install"));
  // The first letter decides here: an allow id late in the alphabet still precedes a deny id that
  // is early in it.
  EXPECT_TRUE(before("core:window", "allow-theme", "deny-activity-name"));
}

TEST_F(Tables, DefaultSetsKeepTheirStoredOrder) {
  // The list is not alphabetical: "core:path:default" stands first although "core:app:default"
  // would sort before it. Sorting the sets on the way in would break this test.
  const auto& core = manifests_->at("core").default_set->permissions;
  EXPECT_EQ(core, (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                            "core:webview:default", "core:app:default", "core:image:default",
                                            "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(manifests_->at("core:path").default_set->permissions.front(), "allow-resolve-directory");
  EXPECT_EQ(manifests_->at("updater").default_set->permissions.back(), "allow-download-and-install");
  EXPECT_EQ(manifests_->at("opener").default_set->permissions,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  // These sizes equal the number of names in the matching rows of allowed_rows(), for instance 28
  // for the window row with two grants, so a changed default set means changing both places.
  std::vector<std::pair<std::string, std::size_t>> sizes = {
      {"core:window", 28}, {"core:webview", 4}, {"core:app", 8}, {"core:menu", 22}, {"core:tray", 12}};
  for (const auto& [key, n] : sizes) EXPECT_EQ(manifests_->at(key).default_set->permissions.size(), n) << key;
  const auto& window = manifests_->at("core:window").default_set->permissions;
  // "show" is allowed all the same, so its grant does not come from the default set. That fits its
  // place in the window row with one grant instead of two.
  EXPECT_EQ(std::count(window.begin(), window.end(), "allow-show"), 0);
}

// The rows of the allowed table: module, commands, grants per name.
struct Row {
  std::string module;
  std::vector<std::string> commands;
  // The number of grants a name in this row must have. A module whose names differ in this gets
  // two rows, as "window" does with 2 and 1.
  std::size_t grants;
};

// Built on the first call and kept for the whole run, so references into it stay valid. The
// position of a row is the test parameter, so an inserted row shifts the numbers in the test names
// after it.
const std::vector<Row>& allowed_rows() {
  static const std::vector<Row> rows = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "supports_multiple_windows", "tarvel_version", "version"}, 1},
      {"dialog", {"message", "open", "save"}, 1},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, 1},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, 1},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}, 1},
      {"opener", {"open_url"}, 1},
      {"opener", {"reveal_item_in_dir"}, 2},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}, 1},
      {"process", {"exit"}, 1},
      {"process", {"restart"}, 2},
      {"resources", {"close"}, 1},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}, 1},
      {"updater", {"check", "download", "download_and_install", "install"}, 1},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, 1},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                  "title"}, 2},
      {"window", {"show", "start_dragging"}, 1},
  };
  return rows;
}

class AllowedRow : public Tables, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(AllowedRow, EveryNameCarriesItsLocalMainWindowGrants) {
  const Row& row = allowed_rows()[GetParam()];
  for (const auto& command : row.commands) {
    std::string name = "plugin:" + row.module + "|" + command;
    auto it = table_->allowed.find(name);
    // Has to be fatal, because the next line dereferences the iterator.
    ASSERT_NE(it, table_->allowed.end()) << name;
    ASSERT_EQ(it->second.size(), row.grants) << name;
    // Looks at both grants of a name that has two, so a second grant for another window or origin
    // would show up here.
    for (const ResolvedGrant& g : it->second) {
      EXPECT_TRUE(g.context.local);
      ASSERT_EQ(g.windows.size(), 1u);
      EXPECT_EQ(g.windows[0].text(), "main");
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_FALSE(g.scope_id.has_value());
    }
  }
}

// The range is half open, 0 to 15, and its end must equal the number of rows: a smaller one skips
// rows, a larger one reads past the vector. The index also keeps names unique, as in "opener_5"
// and "opener_6".
INSTANTIATE_TEST_SUITE_P(Rows, AllowedRow, ::testing::Range<std::size_t>(0, 16), [](const auto& info) {
  const Row& row = allowed_rows()[info.param];
  return row.module + "_" + std::to_string(info.param);
});

TEST_F(Tables, AllowedHoldsExactlyTheRowsAndNothingElse) {
  std::set<std::string> expected;
  std::size_t grants = 0;
  for (const Row& row : allowed_rows()) {
    for (const auto& c : row.commands) expected.insert("plugin:" + row.module + "|" + c);
    grants += row.commands.size() * row.grants;
  }
  std::set<std::string> actual;
  std::size_t actual_grants = 0;
  for (const auto& [name, list] : table_->allowed) {
    actual.insert(name);
    actual_grants += list.size();
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(actual.size(), 105u);
  // 105 names have at least one grant, and 30 have a second: the 28 window names,
  // "reveal_item_in_dir" and "restart". That makes 135.
  EXPECT_EQ(actual_grants, 135u);
  EXPECT_EQ(grants, 135u);
}

TEST_F(Tables, OtherMapsAndTheOpenerScope) {
  EXPECT_TRUE(table_->denied.empty());
  EXPECT_TRUE(table_->command_scopes.empty());
  EXPECT_FALSE(table_->app_commands_governed);
  ASSERT_EQ(table_->global_scopes.size(), 1u);
  const ScopeLists& opener = table_->global_scopes.at("opener");
  ASSERT_EQ(opener.allow.size(), 8u);
  const char* patterns[] = {"mailto:*", "tel:*", "http://*", "https://*"};
  // Entries 4 to 7 repeat entries 0 to 3 in the same order, so index 5 is "tel:*" again.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(opener.allow[i], (nlohmann::json{{"url", patterns[i % 4]}}));
  EXPECT_TRUE(opener.deny.empty());
}

TEST_F(Tables, AccessDecisions) {
  RuntimeAuthority authority(build_manifests(), build_resolved_access_table());
  auto own = CallOrigin::own();
  auto show = authority.resolve_access("plugin:window|show", "main", "main", own);
  ASSERT_TRUE(show.ok());
  EXPECT_EQ(show->size(), 1u);
  auto theme = authority.resolve_access("plugin:window|theme", "main", "main", own);
  ASSERT_TRUE(theme.ok());
  EXPECT_EQ(theme->size(), 2u);
  // Equal grants are not merged: both come back, which is why the size above is 2.
  EXPECT_EQ((*theme)[0], (*theme)[1]);

  struct Refused {
    std::string command, window;
    CallOrigin origin;
  };
  // The entries depart from the accepted call in the window, the origin, the command or the letter
  // case. "main-2" shows that a label merely starting with "main" is not enough.
  std::vector<Refused> refused = {
      {"plugin:window|show", "other", own},
      {"plugin:window|show", "main-2", own},
      {"plugin:window|show", "main", CallOrigin::remote("http://127.0.0.1:4000/index.html")},
      {"plugin:window|close", "main", own},
      {"plugin:opener|open_path", "main", own},
      {"plugin:window|set_icon", "main", own},
      {"plugin:Window|show", "main", own},
      {"plugin:window|Show", "main", own},
      {"get_settings", "main", CallOrigin::remote("http://127.0.0.1:4000/")},
  };
  for (const auto& r : refused) {
    auto d = authority.resolve_access(r.command, r.window, r.window, r.origin);
    ASSERT_FALSE(d.ok()) << r.command << " " << r.window;
    EXPECT_EQ(d.error().message, "Command " + r.command + " not allowed by ACL");
  }
  // The same "set_icon" is refused for "window" above, so the module is part of what is looked up.
  EXPECT_TRUE(authority.resolve_access("plugin:menu|set_icon", "main", "main", own).ok());
  EXPECT_TRUE(authority.resolve_access("plugin:tray|set_icon", "main", "main", own).ok());
}

TEST(OpenerScope, PatternsDecideAndRepeatsChangeNothing) {
  RuntimeAuthority authority(build_manifests(), build_resolved_access_table());
  ScopeLists once;
  // The first four entries are the distinct patterns and the other four repeat them, so this is
  // the same scope without repeats and must give the same answers.
  for (std::size_t i = 0; i < 4; ++i) once.allow.push_back(authority.global_scope("opener").allow[i]);
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : {Case{"https://example.org/a?b", true}, Case{"http://127.0.0.1:1/", true},
                        Case{"mailto:someone@example.org", true}, Case{"tel:+123", true},
                        Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false},
                        Case{"ftp://example.org/", false}, Case{"HTTPS://example.org/", false}}) {
    EXPECT_EQ(url_in_scope({&authority.global_scope("opener")}, c.url), c.allowed) << c.url;
    EXPECT_EQ(url_in_scope({&once}, c.url), c.allowed) << c.url;
  }
  // The first list allows and the second denies. The bad.example address matches both and is
  // refused, so a deny entry outweighs an allow entry.
  ScopeLists deny{{nlohmann::json{{"url", "https://*"}}}, {nlohmann::json{{"url", "https://bad.example/*"}}}};
  EXPECT_FALSE(url_in_scope({&deny}, "https://bad.example/x"));
  EXPECT_TRUE(url_in_scope({&deny}, "https://good.example/x"));
}

TEST(LabelPatterns, WildcardsAndPlainLabels) {
  auto main = LabelPattern::compile("main");
  ASSERT_TRUE(main.ok());
  EXPECT_TRUE(main->matches("main"));
  // A pattern without a wildcard has to equal the whole label, letter case included.
  EXPECT_FALSE(main->matches("main2"));
  EXPECT_FALSE(main->matches("Main"));
  auto any = LabelPattern::compile("ext-*");
  EXPECT_TRUE(any->matches("ext-1"));
  // The star also matches an empty rest.
  EXPECT_TRUE(any->matches("ext-"));
  EXPECT_FALSE(any->matches("main"));
  EXPECT_FALSE(LabelPattern::compile("").ok());
}

}  // namespace
}  // namespace qel::shell
