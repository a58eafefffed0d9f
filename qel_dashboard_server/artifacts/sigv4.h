// AWS Signature Version 4 for S3 requests: the Authorization header of a request signed in its
// headers, and the query of a presigned address.
//
// Paths are given as they go on the wire: each segment already encoded with uri_encode (S3 does not
// normalise paths, so "." and ".." segments are signed and sent as they are). Query parameters are
// given raw and encoded here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::dashboard_server::artifacts::sigv4 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
};

using Params = std::vector<std::pair<std::string, std::string>>;

// RFC 3986 encoding: every byte but A-Z a-z 0-9 "-" "." "_" "~" becomes %XX (upper-case hex); "/"
// stays when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash);
std::string sha256_hex(std::string_view data);
// "YYYYMMDDTHHMMSSZ" of Unix seconds.
std::string amz_date(uint64_t unix_seconds);

// "name=value&..." of the parameters, both encoded, sorted by encoded name then value.
std::string canonical_query(const Params& query);

struct SignedRequest {
  std::string method;
  std::string path;        // encoded, beginning with "/"
  Params query;            // raw
  Params headers;          // names in lower case, "host" among them; values as sent
  std::string payload_hash;
};

// The canonical request text: method, path, query, the sorted headers with trimmed values, the
// signed header names and the payload hash.
std::string canonical_request(const SignedRequest& request);
// The hex signature of the canonical request for the credentials, region and service "s3".
std::string signature(const Credentials& credentials, std::string_view region, std::string_view amz_date,
                      std::string_view canonical_request_text);
// "AWS4-HMAC-SHA256 Credential=<id>/<date>/<region>/s3/aws4_request, SignedHeaders=..., Signature=...";
// the request's headers must carry x-amz-date (= `amz_date`) and x-amz-content-sha256 already.
std::string authorization(const Credentials& credentials, std::string_view region, std::string_view amz_date,
                          const SignedRequest& request);
// The whole query of a presigned request (host the one signed header, payload UNSIGNED-PAYLOAD),
// X-Amz-Signature last.
std::string presigned_query(const Credentials& credentials, std::string_view region, std::string_view amz_date,
                            uint64_t expires_seconds, std::string_view method, std::string_view path,
                            std::string_view host);

}  // namespace qel::dashboard_server::artifacts::sigv4
