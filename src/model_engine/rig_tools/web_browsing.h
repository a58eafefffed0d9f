// The browse_and_extract tool: the page rendered by a headless Chromium-family browser of this
// machine (its scripts run), read back as HTML and converted to Markdown.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/result.h"
#include "platform/agent/tool.h"

namespace qel::model_engine::rig_tools::web_browsing {

struct BrowseAndExtractParameters {
  std::string url;
};

constexpr auto qel_record(codec::tag<BrowseAndExtractParameters>) {
  using namespace codec;
  return record<BrowseAndExtractParameters>("BrowseAndExtractParameters",
                                            required("url", &BrowseAndExtractParameters::url));
}

struct BrowseLimits {
  // Until the page reports "networkAlmostIdle", checked every `poll`.
  std::chrono::milliseconds page_load{20000};
  std::chrono::milliseconds poll{100};
  // The longest silence of the browser's DevTools connection, and of its start.
  std::chrono::milliseconds idle{30000};
  // For turning the page into Markdown once its content is back.
  std::chrono::milliseconds convert{30000};
};

// The browser executable: $CHROME when that file exists, then the usual names on the PATH, then
// the places the platform keeps one (on Windows the registered Chrome and the default Edge);
// "Could not auto detect a chrome executable" when there is none.
Result<std::filesystem::path> find_browser();

// The browser's command line after the executable: a debugging port the browser picks on
// 127.0.0.1, the profile folder, headless without GPU, and the usual switches for automated use.
std::vector<std::string> browser_arguments(const std::filesystem::path& profile);

// Renders `url` (as written) and returns its Markdown, or one of the failure messages "Invalid
// URL", "Failed to launch browser: ...", "Failed to create tab: ...", "Navigation failed: ...",
// "Timeout waiting for page load: ...", "Failed to get page content: ...". The browser's process
// group ends and its profile folder is removed before the call returns, failures included.
// Private-network targets (the navigation's and every request's) are refused as navigation
// failures and failed requests.
Result<std::string> browse_and_extract(const std::string& url, const BrowseLimits& limits = {});

// Each launch's profile folder is a temporary of common/temporary_files in the system's temporary
// folder, named for this purpose. At start, the profiles a killed program left there are removed
// (only these: the folder is shared with every other program).
inline constexpr std::string_view kBrowserProfilePurpose = "qel-browser";
void clear_killed_browser_profiles();

class BrowseAndExtractTool final : public agent::Tool {
 public:
  std::string name() const override;
  agent::ToolDefinition definition(const std::string& prompt) const override;
  Result<std::string> call(const std::string& arguments) const override;
};

}  // namespace qel::model_engine::rig_tools::web_browsing
