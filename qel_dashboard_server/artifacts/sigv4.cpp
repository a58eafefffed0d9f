/*
 * Computes AWS Signature Version 4 values with OpenSSL's digest and HMAC functions and keeps no
 * state between calls. A request is first reduced to canonical text, that text is hashed into a
 * string to sign, and a key derived from the secret, date and region signs it. authorization and
 * presigned_query are two ways to deliver the result: in a header or in the query. Both depend on
 * the store rebuilding identical text, so a change in encoding, sorting or line breaks invalidates
 * signatures.
 */
#include "qel_dashboard_server/artifacts/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

#include "common/encoding.h"

namespace qel::dashboard_server::artifacts::sigv4 {

namespace {

// Returns the raw digest bytes, which may include zero bytes, hence the explicit length. signature
// feeds them straight back in as the next key; only the last result is turned into hex.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string trimmed_value(std::string_view v) {
  // Leading and trailing blanks removed, inner runs of blanks made one space.
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    // A run of blanks is held back until another character follows, which drops trailing blanks;
    // the empty test drops leading ones. "  a \t b " becomes "a b".
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes are taken as unsigned so that the shift below gives an index from 0 to 15 for bytes
  // above 127 too. "é" in UTF-8 becomes "%C3%A9", and a space becomes "%20", not "+".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return encoding::hex_encode(std::string_view(reinterpret_cast<char*>(md), n));
}

// Uses UTC, as the trailing "Z" promises; 0 gives "19700101T000000Z". The first eight characters
// serve as the date in the credential scope, so the layout must not change.
std::string amz_date(uint64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &utc);
  return out;
}

std::string canonical_query(const Params& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(uri_encode(k, false), uri_encode(v, false));
  // Sorting follows encoding because the two orders can differ: raw "a-" sorts before "a:", but
  // encoded "a%3A" sorts before "a-".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    (out += k) += '=';
    out += v;
  }
  return out;
}

std::string canonical_request(const SignedRequest& request) {
  Params headers = request.headers;
  // Works on a copy, leaving the caller's header order alone. Names are compared as given, so they
  // must already be in lower case.
  std::sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text = request.method + "\n" + request.path + "\n" + canonical_query(request.query) + "\n";
  std::string names;
  for (const auto& [name, value] : headers) {
    text += name + ":" + trimmed_value(value) + "\n";
    if (!names.empty()) names += ';';
    names += name;
  }
  // The last header line has ended with its own newline, so this one leaves the blank line the
  // format requires before the signed names.
  return text + "\n" + names + "\n" + request.payload_hash;
}

std::string signature(const Credentials& credentials, std::string_view region, std::string_view amz_date,
                      std::string_view canonical_request_text) {
  // The scope and the derived key must use the same day, so both take it from amz_date, which must
  // have the layout of amz_date().
  const std::string_view date = amz_date.substr(0, 8);
  const std::string scope = std::string(date) + "/" + std::string(region) + "/s3/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" + sha256_hex(canonical_request_text);
  // Each HMAC result is the key of the next step, in the fixed order date, region, service,
  // terminator. The derived key is therefore good for one day and one region only.
  const std::string key =
      hmac(hmac(hmac(hmac("AWS4" + credentials.secret_access_key, date), region), "s3"), "aws4_request");
  return encoding::hex_encode(hmac(key, to_sign));
}

std::string authorization(const Credentials& credentials, std::string_view region, std::string_view amz_date,
                          const SignedRequest& request) {
  std::vector<std::string> names;
  for (const auto& h : request.headers) names.push_back(h.first);
  // Must yield the same list that canonical_request writes into the signed text; both sort the
  // names of request.headers.
  std::sort(names.begin(), names.end());
  std::string signed_names;
  for (const auto& n : names) {
    if (!signed_names.empty()) signed_names += ';';
    signed_names += n;
  }
  return "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + std::string(amz_date.substr(0, 8)) + "/" +
         std::string(region) + "/s3/aws4_request, SignedHeaders=" + signed_names +
         ", Signature=" + signature(credentials, region, amz_date, canonical_request(request));
}

std::string presigned_query(const Credentials& credentials, std::string_view region, std::string_view amz_date,
                            uint64_t expires_seconds, std::string_view method, std::string_view path,
                            std::string_view host) {
  // Everything but the signature is in the query before signing, so altering the expiry or the
  // credential breaks the signature. The slashes of the credential are encoded as "%2F" by
  // canonical_query.
  SignedRequest request{.method = std::string(method),
                        .path = std::string(path),
                        .query = {{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                                  {"X-Amz-Credential", credentials.access_key_id + "/" +
                                                           std::string(amz_date.substr(0, 8)) + "/" +
                                                           std::string(region) + "/s3/aws4_request"},
                                  {"X-Amz-Date", std::string(amz_date)},
                                  {"X-Amz-Expires", std::to_string(expires_seconds)},
                                  {"X-Amz-SignedHeaders", "host"}},
                        .headers = {{"host", std::string(host)}},
                        .payload_hash = "UNSIGNED-PAYLOAD"};
  const std::string sig = signature(credentials, region, amz_date, canonical_request(request));
  // Appended after signing because the signature cannot cover itself; being hex, it needs no
  // encoding.
  return canonical_query(request.query) + "&X-Amz-Signature=" + sig;
}

}  // namespace qel::dashboard_server::artifacts::sigv4
