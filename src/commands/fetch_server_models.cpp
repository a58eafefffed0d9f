#include "src/commands/fetch_server_models.h"

#include <algorithm>
#include <memory>

#include "common/charset.h"
#include "common/error_shapes.h"
#include "common/unicode.h"
#include "platform/http/client.h"
#include "src/commands/handlers.h"

namespace qel::commands::fetch_server_models {

std::string listing_address(std::string address) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (address.ends_with("/v1")) return address + "/models";
  return address + "/v1/models";
}

Result<std::vector<ServerModelInfo>, json::Value> fetch(const std::string& address,
                                                        const std::optional<std::string>& api_key) {
  http::Request request{.url = listing_address(address), .timeouts = {.total = std::chrono::seconds(10)}};
  if (api_key && !api_key->empty()) request.headers.push_back({"Authorization", "Bearer " + *api_key});
  auto server_error = [](long status, const std::string& text) {
    json::Value e = error_object("server_error", "Server returned status " + std::to_string(status) + ": " + text);
    e["status"] = status;
    return e;
  };
  auto got = http::Client().send(request);
  if (!got.ok()) {
    const http::HttpError& e = got.error();
    // The client's own text: "libcurl could not be loaded: …" when the library is missing.
    if (e.kind == http::ErrorKind::Setup)
      return Err(error_object("client_build_error", "Failed to build HTTP client: " + e.message));
    if (e.status == 0) return Err(error_object("connection_error", "Failed to connect to server: " + e.message));
    // A failing status whose body could not be read is told with the empty text.
    if (e.status < 200 || e.status > 299) return Err(server_error(e.status, ""));
    return Err(error_object("parse_error", "Failed to parse server response: " + e.message));
  }
  if (!got->success()) {
    // The error body is text in whatever encoding the server chose (byte-order mark, then the
    // Content-Type's charset); the listing itself is read as JSON bytes. A body that broke off
    // could not be read: the empty text.
    if (got->partial) return Err(server_error(got->status, ""));
    return Err(server_error(got->status, charset::decode_body_text(got->body, got->header("Content-Type"))));
  }
  auto reply = codec::from_text<ModelsResponse>(got->body);
  if (!reply.ok()) return Err(error_object("parse_error", "Failed to parse server response: " + reply.error().message));
  std::vector<std::pair<std::string, ServerModelInfo>> keyed;
  for (auto& m : reply->data) keyed.push_back({unicode::to_lower(m.id), ServerModelInfo{m.id, m.owned_by}});
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ServerModelInfo> out;
  for (auto& [key, info] : keyed) out.push_back(std::move(info));
  return out;
}

}  // namespace qel::commands::fetch_server_models

namespace qel::commands {

CommandResult handle_fetch_server_models(AddressText address, std::optional<HeaderText> api_key) {
  std::optional<std::string> key;
  if (api_key) key = std::move(api_key->text);
  auto models = fetch_server_models::fetch(address.text, key);
  if (!models.ok()) return reject(std::move(models).error());
  return reply_list(*models);
}

}  // namespace qel::commands
