// Password hashes against Debian's argon2 command, malformed PHC strings, codes, the permission
// catalogue with its invariant, and the list and e-mail rules.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>
#include <set>

#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/passwords.h"
#include "qel_dashboard_server/routes/permissions.h"

namespace qel::dashboard_server::routes {
namespace {

// The encoded hash the argon2 command prints for `password` and `args`.
std::string argon2_command(const std::string& password, const std::string& args) {
  // The password goes into the shell between single quotes, so "pass word" stays one argument, but
  // a password holding a single quote would break the command. printf '%s' adds no newline, which
  // argon2 would hash as part of the password.
  const std::string command = "printf '%s' '" + password + "' | argon2 " + args + " -e";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 512> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // A pipeline's exit status is that of its last command, so a missing or refusing argon2 is told
  // here, with the whole command in the message.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Passwords, VerifyAgainstHashesOfTheArgon2Command) {
  // The first word of args is the salt and the rest are argon2 options: -t passes, -k memory in
  // KiB, -p lanes, -l hash bytes (32 when left out). -v is read as hexadecimal, so "-v 10" is
  // version 16.
  struct Case {
    const char* name;
    std::string args;
  };
  const Case cases[] = {
      {"argon2i v19", "saltsalt1 -i -t 2 -k 64 -p 1"},
      {"argon2d v16", "saltsalt2 -d -t 2 -k 64 -p 1 -v 10"},
      {"argon2id v19, two lanes, 10-byte hash", "saltsalt3 -id -t 1 -k 64 -p 2 -l 10"},
      {"argon2id v16, 64-byte hash", "saltsalt4 -id -t 3 -k 128 -p 1 -l 64 -v 10"},
      {"the server's own parameters", "saltsalt5 -id -t 2 -k 19456 -p 1"},
      // 16-byte salts, one lane, version 19: the shapes libsodium computes, and two it leaves out.
      {"argon2id, the server's own shape", "saltsaltsaltsal8 -id -t 2 -k 19456 -p 1"},
      {"argon2id, 16-byte hash", "saltsaltsaltsal9 -id -t 1 -k 64 -p 1 -l 16"},
      {"argon2i, three passes", "saltsaltsaltsalA -i -t 3 -k 64 -p 1"},
      {"argon2i, two passes (under libsodium's least)", "saltsaltsaltsalB -i -t 2 -k 64 -p 1"},
      {"argon2id, 15-byte hash", "saltsaltsaltsalC -id -t 1 -k 64 -p 1 -l 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stored = argon2_command("pass word", c.args);
    // A prefix test that stops the whole test when the command gave no hash, since the checks
    // below would then say nothing about verify_password.
    ASSERT_EQ(stored.rfind("$argon2", 0), 0u) << stored;
    EXPECT_EQ(verify_password("pass word", stored).value(), true);
    // A wrong password, the empty one included, is the value false and not an error; value()
    // relies on that.
    EXPECT_EQ(verify_password("pass wore", stored).value(), false);
    EXPECT_EQ(verify_password("", stored).value(), false);
  }
  // No version means 19: a 19 hash still verifies without it, a 16 hash no longer does.
  std::string v19 = argon2_command("pw", "saltsalt6 -id -t 1 -k 64 -p 1");
  std::string v16 = argon2_command("pw", "saltsalt6 -id -t 1 -k 64 -p 1 -v 10");
  // The pattern takes the field's own '$' with it, leaving "$argon2id$m=64,...". Removing "v=19"
  // alone would leave an empty field, which is a malformed text.
  EXPECT_TRUE(verify_password("pw", std::regex_replace(v19, std::regex("\\$v=19"), "")).value());
  EXPECT_FALSE(verify_password("pw", std::regex_replace(v16, std::regex("\\$v=16"), "")).value());
  // Outside the accepted set: a 65-byte hash, another version, an unknown algorithm, a missing hash.
  EXPECT_FALSE(verify_password("pw", argon2_command("pw", "saltsalt7 -id -t 1 -k 64 -p 1 -l 65")).value());
  // These texts still parse, so the answer is false where a malformed text would be an error.
  EXPECT_FALSE(verify_password("pw", std::regex_replace(v19, std::regex("v=19"), "v=18")).value());
  EXPECT_FALSE(verify_password("pw", std::regex_replace(v19, std::regex("argon2id"), "argon2x")).value());
  EXPECT_FALSE(verify_password("pw", v19.substr(0, v19.rfind('$'))).value());
}

TEST(Passwords, HashesWithTheServersParametersAndAFreshSalt) {
  auto a = hash_password("secret");
  auto b = hash_password("secret");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // Base64 without padding: 22 characters carry the 16-byte salt (128 bits / 6, rounded up) and 43
  // the 32-byte hash (256 / 6, rounded up).
  EXPECT_TRUE(std::regex_match(*a, std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << *a;
  EXPECT_TRUE(verify_password("secret", *a).value());
  EXPECT_TRUE(verify_password("secret", *b).value());
  EXPECT_FALSE(verify_password("Secret", *a).value());
  // check_password works on the parsed hash and answers a mismatch as an error, where
  // verify_password answers false.
  auto phc = parse_phc(*a);
  ASSERT_TRUE(phc.ok());
  EXPECT_EQ(check_password("x", *phc).error().message, "invalid password");
}

TEST(Passwords, MalformedStoredTextsAreInternalErrors) {
  // Among the faults here are an empty version field, a capital in the algorithm, a version that
  // is no number, base64 padding, a repeated m, a sixth field, and a salt of one base64 character,
  // whose 6 bits make no whole byte.
  const char* texts[] = {
      "plain password",
      "",
      "$",
      "$argon2id$$m=1,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYQ",
      "$Argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYQ",
      "$argon2id$v=x$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYQ",
      "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ=$aGFzaGhhc2hoYQ",
      "$argon2id$v=19$m=64,t=1,p=1,m=2$c2FsdHNhbHQ$aGFzaGhhc2hoYQ",
      "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYQ$extra",
      "$argon2id$v=19$m=64,t=1,p=1$c$aGFzaGhhc2hoYQ",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto r = verify_password("pw", text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, StatusCode::kInternal);
    // Only the prefix is compared; the text after it may differ with the fault.
    EXPECT_EQ(r.error().message.rfind("stored_password_hash_invalid: ", 0), 0u) << r.error().message;
  }
}

TEST(Tokens, ThirtyTwoCharactersOfTheSixtyTwoLetterAlphabet) {
  std::set<std::string> seen;
  std::set<char> letters;
  for (int i = 0; i < 2000; ++i) {
    const std::string t = generate_token();
    ASSERT_EQ(t.size(), 32u);
    for (char c : t) {
      // Each letter is checked against the alphabet here, so the count of 62 below means that the
      // alphabet was reached and not that stray characters filled it up.
      ASSERT_NE(kTokenAlphabet.find(c), std::string_view::npos) << t;
      letters.insert(c);
    }
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(letters.size(), 62u);  // 64,000 draws reach every letter, the last ones included
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Builds a role of workspace "w" whose members are all ids of the table "user"; its other fields
// keep their defaults.
records::Role role(std::vector<std::string> keys, std::vector<std::string> members) {
  records::Role r;
  r.workspace_id = {"workspace", "w"};
  r.permissions = std::move(keys);
  for (auto& m : members) r.members.push_back({"user", m});
  return r;
}

TEST(Permissions, CatalogueAdministratorsAndTheInvariant) {
  using namespace permissions;
  auto keys = all_permission_keys();
  ASSERT_EQ(keys.size(), 14u);
  EXPECT_EQ(keys.front(), "manage_workspace");
  EXPECT_EQ(keys.back(), "delete_feedback");
  auto defs = workspace_permission_definitions();
  ASSERT_EQ(defs.size(), 14u);
  EXPECT_EQ(defs[2].id(), "invite_users");
  EXPECT_EQ(defs[2].label(), "Invite users");

  // Neither the order of the keys nor entries beyond the catalogue's 14 matter: this list has 16
  // and still passes.
  std::vector<std::string> reversed(keys.rbegin(), keys.rend());
  reversed.push_back("admin");
  reversed.push_back("manage_roles");
  EXPECT_TRUE(has_all_admin_permissions(reversed));
  std::vector<std::string> cased = keys;
  // The list still has 14 entries, so a check by count would pass it; keys are compared with
  // letter case.
  cased[4] = "Manage_groups";
  EXPECT_FALSE(has_all_admin_permissions(cased));
  EXPECT_FALSE(has_all_admin_permissions({}));

  // Keys 1-7 and 8-14 through two roles make one administrator; sorted, each key once.
  std::vector<std::string> first(keys.begin(), keys.begin() + 7), second(keys.begin() + 7, keys.end());
  // The third role gives b nothing new: "invite_users" is the catalogue's third key, already among
  // the first seven. So a holds 14 keys and b holds 7, and only a counts as an administrator.
  std::vector<records::Role> roles = {role(first, {"a", "b"}), role(second, {"a"}), role({"invite_users"}, {"b"})};
  auto a = collect_user_permissions(roles, {"user", "a"});
  ASSERT_EQ(a.size(), 14u);
  // The catalogue's last key comes first here, because the collected keys are in alphabetical
  // order.
  EXPECT_EQ(a.front(), "delete_feedback");
  EXPECT_EQ(a.back(), "view_feedback");
  EXPECT_TRUE(any_member_has_all_admin_permissions(roles));
  EXPECT_EQ(count_members_with_all_admin_permissions({{"user", "a"}, {"user", "b"}}, roles), 1u);
  EXPECT_EQ(collect_user_permissions(roles, {"group", "a"}).size(), 0u);  // another table is another id

  // Taking the only administrator out fails, thirteen keys elsewhere notwithstanding.
  roles[1].members.clear();
  auto refused = ensure_workspace_keeps_admin(roles);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, StatusCode::kPermissionDenied);
  EXPECT_EQ(refused.error().message, kKeepAdminMessage);
  EXPECT_FALSE(ensure_workspace_keeps_admin({role(keys, {})}).ok());  // a full role with no member
  EXPECT_FALSE(ensure_workspace_keeps_admin({}).ok());
  EXPECT_TRUE(ensure_workspace_keeps_admin({role(keys, {"x", "y"})}).ok());
}

TEST(Lists, EmailsMembersAndCc) {
  EXPECT_EQ(normalize_email("  Alice.B@Example.COM\t"), "alice.b@example.com");
  // Only ASCII letters are lower-cased; the two bytes of É pass through unchanged.
  EXPECT_EQ(normalize_email("\xC3\x89mile@X"), "\xC3\x89mile@x");  // É stays, X does not
  // U+3000 and U+00A0 count as white space at the ends. The literals are split because a hex
  // escape takes every hex digit after it, so the "a" would be read into "\x80".
  EXPECT_EQ(normalize_email("\xE3\x80\x80" "a@b" "\xC2\xA0"), "a@b");

  std::vector<docdb::RecordId> ids = {{"user", "a"}, {"user", "b"}, {"group", "a"}, {"user", "a"}, {"user", "c"}};
  // Both "user:a" entries go, while "group:a" stays since the table is part of the id.
  remove_record_id(ids, {"user", "a"});
  EXPECT_EQ(ids, (std::vector<docdb::RecordId>{{"user", "b"}, {"group", "a"}, {"user", "c"}}));

  // Addresses are compared trimmed and lower-cased, but the list keeps its own spelling, and a new
  // address is appended exactly as given, leading space included. A blank one is not filtered out.
  EXPECT_EQ(add_unique_email({"A@x.org"}, " a@X.org "), (std::vector<std::string>{"A@x.org"}));
  EXPECT_EQ(add_unique_email({"b@x.org"}, " A@x.org"), (std::vector<std::string>{"b@x.org", " A@x.org"}));
  EXPECT_EQ(add_unique_email({}, " "), (std::vector<std::string>{" "}));

  // Entries are trimmed and those left empty dropped, but duplicates and letter case stay.
  EXPECT_EQ(trimmed_cc_list({" a@x ", "", "   ", "\xC2\xA0", "b@x", "b@x", "B@x"}),
            (std::vector<std::string>{"a@x", "b@x", "b@x", "B@x"}));

  records::User user;
  user.id = docdb::RecordId{"user", "u1"};
  records::PendingInvite by_email;
  by_email.email = "ALICE@x";
  // The invite's address is lower-cased for the comparison, so "ALICE@x" matches "alice@x".
  EXPECT_TRUE(invite_matches_user(by_email, user, "alice@x"));
  EXPECT_FALSE(invite_matches_user(by_email, user, "alice@y"));
  records::PendingInvite by_account;
  by_account.user = docdb::RecordId{"user", "u1"};
  // An invite that names an account is decided by the user id; the address passed in plays no part
  // in either answer.
  EXPECT_TRUE(invite_matches_user(by_account, user, "anything"));
  by_account.user = docdb::RecordId{"user", "u2"};
  EXPECT_FALSE(invite_matches_user(by_account, user, "anything"));
}

}  // namespace
}  // namespace qel::dashboard_server::routes
