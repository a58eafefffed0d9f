/*
 * Turns folder contents and network replies that may be malformed into checked records, and hands
 * failures back as Result errors instead of throwing. The folder half rests on one probe for
 * extension.json, tried on the unpacked folder and then on its direct children. In the network
 * half, load_extension_metadata builds the request and parses the body, while fetch_body sorts out
 * what went wrong with the exchange and takes its wording from the caller. The functions share no
 * state, so no order of calls is needed.
 */
#include "src/extensions/commands/package.h"

#include <chrono>
#include <system_error>
#include <vector>

#include "common/json_reader.h"
#include "common/unicode.h"
#include "platform/http/client.h"
#include "platform/http/status.h"
#include "src/extensions/folders.h"
#include "src/extensions/validation.h"

namespace qel::extensions::commands::package {

namespace fs = std::filesystem;

namespace {

// The error-code overload makes a missing or unreadable path count as "no manifest"; a folder
// named extension.json does not count either.
bool holds_manifest_file(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "extension.json", ec);
}

constexpr uint64_t kMaxMetadataBytes = 1 << 20;

}  // namespace

Result<ExtensionManifest> read_manifest_from_dir(const fs::path& dir) {
  auto text = read_utf8_file(dir / "extension.json");
  if (!text.ok()) return Err("failed to read extension manifest: " + text.error().message);
  auto manifest = read_manifest(*text);
  if (!manifest.ok()) return Err("failed to parse extension manifest: " + manifest.error().message);
  // A value here is the problem found, so an empty optional means the manifest passed.
  if (auto problem = validate_manifest(*manifest)) return Err(std::move(*problem));
  return manifest;
}

Result<fs::path> find_extension_root(const fs::path& unpacked) {
  // A manifest at the top settles it: subfolders with manifests of their own are then not looked
  // at and cannot cause the "multiple roots" error.
  if (holds_manifest_file(unpacked)) return unpacked;
  std::error_code ec;
  fs::directory_iterator it(unpacked, ec);
  if (ec) return Err("failed to read extracted dashboard extension: " + ec.message());
  std::vector<fs::path> roots;
  // A failed increment turns the iterator into the end iterator, so the loop just stops. The error
  // must be checked after it and before the roots are counted, or a broken walk would look like a
  // finished one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Kept apart from `ec`, so that an entry whose kind cannot be told is skipped without failing
    // the walk.
    std::error_code kind_ec;
    if (fs::is_directory(it->path(), kind_ec) && holds_manifest_file(it->path())) roots.push_back(it->path());
  }
  if (ec) return Err("failed to read extracted entry: " + ec.message());
  if (roots.empty()) return Err("dashboard extension payload does not contain extension.json");
  if (roots.size() > 1) return Err("dashboard extension payload contains multiple extension roots");
  return roots.front();
}

Result<std::string> fetch_body(const http::Request& request, const FetchTexts& texts) {
  auto reply = http::Client().send(request);
  auto failed = [](std::string_view text, const std::string& cause) { return Err(std::string(text) + cause); };
  if (!reply.ok()) {
    const http::HttpError& e = reply.error();
    // Status 0 means that no reply came. An error with status 404 is worded as a status failure,
    // and one with status 200 as a body failure.
    if (e.status == 0) return failed(texts.transport, e.message);
    if (e.status < 200 || e.status > 299) return failed(texts.status, http::status_text(static_cast<int>(e.status)));
    return failed(texts.body, e.message);
  }
  // A reply may also arrive whole and still be outside 2xx.
  if (!reply->success()) return failed(texts.status, http::status_text(static_cast<int>(reply->status)));
  return std::move(reply->body);
}

Result<DashboardExtensionDistributionManifest> load_extension_metadata(std::string_view package_url) {
  std::string_view base = unicode::trim(package_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.empty()) return Err("Extension package URL is required.");
  using namespace std::chrono_literals;
  http::Request request{.url = std::string(base) + "/extension.json",
                        .headers = {{"Cache-Control", "no-cache"}},
                        .timeouts = {.connect = 30s, .stall = 30s},
                        .max_body = kMaxMetadataBytes};
  QEL_TRY(std::string body, fetch_body(request, {.transport = "failed to load extension metadata: ",
                                                 .status = "failed to load extension metadata with status: ",
                                                 .body = "failed to parse extension metadata: "}));
  json::TextReader reader(body);
  reader.word_integers_as_written();  // as in an extension's own manifest
  auto metadata = codec::from_text<DashboardExtensionDistributionManifest>(reader);
  if (!metadata.ok()) return Err("failed to parse extension metadata: " + metadata.error().message);
  QEL_TRY_VOID(validate_extension_metadata(*metadata));
  return metadata;
}

}  // namespace qel::extensions::commands::package
