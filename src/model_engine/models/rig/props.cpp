#include "src/model_engine/models/rig/props.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/url.h"
#include "qel-model-server/src/server/ipc/http.h"
#include "src/model_engine/models/rig/tool_detection.h"

namespace qel::model_engine::models::rig::tool_detection {

namespace {
constexpr const char* kTarget = "ponterra_lib::model_engine::models::rig::tool_detection";
constexpr const char* kQueryFailed = "Failed to query /props endpoint";
}  // namespace

CausedResult<std::string> fetch_chat_template(const std::string& base_url) {
  const std::string address = base_url + "/props";
  QEL_DEBUG(kTarget, "Querying server props from: {}", address);
  auto url = url::Url::parse(address);
  if (!url) return Err(CausedError(kQueryFailed, url.error()));
  if (url->scheme() != "http" || !url->host()) {
    return Err(CausedError(kQueryFailed, Error("builder error: only http addresses with a host are supported")));
  }
  std::string host = *url->host();
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = static_cast<uint16_t>(url->port_or_known_default().value_or(80));
  auto client = model_server::ServerHttpClient::create(host, port, {.request_timeout = std::chrono::seconds(10)});
  if (!client) return Err(CausedError(kQueryFailed, Error(client.error().message())));
  std::string target = url->path();
  if (url->query()) target += "?" + *url->query();
  auto body = client->request("GET", target);
  if (!body) {
    const model_server::ClientError& e = body.error();
    if (auto* remote = std::get_if<model_server::ClientError::Remote>(&e.v)) {
      const char* reason = model_server::reason_phrase(remote->code);
      return Err(CausedError(fmt::format("Server /props endpoint returned error status: {}{}", remote->code,
                                         reason ? std::string(" ") + reason : std::string())));
    }
    return Err(CausedError(kQueryFailed, Error(e.message())));
  }
  QEL_TRY(std::string chat_template, parse_props_response(*body));
  QEL_DEBUG(kTarget, "Retrieved chat_template (length: {} chars)", chat_template.size());
  return chat_template;
}

}  // namespace qel::model_engine::models::rig::tool_detection
