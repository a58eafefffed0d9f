/*
 * Checks a base address and key once, then freezes them in a shared state that the accessors and
 * the endpoint builder read without checking again.
 */
#include "platform/agent/client.h"

#include <algorithm>
#include <cctype>

namespace qel::agent {

namespace {

// Only `s` is folded to lower case, so `prefix` must already be lower case.
bool starts_with_ci(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), s.begin(),
                    [](char p, char c) { return p == std::tolower(static_cast<unsigned char>(c)); });
}

}  // namespace

Result<Client> Client::create(std::string base_url, std::string api_key) {
  // `scheme` is the prefix length, hence the index where the host starts; 0 means neither prefix
  // matched.
  size_t scheme = starts_with_ci(base_url, "http://") ? 7 : starts_with_ci(base_url, "https://") ? 8 : 0;
  if (scheme == 0) return Err("invalid base URL (expected http:// or https://): " + base_url);
  if (base_url.size() == scheme || base_url[scheme] == '/' || base_url[scheme] == '?' || base_url[scheme] == '#')
    return Err("invalid base URL (no host): " + base_url);
  if (base_url.find_first_of(" \t\r\n") != std::string::npos) return Err("invalid base URL (white space): " + base_url);
  // The key becomes part of a header line, which a line break would split.
  if (api_key.find_first_of("\r\n") != std::string::npos) return Err("invalid API key (line break)");
  while (base_url.size() > scheme + 1 && base_url.back() == '/') base_url.pop_back();
  return Client(std::make_shared<const State>(State{std::move(base_url), std::move(api_key)}));
}

std::string Client::chat_completions_url() const { return state_->base_url + "/chat/completions"; }

}  // namespace qel::agent
