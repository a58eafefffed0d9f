// An OpenAI-compatible chat-completions client: a base address (for example
// "http://127.0.0.1:8080" or "https://host/v1") and an API key. Requests go to
// "<base>/chat/completions"; a non-empty key is sent as "Authorization: Bearer <key>".
// Copies share one immutable state.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"

namespace qel::agent {

class Client {
 public:
  // Fails unless `base_url` is an http:// or https:// address with a host.
  static Result<Client> create(std::string base_url, std::string api_key);

  const std::string& base_url() const { return state_->base_url; }
  const std::string& api_key() const { return state_->api_key; }
  std::string chat_completions_url() const;

 private:
  struct State {
    std::string base_url;
    std::string api_key;
  };
  explicit Client(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace qel::agent
