#include "qel_dashboard_server/utils/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <cctype>

#include "common/encoding.h"

namespace qel::dashboard_server::jwt {
namespace {

Error refused(std::string reason) { return Error(std::move(reason), "token"); }

Result<nlohmann::json> json_object_part(std::string_view part, const char* what) {
  auto bytes = encoding::base64url_decode(part);
  if (!bytes.ok()) return Err(refused(std::string(what) + " is not valid base64url"));
  auto parsed = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Err(refused(std::string(what) + " is not a JSON object"));
  return parsed;
}

// A present time claim must be a whole number of seconds.
Result<std::optional<uint64_t>> time_claim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::optional<uint64_t>();
  if (!it->is_number_unsigned()) return Err(refused(std::string("claim ") + name + " is not a whole number of seconds"));
  return std::optional<uint64_t>(it->get<uint64_t>());
}

// HMAC-SHA-256 with the key's inner and outer pads worked out once per thread and key. The one-shot
// HMAC() looks both algorithms up in the provider store, under its lock, on every call: a cost
// that every authenticated call paid, from many threads at once.
class ThreadHmac {
 public:
  static ThreadHmac& mine() {
    thread_local ThreadHmac hmac;
    return hmac;
  }
  ~ThreadHmac() {
    EVP_MAC_CTX_free(ctx_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  // False when OpenSSL refused (no memory); `out` then holds nothing.
  bool compute(const std::vector<uint8_t>& key, std::string_view data, std::vector<uint8_t>& out) {
    out.clear();
    if (!ctx_ && !(ctx_ = EVP_MAC_CTX_new(hmac_algorithm()))) return false;
    if (!ready_ || key != key_) {
      static const uint8_t kEmpty = 0;
      char digest[] = "SHA256";
      const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
      ready_ = false;
      OPENSSL_cleanse(key_.data(), key_.size());
      key_.clear();
      if (EVP_MAC_init(ctx_, key.empty() ? &kEmpty : key.data(), key.size(), params) != 1) return false;
      key_ = key;
      ready_ = true;
    } else if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) {  // back to the key's pads
      ready_ = false;
      return false;
    }
    out.resize(EVP_MAX_MD_SIZE);
    size_t len = 0;
    if (EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        EVP_MAC_final(ctx_, out.data(), &len, out.size()) != 1) {
      ready_ = false;
      out.clear();
      return false;
    }
    out.resize(len);
    return true;
  }

 private:
  ThreadHmac() = default;
  static EVP_MAC* hmac_algorithm() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);  // kept for the process
    return mac;
  }
  EVP_MAC_CTX* ctx_ = nullptr;
  std::vector<uint8_t> key_;
  bool ready_ = false;
};

}  // namespace

