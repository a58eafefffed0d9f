// A small libcurl client for the stand-in servers' own tests.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace qel::testing {

// Performs one blocking HTTP request per call through a fresh libcurl easy handle and hands back
// everything observed in a single value. The get and post helpers fill an HttpRequest and pass it
// to http(), whose two callbacks write into the reply while curl_easy_perform runs. Transport
// failures are not thrown: they show in code, and status stays 0 if no response arrived.
// sse_payloads is a separate step applied to a finished body.
struct HttpReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names, of the last response
  std::string body;
  bool has(const std::string& h) const { return headers.count(h) > 0; }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  bool follow = false;
  long timeout_ms = 5000;
  // The chunk that reaches the limit is kept whole, so the reply body can be longer than this.
  size_t abort_after_bytes = 0;  // >0: drop the connection once this many body bytes arrived
};

inline HttpReply http(const HttpRequest& r) {
  HttpReply out;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : r.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, r.timeout_ms);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, r.follow ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (r.method == "HEAD") {
    // Tells libcurl not to wait for a body; changing only the method word would leave it expecting
    // one.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (r.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.c_str());
    // The explicit size lets a body containing NUL bytes go out whole. libcurl does not copy the
    // data, so r.body must outlive the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
  } else if (r.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  struct Sink {
    HttpReply* out;
    size_t abort_after;
  } sink{&out, r.abort_after_bytes};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
    auto* k = static_cast<Sink*>(ud);
    k->out->body.append(p, s * n);
    // Returning a count other than the one received makes libcurl stop with CURLE_WRITE_ERROR, so
    // a deliberate abort shows up in code.
    if (k->abort_after > 0 && k->out->body.size() >= k->abort_after) return 0;
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
    auto* o = static_cast<HttpReply*>(ud);
    std::string line(p, s * n);
    // A status line starts each response, so headers of an earlier redirect or interim response
    // are dropped here.
    if (line.rfind("HTTP/", 0) == 0) o->headers.clear();
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      // A repeated header keeps only its last value.
      o->headers[name] = value;
    }
    return s * n;
  });
  out.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return out;
}

inline HttpReply get(const std::string& url, std::vector<std::string> headers = {}) {
  HttpRequest r;
  r.url = url;
  r.headers = std::move(headers);
  return http(r);
}

inline HttpReply post(const std::string& url, const std::string& body, std::vector<std::string> headers = {}) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  r.headers = std::move(headers);
  r.headers.push_back("Content-Type: application/json");
  return http(r);
}

// The payloads of the "data: " lines of a server-sent event stream.
inline std::vector<std::string> sse_payloads(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    // An unterminated last line still counts: "data: a\n\ndata: b" gives "a" and "b".
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(pos, end - pos);
    if (line.rfind("data: ", 0) == 0) out.push_back(line.substr(6));
    pos = end + 1;
  }
  return out;
}

}  // namespace qel::testing
