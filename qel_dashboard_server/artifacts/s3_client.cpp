/*
 * Turns bucket and object operations into signed S3 requests and sorts what comes back into a
 * value or an S3Error. The operations go through send, which resolves the address with target,
 * hashes and signs the request, and maps transport errors through from_http and unsuccessful
 * statuses to Service. presign_get shares only target and sends nothing. Reply fields are picked
 * out by plain string search, not by an XML parser. A multipart upload runs create, then the
 * parts, then complete with the ETags the parts returned, or abort. The one piece of shared state
 * is the mutex-guarded timeouts, copied into a client when it is built.
 */
#include "qel_dashboard_server/artifacts/s3_client.h"

#include <atomic>
#include <mutex>

#include "common/url.h"

namespace qel::dashboard_server::artifacts {

namespace {

// Guards g_timeouts, whose two fields must be read and replaced as a pair.
std::mutex g_timeouts_mu;
S3Timeouts g_timeouts;

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Undoes the five named entities in a single left-to-right pass, so decoded text is not decoded
// again: "&amp;lt;" gives "&lt;", not "<". An "&" that starts none of the five is kept as written,
// with what follows it.
std::string xml_unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool matched = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.substr(i, entity.size()) == entity) {
        out.push_back(c);
        // The loop's own ++i supplies the last step: for "&amp;" at 0, i becomes 4 here and 5 on
        // the next round, just past the entity.
        i += entity.size() - 1;
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back('&');
  }
  return out;
}

// A reply body that is an XML document at all: after white space (and a byte-order mark) it opens
// with "<" and ends with ">".
bool looks_like_xml(std::string_view body) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  const size_t first = body.find_first_not_of(" \t\r\n");
  const size_t last = body.find_last_not_of(" \t\r\n");
  // The npos test has to come first: a blank or empty body has no first or last character to
  // index.
  return first != std::string_view::npos && body[first] == '<' && body[last] == '>';
}

// The text of the first <name> element, unescaped.
std::optional<std::string> element_text(std::string_view body, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
  const size_t start = body.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t end = body.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return xml_unescape(body.substr(start + open.size(), end - start - open.size()));
}

// Folds the transport's error kinds into four of the S3 kinds. Service is not among them: send
// assigns it once a reply with an unsuccessful status has arrived.
S3Error from_http(const http::HttpError& e) {
  switch (e.kind) {
    case http::ErrorKind::Setup:
    case http::ErrorKind::BadRequest:
    case http::ErrorKind::BadUrl:
    case http::ErrorKind::Unsupported:
      return {S3ErrorKind::Construct, e.detail};
    case http::ErrorKind::Timeout:
    case http::ErrorKind::Stalled:
      return {S3ErrorKind::Timeout, e.detail};
    case http::ErrorKind::Resolve:
    case http::ErrorKind::Connect:
    case http::ErrorKind::Tls:
    case http::ErrorKind::Send:
    case http::ErrorKind::Refused:
    case http::ErrorKind::Cancelled:
      return {S3ErrorKind::Dispatch, e.detail};
    // Kinds not listed above land here, so a kind newly added to http::ErrorKind becomes Response
    // unless it gets its own case.
    default:
      return {S3ErrorKind::Response, e.detail};
  }
}

}  // namespace

std::string S3Error::text() const {
  switch (kind) {
    case S3ErrorKind::Construct: return "failed to construct request";
    case S3ErrorKind::Timeout: return "request has timed out";
    case S3ErrorKind::Dispatch: return "dispatch failure";
    case S3ErrorKind::Response: return "response error";
    case S3ErrorKind::Service: return "service error";
  }
  // Reached only if kind holds a value outside the enumeration.
  return "service error";
}

// Returns a copy taken under the lock. It is the default argument of the S3Client constructor, so
// a later set_s3_timeouts affects clients built afterwards and not those that already exist.
S3Timeouts s3_timeouts() {
  std::lock_guard lock(g_timeouts_mu);
  return g_timeouts;
}

void set_s3_timeouts(S3Timeouts timeouts) {
  std::lock_guard lock(g_timeouts_mu);
  g_timeouts = timeouts;
}

// The two credentials fall back to the placeholder independently, so the signing code has both
// strings to work with and needs no unsigned path.
S3Client::S3Client(const records::ArtifactStorageConfig& config, S3Timeouts timeouts)
    : config_(config),
      credentials_{config.access_key_id.value_or(std::string(kPlaceholderCredential)),
                   config.secret_access_key.value_or(std::string(kPlaceholderCredential))},
      timeouts_(timeouts) {}

