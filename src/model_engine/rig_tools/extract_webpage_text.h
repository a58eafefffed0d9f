// The extract_webpage_text tool: one plain GET of an http(s) page, HTML only, converted to
// Markdown.
#pragma once

#include <chrono>
#include <string>

#include "common/codec.h"
#include "common/result.h"
#include "platform/agent/tool.h"
#include "platform/runtime/wait.h"

namespace qel::model_engine::rig_tools::extract_webpage_text {

struct ExtractWebpageTextParameters {
  std::string url;
};

constexpr auto qel_record(codec::tag<ExtractWebpageTextParameters>) {
  using namespace codec;
  return record<ExtractWebpageTextParameters>("ExtractWebpageTextParameters",
                                              required("url", &ExtractWebpageTextParameters::url));
}

inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

struct FetchLimits {
  // From connecting to the end of the page's conversion, measured on `clock`.
  rt::Duration total = std::chrono::seconds(30);
  const rt::Clock* clock = &rt::system_clock();
};

// Fetches `url` (as written) and returns the page as Markdown, or the failure message ("Invalid
// URL: ...", "URL must use HTTP or HTTPS scheme", "HTTP request failed: ...", "HTTP request failed
// with status: 404 Not Found", "Unsupported content type: ... Only text/html is supported.",
// "Failed to read body: ...", "Failed to convert page: the time limit ran out"). Private-network
// addresses are refused as request failures.
Result<std::string> extract(const std::string& url, const FetchLimits& limits = {});

class ExtractWebpageTextTool final : public agent::Tool {
 public:
  std::string name() const override;
  agent::ToolDefinition definition(const std::string& prompt) const override;
  Result<std::string> call(const std::string& arguments) const override;
};

}  // namespace qel::model_engine::rig_tools::extract_webpage_text
