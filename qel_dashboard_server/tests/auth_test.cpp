// Token signing against published HS256 examples, and the authentication of a call against a real
// database with the clock fixed, case by case.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/encoding.h"
#include "qel_dashboard_server/check_auth.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/utils/jwt.h"

namespace qel::dashboard_server {
namespace {
namespace fs = std::filesystem;
using objects::server_config::ServerConfig;

// Checks HS256 signing, HMAC and token verification on their own, then authenticates call metadata
// from end to end. The fixture gives each of its tests a fresh on-disk database with two user
// rows, a signing key and a clock moved by hand; helpers build claims, sign them and wrap the
// token as metadata. Tests compare two paths over the same token: authenticate_request, which may
// read the account, and authenticate_without_reading, which answers only if no read is needed.
// Order matters there, since a successful read keeps the account for later calls.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 7515, appendix A.1: the signing input and key as published, the signature they give.
TEST(Hs256, SignsThePublishedExamples) {
  // The signature covers the exact bytes, so the CRLF and the blank after it must stay. Building
  // this text through a JSON library would normalise the spacing and give another token.
  const std::string header = "{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}";
  const std::string claims = "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";
  const auto key = *encoding::base64url_decode(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  auto token = jwt::sign_hs256(header, claims, key);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token,
            "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
            "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
            "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  // The time passed equals exp, which is still accepted. The check at line end of this group uses
  // exp + 901, one second beyond the 900 seconds of tolerance.
  auto claims_read = jwt::verify_hs256(*token, key, 1300819380);
  ASSERT_TRUE(claims_read.ok()) << claims_read.error().message;
  EXPECT_EQ((*claims_read)["iss"], "joe");
  EXPECT_EQ(jwt::verify_hs256(*token, key, 1300819380 + 901).error().message, "token has expired");

  // The example of jwt.io, with its text secret.
  auto jwt_io = jwt::sign_hs256(R"({"alg":"HS256","typ":"JWT"})",
                                R"({"sub":"1234567890","name":"John Doe","iat":1516239022})",
                                bytes("your-256-bit-secret"));
  EXPECT_EQ(*jwt_io,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIy"
            "fQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c");
}

// The HMAC a thread keeps set up for its last key, against OpenSSL's one-shot HMAC, with the key
// changing between calls (empty, short, one block, longer than a block and hashed first).
TEST(Hs256, TheHmacFollowsEveryChangeOfKey) {
  // The lengths are 0, 11, 32, 64, 131 and 32 bytes. The two 32-byte keys differ only in content,
  // so length alone can't tell the keys apart.
  const std::vector<std::vector<uint8_t>> keys = {
      {}, bytes("elevenbytes"), std::vector<uint8_t>(32, 5), std::vector<uint8_t>(64, 0xaa),
      std::vector<uint8_t>(131, 0xaa), std::vector<uint8_t>(32, 6)};
  auto oracle = [](const std::vector<uint8_t>& key, std::string_view data) {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    // data() of an empty vector may be null. Pointing at a real byte with length 0 hands OpenSSL a
    // key that is present but empty.
    static const uint8_t kEmpty = 0;
    HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
    // The buffer has room for the largest digest; cutting it to the 32 bytes SHA-256 writes lets
    // the vectors compare equal.
    out.resize(len);
    return out;
  };
  // The stride through the keys is order + 1. With six keys, stride 1 visits 0 to 5, stride 2
  // visits 0, 2, 4, 0, 2, 4, and stride 3 alternates 0 and 3, so keys also come back after others
  // were used.
  for (const size_t order : {0, 1, 2}) {
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto& key = keys[(i * (order + 1)) % keys.size()];
      // Three inputs in a row under one key also test reuse of the key already set up, starting
      // with empty data.
      for (std::string_view data : {"", "Test Using Larger Than Block-Size Key - Hash Key First", "x"}) {
        SCOPED_TRACE(std::to_string(key.size()) + " byte key, " + std::to_string(data.size()) + " bytes");
        EXPECT_EQ(jwt::hmac_sha256(key, data), oracle(key, data));
      }
    }
  }
  // RFC 4231, test case 6.
  EXPECT_EQ(encoding::hex_encode(jwt::hmac_sha256(keys[4], "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

class Authentication : public ::testing::Test {
 protected:
  static constexpr uint64_t kNow = 1'700'000'000;

  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // share the path, so it is emptied before opening as well as in TearDown.
    dir_ = fs::temp_directory_path() / ("qel-dash-auth-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    auto db = database::open_dashboard_database(dir_);
    ASSERT_TRUE(db.ok()) << db.error().message;
    db_ = *db;
    // Must stay equal to the default key of token(), or every token signed with that default fails
    // on its signature.
    config_.signing_key = bytes("0123456789abcdef0123456789abcdef");
    // user:u1 is complete but not activated, so its success shows that activation plays no part.
    // user:bad lacks timestamp_created, so the row exists but can't be decoded into a User.
    ASSERT_TRUE(db_.query("CREATE user:u1 CONTENT {timestamp_created: 1, timestamp_updated: 1, username: 'ann', "
                          "full_name: 'Ann', hashed_password: 'h', email: 'a@x', is_activated: false, "
                          "last_feedback_entry_timestamp: 0}; CREATE user:bad CONTENT {username: 'bob'};")
                    .ok());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The header is signed as given and the signature is HMAC-SHA256 whatever alg it names, so a
  // case can claim HS512 or none and still carry a signature made with the right key.
  std::string token(const nlohmann::json& claims, const nlohmann::json& header = {{"alg", "HS256"}, {"typ", "JWT"}},
                    std::string_view key = "0123456789abcdef0123456789abcdef") {
    return *jwt::sign_hs256(header.dump(), claims.dump(), bytes(key));
  }
  // Issued and valid from kNow, expiring 604800 seconds (seven days) later; cases change one claim
  // from this base.
  nlohmann::json claims(std::string sub = "user:u1") {
    return {{"sub", sub}, {"iat", kNow}, {"nbf", kNow}, {"exp", kNow + 604800}};
  }
  Result<records::User, RpcStatus> authenticate(const Metadata& md) {
    return check_auth::authenticate_request(md, config_, db_, clock_);
  }

  fs::path dir_;
  docdb::Database db_;
  ServerConfig config_;
  ManualClock clock_{kNow};
};

TEST_F(Authentication, Table) {
  struct Case {
    std::string name;
    Metadata metadata;
    // The other values are gRPC status codes: 3 is invalid argument, 13 internal and 16
    // unauthenticated.
    int code;             // 0: authenticates as user:u1
    std::string message;  // exact, or the prefix when it ends in ": "
  };
  auto with = [](std::string value) { return Metadata{{"authorization", std::move(value)}}; };
  // Works on a fresh copy of the base claims, so a change made for one case doesn't reach the
  // next.
  auto claims_with = [&](std::function<void(nlohmann::json&)> change) {
    auto c = claims();
    change(c);
    return c;
  };
  const std::string valid = token(claims());
  // Used alone it ends in ": " and is matched as a prefix; with text appended, the whole message
  // must match.
  const std::string invalid = "Token invalid: ";
  const std::string other = token(claims("user:u2"));
  // Keeps the leading dot, so joining it to the valid token's first two parts gives three parts
  // again. The signature is genuine under the same key but belongs to other claims.
  const std::string other_signature = other.substr(other.rfind('.'));
  // Time claims get 900 seconds of tolerance, tested on both sides of the limit. The header limit
  // applies to the encoded text: 7024 bytes of JSON are under 8192 but become 9366 characters in
  // base64url. A subject is split at its first colon, so "user:u1:x" asks for key "u1:x", and
  // "user:" has a valid form but finds no row.
  const std::vector<Case> cases = {
      {"valid", with(valid), 0, ""},
      {"first of two entries counts", {{"authorization", valid}, {"authorization", "x"}}, 0, ""},
      {"no entry", {{"x-other", valid}}, 16, "No valid auth token"},
      {"byte above 127", with(valid + "\x80"), 3, "authentication invalid"},
      {"DEL byte", with(valid + "\x7f"), 3, "authentication invalid"},
      {"tab passes the byte check", with(valid + "\t"), 16, invalid},
      {"empty value", with(""), 16, invalid},
      {"bearer prefix is part of the token", with("Bearer " + valid), 16, invalid},
      {"leading blank is not trimmed", with(" " + valid), 16, invalid},
      {"exp 900 s past", with(token(claims_with([](auto& c) { c["exp"] = kNow - 900; }))), 0, ""},
      {"exp 901 s past", with(token(claims_with([](auto& c) { c["exp"] = kNow - 901; }))), 16, invalid + "token has expired"},
      {"no exp never expires", with(token(claims_with([](auto& c) { c.erase("exp"); }))), 0, ""},
      {"exp not a number", with(token(claims_with([](auto& c) { c["exp"] = "soon"; }))), 16, invalid},
      {"nbf 900 s ahead", with(token(claims_with([](auto& c) { c["nbf"] = kNow + 900; }))), 0, ""},
      {"nbf 901 s ahead", with(token(claims_with([](auto& c) { c["nbf"] = kNow + 901; }))), 16,
       invalid + "token is not valid yet"},
      {"iat 900 s ahead", with(token(claims_with([](auto& c) { c["iat"] = kNow + 900; }))), 0, ""},
      {"iat 901 s ahead", with(token(claims_with([](auto& c) { c["iat"] = kNow + 901; }))), 16,
       invalid + "token was issued in the future"},
      {"typ jwt", with(token(claims(), {{"alg", "HS256"}, {"typ", "jwt"}})), 0, ""},
      {"typ at+jwt", with(token(claims(), {{"alg", "HS256"}, {"typ", "at+jwt"}})), 0, ""},
      {"no typ", with(token(claims(), {{"alg", "HS256"}})), 0, ""},
      {"typ JOSE", with(token(claims(), {{"alg", "HS256"}, {"typ", "JOSE"}})), 16, invalid},
      {"empty crit", with(token(claims(), {{"alg", "HS256"}, {"crit", nlohmann::json::array()}})), 0, ""},
      {"crit with an entry", with(token(claims(), {{"alg", "HS256"}, {"crit", {"b64"}}})), 16, invalid},
      {"alg HS512", with(token(claims(), {{"alg", "HS512"}, {"typ", "JWT"}})), 16, invalid},
      {"alg none", with(token(claims(), {{"alg", "none"}})), 16, invalid},
      {"other key", with(token(claims(), {{"alg", "HS256"}}, "another key of thirty-two bytes!")), 16,
       invalid + "invalid signature"},
      {"the valid token's parts, another's signature",
       with(valid.substr(0, valid.rfind('.')) + other_signature), 16, invalid + "invalid signature"},
      {"two parts", with(valid.substr(0, valid.rfind('.'))), 16, invalid},
      {"not base64url", with("e30.e30.%%"), 16, invalid},
      {"oversize token", with(token(claims_with([](auto& c) { c["pad"] = std::string(1'000'000, 'a'); }))), 16,
       invalid + "token is longer than 1000000 bytes"},
      {"oversize header", with(token(claims(), {{"alg", "HS256"}, {"pad", std::string(7000, 'a')}})), 16,
       invalid + "token header is longer than 8192 bytes"},
      {"no subject", with(token(claims_with([](auto& c) { c.erase("sub"); }))), 16, "Token missing subject"},
      {"subject not a text", with(token(claims_with([](auto& c) { c["sub"] = 5; }))), 16, invalid},
      {"subject without colon", with(token(claims("useru1"))), 16, "Token subject invalid"},
      {"subject with empty key", with(token(claims("user:"))), 16, "User not found"},
      {"subject of another table", with(token(claims("workspace:u1"))), 16, "User not found"},
      {"subject key keeps further colons", with(token(claims("user:u1:x"))), 16, "User not found"},
      {"undecodable account", with(token(claims("user:bad"))), 13,
       "Failed to decode authenticated user: Failed to deserialize field 'timestamp_created' on type 'User': "
       "Expected number, got none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without reading the store: the same answer, or none when the account would have to be read.
    auto at_once = check_auth::authenticate_without_reading(c.metadata, config_, db_, clock_);
    // Must run after the call without reading: a successful authentication keeps the account and
    // would change what that call answers.
    auto r = authenticate(c.metadata);
    if (at_once) {
      ASSERT_EQ(at_once->ok(), r.ok());
      if (!r.ok()) {
        EXPECT_EQ(at_once->error().code, r.error().code);
        EXPECT_EQ(at_once->error().message, r.error().message);
      }
    } else {
      // No answer is allowed only where the outcome depends on the stored row: success, no such
      // user, or a row that can't be decoded. Faults in the metadata or the token must be reported
      // without a read.
      EXPECT_TRUE(c.code == 0 || c.message == "User not found" || c.code == 13);
    }
    if (c.code == 0) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->id, (docdb::RecordId{"user", "u1"}));
      EXPECT_FALSE(r->is_activated);  // activation is not looked at
      // The authentication above has just read or confirmed the account, so an answer is now
      // required, not optional.
      auto kept = check_auth::authenticate_without_reading(c.metadata, config_, db_, clock_);
      ASSERT_TRUE(kept && kept->ok());
      EXPECT_EQ((*kept)->id, r->id);
      EXPECT_EQ((*kept)->email, "a@x");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    if (c.message.ends_with(": ")) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST_F(Authentication, ExpiryFollowsTheClock) {
  const Metadata md{{"authorization", *jwt::issue_token("user:u1", kNow, 604800, config_.signing_key)}};
  // exp is 1,700,604,800, so the last accepted second is 1,700,605,700. The next one is refused
  // although the account was already read, so expiry is checked again on each call.
  clock_.set(kNow + 604800 + 900);
  EXPECT_TRUE(authenticate(md).ok());
  clock_.set(kNow + 604800 + 901);
  EXPECT_EQ(authenticate(md).error().message, "Token invalid: token has expired");
}

TEST_F(Authentication, AShortKeyRefusesEveryToken) {
  // Eleven bytes are 88 bits, under the minimum of 96.
  config_.signing_key = bytes("elevenbytes");
  // Signed by hand: the signer itself refuses such a key.
  const std::string input = encoding::base64url_encode(R"({"alg":"HS256"})") + "." +
                            encoding::base64url_encode(claims().dump());
  // The signature matches the key in the configuration, so the refusal can come only from the
  // key's length.
  const Metadata md{{"authorization", input + "." + jwt::hs256_signature(input, config_.signing_key)}};
  auto r = authenticate(md);
  EXPECT_EQ(r.error().code, StatusCode::kUnauthenticated);
  EXPECT_EQ(r.error().message, "Token invalid: Weak key (must be at least 96 bits)");
  EXPECT_FALSE(jwt::issue_token("user:u1", kNow, 1, config_.signing_key).ok());
}

TEST_F(Authentication, ADeletedAccountIsNotFound) {
  const Metadata md{{"authorization", token(claims())}};
  // Reading the account first matters: the deletion must then displace a kept account, not just
  // leave an absent one absent.
  ASSERT_TRUE(authenticate(md).ok());
  ASSERT_TRUE(db_.remove({"user", "u1"}).ok());
  // An empty result means undecided, not refused; the full call below reads the table and gives
  // the error.
  EXPECT_FALSE(check_auth::authenticate_without_reading(md, config_, db_, clock_));  // no longer current
  EXPECT_EQ(authenticate(md).error().message, "User not found");
}

// A commit to the user table since the account was read makes it unknown without a read, even one
// that changed another account; the next read keeps it again.
TEST_F(Authentication, AnAccountIsAnsweredWithoutAReadOnlyWhileCurrent) {
  const Metadata md{{"authorization", token(claims())}};
  // Must hold even when an earlier test in this process read user:u1 from its own database at the
  // same path.
  EXPECT_FALSE(check_auth::authenticate_without_reading(md, config_, db_, clock_));  // never read
  ASSERT_TRUE(authenticate(md).ok());
  ASSERT_TRUE(check_auth::authenticate_without_reading(md, config_, db_, clock_));
  // Touches only user:bad, yet user:u1 becomes undecided, because currency is tracked for the
  // table and not for each row.
  ASSERT_TRUE(db_.query("UPDATE user:bad SET username = 'rob'").ok());
  EXPECT_FALSE(check_auth::authenticate_without_reading(md, config_, db_, clock_));
  ASSERT_TRUE(db_.query("UPDATE user:u1 SET email = 'moved@x'").ok());
  // The kept copy is out of date after the update, so this call has to read the row and return the
  // new address.
  EXPECT_EQ(authenticate(md)->email, "moved@x");
  auto kept = check_auth::authenticate_without_reading(md, config_, db_, clock_);
  ASSERT_TRUE(kept && kept->ok());
  EXPECT_EQ((*kept)->email, "moved@x");
}

}  // namespace
}  // namespace qel::dashboard_server