S3Result<S3Client::Target> S3Client::target(std::optional<std::string_view> key) const {
  const std::string endpoint =
      config_.endpoint ? *config_.endpoint : "https://s3." + config_.region + ".amazonaws.com";
  auto parsed = url::Url::parse(endpoint);
  if (!parsed.ok()) return Err(S3Error{S3ErrorKind::Construct, "endpoint address: " + parsed.error().message});
  if ((parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->host() || parsed->host()->empty()) {
    return Err(S3Error{S3ErrorKind::Construct, "endpoint address is not an http(s) address with a host"});
  }
  // A bucket name cannot be put in front of an IP address as a subdomain, so these hosts use path
  // style whatever the setting says.
  const bool ip_literal = parsed->host_kind() == url::HostKind::Ipv4 || parsed->host_kind() == url::HostKind::Ipv6;
  const bool path_style = config_.path_style || ip_literal;
  if (config_.bucket.empty()) return Err(S3Error{S3ErrorKind::Construct, "no bucket"});
  std::string host = *parsed->host();
  if (!path_style) host = config_.bucket + "." + host;
  // The port belongs to the Host value, which is signed as well as sent, so it must be added
  // before Target is built.
  if (parsed->port()) host += ":" + std::to_string(*parsed->port());
  // The endpoint's own path (usually "/") stays in front.
  std::string path = parsed->path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path_style) path += "/" + sigv4::uri_encode(config_.bucket, false);
  if (key) {
    // Slashes in the key stay as path separators. In the bucket name above they would be encoded,
    // which keeps the bucket to one segment.
    path += "/" + sigv4::uri_encode(*key, true);
  } else if (path.empty()) {
    // A bucket address without path style has nothing left after the trimming, but a request path
    // must begin with "/".
    path = "/";
  }
  return Target{parsed->scheme() + "://" + host, host, path};
}

// The common route of the requests. What is signed and what is sent are built from the same values
// (host, path, query, date, hash), because the store recomputes the signature from what it
// receives and refuses a mismatch.
S3Result<http::Response> S3Client::send(http::Method method, std::optional<std::string_view> key, sigv4::Params query,
                                        std::string body, http::Headers extra) const {
  QEL_TRY(Target t, target(key));
  // Taken once, since the x-amz-date header and the signature must name the same second.
  const std::string date = sigv4::amz_date(static_cast<uint64_t>(std::time(nullptr)));
  // Must be computed before the body is moved into the request further down.
  const std::string payload_hash = sigv4::sha256_hex(body);
  // Indexed by the numeric value of http::Method, so the order here must match that enumeration.
  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE"};
  sigv4::SignedRequest signed_request{.method = kMethods[static_cast<int>(method)],
                                      .path = t.path,
                                      .query = query,
                                      .headers = {{"host", t.host},
                                                  {"x-amz-content-sha256", payload_hash},
                                                  {"x-amz-date", date}},
                                      .payload_hash = payload_hash};
  // Extra headers such as Content-Type are signed too. Signing needs lower-case names; the request
  // itself keeps the names as the caller wrote them.
  for (const auto& h : extra) {
    std::string name = h.name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    signed_request.headers.emplace_back(name, h.value);
  }
  // Keeps "." and ".." segments from being collapsed on the way out, which would make the sent
  // path differ from the signed one.
  http::Request request{.method = method, .url = t.url_base + t.path, .path_as_is = true};
  // The same function produces the query inside the signature, so order and encoding agree. A
  // parameter without a value keeps its "=", as in "?uploads=".
  const std::string q = sigv4::canonical_query(query);
  if (!q.empty()) request.url += "?" + q;
  request.headers = {{"Host", t.host},
                     {"x-amz-content-sha256", payload_hash},
                     {"x-amz-date", date},
                     {"Authorization", sigv4::authorization(credentials_, config_.region, date, signed_request)}};
  for (const auto& h : extra) request.headers.push_back(h);
  // Other methods send no body, so their callers must pass an empty one or the payload hash would
  // not describe what was sent.
  if (method == http::Method::Put || method == http::Method::Post) request.body = std::move(body);
  request.timeouts = {.connect = timeouts_.connect, .stall = timeouts_.stall};
  auto reply = http_.send(request);
  if (!reply.ok()) return Err(from_http(reply.error()));
  if (!reply->success()) {
    // The Code element is optional: a HEAD reply has no body, so a missing bucket reads "status
    // 404: ".
    return Err(S3Error{S3ErrorKind::Service, "status " + std::to_string(reply->status) + ": " +
                                                 element_text(reply->body, "Code").value_or("")});
  }
  return std::move(reply).value();
}

