#include "src/commands/fetch_server_models.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "common/unicode.h"

namespace qel::commands::fetch_server_models {

namespace {

size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

json::Value failure(std::string_view code, std::string message) {
  return json::Value{{"error", code}, {"message", std::move(message)}};
}

}  // namespace

std::string listing_address(std::string address) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (address.ends_with("/v1")) return address + "/models";
  return address + "/v1/models";
}

Result<std::vector<ServerModelInfo>, json::Value> fetch(const std::string& address,
                                                        const std::optional<std::string>& api_key) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Err(failure("client_build_error", "Failed to build HTTP client: out of memory"));
  std::string url = listing_address(address);
  std::string body;
  curl_slist* headers = nullptr;
  if (api_key && !api_key->empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + *api_key).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK && status == 0) {
    return Err(failure("connection_error", std::string("Failed to connect to server: ") + curl_easy_strerror(rc)));
  }
  if (status < 200 || status > 299) {
    json::Value e = failure("server_error", "Server returned status " + std::to_string(status) + ": " +
                                                unicode::to_valid_utf8(body));
    e["status"] = status;
    return Err(std::move(e));
  }
  if (rc != CURLE_OK) {
    return Err(failure("parse_error", std::string("Failed to parse server response: ") + curl_easy_strerror(rc)));
  }
  auto reply = codec::from_text<ModelsResponse>(body);
  if (!reply.ok()) return Err(failure("parse_error", "Failed to parse server response: " + reply.error().message));
  std::vector<std::pair<std::string, ServerModelInfo>> keyed;
  for (auto& m : reply->data) keyed.push_back({unicode::to_lower(m.id), ServerModelInfo{m.id, m.owned_by}});
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ServerModelInfo> out;
  for (auto& [key, info] : keyed) out.push_back(std::move(info));
  return out;
}

}  // namespace qel::commands::fetch_server_models
