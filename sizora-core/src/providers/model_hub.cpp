/*
 * Works out the hub's base address from the environment and decides whether a repository id may be
 * put into an address or folder name. The two public functions share no state; the id check cuts
 * the text at its first slash and holds both halves to one character rule.
 */
#include "sizora-core/src/providers/model_hub.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "common/environment.h"
#include "common/url.h"

namespace qel::sizora::providers {

namespace {

bool valid_repo_part(std::string_view part) {
  // Dots are allowed characters, so these two folder names must be refused as whole words; "..."
  // passes.
  if (part.empty() || part == "." || part == "..") return false;
  for (unsigned char c : part) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string model_hub_base_url() {
  // An address the program cannot ask (not an absolute http or https URL with a host) is named,
  // and the public hub is asked instead.
  std::string url = env::value_from_env<std::string>(
                        kModelHubUrlVariable, "must be an absolute http or https address",
                        "the default hub " + std::string(kDefaultModelHubUrl) + " is used",
                        [](std::string_view text) -> std::optional<std::string> {
                          auto parsed = url::Url::parse(std::string(text));
                          // The order matters: the host is looked at only once parsing has
                          // succeeded and a host is known to be present.
                          const bool usable = parsed.ok() &&
                                              (parsed->scheme() == "http" || parsed->scheme() == "https") &&
                                              parsed->host() && !parsed->host()->empty();
                          if (!usable) return std::nullopt;
                          return std::string(text);
                        })
                        .value_or(std::string(kDefaultModelHubUrl));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool is_valid_repo_id(std::string_view repo) {
  size_t slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  // A second slash stays in the right half, where it is no allowed character, so "a/b/c" is
  // refused; "a/" fails on its empty half.
  return valid_repo_part(repo.substr(0, slash)) && valid_repo_part(repo.substr(slash + 1));
}

}  // namespace qel::sizora::providers