// Any unsuccessful status is an error, a refusal of access as much as an absent bucket, so a
// failure does not prove that the bucket is missing.
S3Result<void> S3Client::head_bucket() const {
  QEL_TRY_VOID(send(http::Method::Head, std::nullopt, {}, {}));
  return {};
}

S3Result<void> S3Client::create_bucket() const {
  QEL_TRY_VOID(send(http::Method::Put, std::nullopt, {}, {}));
  return {};
}

S3Result<std::optional<std::string>> S3Client::create_multipart_upload(
    std::string_view key, const std::optional<std::string>& content_type) const {
  http::Headers extra;
  if (content_type) extra.push_back({"Content-Type", *content_type});
  QEL_TRY(http::Response reply, send(http::Method::Post, key, {{"uploads", ""}}, {}, std::move(extra)));
  // Separates a reply that is not from an S3 API, such as an HTML-free plain text page, from an
  // XML reply that merely lacks the id; the latter is a success holding nullopt.
  if (!looks_like_xml(reply.body)) return Err(S3Error{S3ErrorKind::Response, "reply is not XML"});
  return element_text(reply.body, "UploadId");
}

// The ETag keeps its quotation marks and must go back unchanged in CompletedPart for this part
// number.
S3Result<std::optional<std::string>> S3Client::upload_part(std::string_view key, std::string_view upload_id,
                                                           int32_t part_number, std::string body) const {
  QEL_TRY(http::Response reply, send(http::Method::Put, key,
                                     {{"partNumber", std::to_string(part_number)}, {"uploadId", std::string(upload_id)}},
                                     std::move(body)));
  auto etag = reply.header("ETag");
  if (!etag) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*etag));
}

S3Result<void> S3Client::complete_multipart_upload(std::string_view key, std::string_view upload_id,
                                                   const std::vector<CompletedPart>& parts) const {
  std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // Parts are written in the order given. S3 requires ascending part numbers, so the caller must
  // supply them that way. A quoted ETag "abc" is written as &quot;abc&quot;.
  for (const auto& p : parts) {
    xml += "<Part><ETag>" + xml_escape(p.etag) + "</ETag><PartNumber>" + std::to_string(p.part_number) +
           "</PartNumber></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  QEL_TRY(http::Response reply,
          send(http::Method::Post, key, {{"uploadId", std::string(upload_id)}}, std::move(xml),
               {{"Content-Type", "application/xml"}}));
  // The store may answer 200 and report the failure in the body.
  if (!looks_like_xml(reply.body)) return Err(S3Error{S3ErrorKind::Response, "reply is not XML"});
  if (reply.body.find("<Error>") != std::string::npos) {
    return Err(S3Error{S3ErrorKind::Service, "completion refused: " + element_text(reply.body, "Code").value_or("")});
  }
  return {};
}

S3Result<void> S3Client::abort_multipart_upload(std::string_view key, std::string_view upload_id) const {
  QEL_TRY_VOID(send(http::Method::Delete, key, {{"uploadId", std::string(upload_id)}}, {}));
  return {};
}

S3Result<void> S3Client::put_object(std::string_view key, std::string body) const {
  QEL_TRY_VOID(send(http::Method::Put, key, {}, std::move(body)));
  return {};
}

S3Result<void> S3Client::delete_object(std::string_view key) const {
  QEL_TRY_VOID(send(http::Method::Delete, key, {}, {}));
  return {};
}

// Computes the address locally, so success says nothing about whether the object exists or the
// credentials are accepted. The signature covers the host and path joined here; changing either
// afterwards invalidates it.
S3Result<std::string> S3Client::presign_get(std::string_view key, uint64_t expires_seconds, uint64_t now) const {
  QEL_TRY(Target t, target(key));
  return t.url_base + t.path + "?" +
         sigv4::presigned_query(credentials_, config_.region, sigv4::amz_date(now), expires_seconds, "GET", t.path,
                                t.host);
}

}  // namespace qel::dashboard_server::artifacts
