/*
 * Fetches one web page and returns it as Markdown. The URL is checked before a request is made,
 * the type in the reply's head is judged before the body is read, and the collected bytes are
 * decoded and converted last. The stream callbacks share three locals with the code after them,
 * which uses these to tell a refused type, a failure before the head and a failure within the body
 * apart.
 */
#include "src/model_engine/rig_tools/extract_webpage_text.h"

#include <optional>

#include "common/charset.h"
#include "common/log.h"
#include "common/url.h"
#include "platform/http/client.h"
#include "platform/http/status.h"
#include "src/model_engine/rig_tools/html_to_markdown.h"
#include "src/model_engine/rig_tools/private_network.h"
#include "src/model_engine/rig_tools/tool_contract.h"

namespace qel::model_engine::rig_tools::extract_webpage_text {
namespace {

constexpr const char* kLog = "ponterra_lib::model_engine::rig_tools::extract_webpage_text";

// The Content-Type value as text when every byte is printable ASCII or a tab, else empty.
std::string content_type_text(std::string_view value) {
  for (char c : value) {
    // Where char is signed, a byte such as 0xE9 is negative, so the range test needs the unsigned
    // value. One such byte empties the whole text.
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return {};
  }
  return std::string(value);
}

// Gives the refusal message, or none when the page may be read. A reply without a Content-Type is
// accepted, and the type is searched for rather than compared, so "text/html; charset=utf-8"
// passes.
std::optional<std::string> unsupported_type(const http::Headers& headers) {
  auto type = http::find_header(headers, "Content-Type");
  if (!type) return std::nullopt;
  const std::string text = content_type_text(*type);
  if (text.find("text/html") != std::string::npos) return std::nullopt;
  return "Unsupported content type: " + text + ". Only text/html is supported.";
}

}  // namespace

Result<std::string> extract(const std::string& url_text, const FetchLimits& limits) {
  QEL_DEBUG(kLog, "Extracting text from webpage: {}", url_text);
  // The time limit covers the conversion too.
  const rt::Deadline deadline = rt::Deadline::after(limits.total, *limits.clock);
  auto parsed = url::Url::parse(url_text);
  if (!parsed.ok()) return Err("Invalid URL: " + parsed.error().message);
  const url::Url& url = *parsed;
  // A missing or empty host gets the scheme message too.
  if ((url.scheme() != "http" && url.scheme() != "https") || !url.host() || url.host()->empty()) {
    return Err("URL must use HTTP or HTTPS scheme");
  }

  http::Client client({.clock = limits.clock});
  http::Request request{.url = url.as_str(),
                        .headers = {{"User-Agent", kUserAgent}},
                        .timeouts = {.total = limits.total},
                        .redirects = {.max = 10},
                        .default_accept = false,  // the User-Agent is the request's only header
                        .connect_check = refuse_private_address};
  std::optional<http::Headers> head;  // of a 2xx reply, once it arrived
  std::optional<std::string> refused_type;
  std::string body;
  auto reply = client.stream(request, {.on_head =
                                           [&](const http::Response& r) {
                                             head = r.headers;
                                             refused_type = unsupported_type(r.headers);
                                             return !refused_type;  // no need to read an unwanted body
                                           },
                                       .on_data =
                                           [&](std::string_view bytes) {
                                             body.append(bytes);
                                             return true;
                                           }});
  // Tested before the reply itself: on_head stopped the stream on purpose, and the caller should
  // get the reason for that, not whatever the stopped stream reports.
  if (refused_type) return Err(*refused_type);
  if (!reply.ok()) {
    if (head) return Err("Failed to read body: " + reply.error().message);
    return Err("HTTP request failed: " + reply.error().message);
  }
  const http::Response& response = *reply;
  if (!response.success()) {
    const char* phrase = http::reason_phrase(static_cast<int>(response.status));
    return Err("HTTP request failed with status: " + std::to_string(response.status) + " " +
               (phrase ? phrase : "<unknown status code>"));
  }
  // Covers a reply for which on_head did not run; when it ran, a refused type has already returned
  // above.
  if (auto refused = unsupported_type(response.headers)) return Err(*refused);
  // Stays unset when the header is absent, which differs from the empty text of an unprintable
  // value.
  std::optional<std::string> type;
  if (auto value = response.header("Content-Type")) type = content_type_text(*value);
  // Without a head nothing was streamed into `body`, so the response's own copy is used.
  if (!head) body = response.body;
  // The conversion gets only the time the fetch left over: after a fetch of 12 seconds under a
  // limit of 30, about 18 remain.
  auto markdown = html_to_markdown(charset::decode_body_text(body, type), deadline);
  if (!markdown.ok()) return Err("Failed to convert page: " + markdown.error().message);
  return std::move(markdown).value();
}

std::string ExtractWebpageTextTool::name() const { return "extract_webpage_text"; }

agent::ToolDefinition ExtractWebpageTextTool::definition(const std::string&) const {
  return {"extract_webpage_text", "Extract text content from a webpage and convert it to markdown format",
          object_schema({{"url", "string", "URL of the webpage to extract text from"}}, {"url"})};
}

Result<std::string> ExtractWebpageTextTool::call(const std::string& arguments) const {
  QEL_TRY(ExtractWebpageTextParameters p, decode_arguments<ExtractWebpageTextParameters>(arguments));
  // Runs with the default limits; a failure message from the fetch is returned as the tool's
  // error, unencoded.
  QEL_TRY(std::string page, extract(p.url));
  return encode_output(page);
}

}  // namespace qel::model_engine::rig_tools::extract_webpage_text