std::vector<uint8_t> hmac_sha256(const std::vector<uint8_t>& key, std::string_view data) {
  std::vector<uint8_t> out;
  if (ThreadHmac::mine().compute(key, data, out)) return out;
  // What OpenSSL could not set up above it may still do in one go.
  out.resize(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  static const uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

std::string hs256_signature(std::string_view signing_input, const std::vector<uint8_t>& key) {
  return encoding::base64url_encode(hmac_sha256(key, signing_input));
}

Result<std::string> sign_hs256(std::string_view header_json, std::string_view claims_json,
                               const std::vector<uint8_t>& key) {
  if (key.size() < kMinKeyBytes) return Err(refused("Weak key (must be at least 96 bits)"));
  std::string input = encoding::base64url_encode(header_json) + "." + encoding::base64url_encode(claims_json);
  std::string signature = hs256_signature(input, key);
  return input + "." + signature;
}

Result<std::string> issue_token(std::string_view subject, uint64_t now, uint64_t validity_seconds,
                                const std::vector<uint8_t>& key) {
  nlohmann::json claims = {{"sub", subject}, {"iat", now}, {"nbf", now}, {"exp", now + validity_seconds}};
  return sign_hs256(R"({"alg":"HS256","typ":"JWT"})", claims.dump(), key);
}

namespace {

// The header checks, in order.
Status check_header(std::string_view header_part) {
  QEL_TRY(nlohmann::json header, json_object_part(header_part, "header"));
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return Err(refused("header has no algorithm"));
  if (alg->get<std::string>() != "HS256") return Err(refused("algorithm " + alg->dump() + " is not HS256"));
  if (auto typ = header.find("typ"); typ != header.end()) {
    if (!typ->is_string()) return Err(refused("header type is not a text"));
    std::string upper = typ->get<std::string>();
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    const bool jwt = upper == "JWT" || (upper.size() > 4 && upper.ends_with("+JWT"));
    if (!jwt) return Err(refused("header type " + typ->dump() + " is not a JWT"));
  }
  if (auto crit = header.find("crit"); crit != header.end()) {
    if (!crit->is_array()) return Err(refused("header crit is not a list"));
    if (!crit->empty()) return Err(refused("critical header extensions are not supported"));
  }
  return {};
}

struct ReadClaims {
  nlohmann::json claims;
  std::optional<uint64_t> exp, nbf, iat;
};

// The claims and their form checks, in order.
Result<ReadClaims> read_claims(std::string_view claims_part) {
  QEL_TRY(nlohmann::json claims, json_object_part(claims_part, "claims"));
  if (auto sub = claims.find("sub"); sub != claims.end() && !sub->is_string()) {
    return Err(refused("claim sub is not a text"));
  }
  QEL_TRY(auto exp, time_claim(claims, "exp"));
  QEL_TRY(auto nbf, time_claim(claims, "nbf"));
  QEL_TRY(auto iat, time_claim(claims, "iat"));
  return ReadClaims{std::move(claims), exp, nbf, iat};
}

// The header and claims parts this thread read last, as far as they passed. A part is a text anyone
// can read and what its checks answer depends on nothing else, so the next token made of the same
// parts (mostly the same caller's) is not decoded and parsed again; its signature and time claims
// are checked as always. Parts longer than a header may be are not kept.
struct LastParts {
  static LastParts& mine() {
    thread_local LastParts parts;
    return parts;
  }
  std::string header;  // passed the header checks (empty: none yet)
  std::string claims_text;
  std::optional<ReadClaims> claims;
};

}  // namespace

Result<nlohmann::json> verify_hs256(std::string_view token, const std::vector<uint8_t>& key, uint64_t now) {
  if (key.size() < kMinKeyBytes) return Err(refused("Weak key (must be at least 96 bits)"));
  if (token.size() > kMaxTokenBytes) return Err(refused("token is longer than 1000000 bytes"));
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return Err(refused("token does not have three parts"));
  if (first > kMaxHeaderBytes) return Err(refused("token header is longer than 8192 bytes"));
  const size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Err(refused("token does not have three parts"));
  }
  const std::string_view header_part = token.substr(0, first);
  const std::string_view claims_part = token.substr(first + 1, second - first - 1);
  const std::string_view signature_part = token.substr(second + 1);

  LastParts& last = LastParts::mine();
  if (header_part.empty() || header_part != last.header) {
    QEL_TRY_VOID(check_header(header_part));
    last.header = header_part;
  }

  auto signature = encoding::base64url_decode(signature_part);
  if (!signature.ok()) return Err(refused("signature is not valid base64url"));
  const auto expected = hmac_sha256(key, token.substr(0, second));
  if (signature->size() != expected.size() || CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return Err(refused("invalid signature"));
  }

  std::optional<ReadClaims> unkept;
  const ReadClaims* read = nullptr;
  if (last.claims && claims_part == last.claims_text) {
    read = &*last.claims;
  } else {
    QEL_TRY(ReadClaims fresh, read_claims(claims_part));
    if (claims_part.size() <= kMaxHeaderBytes) {
      last.claims_text = claims_part;
      last.claims = std::move(fresh);
      read = &*last.claims;
    } else {
      unkept = std::move(fresh);
      read = &*unkept;
    }
  }
  if (read->exp && now > kLeewaySeconds && *read->exp < now - kLeewaySeconds) return Err(refused("token has expired"));
  if (read->nbf && *read->nbf > now + kLeewaySeconds) return Err(refused("token is not valid yet"));
  if (read->iat && *read->iat > now + kLeewaySeconds) return Err(refused("token was issued in the future"));
  return read->claims;
}

}  // namespace qel::dashboard_server::jwt
