// The folder operations of extension installs: reading and checking a folder's manifest, and
// finding the extension's folder inside an unpacked package; and the fetch of a dashboard
// package's metadata.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "platform/http/client.h"
#include "src/extensions/manifest.h"
#include "src/extensions/metadata.h"

namespace qel::extensions::commands::package {

// The folder's `extension.json`, read and checked. Errors: "failed to read extension manifest:
// …", "failed to parse extension manifest: …", or the check's own text.
Result<ExtensionManifest> read_manifest_from_dir(const std::filesystem::path& dir);

// The folder that holds the extension's `extension.json`: the unpacking folder itself, or its one
// direct subfolder that holds one.
Result<std::filesystem::path> find_extension_root(const std::filesystem::path& unpacked);

// How a fetch's failures are worded: each text is followed by the cause (the client's text, or
// the status with its reason phrase).
struct FetchTexts {
  std::string_view transport;  // no reply
  std::string_view status;     // a reply outside 2xx
  std::string_view body;       // a 2xx reply whose body broke off or ran past `max_body`
};
// The body of a 2xx reply to `request`.
Result<std::string> fetch_body(const http::Request& request, const FetchTexts& texts);

// The package's metadata: `extension.json` under the package address (blanks around it and
// trailing "/" removed), fetched with caching disabled, read and checked; answered as received.
// The exchange has connect and stall time-outs and a body of at most 1 MiB. Errors: "Extension
// package URL is required." (no request made), "failed to load extension metadata: …", "failed to
// load extension metadata with status: 404 Not Found", "failed to parse extension metadata: …",
// or the check's text.
Result<DashboardExtensionDistributionManifest> load_extension_metadata(std::string_view package_url);

}  // namespace qel::extensions::commands::package
