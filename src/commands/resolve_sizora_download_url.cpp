/*
 * Picks the files to fetch for one hub repository and replies with their addresses and local names
 * as JSON text. The handler hands the work to a pool thread and waits for it. There the repository
 * id is checked, the listing is split into model candidates and projectors, and one of each is
 * chosen. A projector found and a vision claim from the catalogue are recorded separately, so the
 * reply can show a claim that the files do not bear out.
 */
#include "src/commands/resolve_sizora_download_url.h"

#include <algorithm>
#include <vector>

#include "common/url.h"
#include "platform/runtime/task.h"
#include "sizora-core/src/models/catalogue.h"
#include "sizora-core/src/providers/gguf_files.h"
#include "sizora-core/src/providers/model_hub.h"
#include "src/commands/handlers.h"

namespace qel::commands::resolve_sizora_download_url {

namespace models = sizora::models;
namespace providers = sizora::providers;

bool is_mmproj_file(std::string_view path) {
  std::string lower(path);
  // The range test does not depend on the locale, and bytes above 127 pass unchanged:
  // "MMProj-F16.gguf" becomes "mmproj-f16.gguf".
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower.find("mmproj") != std::string::npos;
}

std::string download_url_for(std::string_view repo, std::string_view path) {
  // A slash inside `path` is encoded too: "Q4/a b.gguf" ends the address as "Q4%2Fa%20b.gguf".
  // `repo` is inserted raw, so it must have passed the id check.
  return providers::model_hub_base_url() + "/" + std::string(repo) + "/resolve/main/" +
         url::percent_encode_except(path, "-._~");
}

std::string output_file_for(std::string_view repo, std::string_view path) {
  std::string out;
  // Gives each file a folder named after its repository, while slashes in `path` stay:
  // "owner/name" with "Q4/a.gguf" gives "owner--name/Q4/a.gguf".
  for (char c : repo) {
    if (c == '/')
      out += "--";
    else
      out += c;
  }
  out += '/';
  out += path;
  return out;
}

namespace {

bool catalogue_claims_vision(std::string_view repo) {
  for (const auto& m : models::load_catalogue()) {
    bool lists_repo = std::any_of(m.gguf_sources.begin(), m.gguf_sources.end(),
                                  [&](const models::GgufSource& s) { return s.repo == repo; });
    // Both conditions must hold for the same entry; a repository listed by several entries claims
    // vision as soon as one of them has the capability.
    if (lists_repo && std::find(m.capabilities.begin(), m.capabilities.end(), models::Capability::Vision) !=
                          m.capabilities.end())
      return true;
  }
  return false;
}

OnboardingModelAsset asset(std::string_view repo, std::string_view path) {
  return {download_url_for(repo, path), output_file_for(repo, path)};
}

}  // namespace

std::optional<OnboardingModelAssetBundle> resolve_asset_bundle(std::string_view repo, double budget_gb) {
  // The repository text goes into the hub's address and the local folder name as it stands.
  if (!providers::is_valid_repo_id(repo)) return std::nullopt;
  std::vector<providers::HfGgufFile> listed = providers::list_repo_gguf_files(repo);
  bool claims_vision = catalogue_claims_vision(repo);

  // Only single-file models: the bundle carries one model file, so a part of a split model would
  // arrive without the rest and never load.
  std::vector<providers::HfGgufFile> candidates;
  // These views point into the strings of `listed`, which must stay unchanged until the bundle is
  // built.
  std::vector<std::string_view> projectors;
  for (const auto& f : listed) {
    if (is_mmproj_file(f.path))
      projectors.push_back(f.path);
    else if (!providers::parse_split_gguf(f.path))
      candidates.push_back(f);
  }
  if (candidates.empty()) return std::nullopt;

  auto chosen = providers::select_gguf_file(candidates, budget_gb);
  // No selection for the budget is not a failure: the first candidate in listing order is used
  // instead. The check for an empty list above makes `front()` valid.
  const std::string& model_path = chosen ? chosen->path : candidates.front().path;

  // Shortest path first, ties in byte order, so the pick does not depend on the listing order:
  // "mmproj-F16.gguf" (15 characters) precedes "mmproj-BF16.gguf" (16).
  std::sort(projectors.begin(), projectors.end(), [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });

  OnboardingModelAssetBundle bundle;
  bundle.model = asset(repo, model_path);
  if (!projectors.empty()) bundle.mmproj = asset(repo, projectors.front());
  bundle.supports_vision = bundle.mmproj.has_value();
  bundle.claims_vision_support = claims_vision;
  bundle.missing_mmproj_for_claimed_vision = claims_vision && !bundle.mmproj;
  return bundle;
}

std::string reply_text(const std::optional<OnboardingModelAssetBundle>& bundle) {
  return bundle ? codec::to_text(*bundle) : std::string("null");
}

}  // namespace qel::commands::resolve_sizora_download_url

namespace qel::commands {

CommandResult handle_resolve_sizora_download_url(std::string repo, double budget_gb) {
  // The hub request and the catalogue read block: they run on the pool for blocking work.
  auto job = rt::spawn_blocking([repo = std::move(repo), budget_gb] {
    return resolve_sizora_download_url::resolve_asset_bundle(repo, budget_gb);
  });
  auto bundle = job.join();
  // Only a job that could not be joined rejects; a repository without a usable model is a
  // successful reply of "null".
  if (!bundle.ok()) return reject_message("Failed to join sizora download URL task: " + bundle.error().message);
  return shell::WrittenJson(resolve_sizora_download_url::reply_text(*bundle));
}

}  // namespace qel::commands
